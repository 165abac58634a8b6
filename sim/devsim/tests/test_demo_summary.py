"""The demo's checks of the display's frames: as strong as their names."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scenarios"))

from demo_summary import ui_checks  # noqa: E402

PROGRESS = 0x360002
FAILURE = 0x360001


def report(received, sent, failed=0, extra=()):
    frames = [{"code": PROGRESS, "param1": v} for v in received] + list(extra)
    return {"ui_frames": frames,
            "ui": {"sent": sent + len(extra), "progress_sent": sent, "failed": failed, "received": len(frames),
                   "progress_received": len(received)}}


class UiChecks(unittest.TestCase):
    def test_each_loss_or_difference_fails_a_check(self):
        want = [30, 40, 50, 100]
        cases = [
            ("all received", report(want, 4), [True, True]),
            ("a failure frame as well", report(want, 4, extra=[{"code": FAILURE, "param1": -91}]), [True, True]),
            ("the last lost, its send not failed", report(want[:-1], 4), [False, False]),
            ("the last refused, its send failed", report(want[:-1], 4, failed=1), [False, False]),
            ("one more sent than the table has", report(want, 5), [False, False]),
            ("out of order", report([30, 50, 40, 100], 4), [True, False]),
            ("nothing recorded", {"ui_frames": None, "ui": {"sent": 4, "progress_sent": 4, "failed": 0,
                                                            "received": None}}, [False, False]),
        ]
        for name, r, oks in cases:
            with self.subTest(name):
                self.assertEqual([ok for _, ok, _ in ui_checks(r, want)], oks)


if __name__ == "__main__":
    unittest.main()
