"""The expectations of a run: the flash a write leaves, the progress frames, and the
checks of the display's frames, each as strong as its name."""

import sys
import unittest
from pathlib import Path

from devsimlib.device import ERASE_BLOCK
from devsimlib.expectations import FAILURE, PROGRESS, expected_flash, frames_received, full_run_progress

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scenarios"))

from report import Report  # noqa: E402


def report(received, sent, failed=0, extra=()):
    frames = [{"code": PROGRESS, "param1": v} for v in received] + list(extra)
    return {"ui_frames": frames,
            "ui": {"sent": sent + len(extra), "progress_sent": sent, "failed": failed, "received": len(frames),
                   "progress_received": len(received)}}


class FramesReceived(unittest.TestCase):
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
        for name, data, oks in cases:
            with self.subTest(name):
                r = Report(".", data)
                frames_received(r, want)
                self.assertEqual([ok for _, ok, _ in r.results], oks)


def blocks_of(data, layout):
    """A partition block by block: the data's Nth block (padded with 0xFF), or None for erased."""
    out = b""
    for n in layout:
        chunk = b"" if n is None else data[n * ERASE_BLOCK:(n + 1) * ERASE_BLOCK]
        out += chunk + b"\xff" * (ERASE_BLOCK - len(chunk))
    return out


class ExpectedFlash(unittest.TestCase):
    def test_data_in_the_good_blocks_in_order_the_rest_erased(self):
        data = bytes((i * 13 + 5) & 0xFF for i in range(2 * ERASE_BLOCK + ERASE_BLOCK // 2 + 7))
        whole = data[:2 * ERASE_BLOCK]
        cases = [
            ("no bad block", data, 5, [], [0, 1, 2, None, None]),
            ("a bad block in the data's reach moves the rest on", data, 5, [1], [0, None, 1, 2, None]),
            ("the first block bad", data, 5, [0], [None, 0, 1, 2, None]),
            ("two bad blocks in a row", data, 6, [1, 2], [0, None, None, 1, 2, None]),
            ("a bad block after the data changes nothing", data, 5, [4], [0, 1, 2, None, None]),
            ("data of whole blocks: the next block erased, not padded", whole, 4, [], [0, 1, None, None]),
            ("no data", b"", 3, [], [None, None, None]),
        ]
        for name, d, blocks, bad, layout in cases:
            with self.subTest(name):
                self.assertEqual(expected_flash(d, blocks, bad), blocks_of(d, layout))


class Progress(unittest.TestCase):
    def test_frames_per_good_block_over_each_partitions_share(self):
        cases = [
            # 84 split over 2 x 2 halves of 21: each partition's frames climb its second half
            ("two partitions of two blocks", [(2, []), (2, [])], [30, 47, 58, 89, 100, 100, 100]),
            # a bad block gets no frame, and the blocks counted are the partition's, bad ones too
            ("a bad block of four", [(4, [1])], [30, 68, 79, 89, 100, 100]),
            ("one partition of one block", [(1, [])], [30, 100, 100, 100]),
        ]
        for name, partitions, frames in cases:
            with self.subTest(name):
                self.assertEqual(full_run_progress(partitions), frames)


if __name__ == "__main__":
    unittest.main()
