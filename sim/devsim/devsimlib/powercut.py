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
from .device import CHIP_BYTES, ERASE_BLOCK
from .errors import DescriptionError, RigFailure
from .guestfiles import GuestFileError, guest_folder
from .expectations import expected_flash
from .prepare import Scenario, prepare_share
from . import words

RESULT = "powercut.json"
PARAMS = "powercut.params"
CUT = "cut"  # the first run's files in a point's folder
TRACE = "trace.log"

ERASE = "erase"  # --tear-erase: the erase cut leaves its block's first half erased
WHOLE = "whole"
TORN = "torn"
UNTOUCHED = "untouched"
_SETTLED = (flashcheck.BLOCK_NEW, flashcheck.BLOCK_PADDED, flashcheck.BLOCK_SKIPPED, flashcheck.BLOCK_BAD)


# The trace ---------------------------------------------------------------------------

def parse_trace(text):
    """The guest helper's trace log: {ops: [{kind, mtd, offset, length, block, time}],
    cut: the operation never done or None, count, tear, ended, errors, elapsed, kept}.
    An op's time: seconds from the traced command's start to the operation's entry
    (None in a trace of before the times); elapsed: to the trace's end; kept: the
    points whose flash the traced run kept."""
    found = {"ops": [], "cut": None, "count": None, "tear": None, "ended": None, "errors": [], "elapsed": None,
             "kept": []}
    for line in text.splitlines():
        word, _, rest = line.partition(" ")
        fields = rest.split()
        if word in ("op", "cut") and len(fields) in (6, 7):
            op = {"kind": fields[1], "mtd": fields[2], "offset": int(fields[3]), "length": int(fields[4]),
                  "block": int(fields[5]), "time": float(fields[6]) if len(fields) == 7 else None}
            if word == "op":
                found["ops"].append(op)
            else:
                found["cut"] = op
        elif word == "operations" and fields:
            found["count"] = int(fields[0])
        elif word == "elapsed" and fields:
            found["elapsed"] = float(fields[0])
        elif word == "kept" and fields:
            found["kept"].append(int(fields[0]))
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


# The flash writer's block (flash/flash_writer.h): it erases each erase block of
# a partition's range once, the blocks past the data included, and writes each
# of its blocks of data once.
WRITER_BLOCK = 0x20000


def most_operations(device):
    """The most flash operations one run on DEVICE can make, with the words saying
    why: every erase block of the chip erased once and every writer block written
    once, by the program and again by the upgrader it hands off to."""
    erases = CHIP_BYTES // device.erase_block
    writes = CHIP_BYTES // WRITER_BLOCK
    why = (f"each of the chip's {erases} erase blocks erased once and each of its {writes} blocks of "
           f"{WRITER_BLOCK // 1024} KiB written once, by the program and again by an upgrader it hands off to")
    return 2 * (erases + writes), why


def check_operations(operations, device):
    """--operations N: 1 up to what a run on DEVICE can make; DescriptionError with one line."""
    if operations < 1:
        raise DescriptionError(f"--operations {operations}: must be 1 or more")
    bound, why = most_operations(device)
    if operations > bound:
        raise DescriptionError(f"--operations {operations}: a run on {device.path} makes at most {bound} flash "
                               f"operations ({why})")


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


def tear_text(tear):
    """TEAR: 0 (whole blocks), a number of pages, or ERASE."""
    return ERASE if tear == ERASE else f"pages {tear}" if tear else "block"


def tear_of(text):
    """The tear a powercut.json's `tear` names (tear_text's inverse)."""
    return ERASE if text == ERASE else int(text.split()[1]) if text.startswith("pages") else 0


def result(device_path, image, operations, tear_pages, partitions, points, elapsed=None, op_times=None):
    """ELAPSED: the traced run's seconds; OP_TIMES: its operations' entry times, in order."""
    points = sorted(points, key=lambda p: p["point"])
    return {"device": str(device_path), "image": str(image), "operations": operations,
            "tear": tear_text(tear_pages), "partitions": partitions,
            "elapsed": elapsed, "op_times": op_times or [],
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
    """The partition's content after the cut (old, new, mixed) where the sweep has it, else its state."""
    torn = f"@{entry['torn_block']}" if entry.get("torn_block") is not None else ""
    if entry.get("content") is not None:
        return entry["content"] + (torn if entry["content"] == "mixed" else "")
    if entry["state"] == TORN:
        return f"torn{torn}"
    return entry["state"]


def table(data):
    """One line per cut point; its time (the cut's, from the program's start) where the sweep has it."""
    names = list(data["partitions"])
    timed = any(p.get("time") is not None for p in data["points"])
    head = (f"{'point':>5}  " + (f"{'cut at':>10}  " if timed else "") + f"{'next operation':<26}"
            + "".join(f"{n:<11}" for n in names) + "boot torn  second run")
    lines = [head]
    for p in data["points"]:
        op = p["operation"]
        op_text = f"{op['kind']} {op['mtd']} block {op['block']}" if op else words.NO_NEXT_OPERATION
        if timed:
            op_text = (f"{p['time']:>8.3f} s" if p.get("time") is not None else f"{'-':>10}") + f"  {op_text}"
            op_text = f"{op_text:<38}"
        if p["rig_error"]:
            lines.append(f"{p['point']:>5}  {op_text:<26}RIG ERROR: {p['rig_error']}")
            continue
        cells = "".join(f"{_state_text(p['after_cut'][n]) if n in p['after_cut'] else '-':<11}" for n in names)
        second = p["second_run"]
        second_text = f"{second['verdict']}, flash {'= image' if second['flash_equals_image'] else 'differs'}"
        lines.append(f"{p['point']:>5}  {op_text:<26}{cells}{','.join(p['boot_torn']) or '-':<11}{second_text}")
    return "\n".join(lines) + "\n"


def load_results(folders):
    """The powercut.json of each of FOLDERS; DescriptionError with one line for one that is none."""
    found = []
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
        found.append(data)
    return found


def merge(folders):
    """The powercut.json of each of FOLDERS as one: the same device, image and count."""
    merged, seen = None, {}
    for folder, data in zip(folders, load_results(folders)):
        path = Path(folder) / RESULT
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
    return result(merged["device"], merged["image"], merged["operations"], tear_of(merged["tear"]),
                  merged["partitions"], list(seen.values()), merged.get("elapsed"), merged.get("op_times"))


def job_lines(devsim, device, image, out, points, operations, tear_pages):
    """One shell command per point, absolute paths, the count carried."""
    quote = _quote
    tear = " --tear-erase" if tear_pages == ERASE else f" --tear-pages {tear_pages}" if tear_pages else ""
    return "".join(f"{quote(devsim)} powercut {quote(device)} {quote(image)} --points {k} --operations {operations}"
                   f"{tear} --guests 1 --out {quote(Path(out) / f'point-{k}')}\n" for k in points)


def _quote(path):
    text = str(Path(path).resolve())
    return text if re.fullmatch(r"[\w./+-]+", text) else "'" + text.replace("'", "'\\''") + "'"


# Guest runs ----------------------------------------------------------------------------

KEEP = "keep"  # the traced run's kept flash: base/mtdN.nand, K/mtdN.delta, K/tear.data
KEEP_POINTS = "keep_points"
TRACED = "trace"  # the traced run's folder in --out


def _boot(scenarios, params, build_dir, names, on_end=None, keep=None, keep_points=None):
    """One guest boot running SCENARIOS, the i-th with powercut.params PARAMS[i]
    (MODE=trace: the traced run, keeping the flash at KEEP_POINTS, None: at every
    operation; MODE=point: one point, from the kept flash the files of KEEP give:
    {name in the share's keep/: host path}). Returns {scenario.name: (report or
    None, rig error or None)} with the share's files copied to each scenario's out."""
    guest = guest_image.ensure_guest(quiet=True)
    work = Path(tempfile.mkdtemp(prefix="devsim-powercut-"))
    share = work / "share"
    found = {}
    try:
        apps = prepare_share(share, scenarios, build_dir)
        for name, path in (keep or {}).items():
            (share / KEEP / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(path, share / KEEP / name)
        for scenario, text in zip(scenarios, params):
            folder = share / paths.SHARE_SCENARIOS / scenario.name
            (folder / PARAMS).write_text(text)
            if keep_points is not None:
                (folder / KEEP_POINTS).write_text("".join(f"{k}\n" for k in keep_points))
        traced = [text.startswith("MODE=trace") for text in params]
        timeout = 120 + len(scenarios) * (scenarios[0].device.timeout + scenarios[0].device.linger + 60)
        from .runner import scenario_ended
        boot = boot_guest(guest, share, work, timeout, on_event=scenario_ended(scenarios, on_end))
        lost = None
        if not boot["finished"]:
            lost = f"the guest did not finish within {timeout} s (console: {console_tail(work)})"
        for scenario, trace_only in zip(scenarios, traced):
            out = share / paths.SHARE_OUT / scenario.name
            target = Path(scenario.out)
            target.mkdir(parents=True, exist_ok=True)
            # the guest's files read as guestfiles does: regular files only, never through a link
            folder = guest_folder(out)
            refused = []
            for tree in (CUT, KEEP):
                refused += folder.copy_tree(tree, target / tree, CHIP_BYTES)
            for extra in ("restore_check", paths.RIG_FAILURE, "scenario.log"):
                try:
                    folder.copy(extra, target / extra)
                except GuestFileError as e:
                    refused.append(str(e))
            error = lost
            try:
                failures = (folder.read_text(paths.RIG_FAILURE) or "").strip()
            except GuestFileError:
                failures = ""
            failures = "\n".join([failures, *refused]).strip()
            if failures:
                error = "; ".join(failures.splitlines())
            report = None
            if not trace_only and error is None:
                if not folder.exists(paths.DEVICE_STATUS):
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


def keep_points_of(points, operations=None):
    """The points the traced run keeps the flash of, if they are known before it
    (the last is always kept); None: every point (they need the count or the operations)."""
    if operations is not None and not needs_ops(points):
        return select_points(points, operations)
    items = points.split(",")
    if all(item in ("first", "last") or item.isdigit() for item in items):
        return sorted({1 if item == "first" else int(item) for item in items if item != "last"})
    return None


def count_operations(device, image, parts, out, build_dir, names, keep_points=None, tear=0):
    """One uninterrupted traced run, the flash kept at KEEP_POINTS (None: at every
    operation; the last always), with TEAR pages of each write next kept too: its
    parsed trace, with "keep" its kept flash's folder."""
    scenario = _scenarios(device, image, parts, [out])[0]
    params = f"MODE=trace\nTEAR={tear if isinstance(tear, int) else 0}\n"
    (_, error), = _boot([scenario], [params], build_dir, names, keep_points=keep_points).values()
    if error:
        raise RigFailure(f"the traced run: {error}")
    trace = parse_trace((Path(out) / CUT / TRACE).read_text())
    if trace["errors"] or trace["count"] is None:
        raise RigFailure(f"the traced run: {'; '.join(trace['errors']) or 'its trace has no count'}")
    if trace["count"] != len(trace["ops"]):
        raise RigFailure(f"the traced run: {trace['count']} operations counted, {len(trace['ops'])} logged")
    trace["keep"] = str(Path(out) / KEEP)
    return trace


def _point_params(k, trace, kept, tear):
    """powercut.params of point K: the kept points up to K to lay over the base, and its tear."""
    ops = trace["ops"]
    following = ops[k] if k < len(ops) else None
    tear_write = tear_erase = ""
    if following is not None and following["kind"] == "write" and isinstance(tear, int) and tear > 0:
        tear_write = f"{following['mtd'][3:]} {following['offset']}"
    if following is not None and following["kind"] == "erase" and tear == ERASE:
        tear_erase = f"{following['mtd'][3:]} {following['offset']}"
    deltas = " ".join(str(d) for d in sorted(kept) if d <= k)
    return (f"MODE=point\nPOINT={k}\nKEEP=/mnt/host/{KEEP}\nDELTAS='{deltas}'\nTEAR_WRITE='{tear_write}'\n"
            f"TEAR_ERASE='{tear_erase}'\nTEAR=0\n")


def _keep_files(keep, kept, group_points):
    """{share name: host path} of what the points of one boot need: the base and the
    kept blocks up to its last point, each point's own tear."""
    keep = Path(keep)
    last = max(group_points)
    files = {f"base/{f.name}": f for f in sorted((keep / "base").glob("*.nand"))}
    for d in kept:
        if d <= last:
            for f in sorted((keep / str(d)).glob("*.delta")):
                files[f"{d}/{f.name}"] = f
    for k in group_points:
        if (keep / str(k) / "tear.data").is_file():
            files[f"{k}/tear.data"] = keep / str(k) / "tear.data"
    return files


def run_points(device, image, parts, points, trace, tear, out, guests, build_dir, names, progress=None):
    """Runs each cut point from the traced run's kept flash (TRACE: count_operations'),
    spread over GUESTS boots at once; returns the point entries. PROGRESS
    (progress.Progress) hears each point as its boot ends it."""
    outs = [Path(out) / f"point-{k}" for k in points]
    scenarios = _scenarios(device, image, parts, outs)
    # no more boots than points, whatever --guests asks
    guests = max(1, min(guests, len(points)))
    groups = [g for g in (list(range(len(points)))[i::guests] for i in range(guests)) if g]
    kept = set(trace["kept"])
    missing = {k: f"the traced run kept no flash for point {k}" for k in points if k not in kept}

    point_of = {id(s): k for s, k in zip(scenarios, points)}
    on_end = (lambda s: progress.finished(f"point {point_of[id(s)]}")) if progress is not None else None

    def one_boot(group):
        run = [i for i in group if points[i] not in missing]
        found = {scenarios[i].name: (None, missing[points[i]]) for i in group if points[i] in missing}
        if not run:
            return found
        try:
            found.update(_boot([scenarios[i] for i in run], [_point_params(points[i], trace, kept, tear) for i in run],
                               build_dir, names, on_end,
                               keep=_keep_files(trace["keep"], kept, [points[i] for i in run])))
        except RigFailure as e:
            found.update({scenarios[i].name: (None, str(e)) for i in run})
        return found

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
        entries.append(point_entry(device, parts, k, trace, outs[i], report, error, boot))
    return entries


def point_entry(device, parts, k, trace, folder, report, error, boot):
    """The facts of point K: the traced run's operations (TRACE), the flash kept at
    K as read back in FOLDER/cut/, the second run's REPORT. Its time: the entry of
    the operation the cut leaves undone (the run's end for the last point)."""
    ops = trace["ops"]
    following = ops[k] if k < len(ops) else None
    operation, after_cut = None, None
    if error is None:
        operation = {key: following[key] for key in ("kind", "mtd", "block")} if following else None
        try:
            after_cut = classify(device, parts, Path(folder) / CUT, ops[:k])
        except DescriptionError as e:
            error = f"the flash after the cut: {e}"
    entry = point_record(k, operation, error, after_cut, boot, report, folder)
    entry["time"] = following["time"] if following else trace["elapsed"]
    return entry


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
