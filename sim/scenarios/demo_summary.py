#!/usr/bin/env python3
"""What a run on the simulated device did, for a person: each flash partition of the
image checked against what the flash holds, the bad blocks stepped over, the
watchdog history and the reboot request.

  sim/scenarios/demo_summary.py RUN_DIR IMAGE ROMTOOL

Exit status 0 when every partition of the image is on flash as it should be and a
reboot was requested, 1 otherwise.
"""

import json
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "devsim"))
sys.path.insert(0, str(HERE))

from scenarios import PROGRESS, expected_flash  # noqa: E402
from devsimlib.device import ERASE_BLOCK  # noqa: E402


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-4], file=sys.stderr)
        return 2
    run, image, romtool = Path(argv[0]), Path(argv[1]), argv[2]
    report = json.loads((run / "report.json").read_text())
    ok = report["rig"]["ok"]
    print("\nsummary of the run")
    with tempfile.TemporaryDirectory() as parts:
        subprocess.run([romtool, "extract", str(image), "-o", parts, "--force"], check=True, capture_output=True)
        for data_file in sorted(Path(parts).glob("*-mtd*.bin")):
            mtd = int(data_file.stem.split("-mtd")[1])
            entry = report["flash"].get(f"mtd{mtd}") or {}
            if not entry.get("file"):
                print(f"  mtd{mtd}: not read back")
                ok = False
                continue
            flash = (run / entry["file"]).read_bytes()
            data = data_file.read_bytes()
            want = expected_flash(data, len(flash) // ERASE_BLOCK, entry.get("bad_blocks") or [])
            same = flash == want
            ok &= same
            blocks = -(-len(data) // ERASE_BLOCK)
            print(f"  mtd{mtd}: {len(data)} bytes in {blocks} block(s), bad blocks {entry.get('bad_blocks') or 'none'}: "
                  + ("on flash exactly as the image has them (bad blocks skipped, 0xFF padding)" if same
                     else "DIFFERS from the image"))
    stepped = sum("MEMGETBADBLOCK found a bad block" in line["text"] for line in report["syslog"])
    print(f"  bad blocks stepped over by the writer: {stepped}")
    progress = [f["param1"] for f in report["ui_frames"] or [] if f["code"] == PROGRESS]
    if progress:
        print(f"  progress: {len(progress)} frames, {progress[0]} ... {progress[-1]}")
    print("  watchdog: " + ", ".join(str(w.get("value", w.get("text"))) for w in report["watchdog"]))
    print(f"  reboot requested: {'yes' if report['reboot_requested'] else 'NO'}")
    image_state = report["image"]
    print(f"  image file: {'unchanged' if image_state['unchanged'] else 'CHANGED or not checked'}")
    ok &= bool(report["reboot_requested"])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
