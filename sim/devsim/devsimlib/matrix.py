"""devsim matrix: one image against many device descriptions, each a `devsim
run` of its own (DIR/<device>/ with report.json, summary.txt, report.html and
flash/), several guests at once; then a table of the verdicts and the flash
checks, DIR/matrix.json and DIR/index.html.

Past one machine the runs are left to an engine that exists (GNU parallel, a CI
matrix): --emit-jobs writes one self-contained `devsim run` command a device,
--merge joins the folders they wrote into the same table, matrix.json and
index.html."""

import json
import shlex
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from . import device as device_description
from . import flashcheck
from . import outdir
from .errors import NotBuilt
from . import progress
from . import report_html
from . import runner
from . import verdict as verdicts
from .errors import DescriptionError, RigFailure
from .words import count

MATRIX_JSON = "matrix.json"
# What the devices of a matrix are and where each one's run goes; --merge
# reads it to keep their order and name the image.
PLAN_JSON = "matrix-plan.json"
DEVSIM = Path(__file__).resolve().parent.parent / "devsim"


def folder_names(devices):
    """A distinct folder name for each device description: its file's stem, and for
    a stem met before the stem with -2, -3, ... in the order given."""
    names, taken = [], set()
    for d in devices:
        stem = Path(d).stem or "device"
        name, n = stem, 1
        while name in taken:
            n += 1
            name = f"{stem}-{n}"
        taken.add(name)
        names.append(name)
    return names


def check_inputs(image, devices):
    """The image and the devices as absolute paths, each description loaded once
    so that one that does not load is refused before anything boots."""
    if not devices:
        raise DescriptionError("matrix: no device given (devsim matrix IMAGE DEVICE... --out DIR)")
    image = Path(image)
    if not image.is_file():
        raise DescriptionError(f"{image}: no such image file")
    absolute = [Path(d).resolve() for d in devices]
    for d in absolute:
        try:
            device_description.load(str(d))
        except DescriptionError as refused:
            try:
                device_description.load(str(image))
            except DescriptionError:
                raise refused from None
            raise DescriptionError(f"{image} is a device description, not an image: the image comes first "
                                   "(devsim matrix IMAGE DEVICE... --out DIR)") from None
    return image.resolve(), absolute


def write_plan(out, image, devices):
    names = folder_names(devices)
    plan = {"image": str(image), "devices": [{"name": n, "device": str(d)} for n, d in zip(names, devices)]}
    (Path(out) / PLAN_JSON).write_text(json.dumps(plan, indent=2) + "\n")
    return plan


def _partitions(report):
    found = {}
    for mtd, entry in (report.get("flash") or {}).items():
        check = (entry or {}).get("check")
        found[mtd] = ({"state": check.get("state"), "content": check.get("content"), "blocks": check.get("blocks"),
                       "bad_blocks": check.get("bad_blocks"), "block_map": check.get("block_map")} if check else
                      {"state": None, "content": None, "blocks": None, "bad_blocks": None, "block_map": None})
    return found


def preflight(image, device, romtool=None):
    """romtool's preflight of IMAGE on the DEVICE description (romtool verify
    --device DEVICE IMAGE --json): {kind, code, name, line, reason} in the simulated
    device's words, reason being its refused partition's line; or {failure: why}
    when romtool gives no verdict."""
    romtool = Path(romtool or flashcheck.ROMTOOL)
    if not romtool.is_file():
        return {"failure": str(NotBuilt(romtool, flashcheck.ROMTOOL_HINT))}
    command = [str(romtool), "verify", "--device", str(device), str(image)]
    try:
        done = subprocess.run(command + ["--json"], capture_output=True, text=True, timeout=180)
        found = json.loads(done.stdout.splitlines()[0]) if done.stdout.strip() else {}
    except (OSError, ValueError, subprocess.TimeoutExpired) as e:
        return {"failure": f"romtool verify --device: {e}"}
    verdict = found.get("verdict")
    if not isinstance(verdict, dict) or "kind" not in verdict:
        why = found.get("failure") or next((line for line in done.stderr.splitlines() if line.strip()),
                                           f"status {done.returncode}, no verdict")
        return {"failure": why}
    text = subprocess.run(command, capture_output=True, text=True, timeout=180).stdout
    reason = next((line.strip() for line in text.splitlines()
                   if ": refused: " in line or line.startswith("before the validation: ")), None)
    result = {"kind": verdict["kind"], "code": verdict.get("code"), "name": verdict.get("name"), "reason": reason}
    result["line"] = verdicts.line(result)
    return result


def compare(device_verdict, found):
    """Whether the preflight FOUND agrees with the device's verdict: True, False, or
    None when either side has none to compare (the rig's error, romtool's failure)."""
    if "failure" in found or device_verdict.get("kind") == verdicts.RIG_ERROR:
        return None
    return (found["kind"], found.get("code")) == (device_verdict.get("kind"), device_verdict.get("code"))


def device_entry(name, folder, index_dir, device=None):
    """A device's row of matrix.json from its run folder; a folder without a
    readable report.json is the rig's error, never a verdict."""
    folder = Path(folder)
    entry = {"name": name, "device": device, "out": report_html.relative_link(folder, index_dir),
             "report": None, "page": None}
    try:
        report = json.loads((folder / "report.json").read_text())
    except (OSError, ValueError) as e:
        why = getattr(e, "strerror", None) or str(e)
        entry.update({"verdict": {"kind": verdicts.RIG_ERROR, "code": None, "name": None,
                                  "cause": f"no report.json: {why}", "line": verdicts.RIG_ERROR, "reason": None},
                      "rig_ok": False, "partitions": {}})
        return entry
    verdict = report.get("verdict") or {"kind": verdicts.RIG_ERROR, "code": None, "name": None,
                                         "cause": "the report has no verdict", "line": verdicts.RIG_ERROR,
                                         "reason": None}
    entry.update({
        "device": device or (report.get("device") or {}).get("path"),
        "report": report_html.relative_link(folder / "report.json", index_dir),
        "page": report_html.relative_link(folder / report_html.REPORT_HTML, index_dir)
        if (folder / report_html.REPORT_HTML).is_file() else None,
        "verdict": {k: verdict.get(k) for k in ("kind", "code", "name", "cause", "line", "reason")},
        "rig_ok": bool((report.get("rig") or {}).get("ok")),
        "image_sha256": (report.get("image") or {}).get("sha256_input"),
        "partitions": _partitions(report),
    })
    return entry


def build_matrix(image, entries, index_dir, preflight_of=preflight):
    """matrix.json's content from ENTRIES [(name, run folder, device path)], each
    device with the preflight's verdict (PREFLIGHT_OF(image, device)) beside its own."""
    devices = [device_entry(name, folder, index_dir, device) for name, folder, device in entries]
    for d in devices:
        found = (preflight_of(image, d["device"]) if image is not None and d.get("device")
                 else {"failure": "the image or the device is not known"})
        d["preflight"] = found
        d["preflight_agrees"] = compare(d["verdict"], found)
    counts = {}
    for d in devices:
        counts[d["verdict"]["kind"]] = counts.get(d["verdict"]["kind"], 0) + 1
    shas = sorted({d["image_sha256"] for d in devices if d.get("image_sha256")})
    differ = [d["name"] for d in devices if d["preflight_agrees"] is False]
    line = f"{count(len(devices), 'device', 'devices')}: " + ", ".join(
        f"{n} {kind}" for kind, n in sorted(counts.items()))
    if differ:
        line += f"; the preflight differs on {count(len(differ), 'device', 'devices')} ({', '.join(differ)})"
    return {"image": str(image) if image is not None else None,
            "image_sha256": shas[0] if len(shas) == 1 else shas or None,
            "devices": devices, "summary": {"devices": len(devices), "verdicts": counts,
                                            "preflight_differs": differ, "line": line}}


def preflight_text(d):
    """The preflight's verdict for the table: its line, DIFFERS where it is not the device's."""
    found = d.get("preflight") or {}
    if "failure" in found:
        return f"not run: {found['failure']}"
    return found["line"] + (" (DIFFERS)" if d.get("preflight_agrees") is False else "")


def table(matrix):
    """The matrix for a person: a line a device with its verdict, code and name, a
    refusal's reason, the preflight's verdict and each partition's state."""
    rows = []
    for d in matrix["devices"]:
        v = d["verdict"]
        code = "-" if v.get("code") is None else f"{v['code']} {v.get('name') or '-'}"
        flash = ", ".join(f"{mtd} {p['state'] or 'not compared'}" + (f" {p['content']}" if p.get("content") else "")
                          + (f" ({p['block_map'].count('skipped')} skipped)"
                             if p.get("block_map") and "skipped" in p["block_map"] else "")
                          for mtd, p in d["partitions"].items()) or v.get("cause") or "-"
        rows.append((d["name"], v["kind"], code, v.get("reason") or "-", preflight_text(d), flash))
    head = ("device", "verdict", "code", "reason", "preflight", "flash")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head) - 1)]
    lines = ["  ".join(f"{cell:<{w}}" for cell, w in zip(r, widths)) + "  " + r[-1] for r in [head] + rows]
    return "\n".join(lines + [matrix["summary"]["line"]]) + "\n"


def write(matrix, out):
    out = Path(out)
    (out / MATRIX_JSON).write_text(json.dumps(matrix, indent=2) + "\n")
    (out / report_html.INDEX_HTML).write_text(report_html.matrix_page(matrix))


def _run_all(image, devices, out, jobs, build, make_scenario, ready):
    """Runs every device into OUT/<name>/; returns (entries, seconds, rig failure or None)."""
    names = folder_names(devices)
    scenarios = [make_scenario(str(d), str(image), str(Path(out) / n)) for n, d in zip(names, devices)]
    code_names = ready(scenarios, False)
    failure = None
    start = time.monotonic()
    name_of = {id(s): n for s, n in zip(scenarios, names)}
    shown = progress.Progress(len(scenarios), "devices", parallel=jobs)
    shown.start()
    on_end = lambda s: shown.finished(name_of[id(s)])  # noqa: E731
    try:
        if jobs > 1:
            runner.run_in_guests(scenarios, guests=jobs, build_dir=build, names=code_names, quiet=True, on_end=on_end)
        else:
            runner.run_scenarios(scenarios, build_dir=build, names=code_names, quiet=True, on_end=on_end)
    except RigFailure as e:
        failure = str(e)
    finally:
        shown.close()
    seconds = time.monotonic() - start
    return [(n, Path(out) / n, str(d)) for n, d in zip(names, devices)], seconds, failure


def run(image, devices, out, jobs, build, make_scenario, ready, force=False, compare_serial=False):
    """devsim matrix: returns the exit status (0, or 3 when the rig failed on a device)."""
    if jobs < 1:
        raise DescriptionError(f"matrix: --jobs {jobs}: at least 1")
    image, devices = check_inputs(image, devices)
    outdir.prepare(out, force)
    out = Path(out).resolve()
    write_plan(out, image, devices)
    entries, seconds, failure = _run_all(image, devices, out, jobs, build, make_scenario, ready)
    matrix = build_matrix(image, entries, out)
    matrix["run"] = {"by": "devsim matrix", "jobs": jobs, "wall_s": round(seconds, 3)}
    extra = []
    if compare_serial:
        with tempfile.TemporaryDirectory(prefix="devsim-matrix-serial-") as serial_out:
            serial_entries, serial_s, serial_failure = _run_all(image, devices, Path(serial_out), 1, build,
                                                                make_scenario, ready)
            serial = build_matrix(image, serial_entries, serial_out)
        agree = [d["verdict"]["line"] for d in serial["devices"]] == [d["verdict"]["line"] for d in matrix["devices"]]
        matrix["run"]["serial"] = {"jobs": 1, "wall_s": round(serial_s, 3),
                                   "speedup": round(serial_s / seconds, 2) if seconds else None,
                                   "verdicts_agree": agree, "rig_failure": serial_failure}
        extra.append(f"--jobs {jobs}: {seconds:.1f} s; --jobs 1 (one guest, the devices in turn): {serial_s:.1f} s; "
                     f"speed-up {serial_s / seconds:.2f}x over --jobs 1 (serial time / parallel time, higher is "
                     f"faster); verdicts {'the same' if agree else 'DIFFER'} in both")
        failure = failure or serial_failure
    write(matrix, out)
    print(table(matrix), end="")
    print(f"{count(len(devices), 'device', 'devices')} with --jobs {jobs}: {seconds:.1f} s; matrix.json and "
          f"index.html in {out}")
    for line in extra:
        print(line)
    if failure or not all(d["rig_ok"] for d in matrix["devices"]):
        print(f"devsim: rig failure: {failure or 'see the devices whose verdict is RIG ERROR'}", file=sys.stderr)
        return 3
    return 0


def job_command(device, image, out, build):
    return " ".join(shlex.quote(str(a)) for a in
                    [DEVSIM, "run", device, image, "--out", out, "--force", "--quiet", "--build", Path(build).resolve()])


def emit_jobs(image, devices, out, jobs_file, build, force=False):
    """Writes one `devsim run` a line into JOBS_FILE, each device into OUT/<name>/;
    OUT is made (and its plan written) so that --merge OUT joins them."""
    image, devices = check_inputs(image, devices)
    jobs_file = Path(jobs_file)
    if jobs_file.is_dir():
        raise DescriptionError(f"--emit-jobs {jobs_file}: is a folder")
    outdir.prepare(out, force)
    out = Path(out).resolve()
    plan = write_plan(out, image, devices)
    lines = [job_command(d["device"], image, out / d["name"], build) for d in plan["devices"]]
    try:
        jobs_file.write_text("\n".join(lines) + "\n")
    except OSError as e:
        raise DescriptionError(f"--emit-jobs {jobs_file}: cannot be written: {e.strerror}") from None
    print(f"{count(len(lines), 'job', 'jobs')} in {jobs_file} (parallel < {shlex.quote(str(jobs_file))}); "
          "then: devsim matrix "
          f"--merge {shlex.quote(str(out))}")
    return 0


def _runs_in(folder):
    """([(name, run folder, device)], image) of FOLDER: itself when it is a run's
    folder, else the run folders in it, in its plan's order when it has one (the
    image and devices known only from a plan)."""
    folder = Path(folder)
    if not folder.is_dir():
        raise DescriptionError(f"--merge {folder}: no such folder")
    if (folder / "report.json").is_file():
        return [(folder.name, folder, None)], None
    plan_file = folder / PLAN_JSON
    if plan_file.is_file():
        try:
            plan = json.loads(plan_file.read_text())
            return [(d["name"], folder / d["name"], d["device"]) for d in plan["devices"]], plan["image"]
        except (ValueError, KeyError, TypeError):
            raise DescriptionError(f"--merge {plan_file}: not a matrix plan") from None
    runs = [(p.name, p, None) for p in sorted(folder.iterdir()) if (p / "report.json").is_file()]
    if not runs:
        raise DescriptionError(f"--merge {folder}: neither a run's folder nor one holding runs")
    return runs, None


def merge(folders, out=None, force=False):
    """devsim matrix --merge: joins the run folders into OUT's matrix.json and index.html
    (OUT: the one folder given, when it is the one --emit-jobs made)."""
    if out is None and len(folders) != 1:
        raise DescriptionError("--merge of several folders needs --out for the matrix")
    entries, images = [], []
    for folder in folders:
        found, image = _runs_in(folder)
        images.append(image)
        entries += found
    if out is None:
        out = Path(folders[0])
    elif Path(out).resolve() not in {Path(f).resolve() for f in folders}:
        outdir.prepare(out, force)
    out = Path(out).resolve()
    names = folder_names([name + ".toml" for name, _, _ in entries])
    entries = [(n, Path(f).resolve(), d) for n, (_, f, d) in zip(names, entries)]
    matrix = build_matrix(images[0] if len(set(images)) == 1 else None, entries, out)
    matrix["run"] = {"by": "devsim matrix --merge", "folders": [str(Path(f).resolve()) for f in folders]}
    write(matrix, out)
    print(table(matrix), end="")
    print(f"matrix.json and index.html in {out}")
    return 0 if all(d["rig_ok"] for d in matrix["devices"]) else 3


def main(args, make_scenario, ready):
    if args.merge:
        if args.image or args.devices or args.emit_jobs:
            raise DescriptionError("matrix --merge DIR... takes no image, device or --emit-jobs")
        return merge(args.merge, args.out, args.force)
    if not args.image:
        raise DescriptionError("matrix: no image given (devsim matrix IMAGE DEVICE... --out DIR)")
    if not args.out:
        raise DescriptionError("matrix: --out DIR is needed")
    if args.emit_jobs:
        return emit_jobs(args.image, args.devices, args.out, args.emit_jobs, args.build, args.force)
    return run(args.image, args.devices, args.out, args.jobs, args.build, make_scenario, ready, args.force,
               args.compare_serial)


def add_parser(sub, default_build):
    m = sub.add_parser("matrix", help="one image against many devices, several guests at once")
    m.add_argument("image", nargs="?", help="the image file every device is given")
    m.add_argument("devices", nargs="*", metavar="device", help="a device description (TOML), one or more")
    m.add_argument("--out", help="a new or empty folder: DIR/<device>/ for each run, DIR/matrix.json, DIR/index.html")
    m.add_argument("--jobs", type=int, default=2, help="guests at once (default 2)")
    m.add_argument("--force", action="store_true", help="empty --out first when devsim made it")
    m.add_argument("--compare-serial", action="store_true",
                   help="run the devices again with --jobs 1 and print the speed-up")
    m.add_argument("--emit-jobs", metavar="FILE", help="write one devsim run command a device instead of running")
    m.add_argument("--merge", nargs="+", metavar="DIR", help="join the folders the emitted jobs wrote")
    m.add_argument("--build", default=str(default_build), help="the armhf build tree")
    return m


def write_interrupted(out, signal_name):
    """The matrix of a run the signal ended: each planned device without a report
    gets one whose verdict is INTERRUPTED; matrix.json, index.html and the table."""
    from . import interrupt
    out = Path(out)
    try:
        plan = json.loads((out / PLAN_JSON).read_text())
    except (OSError, ValueError):
        return  # ended before the plan: nothing but the marker to show
    entries = []
    for d in plan["devices"]:
        folder = out / d["name"]
        folder.mkdir(exist_ok=True)
        interrupt.write_run_report(folder, signal_name, d["device"], plan["image"])
        entries.append((d["name"], folder, d["device"]))
    # No preflight now: two sandboxed runs a device would hold the exit back for
    # many seconds on a loaded machine, after the user asked it to end.
    matrix = build_matrix(plan["image"], entries, out,
                          preflight_of=lambda image, device: {"failure": f"interrupted by {signal_name}"})
    matrix["run"] = {"by": "devsim matrix", "interrupted": signal_name}
    write(matrix, out)
    print(table(matrix), end="")
