"""report.html: a run's report, a matrix's index and a power-cut sweep as one
self-contained page each (styles inline, no script, nothing fetched), for a
person to look at. Every block of a block map is one cell carrying its state
as a class and data-state, its number as data-block, inside an element whose
data-mtd names the partition, so that a browser can count them.

Everything that comes from a run (log lines, names, paths) is escaped."""

import html
import os
import re
from pathlib import Path

from .words import NO_NEXT_OPERATION, count

REPORT_HTML = "report.html"
INDEX_HTML = "index.html"

# The block map's states (flashcheck's block classes), in the legend's order, with their colours.
BLOCK_COLOURS = {
    "old": "#64b5f6",
    "new": "#2e7d32",
    "written": "#558b2f",
    "padded": "#81c784",
    "erased": "#bdbdbd",
    "torn": "#ff9800",
    "skipped": "#7b1fa2",
    "bad": "#212121",
    "differs": "#d32f2f",
}
BLOCK_MEANINGS = {
    "old": "as installed before the run (or erased where nothing was and the writer never began)",
    "new": "the image's data, a whole block",
    "written": "the image's data, a whole block (an older report)",
    "padded": "the image's last data, then 0xFF",
    "erased": "all 0xFF where something was installed or the writer began",
    "torn": "a write or an erase that stopped in the block: the image's first pages then 0xFF, or 0xFF pages "
            "then the installed bytes",
    "skipped": "bad, among the blocks the data spans: stepped over",
    "bad": "a bad block",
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
.reason { display: inline-block; font-family: monospace; background: #fff3e0; border: 1px solid #ffcc80;
padding: .1em .4em; }
.cause { color: #616161; } .point-head { margin: 0 0 .3em; }
td.flash-cell { min-width: 16em; } .verdict-cell .reason { margin-top: .3em; }
.preflight-differs { color: #c62828; font-weight: bold; }
""" + "".join(f".cell.{state} {{ background: {colour}; }}\n" for state, colour in BLOCK_COLOURS.items())


def esc(value):
    return html.escape("" if value is None else str(value), quote=True)


def _counted(n, one, many):
    return count(n, one, many) if isinstance(n, int) else f"{n} {many}"


def breakable(value):
    """VALUE escaped, a line allowed to break after each _ and / (code names, paths)."""
    return esc(value).replace("_", "_<wbr>").replace("/", "/<wbr>")


def _page(title, body):
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            f"<title>{esc(title)}</title><style>{STYLE}</style></head>\n<body>\n{body}\n</body></html>\n")


def _verdict_badge(verdict):
    kind = (verdict or {}).get("kind") or "RIG ERROR"
    line = (verdict or {}).get("line") or kind
    return (f"<span class=\"verdict\" data-verdict=\"{esc(kind)}\" "
            f"style=\"background: {VERDICT_COLOURS.get(kind, '#616161')}\">{breakable(line)}</span>")


def _reason(verdict):
    """A refusal's own line from the device's log, to stand beside its verdict."""
    reason = (verdict or {}).get("reason")
    if not reason:
        return ""
    return f"<span class=\"reason\">{esc(reason)}</span> "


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


def _content(entry):
    """A partition's content (whole old, whole new, mixed) as its heading says it."""
    content = (entry or {}).get("content")
    return f", <span class=\"content\" data-content=\"{esc(content)}\">{esc(content)}</span>" if content else ""


def _flash_section(flash):
    parts = []
    for mtd, entry in (flash or {}).items():
        check = (entry or {}).get("check")
        if not check:
            parts.append(f"<h3>{esc(mtd)}</h3><p class=\"small\">not compared with the image</p>")
            continue
        head = (f"<h3>{esc(mtd)}: {esc(check.get('state'))}{_content(check)}</h3><p class=\"small\">"
                f"{esc(_counted(check.get('blocks'), 'block', 'blocks'))} of 128 KiB, {esc(check.get('bad_blocks'))} bad, {esc(check.get('data_blocks'))} of data, "
                f"{esc(check.get('as_image'))} as the image</p>")
        states = check.get("block_map")
        parts.append(head + (block_map(mtd, states) if states is not None else
                             "<p class=\"small\">no block map (not read back)</p>"))
    return "<h2>Flash</h2>" + legend() + "".join(parts)


# The notifier's line before each frame of a kind (collect.UI_SEND_LINES).
FAILURE_LOG_LINES = ("ShowUpgradingFailedInfo", "ShowUpgradingFailedInfoWithID", "ShowUpgradingAutopFailedInfoWithID",
                     "ShowUpgradingAutop2FailedInfoWithID")
# A gap of this many seconds or more between two log lines is one of the program's pauses.
PAUSE_MIN_S = 0.9
WRITER_START_LINE = "part_blocks:"  # the writer's first line for each partition, before its first erase
_WRITER_PARTITION = re.compile(r"(mtd\d+) start_addr:")
WRITER_FAILED_LINE = "burn flash failed!"
_WRITER_END_LINES = ("write done", WRITER_FAILED_LINE, "rom upgrader completed")


def _message(line):
    return (line.get("text") or "").rstrip()


def frame_times(report):
    """[(t, frame)] of the progress and failure frames the display received, on
    the log's clock. A progress frame sits at its own SetUpgradingProgressBar line
    (the k-th frame at the k-th line); any other frame at its own wall-clock time,
    put on the log's clock by the pairs of a frame and the notifier line logged
    just before it (the k-th frame of a kind with the k-th line of that kind): a
    frame arrives at or after its line, so the least difference of a pair is the
    offset. Without any pair a frame cannot be placed and is left out."""
    from datetime import datetime

    frames = [f for f in report.get("ui_frames") or [] if f.get("code") in (PROGRESS_CODE, FAILURE_CODE)]
    lines = [(line.get("t"), _message(line)) for line in report.get("syslog") or [] if line.get("t") is not None]
    sends = {PROGRESS_CODE: [t for t, m in lines if m.endswith(PROGRESS_LOG_LINE)],
             FAILURE_CODE: [t for t, m in lines if m.endswith(FAILURE_LOG_LINES)]}

    def wall(frame):
        try:
            return datetime.fromisoformat(str(frame.get("time")).replace("Z", "+00:00")).timestamp()
        except ValueError:
            return None

    seen = {PROGRESS_CODE: 0, FAILURE_CODE: 0}
    paired, offsets = [], []
    for frame in frames:
        code = frame["code"]
        line_t = sends[code][seen[code]] if seen[code] < len(sends[code]) else None
        seen[code] += 1
        paired.append((frame, line_t))
        if line_t is not None and wall(frame) is not None:
            offsets.append(wall(frame) - line_t)
    offset = min(offsets) if offsets else None
    placed = []
    for frame, line_t in paired:
        t = line_t if frame["code"] == PROGRESS_CODE else None
        if t is None and offset is not None and wall(frame) is not None:
            t = round(wall(frame) - offset, 3)
        if t is not None:
            placed.append((t, frame))
    return placed


def phases(report):
    """{pauses: [(start, end)], writing: (start, end) or None, partitions: [(t, mtdN)],
    failed: the time of the writer's failure or None}
    of the run on the log's clock: a pause is a gap of PAUSE_MIN_S or more between
    two log lines (or after the last, to the program's end); the writing runs from
    the writer's first line to its last line or progress frame, whichever is later."""
    times = sorted(line["t"] for line in report.get("syslog") or [] if line.get("t") is not None)
    wall_s = (report.get("program") or {}).get("wall_s")
    if times and wall_s is not None and wall_s > times[-1]:
        times.append(wall_s)
    pauses = [(a, b) for a, b in zip(times, times[1:]) if b - a >= PAUSE_MIN_S]
    lines = [(line["t"], _message(line)) for line in report.get("syslog") or [] if line.get("t") is not None]
    start = next((t for t, m in lines if WRITER_START_LINE in m), None)
    writing, partitions, failed = None, [], None
    if start is not None:
        failed = next((t for t, m in lines if t >= start and m.endswith(WRITER_FAILED_LINE)), None)
        ends = [t for t, m in lines if t >= start and m.endswith(_WRITER_END_LINES)]
        ends += [t for t, f in frame_times(report) if f.get("code") == PROGRESS_CODE and t >= start]
        # each partition's start: its "mtdN start_addr" line just before its "part_blocks" line
        last_name = None
        for t, m in lines:
            found = _WRITER_PARTITION.search(m)
            if found:
                last_name = (t, found.group(1))
            elif WRITER_START_LINE in m and last_name is not None and t >= start:
                partitions.append(last_name)
                last_name = None
        start = min([start] + [t for t, _ in partitions])
        writing = (start, max(ends + [start]))
    return {"pauses": pauses, "writing": writing, "partitions": partitions, "failed": failed}


LABEL_CHAR_PX = 6.2  # a 10-px sans-serif character, wide enough for digits and most letters
LABEL_ROW_PX = 14


def _label_rows(items, gap=4):
    """For each (x, text): the row (0, 1, ...) its centred label goes in, so that no
    two labels of one row come within GAP pixels of each other."""
    ends, rows = [], []
    for x, text in items:
        half = (len(text) * LABEL_CHAR_PX + 2) / 2
        row = next((i for i, end in enumerate(ends) if end + gap <= x - half), len(ends))
        if row == len(ends):
            ends.append(0.0)
        ends[row] = x + half
        rows.append(row)
    return rows


def _dot_row(items, y, colour, css_class, caption):
    """A row of dots at Y, each (x, label, title), its labels centred below the dots
    in as many rows as keep them apart. Returns (svg parts, height used below Y)."""
    items = sorted(items, key=lambda item: item[0])
    rows = _label_rows([(x, label) for x, label, _ in items])
    svg = [f"<text class=\"caption\" x=\"4\" y=\"{y + 4}\" font-size=\"10\">{esc(caption)}</text>"]
    for (x, label, title), row in zip(items, rows):
        svg.append(f"<circle class=\"{css_class}\" cx=\"{x}\" cy=\"{y}\" r=\"4\" fill=\"{colour}\">"
                   f"<title>{esc(title)}</title></circle>")
        svg.append(f"<text class=\"label {css_class}-label\" x=\"{x}\" y=\"{y + 19 + row * LABEL_ROW_PX}\" "
                   f"font-size=\"10\" text-anchor=\"middle\">{esc(label)}</text>")
    return svg, 22 + (max(rows) + 1 if rows else 1) * LABEL_ROW_PX


def _axis(x_of, t0, t1, y, ticks, digits, css_class):
    svg = []
    for i in range(ticks + 1):
        t = t0 + (t1 - t0) * i / ticks
        svg.append(f"<line x1=\"{x_of(t)}\" y1=\"{y}\" x2=\"{x_of(t)}\" y2=\"{y + 4}\" stroke=\"#777\"/>"
                   f"<text class=\"tick {css_class}\" x=\"{x_of(t)}\" y=\"{y + 16}\" font-size=\"10\" "
                   f"text-anchor=\"middle\" data-t=\"{round(t, 6)}\">{t:.{digits}f} s</text>")
    return svg


def timeline_svg(report):
    """The run on one time line: its phases (the pauses, the writing), the progress
    frames (0-100 %), the failure frames and the watchdog's values; then the writing
    alone on an axis of its own."""
    frames = frame_times(report)
    dog = [w for w in report.get("watchdog") or [] if w.get("t") is not None]
    ends = [t for t, _ in frames] + [w["t"] for w in dog] + [
        line["t"] for line in report.get("syslog") or [] if line.get("t") is not None]
    wall_s = (report.get("program") or {}).get("wall_s")
    if wall_s is not None:
        ends.append(wall_s)
    if not ends:
        return "<p class=\"small\">nothing timed to show</p>"
    found = phases(report)
    span = max(max(ends), 1.0)
    width, left, right, lane = 900, 100, 30, 120
    inner = width - left - right

    def x(t):
        return round(left + inner * max(0.0, t) / span, 1)

    svg = []
    # the phases: a band above the progress lane
    band_top, band_h = 4, 18
    svg.append(f"<text class=\"caption\" x=\"4\" y=\"{band_top + 13}\" font-size=\"10\">phases</text>")
    for a, b in found["pauses"]:
        label = f"pause {b - a:.1f} s"
        fits = x(b) - x(a) >= len(label) * LABEL_CHAR_PX + 4
        svg.append(f"<rect class=\"phase pause\" data-start=\"{a}\" data-end=\"{b}\" x=\"{x(a)}\" y=\"{band_top}\" "
                   f"width=\"{round(x(b) - x(a), 1)}\" height=\"{band_h}\" fill=\"#e0e0e0\" stroke=\"#9e9e9e\">"
                   f"<title>{esc(label)}: {a:.2f} to {b:.2f} s</title></rect>")
        if fits:
            svg.append(f"<text class=\"phase-label\" x=\"{round((x(a) + x(b)) / 2, 1)}\" y=\"{band_top + 13}\" "
                       f"font-size=\"10\" text-anchor=\"middle\">{esc(label)}</text>")
    writing = found["writing"]
    if writing:
        a, b = writing
        w = max(round(x(b) - x(a), 1), 2)
        svg.append(f"<rect class=\"phase writing\" data-start=\"{a}\" data-end=\"{b}\" x=\"{x(a)}\" y=\"{band_top}\" "
                   f"width=\"{w}\" height=\"{band_h}\" fill=\"#2e7d32\"><title>the writing: {a:.3f} to {b:.3f} s"
                   f"</title></rect>")
    top = band_top + band_h + 8
    svg += [f"<rect x=\"{left}\" y=\"{top}\" width=\"{inner}\" height=\"{lane}\" fill=\"#fff\" stroke=\"#bbb\"/>",
            f"<text class=\"caption\" x=\"4\" y=\"{top + 10}\" font-size=\"10\">progress 100 %</text>",
            f"<text class=\"caption\" x=\"4\" y=\"{top + lane}\" font-size=\"10\">0 %</text>"]
    svg += _axis(x, 0.0, span, top + lane, 10, 1, "main")
    progress = [(t, f) for t, f in frames if f.get("code") == PROGRESS_CODE]

    def y_of(frame, lane_top, height):
        return round(lane_top + height - height * max(0, min(100, frame.get("param1") or 0)) / 100, 1)

    if progress:
        points = [(x(t), y_of(f, top, lane)) for t, f in progress]
        svg.append("<polyline class=\"progress\" fill=\"none\" stroke=\"#2e7d32\" stroke-width=\"2\" points=\""
                   + " ".join(f"{px},{py}" for px, py in points) + "\"/>")
        svg += [f"<circle class=\"frame\" cx=\"{px}\" cy=\"{py}\" r=\"2.5\" fill=\"#2e7d32\"/>" for px, py in points]
    failures = [(t, f) for t, f in frames if f.get("code") == FAILURE_CODE]
    for t, f in failures:
        svg.append(f"<line class=\"failure\" data-t=\"{t}\" x1=\"{x(t)}\" y1=\"{top}\" x2=\"{x(t)}\" "
                   f"y2=\"{top + lane}\" stroke=\"#c62828\"/>")
    y = top + lane + 34
    if failures:
        items = [(x(t), str(f.get("param1")), f"failure frame {f.get('param1')} at {t:.2f} s (count-down "
                  f"{f.get('param2')})") for t, f in failures]
        part, used = _dot_row(items, y, "#c62828", "failure-frame", "failure frames")
        svg += part
        y += used
    items = [(x(w["t"]), str(w.get("value", w.get("text"))), f"watchdog {w.get('value', w.get('text'))} at "
              f"{w['t']:.2f} s") for w in dog]
    part, used = _dot_row(items, y, "#1565c0", "watchdog", "watchdog")
    svg += part
    y += used
    if writing and progress:
        svg += _writing_axis(writing, found["partitions"], found["failed"], progress, y, left, inner, y_of)
        y += 190
    height = y + 4
    head = (f"<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"timeline\" width=\"{width}\" height=\"{height}\" "
            f"viewBox=\"0 0 {width} {height}\">")
    return ("<h2>Time line</h2><p class=\"small\">the phases (grey: the program's pauses, green: the writing), "
            "the progress frames the display received (green) and its failure frames (red), the values written "
            "to the watchdog, in seconds from the program's start; below, the writing on an axis of its own</p>"
            + head + "".join(svg) + "</svg>")


def _writing_axis(writing, partitions, failed, progress, y, left, inner, y_of):
    """The writing alone: its progress frames on an axis from its start to its end
    (the display holding its last value between frames), each partition's start
    marked, and the writer's failure (FAILED: its time or None)."""
    a, b = writing
    length = max(b - a, 0.001)
    t0, t1 = a - length * 0.02, b + length * 0.02
    lane, marks = 110, 16
    top = y + 24 + marks

    def x(t):
        return round(left + inner * (min(max(t, t0), t1) - t0) / (t1 - t0), 1)

    svg = [f"<g class=\"writing-axis\" data-start=\"{a}\" data-end=\"{b}\">",
           f"<text class=\"caption\" x=\"4\" y=\"{y + 12}\" font-size=\"11\" font-weight=\"bold\">the writing: "
           f"{a:.3f} to {b:.3f} s ({b - a:.3f} s)</text>",
           f"<rect x=\"{left}\" y=\"{top}\" width=\"{inner}\" height=\"{lane}\" fill=\"#f1f8e9\" stroke=\"#bbb\"/>",
           f"<text class=\"caption\" x=\"4\" y=\"{top + 10}\" font-size=\"10\">100 %</text>",
           f"<text class=\"caption\" x=\"4\" y=\"{top + lane}\" font-size=\"10\">0 %</text>"]
    svg += _axis(x, t0, t1, top + lane, 6, 3, "writing")
    marks = [(t, name, "partition", "#616161") for t, name in partitions]
    if failed is not None:
        marks.append((failed, "the write failed", "writer-failed", "#c62828"))
    marks.sort(key=lambda mark: mark[0])

    def label_x(t, name):
        # a label near an end of the lane moves in so that all of it shows
        half = (len(name) * LABEL_CHAR_PX + 2) / 2
        return round(min(max(x(t), left + half - 60), left + inner + 28 - half), 1)

    rows = _label_rows([(label_x(t, name), name) for t, name, _, _ in marks])
    for (t, name, kind, colour), row in zip(marks, rows):
        svg.append(f"<line class=\"{kind}-mark\" x1=\"{x(t)}\" y1=\"{top}\" x2=\"{x(t)}\" y2=\"{top + lane}\" "
                   f"stroke=\"{colour}\" stroke-dasharray=\"3,3\"/><text class=\"label {kind}-label\" "
                   f"x=\"{label_x(t, name)}\" "
                   f"y=\"{top - 8 - row * LABEL_ROW_PX}\" font-size=\"10\" text-anchor=\"middle\" "
                   f"fill=\"{colour}\">{esc(name)}</text>")
    before = [f for t, f in progress if t < t0]
    inside = [(t, f) for t, f in progress if t0 <= t <= t1]
    points = ([(x(t0), y_of(before[-1], top, lane))] if before else []) + [(x(t), y_of(f, top, lane))
                                                                              for t, f in inside]
    if points:
        points.append((x(t1), points[-1][1]))
    svg.append("<polyline class=\"progress-writing\" fill=\"none\" stroke=\"#2e7d32\" stroke-width=\"2\" points=\""
               + " ".join(f"{px},{py}" for px, py in points) + "\"/>")
    svg += [f"<circle class=\"frame-writing\" cx=\"{x(t)}\" cy=\"{y_of(f, top, lane)}\" r=\"2.5\" fill=\"#2e7d32\">"
            f"<title>{esc(f.get('param1'))} % at {t:.3f} s</title></circle>" for t, f in inside]
    svg.append("</g>")
    return svg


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
            f"<p class=\"verdict-line\">{_verdict_badge(verdict)} {_reason(verdict)}"
            f"<span class=\"cause\">{esc(verdict.get('cause'))}</span></p>"]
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


def _preflight_cell(d):
    """The preflight's verdict for a device, marked where it differs from the device's."""
    found = d.get("preflight") or {}
    if "failure" in found:
        return f"<span class=\"small preflight-failure\">not run: {esc(found['failure'])}</span>"
    agrees = d.get("preflight_agrees")
    mark = {True: "<span class=\"agrees small\">the same as the device's</span>",
            False: "<span class=\"preflight-differs\">differs from the device's</span>",
            None: "<span class=\"small\">not compared</span>"}[agrees]
    reason = (f"<div class=\"small preflight-reason\">{breakable(found['reason'])}</div>" if found.get("reason")
              else "")
    return (f"<span class=\"preflight-verdict\" data-agrees=\"{esc(agrees)}\" data-kind=\"{esc(found.get('kind'))}\">"
            f"{breakable(found.get('line'))}</span> {mark}{reason}")


def matrix_page(matrix, links_from=None):
    """The matrix's index from its matrix.json (a dict): a row per device linking its
    report.html (each device's "page", relative to the index)."""
    rows = []
    for d in matrix.get("devices") or []:
        verdict = d.get("verdict") or {}
        maps = []
        for mtd, p in (d.get("partitions") or {}).items():
            states = (p or {}).get("block_map")
            maps.append(f"<div><span class=\"small\">{esc(mtd)}: {esc((p or {}).get('state'))}{_content(p)}</span>"
                        + (block_map(mtd, states, device=d.get("name")) if states is not None else "") + "</div>")
        page = d.get("page")
        name = (f"<a href=\"{esc(page)}\">{esc(d.get('name'))}</a>" if page else esc(d.get("name")))
        code = "" if verdict.get("code") is None else f"{verdict.get('code')} {verdict.get('name') or '-'}"
        rows.append(f"<tr data-device=\"{esc(d.get('name'))}\"><td>{name}"
                    f"<div class=\"small\">{breakable(d.get('device'))}"
                    f"</div></td><td class=\"verdict-cell\">{_verdict_badge(verdict)} {_reason(verdict)}</td>"
                    f"<td>{breakable(code)}</td><td class=\"preflight\">{_preflight_cell(d)}</td>"
                    f"<td class=\"flash-cell\">{''.join(maps)}</td>"
                    "</tr>")
    summary = matrix.get("summary") or {}
    body = [f"<h1>devsim matrix: {esc(matrix.get('image'))}</h1>",
            f"<p class=\"summary\">{esc(summary.get('line'))}</p>", legend(),
            "<table><tr><th>device</th><th>verdict</th><th>code</th><th>preflight (romtool verify --device)</th>"
            "<th>flash</th></tr>" + "".join(rows) + "</table>"]
    return _page("devsim matrix", "\n".join(body))


def _point_link(point, page_dir):
    """The href of the point's own run page (its second run's report.html), or None."""
    folder = point.get("folder")
    if not folder or not (Path(folder) / REPORT_HTML).is_file():
        return None
    target = Path(folder) / REPORT_HTML
    return relative_link(target, page_dir) if page_dir is not None else target.resolve().as_uri()


# A cut point's mark on the power-cut time line, by its second run's outcome.
OUTCOME_COLOURS = {"recovers": "#2e7d32", "fails": "#c62828", "rig-error": "#6d4c41"}
OUTCOME_MEANINGS = {"recovers": "the second run upgrades to the image's flash",
                    "fails": "the second run does not", "rig-error": "a rig error: no outcome"}
STRETCH_COLOUR = "#d32f2f"


def _outcome(point):
    if point.get("rig_error"):
        return "rig-error"
    second = point.get("second_run") or {}
    return "recovers" if second.get("kind") == "UPGRADED" and second.get("flash_equals_image") else "fails"


def _cut_mark(point, cx, cy, css_class):
    """A point's mark: a dot in its outcome's colour linking its row."""
    n, outcome = point.get("point"), _outcome(point)
    return (f"<a href=\"#point-{esc(n)}\"><circle class=\"cut-mark {css_class}\" data-point=\"{esc(n)}\" "
            f"data-t=\"{esc(point.get('time'))}\" data-outcome=\"{outcome}\" cx=\"{cx}\" cy=\"{cy}\" r=\"4\" "
            f"fill=\"{OUTCOME_COLOURS[outcome]}\"><title>point {esc(n)}: cut at {point['time']:.3f} s; "
            f"{esc(OUTCOME_MEANINGS[outcome])}</title></circle></a>")


def _stretch_band(stretch, x, t0, t1, y, height, css_class):
    """A brick stretch as a band from its start to its end (cut to T0..T1), or None when outside."""
    a, b = max(stretch["from"], t0), min(stretch["to"], t1)
    if b < a:
        return None
    return (f"<rect class=\"brick-stretch {css_class}\" data-mtd=\"{esc(stretch['mtd'])}\" "
            f"data-from=\"{stretch['from']}\" data-to=\"{stretch['to']}\" x=\"{x(a)}\" y=\"{y}\" "
            f"width=\"{max(round(x(b) - x(a), 1), 1)}\" height=\"{height}\" fill=\"{STRETCH_COLOUR}\" "
            f"fill-opacity=\"0.75\"><title>{esc(stretch['mtd'])} mixed: a cut from {stretch['from']:.3f} to "
            f"{stretch['to']:.3f} s bricks the device</title></rect>")


def powercut_timeline_svg(powercut, window):
    """The sweep's run on a time line: the whole run (0 to its elapsed seconds) with
    the brick stretches as bands and each cut point as a mark, then the cuts on an
    axis of their own (from the first operation to the last but one point), each
    band labelled by its partitions and each point by its number; a mark's colour is
    its second run's outcome and it links the point's row. WINDOW: brick.window's."""
    run = powercut.get("elapsed")
    points = [p for p in powercut.get("points") or [] if p.get("time") is not None]
    if run is None or not points:
        from .brick import NO_TIMES
        return f"<p class=\"small no-timeline\">no time line: {esc(NO_TIMES)}</p>"
    stretches = window.get("stretches") or []
    width, left, right = 900, 100, 30
    inner = width - left - right
    span = max(run, max(p["time"] for p in points), 0.001)

    def x_run(t):
        return round(left + inner * max(0.0, t) / span, 1)

    svg = [f"<text class=\"caption\" x=\"4\" y=\"22\" font-size=\"10\">the run</text>",
           f"<rect class=\"run-lane\" x=\"{left}\" y=\"8\" width=\"{inner}\" height=\"22\" fill=\"#fff\" "
           f"stroke=\"#bbb\"/>"]
    svg += [band for band in (_stretch_band(s, x_run, 0.0, span, 8, 22, "run") for s in stretches) if band]
    op_times = [t for t in powercut.get("op_times") or [] if t is not None]
    inside = sorted((p for p in points if p["time"] < run), key=lambda p: p["time"])
    t_first = min(op_times[:1] + [p["time"] for p in inside]) if inside else None
    t_last = inside[-1]["time"] if inside else None
    zoom = t_first is not None and t_last > t_first
    if zoom:
        pad = (t_last - t_first) * 0.04
        t0, t1 = max(0.0, t_first - pad), t_last + pad
        svg.append(f"<rect class=\"zoom-window\" x=\"{x_run(t0)}\" y=\"5\" "
                   f"width=\"{max(round(x_run(t1) - x_run(t0), 1), 1)}\" height=\"28\" fill=\"none\" "
                   f"stroke=\"#1565c0\" stroke-dasharray=\"2,2\"/>")
    svg += [_cut_mark(p, x_run(p["time"]), 40, "run") for p in sorted(points, key=lambda p: p["time"])]
    svg += _axis(x_run, 0.0, span, 48, 10, 1, "run")
    y = 80
    if zoom:
        def x(t):
            return round(left + inner * (min(max(t, t0), t1) - t0) / (t1 - t0), 1)

        bands = [s for s in stretches if s["to"] >= t0 and s["from"] <= t1]
        labels = [(round((x(max(s["from"], t0)) + x(min(s["to"], t1))) / 2, 1), s["mtd"]) for s in bands]
        rows = _label_rows(labels)
        lane_top = y + 20 + (max(rows) + 1 if rows else 1) * LABEL_ROW_PX
        svg.append(f"<text class=\"caption\" x=\"4\" y=\"{y + 12}\" font-size=\"11\" font-weight=\"bold\">"
                   f"the cuts: {t_first:.3f} to {t_last:.3f} s</text>")
        for (cx, text), row in zip(labels, rows):
            svg.append(f"<text class=\"label stretch-label\" x=\"{cx}\" y=\"{lane_top - 4 - row * LABEL_ROW_PX}\" "
                       f"font-size=\"10\" text-anchor=\"middle\" fill=\"{STRETCH_COLOUR}\">{esc(text)}</text>")
        marks = [(x(p["time"]), p) for p in inside]
        rows = _label_rows([(cx, str(p["point"])) for cx, p in marks], gap=3)
        lane = 24 + (max(rows) + 1 if rows else 1) * LABEL_ROW_PX
        svg.append(f"<rect class=\"cut-lane\" x=\"{left}\" y=\"{lane_top}\" width=\"{inner}\" height=\"{lane}\" "
                   f"fill=\"#fff\" stroke=\"#bbb\"/>")
        svg += [_stretch_band(s, x, t0, t1, lane_top, lane, "zoom") for s in bands]
        svg += [_cut_mark(p, cx, lane_top + 9, "zoom") for cx, p in marks]
        for (cx, p), row in zip(marks, rows):
            svg.append(f"<text class=\"label cut-label\" data-point=\"{esc(p['point'])}\" x=\"{cx}\" "
                       f"y=\"{lane_top + 26 + row * LABEL_ROW_PX}\" font-size=\"10\" text-anchor=\"middle\">"
                       f"{esc(p['point'])}</text>")
        svg += _axis(x, t0, t1, lane_top + lane, 6, 3, "cuts")
        y = lane_top + lane + 22
    height = y + 4
    legend_items = "".join(f"<span class=\"item\"><svg width=\"10\" height=\"10\"><circle cx=\"5\" cy=\"5\" r=\"4\" "
                           f"fill=\"{c}\"/></svg>{esc(OUTCOME_MEANINGS[o])}</span>" for o, c in OUTCOME_COLOURS.items())
    return ("<h2>Time line</h2><p class=\"small\">the run in seconds from the program's start: red bands, the "
            "stretches in which a cut leaves a boot partition mixed (the device bricked), labelled by partition; "
            "a dot, a cut point at its time (the entry of the operation it never makes), linking its row; below, "
            "the cuts on an axis of their own</p>"
            f"<div class=\"legend\">{legend_items}</div>"
            f"<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"timeline powercut-timeline\" width=\"{width}\" "
            f"height=\"{height}\" viewBox=\"0 0 {width} {height}\">" + "".join(svg) + "</svg>")


def powercut_page(powercut, page_dir=None):
    """A power-cut sweep from its powercut.json (a dict): a row of blocks per cut
    point and partition as the cut left it, the second run's outcome beside it,
    each point linking its own run page (relative to PAGE_DIR, the page's folder)."""
    from .brick import window as brick_window
    summary = powercut.get("summary") or {}
    partitions = powercut.get("partitions") or {}
    window = powercut.get("brick_window") or brick_window(powercut)

    def label(mtd):
        return (partitions.get(mtd) or {}).get("name") or mtd

    body = [f"<h1>devsim powercut: {esc(powercut.get('image'))}</h1>",
            f"<p class=\"small\">device {esc(powercut.get('device'))}; "
            f"{esc(_counted(powercut.get('operations'), 'operation', 'operations'))}; tear {esc(powercut.get('tear'))}</p>",
            f"<p class=\"summary\">{esc(summary.get('line'))}</p>",
            f"<p class=\"brick-line\">{esc(window['line'])}</p>", powercut_timeline_svg(powercut, window), legend()]
    for point in powercut.get("points") or []:
        n = point.get("point")
        op = point.get("operation")
        name = f"point {esc(n)}"
        link = _point_link(point, page_dir)
        if link:
            name = f"<a class=\"run-page\" href=\"{esc(link)}\">{name}</a>"
        if op:
            cut = (f"cut at {esc(op.get('kind'))} of {esc(label(op.get('mtd')))} block {esc(op.get('block'))}")
        elif point.get("rig_error"):
            cut = "cut at an operation not known"
        else:
            cut = f"cut after the last operation; next operation: {esc(NO_NEXT_OPERATION)}"
        head = f"<p class=\"point-head\"><b>{name}</b>: {cut}</p>"
        if point.get("rig_error"):
            body.append(f"<div class=\"point\" id=\"point-{esc(n)}\" data-point=\"{esc(n)}\">{head}"
                        f"<p class=\"rig-error\">rig error: "
                        f"{esc(point['rig_error'])}</p></div>")
            continue
        rows = []
        for mtd, after in (point.get("after_cut") or {}).items():
            check = (after or {}).get("check") or {}
            torn = after.get("torn_block")
            rows.append(f"<div><span class=\"small\">{esc(label(mtd))}: {esc(after.get('state'))}{_content(after)}"
                        + (f", torn block {esc(torn)}" if torn is not None else "") + "</span>"
                        + block_map(mtd, check.get("block_map") or [], point=n, phase="cut") + "</div>")
        second = point.get("second_run") or {}
        boot_torn = point.get("boot_torn") or []
        kind = second.get("verdict") or "RIG ERROR"
        line = kind if second.get("code") is None else f"{kind} {second.get('code')}"
        outcome = (f"<p>second run: {_verdict_badge({'kind': kind, 'line': line})} flash "
                   f"{'equals the image' if second.get('flash_equals_image') else 'does not equal the image'}"
                   + (f"; boot partition torn: {esc(', '.join(label(m) for m in boot_torn))}" if boot_torn else "")
                   + "</p>")
        after_second = "".join(
            f"<div><span class=\"small\">{esc(label(mtd))}: {esc((f or {}).get('state'))}</span>"
            + block_map(mtd, (f or {}).get("block_map") or [], point=n, phase="second") + "</div>"
            for mtd, f in (second.get("flash") or {}).items())
        body.append(f"<div class=\"point\" id=\"point-{esc(n)}\" data-point=\"{esc(n)}\">{head}{''.join(rows)}"
                    f"{outcome}"
                    + (f"<details><summary>the flash after the second run</summary>{after_second}</details>"
                       if after_second else "") + "</div>")
    return _page("devsim powercut", "\n".join(body))


def relative_link(target, index_dir):
    """TARGET as a link from a page in INDEX_DIR."""
    return os.path.relpath(target, index_dir).replace(os.sep, "/")
