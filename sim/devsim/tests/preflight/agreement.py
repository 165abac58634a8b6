#!/usr/bin/env python3
"""Does `romtool verify --device` say what the simulated device does?

  agreement.py ROMTOOL [--out DIR] [--guests N] [--build DIR]

Packs the images of images/ (data made here), asks the preflight about each
(device description, image) pair of CASES, runs the same pairs on the
simulated device (one boot per guest, N guests at once, default 2) and
compares, pair by pair: how the run ends (the exit status, the failure code
on the display, a wait that never ends, the restart), the verdict of a
validated image, which flash partitions the device wrote (the flash read
back holds the partition's data, bad blocks skipped) and which it left
erased, the same-version case, the hand-off and its arguments, the files
the validation writes and the validation's own log lines (the preflight's
answer is kept beside each report, preflight.json). Each case also states
the code it is meant to show, so that a case that no longer shows it fails
as well.

Exit status 0 when every pair agrees, 1 when any does not, 3 when the rig
or the preflight could not run.
"""

import argparse
import hashlib
import json
import random
import re
import shutil
import subprocess
import sys
import time
import tomllib
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent))

from devsimlib import device as device_description  # noqa: E402
from devsimlib import runner  # noqa: E402
from devsimlib.device import ERASE_BLOCK  # noqa: E402
from devsimlib.errors import DescriptionError, RigFailure  # noqa: E402
from devsimlib.expectations import expected_flash  # noqa: E402

EXIT_DISAGREE = 1
EXIT_RIG_FAILURE = 3

# (name, device description, changes to it, image manifest, the code the case is for)
# The changes ({section: {key: value}}) make a description of its own for the case.
# The code of a run that ends before the validation is the one it ends with (None:
# none, as for a return of 0 or a wait).
CASES = [
    ("written and skipped", "board.toml", {}, "mixed.toml", 0),
    ("same version", "board.toml", {}, "same.toml", -86),
    ("forced over the same version", "board.toml", {}, "forced.toml", 0),
    ("hand-off to the extracted upgrader", "board.toml", {}, "handoff.toml", 11),
    # a /tmp/upgrader_tool there before the run is removed and never started
    ("a waiting upgrader is removed, never started", "board-tool.toml", {}, "forced.toml", 0),
    ("an embedded upgrader the device cannot execute", "board.toml", {}, "handoff-broken.toml", 11),
    ("another board's image", "board.toml", {}, "wrong-id.toml", -95),
    ("not for this MCU", "board.toml", {}, "mcu.toml", -72),
    ("partition the board does not have", "board.toml", {}, "no-mtd.toml", -85),
    # an empty MCU version reads as type 0, for which the image is
    ("an empty MCU version", "board.toml", {"soc": {"mcu_ver": ""}}, "mcu.toml", 0),
    ("from the shared buffer", "board.toml", {"start": {"mode": "shared-buffer"}}, "mixed.toml", 0),
    # ends before the validation: the program path and the process lock come before
    # anything else, the image file is looked for after them
    ("missing argument file", "board.toml", {"start": {"args": ["/tmp/other.rom"]}}, "mixed.toml", -199),
    ("missing argument file, program path refused", "board.toml",
     {"start": {"program": "/app/bin/upgrader2", "args": ["/tmp/other.rom"]}}, "mixed.toml", None),
    ("missing argument file, process lock held", "board.toml",
     {"start": {"args": ["/tmp/other.rom"]}, "standins": {"other_upgrader": True}}, "mixed.toml", None),
    ("too many arguments", "board.toml", {"start": {"args": ["a", "b", "c"]}}, "mixed.toml", -200),
    ("an image larger than the buffer", "board.toml", {"start": {"mode": "shared-buffer"}}, "huge", -198),
    # waits that never end: the rig's time-out ends them
    ("the producer keeps the buffer lock", "board.toml",
     {"start": {"mode": "shared-buffer", "timeout": 25}, "standins": {"producer": {"keep_lock": True}}},
     "mixed.toml", None),
    ("the UI's stop script hangs", "board.toml",
     {"scripts": {"killapps_nofcgi": "hang"}, "start": {"timeout": 35}}, "mixed.toml", 0),
]

# The image of "huge": an image one byte larger than the shared buffer's image area.
BUFFER_AREA = 24 * 1024 * 1024 - 8
UI_FAILURE = 0x360001


def _toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return json.dumps(value)  # a TOML basic string
    if isinstance(value, list):
        return "[" + ", ".join(_toml_value(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{ " + ", ".join(f"{json.dumps(k)} = {_toml_value(v)}" for k, v in value.items()) + " }"
    raise TypeError(f"no TOML for {value!r}")


def case_description(base, changes, target):
    """BASE with CHANGES, written to TARGET (the preflight and the rig read the same file)."""
    if not changes:
        return base
    with open(base, "rb") as f:
        data = tomllib.load(f)
    for section, keys in changes.items():
        data.setdefault(section, {}).update(keys)
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text("".join(f"[{section}]\n" + "".join(f"{json.dumps(k)} = {_toml_value(v)}\n"
                                                          for k, v in keys.items()) + "\n"
                              for section, keys in data.items()))
    return target


def _data_files():
    """The partitions' data: sizes below, at and past an erase block, one not a
    multiple of 4, and the hand-off recorder as the embedded upgrader."""
    rng = random.Random(8)
    tool = runner.HANDOFF_RECORDER.encode()
    tool += b"#" * (-len(tool) % 4)
    return {
        "boot.bin": rng.randbytes(5000),
        "env.bin": rng.randbytes(3001),
        "kernel.bin": rng.randbytes(ERASE_BLOCK + 18000),
        "rootfs.bin": rng.randbytes(ERASE_BLOCK + 70000),
        "config.bin": rng.randbytes(1500),
        "tool.sh": tool,
        # an embedded upgrader no exec accepts: neither a script nor an ELF program
        "not-a-program.bin": b"not a program\n" + bytes(range(256)) * 8,
    }


def _manifest_partitions(path):
    with open(path, "rb") as f:
        return tomllib.load(f).get("partition", [])


def pack_images(romtool, work):
    """Packs every manifest of images/ into WORK; returns {manifest: (image, {index: data})}."""
    data = _data_files()
    (work / "data").mkdir(parents=True, exist_ok=True)
    for name, content in data.items():
        (work / "data" / name).write_bytes(content)
    images = {}
    for manifest in sorted((HERE / "images").glob("*.toml")):
        copy = work / manifest.name
        shutil.copyfile(manifest, copy)
        image = work / (manifest.stem + ".rom")
        r = subprocess.run([str(romtool), "pack", str(copy), "-o", str(image)], capture_output=True, text=True)
        if r.returncode != 0:
            raise RigFailure(f"romtool pack {manifest.name}: {r.stderr.strip()}")
        parts = {i: data[Path(p["file"]).name] for i, p in enumerate(_manifest_partitions(manifest))}
        images[manifest.name] = (image, parts)
    huge = work / "huge.rom"
    with open(huge, "wb") as f:
        f.write(images["mixed.toml"][0].read_bytes())
        f.truncate(BUFFER_AREA + 1)
    images["huge"] = (huge, images["mixed.toml"][1])
    return images


def preflight(romtool, device, image):
    r = subprocess.run([str(romtool), "verify", "--device", str(device), str(image), "--json", "--log"],
                       capture_output=True, text=True)
    try:
        result = json.loads(r.stdout)
    except json.JSONDecodeError:
        raise RigFailure(f"romtool verify --device {device.name} {image.name}: exit {r.returncode}, "
                         f"{(r.stdout + r.stderr).strip()[-300:]}") from None
    if "failure" in result:
        raise RigFailure(f"preflight of {image.name} on {device.name}: {result['failure']}")
    return result


# What the preflight says the device does ----------------------------------------------

def _end(pf):
    """How the run ends: the exit status as the byte the device sees, the code on the
    display, a wait that never ends, a restart."""
    end = pf["end"]
    return {
        "exit_status": end["exit_status"] & 0xFF if end["exit_status"] is not None else None,
        "shows": end["shows"],
        "waits": end["waits"] is not None,
        "restarts": end["restarts"],
    }


def expected(pf, device):
    """The preflight's answer in the terms the device's report can be read in."""
    writing = (pf["validated"] and pf["accepted"] and pf["handoff"] is None and not pf["same_version"]
               and pf["stopped_after_validation"] is None)
    partitions = pf.get("partitions") or []
    flash = {n: "erased" for n in device.readback}
    for p in partitions:
        if p["id"] < len(device.partitions):
            flash[p["id"]] = "written" if writing and p["action"] == "write" else "erased"
    handoff = pf.get("handoff")
    files = pf.get("files") or {}
    want = {
        "end": _end(pf),
        "flash": flash,
        "handoff_argv": handoff["argv"] if handoff else None,
        "config_modify": files.get("config_modify", False),
        "version_same_lines": sum(1 for p in partitions if p["action"] == "skip" and p["id"] <= 13),
        "partitions_examined": sum(1 for p in partitions if p["action"] != "not checked"),
    }
    if pf["validated"]:
        want.update({
            "code": pf["code"],
            "same_version": pf["same_version"],
            "tool_extracted": bool(handoff and handoff["extracted"]) or pf["code"] == 11,
        })
    return want


# What the device did -------------------------------------------------------------------

_REFUSED = re.compile(r"rom pack check failed! ID:(-?\d+)")
_PREFIX = re.compile(r"^.*? pid\d+,tid\d+,l\d+: ")


def _message(text):
    """A syslog line's message, without the logger's "ident pidN,tidN,lN: " prefix."""
    return _PREFIX.sub("", text, count=1).rstrip("\n")


def _sha256(data):
    return hashlib.sha256(data).hexdigest()


def observed(report, out, device, parts, pf):
    messages = [_message(line["text"]) for line in report["syslog"]]
    refused = [int(m.group(1)) for m in map(_REFUSED.search, messages) if m]
    partitions = pf.get("partitions") or []
    tool = report["files"]["/tmp/upgrader_tool"] or {}
    tool_data = next((parts[p["index"]] for p in partitions if p["id"] > 254 and p["type"] == 1
                      and p["action"] == "extracted"), None)
    extracted = (device.upgrader_tool != "recorder" and tool.get("present", False)
                 and tool_data is not None and tool.get("sha256") == _sha256(tool_data))
    if refused:
        code = refused[-1]
    elif "UPD_MSG_ROM_VERSION_SAME" in messages:
        code = -86
    elif extracted:
        code = 11
    else:
        code = 0
    flash = {}
    for n in device.readback:
        entry = report["flash"].get(f"mtd{n}") or {}
        if not entry.get("file"):
            flash[n] = "not read back"
            continue
        got = (out / entry["file"]).read_bytes()
        named = next((p for p in partitions if p["id"] == n), None)
        data = parts[named["index"]] if named else None
        if data is not None:
            data += b"\xff" * (-len(data) % 4)
        blocks = len(got) // ERASE_BLOCK
        if data is not None and got == expected_flash(data, blocks, set(device.bad_blocks_of(n))):
            flash[n] = "written"
        elif got == b"\xff" * len(got):
            flash[n] = "erased"
        else:
            flash[n] = "other data"
    config = report["files"]["/config/config_modify"] or {}
    config_data = next((parts[p["index"]] for p in partitions if p["id"] > 254 and p["type"] == 3), None)
    handoff = report["files"]["handoff"]
    program = report["program"] or {}
    shown = {f.get("param1") for f in report["ui_frames"] or [] if f.get("code") == UI_FAILURE}
    ended = not program.get("timed_out") and not report["reboot_requested"]
    return {
        "end": {
            "exit_status": program.get("exit_status") if ended else None,
            "shows": shown.pop() if len(shown) == 1 else sorted(shown) or None,
            "waits": bool(program.get("timed_out")),
            "restarts": report["reboot_requested"],
        },
        "code": code,
        "same_version": "UPD_MSG_ROM_VERSION_SAME" in messages,
        "flash": flash,
        # one start's argv; more than one start shows as the list of them all
        "handoff_argv": (handoff[0]["argv"] if len(handoff) == 1 else [h["argv"] for h in handoff]) if handoff else None,
        "tool_extracted": extracted,
        # present, and (for an image that carries one) the blob as the device stores it
        "config_modify": config.get("present", False)
        and (config_data is None or config.get("sha256") == _sha256(config_data)),
        "version_same_lines": messages.count("UPD_MSG_PART_VERSION_SAME"),
        "partitions_examined": sum(1 for m in messages if m.startswith("ppartition_addr:")),
    }


def validation_lines(messages_or_log, from_device):
    """The validation's info, warning and error lines (the debug lines carry addresses)."""
    if from_device:
        return [_message(line["text"]) for line in messages_or_log if line["level_name"] in ("info", "warning", "err")]
    return [line["text"].rstrip("\n") for line in messages_or_log if line["level"] in ("info", "warning", "error")]


def compare_logs(pf, report):
    """The preflight's validation lines must appear on the device, in order, as one run."""
    want = validation_lines(pf.get("log") or [], False)
    got = validation_lines(report["syslog"], True)
    if not want:
        return None
    for start in (i for i, line in enumerate(got) if line == want[0]):
        if got[start:start + len(want)] == want:
            return None
    first = next((i for i, line in enumerate(got) if line == want[0]), None)
    if first is None:
        return f"the device never logged the preflight's first validation line {want[0]!r}"
    for i, line in enumerate(want):
        there = got[first + i] if first + i < len(got) else "(nothing)"
        if there != line:
            return f"validation line {i}: preflight {line!r}, device {there!r}"
    return None


def main(argv):
    parser = argparse.ArgumentParser(prog="agreement.py")
    parser.add_argument("romtool")
    parser.add_argument("--out", default=str(HERE.parents[3] / "build" / "devsim-agreement"))
    parser.add_argument("--guests", type=int, default=2)
    parser.add_argument("--build", default=str(runner.ARMHF_BUILD))
    args = parser.parse_args(argv)
    out = Path(args.out)
    started = time.monotonic()
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    try:
        images = pack_images(Path(args.romtool).resolve(), out / "images")
        scenarios, answers = [], []
        for i, (name, device_file, changes, manifest, _) in enumerate(CASES):
            device_path = case_description(HERE / device_file, changes, out / "devices" / f"{i:02d}.toml")
            image, _ = images[manifest]
            answers.append(preflight(Path(args.romtool).resolve(), device_path, image))
            scenarios.append(runner.Scenario(device=device_description.load(device_path), image=image,
                                             out=out / f"{i:02d}"))
        preflight_s = time.monotonic() - started
        if args.guests > 1:
            runner.run_in_guests(scenarios, guests=args.guests, build_dir=args.build, quiet=True)
        else:
            runner.run_scenarios(scenarios, build_dir=args.build, quiet=True)
    except (DescriptionError, RigFailure) as e:
        print(f"agreement: rig failure: {e}", file=sys.stderr)
        return EXIT_RIG_FAILURE

    failed = 0
    for (name, _, _, manifest, intended), scenario, pf in zip(CASES, scenarios, answers):
        report = json.loads((scenario.out / "report.json").read_text())
        (scenario.out / "preflight.json").write_text(json.dumps(pf, indent=2) + "\n")
        if not report["rig"]["ok"]:
            print(f"agreement: rig failure in {name}: {'; '.join(report['rig']['failures'])}", file=sys.stderr)
            return EXIT_RIG_FAILURE
        want = expected(pf, scenario.device)
        got = observed(report, scenario.out, scenario.device, images[manifest][1], pf)
        problems = [f"{key}: preflight {want[key]!r}, device {got[key]!r}" for key in want if want[key] != got[key]]
        log_problem = compare_logs(pf, report)
        if log_problem:
            problems.append(log_problem)
        if pf["validated"]:
            listed = [(p["id"], p["type"], p["version"]) for p in pf["partitions"]]
            packed = [(p["id"], p.get("type", 0), p["version"])
                      for p in _manifest_partitions(HERE / "images" / manifest)]
            if listed != packed:
                problems.append(f"the preflight lists the partitions {listed}, the image holds {packed}")
            plan = ", ".join(f"{'mtd' + str(p['id']) if p['id'] <= 13 else 'special'} {p['action']}"
                             for p in pf["partitions"])
        else:
            plan = "before the validation: " + pf["stopped_before_validation"]
        if pf["code"] != intended:
            problems.append(f"the case is for {intended}, the preflight says {pf['code']}")
        if pf["end"]["waits"]:
            plan += "; waits: " + pf["end"]["waits"]
        print(f"  {'ok  ' if not problems else 'FAIL'} {name} ({scenario.device.path.name}, {manifest}): "
              f"{pf['name']} ({pf['code']}); {plan}", flush=True)
        for problem in problems:
            print(f"       {problem}")
        failed += bool(problems)
    took = time.monotonic() - started
    print(f"{len(CASES) - failed} of {len(CASES)} pairs agree; preflight {preflight_s:.1f} s, "
          f"in all {took:.1f} s ({args.guests} guest{'s' if args.guests > 1 else ''}); reports in {out}")
    return EXIT_DISAGREE if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
