#!/usr/bin/env python3
"""What a run on the simulated device did, for a person: each flash partition of the
image checked against what the flash holds, the bad blocks stepped over, the
progress frames, the watchdog history, the reboot request and the image file.

  sim/scenarios/demo_summary.py RUN_DIR IMAGE ROMTOOL

Exit status 0 when the run did what a full upgrade does: every partition of the
image on flash as it should be (bad blocks skipped, 0xFF padding), the progress
frames as the writer's table gives them, every frame the program sent received
by the display, watchdog 120, 0, 120, a reboot
requested (the program's way of ending well) and the image file unchanged; 1
otherwise, naming what was wrong.
"""

import json
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "devsim"))
sys.path.insert(0, str(HERE))

from scenarios import PROGRESS, expected_flash, progress_of  # noqa: E402
from devsimlib.device import ERASE_BLOCK  # noqa: E402

# The run's watchdog writes as the device sees them: 120 before the stop, 0 once the
# UI is up, 120 before writing. The final 1 is never written on the rig: the
# program's reboot() ends its PID namespace first (on a device the reboot comes too).
FULL_RUN_WATCHDOG = [120, 0, 120]


def image_partitions(image, romtool):
    """(mtd, data) of each flash partition of IMAGE, in the image's order."""
    with tempfile.TemporaryDirectory() as parts:
        subprocess.run([str(romtool), "extract", str(image), "-o", parts, "--force"], check=True, capture_output=True)
        found = []
        for data_file in sorted(Path(parts).glob("*-mtd*.bin")):
            found.append((int(data_file.stem.split("-mtd")[1]), data_file.read_bytes()))
        return found


def ui_checks(report, want):
    """(name, ok, detail) of the frames to the display: every one the program sent
    received, and the progress frames those of WANT."""
    got = [f["param1"] for f in report["ui_frames"] or [] if f["code"] == PROGRESS]
    ui = report["ui"]
    return [
        (f"UI frames: {ui['sent']} sent by the program (its log), {ui['received']} received by the display, "
         f"{ui['failed']} sends failed", ui["received"] == ui["sent"] and ui["failed"] == 0,
         "the display did not receive every frame the program sent"),
        (f"progress frames as the writer's table gives them, every one received ({len(want)} expected, "
         f"{ui['progress_sent']} sent, {len(got)} received, the bar's last value {got[-1] if got else 'none'})",
         got == want and ui["progress_sent"] == len(want), str(got)),
    ]


def full_upgrade_checks(report, run, image, romtool):
    """(name, ok, detail) of each thing a finished full upgrade of IMAGE must show."""
    checks = [("rig worked", report["rig"]["ok"], "; ".join(report["rig"]["failures"]))]
    written = []
    for mtd, data in image_partitions(image, romtool):
        entry = report["flash"].get(f"mtd{mtd}") or {}
        if not entry.get("file"):
            checks.append((f"mtd{mtd} read back", False, "not read back"))
            continue
        flash = (Path(run) / entry["file"]).read_bytes()
        bad = entry.get("bad_blocks") or []
        blocks = len(flash) // ERASE_BLOCK
        same = flash == expected_flash(data, blocks, bad)
        checks.append((f"mtd{mtd}: {len(data)} bytes in {-(-len(data) // ERASE_BLOCK)} block(s), bad blocks "
                       f"{bad or 'none'}, on flash as the image has them (bad blocks skipped, 0xFF padding)", same,
                       "differs from the image"))
        written.append((blocks, bad))
    checks += ui_checks(report, [30] + progress_of(written) + [100])
    watchdog = [w.get("value", w.get("text")) for w in report["watchdog"]]
    checks.append(("watchdog " + ", ".join(map(str, FULL_RUN_WATCHDOG)), watchdog == FULL_RUN_WATCHDOG, str(watchdog)))
    program = report["program"] or {}
    checks.append(("reboot requested (the run's successful end: the program never returns)",
                   report["reboot_requested"] and not program.get("timed_out") and
                   program.get("killed_by_signal") is None, f"status {program.get('exit_status_signed')}"))
    image_state = report["image"]
    checks.append(("image file unchanged (SHA-256)", image_state["unchanged"], json.dumps(image_state)))
    return checks


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[4], file=sys.stderr)
        return 2
    run, image, romtool = Path(argv[0]), Path(argv[1]), argv[2]
    report = json.loads((run / "report.json").read_text())
    print("\nsummary of the run")
    checks = full_upgrade_checks(report, run, image, romtool)
    stepped = sum("MEMGETBADBLOCK found a bad block" in line["text"] for line in report["syslog"])
    for name, ok, detail in checks:
        print(f"  {'ok  ' if ok else 'FAIL'} {name}" + ("" if ok else f": {detail}"))
    print(f"  bad blocks stepped over by the writer: {stepped}")
    progress = [f["param1"] for f in report["ui_frames"] or [] if f["code"] == PROGRESS]
    if progress:
        print(f"  progress: {len(progress)} frames, {progress[0]} ... {progress[-1]}")
    failed = [name for name, ok, _ in checks if not ok]
    if failed:
        print(f"demo: {len(failed)} check(s) failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
