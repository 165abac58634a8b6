"""sim/README's reading of a power-cut sweep, made from its powercut.json and
never by hand: a Markdown table of the points, the summary line and the brick
window's line, between two markers (`devsim powercut --readme DIR [--into FILE]`)."""

from pathlib import Path

from . import brick
from .errors import DescriptionError
from .words import NO_NEXT_OPERATION

BEGIN = "<!-- the power-cut matrix: made by `sim/devsim/devsim powercut --readme DIR --into sim/README.md`; do not edit -->"
END = "<!-- end of the power-cut matrix -->"


def _runs(block_map):
    """"new ×2, torn, old ×3": a block map's classes in order, each run counted."""
    runs = []
    for state in block_map:
        if runs and runs[-1][0] == state:
            runs[-1][1] += 1
        else:
            runs.append([state, 1])
    return ", ".join(state if n == 1 else f"{state} ×{n}" for state, n in runs)


def _cell(entry):
    if entry is None:
        return "-"
    content = entry.get("content")
    if content is None:
        return entry.get("state") or "-"
    block_map = (entry.get("check") or {}).get("block_map")
    return f"{content} ({_runs(block_map)})" if content == brick.MIXED and block_map else content


def _second(point):
    if point.get("rig_error"):
        return f"RIG ERROR: {point['rig_error']}"
    second = point.get("second_run") or {}
    return f"{second.get('verdict')}, flash {'= image' if second.get('flash_equals_image') else 'differs'}"


def _escape(text):
    return str(text).replace("|", "\\|")


def markdown(data):
    """The block between the markers (the markers too), for DATA (powercut.json as a dict)."""
    partitions = data.get("partitions") or {}
    names = list(partitions)
    heads = [f"{(partitions[m] or {}).get('name') or m}{', boot' if (partitions[m] or {}).get('boot') else ''}"
             for m in names]
    lines = [BEGIN, "",
             f"`{Path(str(data.get('device'))).name}` with `{Path(str(data.get('image'))).name}`: "
             f"{data.get('operations')} flash operations, tear {data.get('tear')}; after the cut each partition "
             "is old (the installed firmware, whole), new (the image's, whole) or mixed (its blocks in order).", "",
             "| point | cut at (s) | next operation | " + " | ".join(heads) + " | second run |",
             "|---:|---:|---|" + "---|" * len(names) + "---|"]
    for p in data.get("points") or []:
        op = p.get("operation")
        op_text = f"{op['kind']} {op['mtd']} block {op['block']}" if op else NO_NEXT_OPERATION
        time = "-" if p.get("time") is None else f"{p['time']:.3f}"
        cells = [_cell((p.get("after_cut") or {}).get(m)) for m in names] if not p.get("rig_error") else \
            ["-"] * len(names)
        lines.append("| " + " | ".join(_escape(c) for c in [p.get("point"), time, op_text, *cells, _second(p)]) + " |")
    lines += ["", (data.get("summary") or {}).get("line") or "no summary", "", brick.window(data)["line"], "", END]
    return "\n".join(lines)


def block_of(text, where):
    """The block between the markers in TEXT (the markers too); DescriptionError without them."""
    start, end = text.find(BEGIN), text.find(END)
    if start < 0 or end < start:
        raise DescriptionError(f"{where}: no power-cut matrix between the markers {BEGIN!r} and {END!r}")
    return text[start:end + len(END)]


def replace_block(text, block, where):
    old = block_of(text, where)
    return text.replace(old, block, 1)


def write_into(path, data):
    """FILE's block replaced by the one DATA makes."""
    path = Path(path)
    try:
        text = path.read_text()
    except OSError as e:
        raise DescriptionError(f"{path}: {e.strerror}") from None
    path.write_text(replace_block(text, markdown(data), path))
