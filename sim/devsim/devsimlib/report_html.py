"""report.html: a run's report, a matrix's index and a power-cut sweep as one
self-contained page each (styles inline, no script, nothing fetched), for a
person to look at. Every block of a block map is one cell carrying its state
as a class and data-state, its number as data-block, inside an element whose
data-mtd names the partition, so that a browser can count them.

Everything that comes from a run (log lines, names, paths) is escaped."""

import html
import os

REPORT_HTML = "report.html"
INDEX_HTML = "index.html"

# The block map's states, in the legend's order, with their colours.
BLOCK_COLOURS = {
    "written": "#2e7d32",
    "padded": "#81c784",
    "skipped": "#7b1fa2",
    "bad": "#212121",
    "erased": "#bdbdbd",
    "untouched": "#ffffff",
    "torn": "#ff9800",
    "differs": "#d32f2f",
}
BLOCK_MEANINGS = {
    "written": "the image's data, a whole block",
    "padded": "the image's last data, then 0xFF",
    "skipped": "bad, among the blocks the data spans: stepped over",
    "bad": "a bad block",
    "erased": "all 0xFF where the writer began",
    "untouched": "as the chip was made",
    "torn": "the image's first pages, erased after them",
    "differs": "anything else",
}
VERDICT_COLOURS = {"UPGRADED": "#2e7d32", "REFUSED": "#ef6c00", "FAILED": "#c62828", "HANDED OFF": "#1565c0",
                   "RIG ERROR": "#6d4c41", "NO PROGRAM": "#616161"}
PROGRESS_CODE = 0x360002
FAILURE_CODE = 0x360001
PROGRESS_LOG_LINE = "SetUpgradingProgressBar"

STYLE = """
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #212121; background: #fafafa; }
h1 { font-size: 1.4em; margin: 0 0 .4em; } h2 { font-size: 1.15em; margin: 1.2em 0 .4em; }
.verdict { display: inline-block; padding: .2em .6em; border-radius: 4px; color: #fff; font-weight: bold; }
.map { display: flex; flex-wrap: wrap; gap: 2px; max-width: 68em; margin: .2em 0 .6em; }
.cell { width: 14px; height: 14px; border: 1px solid #757575; box-sizing: border-box; }
.legend { display: flex; flex-wrap: wrap; gap: 1em; margin: .4em 0; }
.legend span.item { display: inline-flex; align-items: center; gap: .3em; }
table { border-collapse: collapse; } td, th { border: 1px solid #ccc; padding: .2em .5em; text-align: left;
vertical-align: top; }
pre.log { background: #fff; border: 1px solid #ccc; padding: .5em; max-height: 40em; overflow: auto; font-size: 12px; }
.lvl-err, .lvl-crit, .lvl-alert, .lvl-emerg { color: #c62828; } .lvl-warning { color: #ef6c00; }
.rig-error { color: #6d4c41; font-weight: bold; }
.point { margin: .6em 0; padding: .4em; border-left: 4px solid #ccc; background: #fff; }
.small { color: #616161; font-size: 12px; }
""" + "".join(f".cell.{state} {{ background: {colour}; }}\n" for state, colour in BLOCK_COLOURS.items())


def esc(value):
    return html.escape("" if value is None else str(value), quote=True)


def _page(title, body):
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            f"<title>{esc(title)}</title><style>{STYLE}</style></head>\n<body>\n{body}\n</body></html>\n")


def _verdict_badge(verdict):
    kind = (verdict or {}).get("kind") or "RIG ERROR"
    line = (verdict or {}).get("line") or kind
    return (f"<span class=\"verdict\" data-verdict=\"{esc(kind)}\" "
            f"style=\"background: {VERDICT_COLOURS.get(kind, '#616161')}\">{esc(line)}</span>")


def block_map(mtd, states, **attributes):
    """One partition's blocks as cells; ATTRIBUTES become data-* attributes of the map."""
    extra = "".join(f" data-{esc(k)}=\"{esc(v)}\"" for k, v in attributes.items())
    cells = "".join(f"<span class=\"cell {esc(s)}\" data-state=\"{esc(s)}\" data-block=\"{b}\" "
                    f"title=\"{esc(mtd)} block {b}: {esc(s)}\"></span>" for b, s in enumerate(states))
    return f"<div class=\"map\" data-mtd=\"{esc(mtd)}\"{extra}>{cells}</div>"


def legend():
    items = "".join(f"<span class=\"item\"><span class=\"cell {s}\"></span>{s}: {esc(BLOCK_MEANINGS[s])}</span>"
                    for s in BLOCK_COLOURS)
    return f"<div class=\"legend\">{items}</div>"


def _flash_section(flash):
    parts = []
    for mtd, entry in (flash or {}).items():
        check = (entry or {}).get("check")
        if not check:
            parts.append(f"<h3>{esc(mtd)}</h3><p class=\"small\">not compared with the image</p>")
            continue
        head = (f"<h3>{esc(mtd)}: {esc(check.get('state'))}</h3><p class=\"small\">{esc(check.get('blocks'))} "
                f"blocks of 128 KiB, {esc(check.get('bad_blocks'))} bad, {esc(check.get('data_blocks'))} of data, "
                f"{esc(check.get('as_image'))} as the image</p>")
        states = check.get("block_map")
        parts.append(head + (block_map(mtd, states) if states is not None else
                             "<p class=\"small\">no block map (not read back)</p>"))
    return "<h2>Flash</h2>" + legend() + "".join(parts)


def frame_times(report):
    """[(t, frame)] of the progress and failure frames the display received, on
    the log's clock: the k-th progress frame at the k-th progress line the
    upgrader logged just before sending it; a frame without its line at its own
    wall-clock time, counted from the first frame that has one."""
    from datetime import datetime

    frames = [f for f in report.get("ui_frames") or [] if f.get("code") in (PROGRESS_CODE, FAILURE_CODE)]
    sends = [line.get("t") for line in report.get("syslog") or []
             if (line.get("text") or "").rstrip().endswith(PROGRESS_LOG_LINE) and line.get("t") is not None]

    def wall(frame):
        try:
            return datetime.fromisoformat(str(frame.get("time")).replace("Z", "+00:00")).timestamp()
        except ValueError:
            return None

    placed, anchor = [], None
    progress_seen = 0
    for frame in frames:
        t = None
        if frame.get("code") == PROGRESS_CODE and progress_seen < len(sends):
            t = sends[progress_seen]
            progress_seen += 1
            if anchor is None and wall(frame) is not None:
                anchor = (wall(frame), t)
        elif anchor is not None and wall(frame) is not None:
            t = round(anchor[1] + wall(frame) - anchor[0], 3)
        if t is not None:
            placed.append((t, frame))
    return placed


def timeline_svg(report):
    """The progress frames (0-100 %) and the watchdog's values on one time line."""
    frames = frame_times(report)
    dog = [w for w in report.get("watchdog") or [] if w.get("t") is not None]
    ends = [t for t, _ in frames] + [w["t"] for w in dog] + [
        line["t"] for line in report.get("syslog") or [] if line.get("t") is not None]
    wall_s = (report.get("program") or {}).get("wall_s")
    if wall_s is not None:
        ends.append(wall_s)
    if not ends:
        return "<p class=\"small\">nothing timed to show</p>"
    span = max(max(ends), 1.0)
    width, left, top, lane = 900, 50, 10, 120
    dog_top = top + lane + 40
    height = dog_top + 60

    def x(t):
        return round(left + (width - left - 30) * max(0.0, t) / span, 1)

    svg = [f"<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"timeline\" width=\"{width}\" height=\"{height}\" "
           f"viewBox=\"0 0 {width} {height}\">",
           f"<rect x=\"{left}\" y=\"{top}\" width=\"{width - left - 30}\" height=\"{lane}\" fill=\"#fff\" "
           "stroke=\"#bbb\"/>",
           f"<text x=\"4\" y=\"{top + 10}\" font-size=\"10\">100 %</text>",
           f"<text x=\"4\" y=\"{top + lane}\" font-size=\"10\">0 %</text>",
           f"<text x=\"4\" y=\"{dog_top + 14}\" font-size=\"10\">watchdog</text>"]
    for i in range(0, 11):
        t = span * i / 10
        svg.append(f"<line x1=\"{x(t)}\" y1=\"{top + lane}\" x2=\"{x(t)}\" y2=\"{top + lane + 4}\" stroke=\"#777\"/>"
                   f"<text x=\"{x(t)}\" y=\"{top + lane + 16}\" font-size=\"10\" text-anchor=\"middle\">"
                   f"{t:.1f} s</text>")
    points = [(x(t), round(top + lane - lane * max(0, min(100, f.get("param1") or 0)) / 100, 1))
              for t, f in frames if f.get("code") == PROGRESS_CODE]
    if points:
        svg.append("<polyline class=\"progress\" fill=\"none\" stroke=\"#2e7d32\" stroke-width=\"2\" points=\""
                   + " ".join(f"{px},{py}" for px, py in points) + "\"/>")
        svg += [f"<circle class=\"frame\" cx=\"{px}\" cy=\"{py}\" r=\"2.5\" fill=\"#2e7d32\"/>" for px, py in points]
    for t, f in frames:
        if f.get("code") == FAILURE_CODE:
            svg.append(f"<line class=\"failure\" x1=\"{x(t)}\" y1=\"{top}\" x2=\"{x(t)}\" y2=\"{top + lane}\" "
                       f"stroke=\"#c62828\"/><text x=\"{x(t) + 2}\" y=\"{top + 22}\" font-size=\"10\" "
                       f"fill=\"#c62828\">{esc(f.get('param1'))}</text>")
    for w in dog:
        label = w.get("value", w.get("text"))
        svg.append(f"<circle class=\"watchdog\" cx=\"{x(w['t'])}\" cy=\"{dog_top + 10}\" r=\"4\" fill=\"#1565c0\"/>"
                   f"<text x=\"{x(w['t'])}\" y=\"{dog_top + 30}\" font-size=\"10\" text-anchor=\"middle\">"
                   f"{esc(label)}</text>")
    svg.append("</svg>")
    return ("<h2>Time line</h2><p class=\"small\">progress frames the display received (green) and failure frames "
            "(red) above, the values written to the watchdog below, in seconds from the program's start</p>"
            + "".join(svg))


def _log_section(syslog):
    lines = []
    for line in syslog or []:
        t = line.get("t")
        level = line.get("level_name") or "?"
        lines.append(f"<span class=\"lvl-{esc(level)}\">{esc(t if t is not None else '-'):>8} {esc(level):<7} "
                     f"{esc((line.get('text') or '').rstrip())}</span>")
    return "<h2>Log</h2><pre class=\"log\">" + "\n".join(lines) + "</pre>"


def run_page(report):
    """A run's page from its report.json (a dict)."""
    verdict = report.get("verdict") or {}
    device = report.get("device") or {}
    rig = report.get("rig") or {}
    body = [f"<h1>devsim run: {esc(device.get('path'))}</h1>",
            f"<p>{_verdict_badge(verdict)} <span class=\"cause\">{esc(verdict.get('cause'))}</span></p>"]
    if verdict.get("code") is not None:
        body.append(f"<p>code <b class=\"code\">{esc(verdict.get('code'))}</b> "
                    f"<span class=\"code-name\">{esc(verdict.get('name') or '-')}</span></p>")
    if not rig.get("ok", True):
        body.append("<p class=\"rig-error\">rig failure: " + esc("; ".join(rig.get("failures") or [])) + "</p>")
    image = report.get("image") or {}
    body.append(f"<p class=\"small\">image sha256 {esc(image.get('sha256_input'))}; guest {esc(rig.get('kernel'))}, "
                f"boot to program {esc(rig.get('boot_to_program_s'))} s</p>")
    body.append(_flash_section(report.get("flash")))
    body.append(timeline_svg(report))
    body.append(_log_section(report.get("syslog")))
    return _page(f"devsim run: {verdict.get('line') or '?'}", "\n".join(body))


def matrix_page(matrix, links_from=None):
    """The matrix's index from its matrix.json (a dict): a row per device linking its
    report.html (each device's "page", relative to the index)."""
    rows = []
    for d in matrix.get("devices") or []:
        verdict = d.get("verdict") or {}
        maps = []
        for mtd, p in (d.get("partitions") or {}).items():
            states = (p or {}).get("block_map")
            maps.append(f"<div><span class=\"small\">{esc(mtd)}: {esc((p or {}).get('state'))}</span>"
                        + (block_map(mtd, states, device=d.get("name")) if states is not None else "") + "</div>")
        page = d.get("page")
        name = (f"<a href=\"{esc(page)}\">{esc(d.get('name'))}</a>" if page else esc(d.get("name")))
        code = "" if verdict.get("code") is None else f"{verdict.get('code')} {verdict.get('name') or '-'}"
        rows.append(f"<tr data-device=\"{esc(d.get('name'))}\"><td>{name}<div class=\"small\">{esc(d.get('device'))}"
                    f"</div></td><td>{_verdict_badge(verdict)}</td><td>{esc(code)}</td><td>{''.join(maps)}</td></tr>")
    summary = matrix.get("summary") or {}
    body = [f"<h1>devsim matrix: {esc(matrix.get('image'))}</h1>",
            f"<p class=\"summary\">{esc(summary.get('line'))}</p>", legend(),
            "<table><tr><th>device</th><th>verdict</th><th>code</th><th>flash</th></tr>" + "".join(rows) + "</table>"]
    return _page("devsim matrix", "\n".join(body))


def powercut_page(powercut):
    """A power-cut sweep from its powercut.json (a dict): a row of blocks per cut
    point and partition as the cut left it, the second run's outcome beside it."""
    summary = powercut.get("summary") or {}
    partitions = powercut.get("partitions") or {}
    body = [f"<h1>devsim powercut: {esc(powercut.get('image'))}</h1>",
            f"<p class=\"small\">device {esc(powercut.get('device'))}; {esc(powercut.get('operations'))} "
            f"operations; tear {esc(powercut.get('tear'))}</p>",
            f"<p class=\"summary\">{esc(summary.get('line'))}</p>", legend()]
    for point in powercut.get("points") or []:
        n = point.get("point")
        op = point.get("operation") or {}
        head = (f"<b>point {esc(n)}</b>: cut at {esc(op.get('kind'))} of {esc(op.get('mtd'))} "
                f"block {esc(op.get('block'))}")
        if point.get("rig_error"):
            body.append(f"<div class=\"point\" data-point=\"{esc(n)}\">{head}<p class=\"rig-error\">rig error: "
                        f"{esc(point['rig_error'])}</p></div>")
            continue
        rows = []
        for mtd, after in (point.get("after_cut") or {}).items():
            check = (after or {}).get("check") or {}
            label = (partitions.get(mtd) or {}).get("name") or mtd
            torn = after.get("torn_block")
            rows.append(f"<div><span class=\"small\">{esc(label)}: {esc(after.get('state'))}"
                        + (f", torn block {esc(torn)}" if torn is not None else "") + "</span>"
                        + block_map(mtd, check.get("block_map") or [], point=n, phase="cut") + "</div>")
        second = point.get("second_run") or {}
        boot_torn = point.get("boot_torn") or []
        kind = second.get("verdict") or "RIG ERROR"
        line = kind if second.get("code") is None else f"{kind} {second.get('code')}"
        outcome = (f"<p>second run: {_verdict_badge({'kind': kind, 'line': line})} flash "
                   f"{'equals the image' if second.get('flash_equals_image') else 'does not equal the image'}"
                   + (f"; boot partition torn: {esc(', '.join(boot_torn))}" if boot_torn else "") + "</p>")
        after_second = "".join(
            f"<div><span class=\"small\">{esc(mtd)}: {esc((f or {}).get('state'))}</span>"
            + block_map(mtd, (f or {}).get("block_map") or [], point=n, phase="second") + "</div>"
            for mtd, f in (second.get("flash") or {}).items())
        body.append(f"<div class=\"point\" data-point=\"{esc(n)}\">{head}{''.join(rows)}{outcome}"
                    + (f"<details><summary>the flash after the second run</summary>{after_second}</details>"
                       if after_second else "") + "</div>")
    return _page("devsim powercut", "\n".join(body))


def relative_link(target, index_dir):
    """TARGET as a link from a page in INDEX_DIR."""
    return os.path.relpath(target, index_dir).replace(os.sep, "/")
