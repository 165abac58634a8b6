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

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "devsim"))
sys.path.insert(0, str(HERE))

from devsimlib import expectations  # noqa: E402
from report import Report  # noqa: E402


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[4], file=sys.stderr)
        return 2
    run, image, romtool = Path(argv[0]), Path(argv[1]), argv[2]
    r = Report(run)
    print("\nsummary of the run")
    expectations.full_upgrade(r, image, romtool)
    stepped = sum(expectations.BAD_BLOCK_LINE in line["text"] for line in r.r["syslog"])
    for name, ok, detail in r.results:
        print(f"  {'ok  ' if ok else 'FAIL'} {name}" + ("" if ok else f": {detail}"))
    print(f"  bad blocks stepped over by the writer: {stepped}")
    progress = r.progress()
    if progress:
        print(f"  progress: {len(progress)} frames, {progress[0]} ... {progress[-1]}")
    failed = r.failed()
    if failed:
        print(f"demo: {len(failed)} check(s) failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
