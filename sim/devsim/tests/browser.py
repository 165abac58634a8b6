"""Headless Chromium for the page tests, and what they read from a page: the
block cells of each map and the colours of a screenshot (PNG decoded here with
zlib, no imaging library)."""

import shutil
import struct
import sys
import zlib
from pathlib import Path

INSTALL_HINT = "apt-get install chromium chromium-driver python3-selenium (./dev installs its PACKAGES)"
CHROMEDRIVER = "/usr/bin/chromedriver"
DEBIAN_PACKAGES = "/usr/lib/python3/dist-packages"


def open_browser(width=1280, height=1600):
    """A headless Chromium under selenium; AssertionError naming what to install
    when a part is missing (the page tests fail rather than skip)."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        # Debian's python3-selenium, when this python3 is not Debian's own
        if Path(DEBIAN_PACKAGES).is_dir() and DEBIAN_PACKAGES not in sys.path:
            sys.path.append(DEBIAN_PACKAGES)
        try:
            from selenium import webdriver
            from selenium.webdriver.chrome.service import Service
        except ImportError:
            raise AssertionError(f"python3-selenium is missing: {INSTALL_HINT}") from None
    chromium = shutil.which("chromium")
    driver_path = shutil.which("chromedriver") or (CHROMEDRIVER if Path(CHROMEDRIVER).is_file() else None)
    if chromium is None or driver_path is None:
        raise AssertionError(f"{'chromium' if chromium is None else 'chromedriver'} is missing: {INSTALL_HINT}")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    # --no-sandbox: Chromium's sandbox refuses to start as root.
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                f"--window-size={width},{height}", "--blink-settings=imagesEnabled=true"):
        options.add_argument(arg)
    return webdriver.Chrome(service=Service(driver_path), options=options)


def cell_states(driver, css):
    """{data-mtd: [state of each cell, ordered by data-block]} of the maps CSS selects;
    a cell whose class does not hold its data-state is reported as such."""
    script = """
        const out = {};
        for (const map of document.querySelectorAll(arguments[0])) {
            const cells = [...map.querySelectorAll('.cell')].map(c => [
                Number(c.dataset.block), c.dataset.state,
                c.classList.contains(c.dataset.state), getComputedStyle(c).backgroundColor,
                c.getBoundingClientRect().width > 0]);
            (out[map.dataset.mtd] = out[map.dataset.mtd] || []).push(cells);
        }
        return out;"""
    found = {}
    for mtd, maps in driver.execute_script(script, css).items():
        for cells in maps:
            cells.sort(key=lambda c: c[0])
            if [c[0] for c in cells] != list(range(len(cells))):
                raise AssertionError(f"{mtd}: block numbers {[c[0] for c in cells]} are not 0..{len(cells) - 1}")
            for block, state, has_class, _, shown in cells:
                if not has_class:
                    raise AssertionError(f"{mtd} block {block}: class lacks its state {state}")
                if not shown:
                    raise AssertionError(f"{mtd} block {block}: not drawn")
            found.setdefault(mtd, []).append([c[1] for c in cells])
    return found


def background_colours(driver, css):
    """{state: its cells' computed background} of the cells CSS selects."""
    return driver.execute_script("""
        const out = {};
        for (const c of document.querySelectorAll(arguments[0])) out[c.dataset.state] = getComputedStyle(c).backgroundColor;
        return out;""", css)


def png_pixels(png):
    """(width, height, rows of RGBA or RGB pixel tuples) of an 8-bit PNG."""
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        data = png[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", data)
        elif kind == b"IDAT":
            idat += data
        pos += 12 + length
    width, height, depth, colour_type, _, _, interlace = header
    if depth != 8 or colour_type not in (2, 6) or interlace:
        raise ValueError(f"PNG of depth {depth}, colour type {colour_type}, interlace {interlace}: not decoded here")
    channels = 4 if colour_type == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = prev[i]
            corner = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, channels)])
        prev = line
    return width, height, rows


def rgb(css_colour):
    """(r, g, b) of a computed colour "rgb(r, g, b)"."""
    return tuple(int(v) for v in css_colour[css_colour.index("(") + 1:css_colour.index(")")].split(",")[:3])


def check_screenshot(driver, must_show=()):
    """The page's screenshot: not blank (more than one colour) and showing each colour
    of MUST_SHOW ((r, g, b)). Returns the colours found."""
    _, _, rows = png_pixels(driver.get_screenshot_as_png())
    colours = {p for row in rows for p in row}
    if len(colours) < 2:
        raise AssertionError(f"the screenshot is blank: one colour {colours}")
    missing = [c for c in must_show if c not in colours]
    if missing:
        raise AssertionError(f"the screenshot shows none of {missing}")
    return colours


def _expect_maps(found, want, where):
    """FOUND (cell_states) against WANT {mtd: [block_map, ...]}: as many cells as
    each partition has blocks, each in its state."""
    if set(found) != set(want):
        raise AssertionError(f"{where}: maps of {sorted(found)}, the JSON has {sorted(want)}")
    for mtd in want:
        if found[mtd] != want[mtd]:
            raise AssertionError(f"{where} {mtd}: the page shows {[len(m) for m in found[mtd]]} blocks "
                                 f"{found[mtd]}, the JSON {[len(m) for m in want[mtd]]} blocks {want[mtd]}")


def _colours_of(driver, css, states):
    shown = background_colours(driver, css)
    return [rgb(shown[s]) for s in states if s in shown and s != "untouched"]


def check_run_page(driver, page, report):
    """A run's report.html against its report.json."""
    driver.get(Path(page).resolve().as_uri())
    want = {mtd: [e["check"]["block_map"]] for mtd, e in report["flash"].items()
            if e.get("check") and e["check"].get("block_map") is not None}
    _expect_maps(cell_states(driver, ".map[data-mtd]"), want, page)
    verdict = driver.execute_script("return document.querySelector('[data-verdict]').textContent")
    if verdict != report["verdict"]["line"]:
        raise AssertionError(f"{page}: the verdict shows {verdict!r}, the report {report['verdict']['line']!r}")
    log = driver.execute_script("return document.querySelector('pre.log').textContent")
    for line in report["syslog"]:
        if line["text"].rstrip() not in log:
            raise AssertionError(f"{page}: the log lacks {line['text']!r} as text")
    if driver.execute_script("return document.scripts.length"):
        raise AssertionError(f"{page}: the page runs a script")
    if driver.execute_script("return document.querySelectorAll('svg.timeline').length") != 1:
        raise AssertionError(f"{page}: no time line")
    states = {s for m in want.values() for s in m[0]}
    check_screenshot(driver, _colours_of(driver, ".map .cell", states))


def check_matrix_page(driver, page, matrix):
    """The matrix's index.html against its matrix.json: each device's maps and its
    link to a page that exists."""
    driver.get(Path(page).resolve().as_uri())
    for d in matrix["devices"]:
        css = f".map[data-device=\"{d['name']}\"]"
        want = {mtd: [p["block_map"]] for mtd, p in d["partitions"].items() if p.get("block_map") is not None}
        _expect_maps(cell_states(driver, css), want, f"{page} {d['name']}")
        if d.get("page"):
            href = driver.execute_script(
                f"return document.querySelector('tr[data-device=\"{d['name']}\"] a').getAttribute('href')")
            if href != d["page"] or not (Path(page).parent / href).is_file():
                raise AssertionError(f"{page} {d['name']}: links {href!r}, matrix.json has {d['page']!r}")
        row = f"tr[data-device=\"{d['name']}\"]"
        reason = [b for b in boxes(driver, f"{row} .verdict-cell .reason") if b["shown"]]
        if [b["text"] for b in reason] != ([d["verdict"]["reason"]] if d["verdict"].get("reason") else []):
            raise AssertionError(f"{page} {d['name']}: the reason shows {reason}, matrix.json has "
                                 f"{d['verdict'].get('reason')!r}")
        found = d.get("preflight") or {}
        shown = [b for b in boxes(driver, f"{row} .preflight-verdict") if b["shown"]]
        differs = [b for b in boxes(driver, f"{row} .preflight-differs") if b["shown"]]
        if "failure" not in found and [b["text"] for b in shown] != [found.get("line")]:
            raise AssertionError(f"{page} {d['name']}: the preflight shows {shown}, matrix.json has {found}")
        if bool(differs) != (d.get("preflight_agrees") is False):
            raise AssertionError(f"{page} {d['name']}: 'differs' {'shown' if differs else 'not shown'}, "
                                 f"matrix.json has preflight_agrees {d.get('preflight_agrees')}")
    line = driver.execute_script("return document.querySelector('.summary').textContent")
    if line != matrix["summary"]["line"]:
        raise AssertionError(f"{page}: summary {line!r}, matrix.json has {matrix['summary']['line']!r}")
    check_screenshot(driver)


def check_powercut_page(driver, page, powercut):
    """A power-cut page against its powercut.json: per point and partition a row of
    as many cells as the cut left it blocks; a rig error shows as one, no rows."""
    driver.get(Path(page).resolve().as_uri())
    for point in powercut["points"]:
        n = point["point"]
        found = cell_states(driver, f".map[data-point=\"{n}\"][data-phase=\"cut\"]")
        if point.get("rig_error"):
            shown = driver.execute_script(
                f"return document.querySelector('.point[data-point=\"{n}\"] .rig-error')?.textContent")
            if found or not shown or point["rig_error"] not in shown:
                raise AssertionError(f"{page} point {n}: a rig error shows as {shown!r} with rows {found}")
            continue
        want = {mtd: [a["check"]["block_map"]] for mtd, a in point["after_cut"].items()}
        _expect_maps(found, want, f"{page} point {n}")
        where = f".point[data-point=\"{n}\"]"
        names = powercut.get("partitions") or {}
        labels = driver.execute_script(f"return [...document.querySelectorAll('{where} > div > .small')]"
                                       ".map(e => e.innerText.split(':')[0])")
        if labels != [(names.get(m) or {}).get("name") or m for m in point["after_cut"]]:
            raise AssertionError(f"{page} point {n}: partitions shown as {labels}, powercut.json names {names}")
        head = driver.execute_script(f"return document.querySelector('{where} .point-head').innerText")
        if point.get("operation") is None and not head.endswith("next operation: none (the last was done)"):
            raise AssertionError(f"{page} point {n}: the last point's heading reads {head!r}")
        run_page = Path(point["folder"]) / "report.html" if point.get("folder") else None
        href = driver.execute_script(f"return document.querySelector('{where} a.run-page')?.href || null")
        want_href = run_page.resolve().as_uri() if run_page is not None and run_page.is_file() else None
        if href != want_href:
            raise AssertionError(f"{page} point {n}: links {href!r}, its run page is {want_href!r}")
    line = driver.execute_script("return document.querySelector('.summary').textContent")
    if line != powercut["summary"]["line"]:
        raise AssertionError(f"{page}: summary {line!r}")
    check_powercut_timeline(driver, page, powercut)
    check_screenshot(driver)


def _near(a, b, where, what, tolerance=1.5):
    if abs(a - b) > tolerance:
        raise AssertionError(f"{where}: {what} at x {a:.1f}, its time puts it at {b:.1f}")


def check_powercut_timeline(driver, page, powercut):
    """The power-cut page's brick line and time line against powercut.json, read from
    the layout: each point's mark at its time on both axes, in time order, linking its
    row; each brick stretch a band from its start to its end, labelled by its
    partitions; no label covering a dot or another label."""
    from devsimlib import brick
    window = powercut.get("brick_window") or brick.window(powercut)
    shown = driver.execute_script("return document.querySelector('.brick-line')?.textContent ?? null")
    if shown != window.get("line"):
        raise AssertionError(f"{page}: the brick line reads {shown!r}, powercut.json has {window.get('line')!r}")
    timed = [p for p in powercut["points"] if p.get("time") is not None]
    if powercut.get("elapsed") is None or not timed:
        if not driver.execute_script("return document.querySelector('.no-timeline')?.textContent.includes("
                                     "'no times: made by an older devsim')"):
            raise AssertionError(f"{page}: no times, and the page does not say so")
        return
    marks = driver.execute_script("""
        return [...document.querySelectorAll('svg.powercut-timeline circle.cut-mark')].map(c => {
            const r = c.getBoundingClientRect(), href = c.parentNode.getAttribute('href');
            return {axis: c.classList.contains('zoom') ? 'zoom' : 'run', point: Number(c.dataset.point),
                    x: r.left + r.width / 2, outcome: c.dataset.outcome, href: href,
                    row: href && href.startsWith('#') && document.getElementById(href.slice(1))?.dataset.point};
        });""")
    x_run = axis(driver, "svg.powercut-timeline text.tick.run")
    inside = sorted((p for p in timed if p["time"] < powercut["elapsed"]), key=lambda p: p["time"])
    by_axis = {"run": sorted(timed, key=lambda p: p["time"]), "zoom": inside}
    for name, want in by_axis.items():
        found = [m for m in marks if m["axis"] == name]
        if name == "zoom" and not found and len(inside) < 2:
            continue
        if [m["point"] for m in found] != [p["point"] for p in want]:
            raise AssertionError(f"{page}: the {name} axis marks points {[m['point'] for m in found]}, in time "
                                 f"order they are {[p['point'] for p in want]}")
        x_of = x_run if name == "run" else axis(driver, "svg.powercut-timeline text.tick.cuts")
        for m, p in zip(found, want):
            _near(m["x"], x_of(p["time"]), page, f"point {p['point']}'s mark on the {name} axis")
            if m["href"] != f"#point-{p['point']}" or m["row"] != str(p["point"]):
                raise AssertionError(f"{page}: point {p['point']}'s mark links {m['href']!r} (a row of point "
                                     f"{m['row']})")
            if m["outcome"] != _outcome(p):
                raise AssertionError(f"{page}: point {p['point']}'s mark shows {m['outcome']}, not {_outcome(p)}")
        xs = [m["x"] for m in found]
        if xs != sorted(xs):
            raise AssertionError(f"{page}: the {name} axis's marks are not in time order: {xs}")
    bands = driver.execute_script("""
        return [...document.querySelectorAll('svg.powercut-timeline rect.brick-stretch')].map(b => {
            const r = b.getBoundingClientRect();
            return {axis: b.classList.contains('zoom') ? 'zoom' : 'run', mtd: b.dataset.mtd, left: r.left,
                    right: r.right}; });""")
    stretches = window.get("stretches") or []
    for name in ("run", "zoom"):
        found = [b for b in bands if b["axis"] == name]
        if [b["mtd"] for b in found] != [s["mtd"] for s in stretches]:
            raise AssertionError(f"{page}: the {name} axis shows bands of {[b['mtd'] for b in found]}, "
                                 f"powercut.json has {[s['mtd'] for s in stretches]}")
        if not found:
            continue
        if name == "run":
            x_of, clamp = x_run, (lambda t: t)
        else:
            ticks = driver.execute_script("return [...document.querySelectorAll('svg.powercut-timeline "
                                          "text.tick.cuts')].map(e => Number(e.dataset.t))")
            x_of, clamp = axis(driver, "svg.powercut-timeline text.tick.cuts"), \
                (lambda t, lo=ticks[0], hi=ticks[-1]: min(max(t, lo), hi))
        for b, s in zip(found, stretches):
            _near(b["left"], x_of(clamp(s["from"])), page, f"the {name} band of {s['mtd']}'s left edge")
            _near(b["right"], max(x_of(clamp(s["to"])), b["left"] + 1), page,
                  f"the {name} band of {s['mtd']}'s right edge")
    labels = [b for b in boxes(driver, "svg.powercut-timeline text.stretch-label") if b["shown"]]
    zoom_bands = [b for b in bands if b["axis"] == "zoom"]
    if [label["text"] for label in labels] != [b["mtd"] for b in zoom_bands] or any(
            not b["left"] - 1 <= centre_x(label) <= b["right"] + 1 for label, b in zip(labels, zoom_bands)):
        raise AssertionError(f"{page}: the stretches' labels {labels} do not name their bands {zoom_bands}")
    check_no_overlaps(driver, page)


def _outcome(point):
    if point.get("rig_error"):
        return "rig-error"
    second = point.get("second_run") or {}
    return "recovers" if second.get("kind") == "UPGRADED" and second.get("flash_equals_image") else "fails"


def boxes(driver, css):
    """[{x, y, w, h, text, shown}] of the elements CSS selects, as laid out."""
    return driver.execute_script("""
        return [...document.querySelectorAll(arguments[0])].map(e => {
            const r = e.getBoundingClientRect();
            const s = getComputedStyle(e);
            return {x: r.left, y: r.top, w: r.width, h: r.height, text: e.textContent,
                    shown: r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== 'none'};
        });""", css)


def overlap(a, b):
    """Whether two boxes share any area."""
    return (a["x"] < b["x"] + b["w"] and b["x"] < a["x"] + a["w"]
            and a["y"] < b["y"] + b["h"] and b["y"] < a["y"] + a["h"])


def centre_x(box):
    return box["x"] + box["w"] / 2


def axis(driver, tick_css):
    """t -> x on the screen of the axis whose tick labels CSS selects (each with its
    time in data-t): read from the first and the last tick as laid out."""
    ticks = driver.execute_script("""
        return [...document.querySelectorAll(arguments[0])].map(e => {
            const r = e.getBoundingClientRect(); return [Number(e.dataset.t), r.left + r.width / 2]; });""", tick_css)
    if len(ticks) < 2:
        raise AssertionError(f"no axis of {tick_css}: ticks {ticks}")
    (t0, x0), (t1, x1) = ticks[0], ticks[-1]
    return lambda t: x0 + (x1 - x0) * (t - t0) / (t1 - t0)


def check_no_overlaps(driver, where):
    """No label of the time line covers a dot or another label."""
    labels = [b for b in boxes(driver, "svg.timeline text") if b["shown"]]
    dots = [b for b in boxes(driver, "svg.timeline circle") if b["shown"]]
    for i, label in enumerate(labels):
        for dot in dots:
            if overlap(label, dot):
                raise AssertionError(f"{where}: the label {label['text']!r} at {label} covers a dot at {dot}")
        for other in labels[i + 1:]:
            if overlap(label, other):
                raise AssertionError(f"{where}: the labels {label['text']!r} and {other['text']!r} overlap")
    return len(labels), len(dots)
