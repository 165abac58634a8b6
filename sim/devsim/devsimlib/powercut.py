"""Power cuts on the simulated device: the upgrade run with the power cut after
its k-th flash operation (an erase or a write on /dev/mtdN, counted by the guest
helper tracing the program), then the device booted again on that flash and the
upgrade run once more from the start. The guest's side is guest/powercut.sh.

One cut point's facts: each partition whole, torn (at which block) or untouched
after the cut; the boot partitions torn; the second run's verdict and whether it
leaves the flash the image should. Output: powercut.json, a table, a summary line."""

import json
import re
import shutil
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from . import flashcheck
from . import guest as guest_image
from . import guest_paths as paths
from .boot import boot as boot_guest
from .boot import console_tail
from .collect import collect
from .device import ERASE_BLOCK
from .errors import DescriptionError, RigFailure
from .expectations import expected_flash
from .prepare import Scenario, prepare_share
from . import words

RESULT = "powercut.json"
PARAMS = "powercut.params"
CUT = "cut"  # the first run's files in a point's folder
TRACE = "trace.log"

WHOLE = "whole"
TORN = "torn"
UNTOUCHED = "untouched"
_SETTLED = (flashcheck.BLOCK_NEW, flashcheck.BLOCK_PADDED, flashcheck.BLOCK_SKIPPED, flashcheck.BLOCK_BAD)


# The trace ---------------------------------------------------------------------------

def parse_trace(text):
    """The guest helper's trace log: {ops: [{kind, mtd, offset, length, block}],
    cut: the operation never done or None, count, tear, ended, errors}."""
    found = {"ops": [], "cut": None, "count": None, "tear": None, "ended": None, "errors": []}
    for line in text.splitlines():
        word, _, rest = line.partition(" ")
        fields = rest.split()
        if word in ("op", "cut") and len(fields) == 6:
            op = {"kind": fields[1], "mtd": fields[2], "offset": int(fields[3]), "length": int(fields[4]),
                  "block": int(fields[5])}
            if word == "op":
                found["ops"].append(op)
            else:
                found["cut"] = op
        elif word == "operations" and fields:
            found["count"] = int(fields[0])
        elif word == "tear":
            found["tear"] = {"mtd": fields[0], "offset": int(fields[1]), "bytes": int(fields[2])}
        elif word in ("cut-made", "exit"):
            found["ended"] = word
        elif word in ("tear-failed", "rig-error"):
            found["errors"].append(line)
    return found


# Which points --------------------------------------------------------------------------

_ITEM = re.compile(r"all|first|last|edges|every:[1-9]\d*|[1-9]\d*")


def check_points(points):
    """The syntax of --points, before anything boots: DescriptionError with one line:
    items joined by commas, each all, first, last, edges, every:N or a number."""
    for item in points.split(","):
        if not _ITEM.fullmatch(item):
            raise DescriptionError(f"--points {points}: {item!r} is not all, first, last, edges, every:N or a number "
                                   "(items joined by commas: first,7,last)")


def needs_ops(points):
    """Whether choosing the points of --points needs the operations themselves, not just their count."""
    return "edges" in points.split(",")


def select_points(points, count, ops=None):
    """The cut points POINTS names, in order, for a run of COUNT operations (OPS: the
    operations in order, for edges). Point k cuts after operation k (1..COUNT)."""
    check_points(points)
    if count < 1:
        raise DescriptionError("the run makes no flash operation: there is no point to cut at")
    chosen = set()
    for item in points.split(","):
        if item == "all":
            chosen.update(range(1, count + 1))
        elif item == "first":
            chosen.add(1)
        elif item == "last":
            chosen.add(count)
        elif item.startswith("every:"):
            chosen.update(range(1, count + 1, int(item.split(":")[1])))
        elif item == "edges":
            chosen.update(edge_points(ops))
        elif int(item) > count:
            raise DescriptionError(f"--points {points}: point {item} is past the last operation "
                                   f"(the run makes {words.count(count, 'operation', 'operations')})")
        else:
            chosen.add(int(item))
    return sorted(chosen)


def edge_points(ops):
    """The points that cut the write of each partition's first and last block: the
    operation after the cut is that write."""
    first, last = {}, {}
    for i, op in enumerate(ops):
        if op["kind"] == "write":
            first.setdefault(op["mtd"], i)
            last[op["mtd"]] = i
    # operation i (0-based) is never done when the cut is after operation i
    return sorted({i for i in list(first.values()) + list(last.values()) if i >= 1})


# One point's facts ---------------------------------------------------------------------

def torn_block(flash, data, blocks, bad):
    """The first block not holding what the image leaves there (None: none)."""
    want = expected_flash(data or b"", blocks, bad)
    for b in range(blocks):
        if b not in bad and flash[b * ERASE_BLOCK:(b + 1) * ERASE_BLOCK] != want[b * ERASE_BLOCK:(b + 1) * ERASE_BLOCK]:
            return b
    return None


def partition_after_cut(flash, data, blocks, bad, touched, installed=None):
    """A partition after the cut: untouched (no operation reached it), whole (it holds
    what the image leaves) or torn at its first block that does not; its content
    (flashcheck.partition_content: whole old, whole new or mixed) against INSTALLED,
    what it held before the run (None: erased)."""
    check = flashcheck.partition_state(flash, data, blocks, bad, reached=touched, installed=installed)
    entry = {"content": check["content"], "check": check}
    if not touched:
        return {"state": UNTOUCHED, "torn_block": None, **entry}
    block = torn_block(flash, data, blocks, bad)
    if block is None:
        return {"state": WHOLE, "torn_block": None, **entry}
    return {"state": TORN, "torn_block": block, **entry}


def classify(device, parts, folder, done_ops):
    """{mtdN: after_cut entry} of the flash read back in FOLDER/flash, DONE_OPS the
    operations that reached the flash. DescriptionError when a dump is missing."""
    touched = {op["mtd"] for op in done_ops}
    # the installed firmware's copy is in the point's folder, beside its cut/
    before = Path(folder).parent if Path(folder).name == CUT else Path(folder)
    found = {}
    for mtd in device.readback:
        name = f"mtd{mtd}"
        dump = Path(folder) / paths.flash_dump(mtd)
        size = flashcheck.partition_bytes(device, mtd)
        if not dump.is_file() or dump.stat().st_size != size:
            raise DescriptionError(f"{dump}: missing or not {size} bytes")
        found[name] = partition_after_cut(dump.read_bytes(), (parts or {}).get(mtd), size // ERASE_BLOCK,
                                          flashcheck.writer_bad_blocks(device, mtd), name in touched,
                                          flashcheck.installed_before(before, mtd, size))
    return found


def flash_equals_image(flash):
    """FLASH: {mtdN: partition_state}; every partition as the image leaves it, or untouched."""
    return bool(flash) and all(s["state"] in (flashcheck.IMAGE, flashcheck.UNTOUCHED) for s in flash.values())


def point_record(point, operation, rig_error, after_cut, boot, report, folder=None):
    """One entry of powercut.json's points; REPORT: the second run's report.json (None: none);
    FOLDER: the point's own folder (its runs, their report.html)."""
    second = None
    if report is not None:
        flash = {name: entry.get("check") or {"state": flashcheck.NOT_READ} for name, entry in report["flash"].items()}
        second = {"verdict": report["verdict"]["line"], "kind": report["verdict"]["kind"],
                  "code": report["verdict"]["code"], "flash_equals_image": flash_equals_image(flash),
                  "flash": flash}
    if rig_error is None and report is not None and not report["rig"]["ok"]:
        rig_error = "second run: " + "; ".join(report["rig"]["failures"])
    return {"point": point, "operation": operation, "rig_error": rig_error,
            "after_cut": after_cut or {},
            "boot_torn": sorted(m for m in boot if (after_cut or {}).get(m, {}).get("state") == TORN),
            "second_run": second, "folder": str(Path(folder).resolve()) if folder is not None else None}


def recovers(p):
    return (p["rig_error"] is None and p["second_run"] is not None and p["second_run"]["kind"] == "UPGRADED"
            and p["second_run"]["flash_equals_image"])


def summary(points):
    n = len(points)
    ok = [p for p in points if p["rig_error"] is None]
    recover = sum(recovers(p) for p in ok)
    torn = sum(bool(p["boot_torn"]) for p in ok)
    return {"points": n, "recover": recover, "boot_torn": torn, "rig_errors": n - len(ok),
            "line": f"{words.count(n, 'cut point', 'cut points')}: "
                    f"{words.count(recover, 'point recovers', 'points recover')} on the second run, "
                    f"{words.count(torn, 'point leaves', 'points leave')} a boot partition torn"}


def result(device_path, image, operations, tear_pages, partitions, points):
    points = sorted(points, key=lambda p: p["point"])
    return {"device": str(device_path), "image": str(image), "operations": operations,
            "tear": f"pages {tear_pages}" if tear_pages else "block", "partitions": partitions,
            "points": points, "summary": summary(points)}


def partition_name(mtd, image_index):
    """An MTD partition by its number, with the image's partition index where the image carries it."""
    return f"mtd{mtd}" if image_index is None else f"partition {image_index} (mtd{mtd})"


def partitions_of(device, image_indexes=None):
    """{mtdN: name, image_partition, blocks, boot} of each partition read back;
    IMAGE_INDEXES: {mtd: the image's partition index} of those the image carries."""
    boot = set(device.boot_partitions())
    indexes = image_indexes or {}
    return {f"mtd{m}": {"name": partition_name(m, indexes.get(m)), "image_partition": indexes.get(m),
                        "blocks": flashcheck.partition_bytes(device, m) // ERASE_BLOCK, "boot": m in boot}
            for m in device.readback}


def _state_text(entry):
    if entry["state"] == TORN:
        return f"torn@{entry['torn_block']}"
    return entry["state"]


def table(data):
    """One line per cut point."""
    names = list(data["partitions"])
    head = f"{'point':>5}  {'next operation':<26}" + "".join(f"{n:<11}" for n in names) + "boot torn  second run"
    lines = [head]
    for p in data["points"]:
        op = p["operation"]
        op_text = f"{op['kind']} {op['mtd']} block {op['block']}" if op else words.NO_NEXT_OPERATION
        if p["rig_error"]:
            lines.append(f"{p['point']:>5}  {op_text:<26}RIG ERROR: {p['rig_error']}")
            continue
        cells = "".join(f"{_state_text(p['after_cut'][n]) if n in p['after_cut'] else '-':<11}" for n in names)
        second = p["second_run"]
        second_text = f"{second['verdict']}, flash {'= image' if second['flash_equals_image'] else 'differs'}"
        lines.append(f"{p['point']:>5}  {op_text:<26}{cells}{','.join(p['boot_torn']) or '-':<11}{second_text}")
    return "\n".join(lines) + "\n"


def merge(folders):
    """The powercut.json of each of FOLDERS as one: the same device, image and count."""
    merged, seen = None, {}
    for folder in folders:
        path = Path(folder) / RESULT
        try:
            data = json.loads(path.read_text())
        except OSError as e:
            raise DescriptionError(f"{path}: {e.strerror}") from None
        except json.JSONDecodeError as e:
            raise DescriptionError(f"{path}: not JSON: {e}") from None
        if not isinstance(data, dict) or not isinstance(data.get("points"), list):
            raise DescriptionError(f"{path}: not a powercut.json (no points)")
        if merged is None:
            merged = data
        else:
            for key in ("device", "image", "operations", "tear"):
                if data.get(key) != merged.get(key):
                    raise DescriptionError(f"{path}: {key} {data.get(key)!r}, but {merged.get(key)!r} in the first")
        for p in data["points"]:
            seen.setdefault(p["point"], p)  # a point run twice counts once: its first
    if merged is None:
        raise DescriptionError("--merge: no folder given")
    return result(merged["device"], merged["image"], merged["operations"],
                  int(merged["tear"].split()[1]) if merged["tear"].startswith("pages") else 0,
                  merged["partitions"], list(seen.values()))


def job_lines(devsim, device, image, out, points, operations, tear_pages):
    """One shell command per point, absolute paths, the count carried."""
    quote = _quote
    tear = f" --tear-pages {tear_pages}" if tear_pages else ""
    return "".join(f"{quote(devsim)} powercut {quote(device)} {quote(image)} --points {k} --operations {operations}"
                   f"{tear} --guests 1 --out {quote(Path(out) / f'point-{k}')}\n" for k in points)


def _quote(path):
    text = str(Path(path).resolve())
    return text if re.fullmatch(r"[\w./+-]+", text) else "'" + text.replace("'", "'\\''") + "'"


# Guest runs ----------------------------------------------------------------------------

def _boot(scenarios, cuts, tear_pages, build_dir, names, on_end=None):
    """One guest boot running SCENARIOS, the i-th cut after CUTS[i] operations (0:
    traced only). Returns {scenario.name: (share out folder copy, report or None,
    rig error or None)} with the share's files copied to each scenario's out."""
    guest = guest_image.ensure_guest(quiet=True)
    work = Path(tempfile.mkdtemp(prefix="devsim-powercut-"))
    share = work / "share"
    found = {}
    try:
        apps = prepare_share(share, scenarios, build_dir)
        for scenario, cut in zip(scenarios, cuts):
            (share / paths.SHARE_SCENARIOS / scenario.name / PARAMS).write_text(f"CUT={cut}\nTEAR={tear_pages}\n")
        runs = sum(1 if cut == 0 else 2 for cut in cuts)
        timeout = 120 + runs * (scenarios[0].device.timeout + scenarios[0].device.linger + 60)
        from .runner import scenario_ended
        boot = boot_guest(guest, share, work, timeout, on_event=scenario_ended(scenarios, on_end))
        lost = None
        if not boot["finished"]:
            lost = f"the guest did not finish within {timeout} s (console: {console_tail(work)})"
        for scenario, cut in zip(scenarios, cuts):
            out = share / paths.SHARE_OUT / scenario.name
            target = Path(scenario.out)
            target.mkdir(parents=True, exist_ok=True)
            if (out / CUT).is_dir():
                shutil.copytree(out / CUT, target / CUT, dirs_exist_ok=True)
            for extra in ("restore_check", paths.RIG_FAILURE):
                if (out / extra).is_file():
                    shutil.copy2(out / extra, target / extra)
            error = lost
            failures = (out / paths.RIG_FAILURE).read_text().strip() if (out / paths.RIG_FAILURE).is_file() else ""
            if failures:
                error = "; ".join(failures.splitlines())
            report = None
            if cut and error is None:
                if not (out / paths.DEVICE_STATUS).is_file():
                    error = "the second run did not reach its end in the guest"
                else:
                    report = collect(out, scenario, boot, apps, work, names)
            elif error is None and not (target / CUT / TRACE).is_file():
                error = "the traced run left no trace"
            found[scenario.name] = (report, error)
        return found
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _scenarios(device, image, parts, outs):
    scenarios = []
    for out in outs:
        s = Scenario(device=device, image=Path(image), out=Path(out))
        s.image_parts = parts
        scenarios.append(s)
    return scenarios


def count_operations(device, image, parts, out, build_dir, names):
    """The operations of one uninterrupted traced run, in order."""
    scenario = _scenarios(device, image, parts, [out])[0]
    (_, error), = _boot([scenario], [0], 0, build_dir, names).values()
    if error:
        raise RigFailure(f"the counting run: {error}")
    trace = parse_trace((Path(out) / CUT / TRACE).read_text())
    if trace["errors"] or trace["count"] is None:
        raise RigFailure(f"the counting run: {'; '.join(trace['errors']) or 'its trace has no count'}")
    return trace["ops"]


def run_points(device, image, parts, points, operations, counted_ops, tear_pages, out, guests, build_dir, names,
               progress=None):
    """Runs each cut point (spread over GUESTS boots at once); returns the point entries.
    PROGRESS (progress.Progress) hears each point as its boot ends it."""
    outs = [Path(out) / f"point-{k}" for k in points]
    scenarios = _scenarios(device, image, parts, outs)
    groups = [list(range(len(points)))[i::guests] for i in range(max(1, guests))]
    groups = [g for g in groups if g]

    point_of = {id(s): k for s, k in zip(scenarios, points)}
    on_end = (lambda s: progress.finished(f"point {point_of[id(s)]}")) if progress is not None else None

    def one_boot(group):
        try:
            return _boot([scenarios[i] for i in group], [points[i] for i in group], tear_pages, build_dir, names,
                         on_end)
        except RigFailure as e:
            return {scenarios[i].name: (None, str(e)) for i in group}

    # prepare_share names each scenario by its place in its boot: keep them apart
    results = {}
    with ThreadPoolExecutor(max_workers=len(groups)) as pool:
        for group, found in zip(groups, pool.map(one_boot, groups)):
            for i in group:
                results[i] = found[scenarios[i].name]
    boot = [f"mtd{m}" for m in device.boot_partitions()]
    entries = []
    for i, k in enumerate(points):
        report, error = results[i]
        entries.append(point_entry(device, parts, k, operations, counted_ops, outs[i], report, error, boot))
    return entries


def point_entry(device, parts, k, operations, counted_ops, folder, report, error, boot):
    """The facts of point K from its folder (the first run's trace and flash in cut/)."""
    operation, after_cut = None, None
    if error is None:
        trace = parse_trace((Path(folder) / CUT / TRACE).read_text())
        done = trace["ops"]
        if trace["errors"]:
            error = "; ".join(trace["errors"])
        elif k < operations and trace["cut"] is None:
            error = f"the run made only {words.count(len(done), 'operation', 'operations')}, {operations} counted"
        elif k == operations and trace["count"] != operations:
            error = f"the run made {words.count(trace['count'], 'operation', 'operations')}, {operations} counted"
        elif counted_ops and k < operations and _same_op(trace["cut"]) != _same_op(counted_ops[k]):
            error = f"operation {k + 1} was {trace['cut']}, counted as {counted_ops[k]}"
        else:
            operation = {key: trace["cut"][key] for key in ("kind", "mtd", "block")} if trace["cut"] else None
            try:
                after_cut = classify(device, parts, Path(folder) / CUT, done)
            except DescriptionError as e:
                error = f"the flash after the cut: {e}"
    return point_record(k, operation, error, after_cut, boot, report, folder)


def _same_op(op):
    return {key: op[key] for key in ("kind", "mtd", "offset", "length")}


def write_interrupted(out, signal_name):
    """powercut.json and summary.txt of a power-cut run the signal ended: its
    verdict INTERRUPTED, no point's facts (the points are judged together)."""
    from .interrupt import INTERRUPTED
    out = Path(out)
    if (out / RESULT).is_file():
        return
    data = result(None, None, None, 0, {}, [])
    data["verdict"] = INTERRUPTED
    data["interrupted"] = {"signal": signal_name}
    data["summary"]["line"] = f"{INTERRUPTED}: by {signal_name} before the cut points were done"
    (out / RESULT).write_text(json.dumps(data, indent=2) + "\n")
    (out / "summary.txt").write_text(data["summary"]["line"] + "\n")
