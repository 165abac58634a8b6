"""The brick window from a sweep's points: which seconds of the run a cut leaves a
boot partition mixed, on synthetic powercut.json data."""

import json
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from devsimlib import brick

DEVSIM = Path(__file__).resolve().parents[1] / "devsim"
FIXTURE = Path(__file__).resolve().parent / "fixtures" / "powercut-full.json"

# Operation k's entry time (1-based): the program's pauses, then the writes 0.5 s apart.
OP_TIMES = [20.0, 20.5, 21.0, 21.5, 22.0, 22.5]
ELAPSED = 30.0
PARTITIONS = {"mtd2": {"boot": True}, "mtd3": {"boot": True}, "mtd4": {"boot": False}}


def sweep(mixed, elapsed=ELAPSED, op_times=OP_TIMES, drop=(), errors=(), content=True):
    """Six points; MIXED: {point: the partitions it leaves mixed}, the rest whole old or new."""
    points = []
    for k in range(1, len(op_times) + 1):
        after = {m: {"content": "mixed" if m in mixed.get(k, ()) else "old"} for m in PARTITIONS}
        if not content:
            after = {m: {"state": "whole"} for m in PARTITIONS}
        points.append({"point": k, "rig_error": "the guest did not boot" if k in errors else None,
                       "time": op_times[k] if k < len(op_times) else elapsed, "after_cut": after})
    return {"operations": len(op_times), "elapsed": elapsed, "op_times": list(op_times), "partitions": PARTITIONS,
            "points": [p for p in points if p["point"] not in drop]}


class Window(unittest.TestCase):
    def test_cases(self):
        # (what, data, stretches as (mtd, from, to, points), seconds, line)
        cases = [
            ("no point mixed", sweep({}), [], 0.0,
             "a power cut never bricks this device: no point of the 30.0 s run leaves a boot partition mixed"),
            ("one stretch", sweep({2: ["mtd2"], 3: ["mtd2"]}), [("mtd2", 20.5, 21.5, [2, 3])], 1.0,
             "a power cut bricks this device during 1.0 s of the 30.0 s run (3 %), in one stretch: "
             "mtd2 20.5–21.5 s"),
            ("two stretches on two partitions", sweep({2: ["mtd2"], 4: ["mtd3"], 5: ["mtd3"]}),
             [("mtd2", 20.5, 21.0, [2, 2]), ("mtd3", 21.5, 22.5, [4, 5])], 1.5,
             "a power cut bricks this device during 1.50 s of the 30.0 s run (5 %), in two stretches: "
             "mtd2 20.50–21.00 s, mtd3 21.50–22.50 s"),
            ("a stretch from the first operation", sweep({1: ["mtd2"]}), [("mtd2", 20.0, 20.5, [1, 1])], 0.5, None),
            ("the last point's stretch runs to the run's end", sweep({6: ["mtd3"]}),
             [("mtd3", 22.5, 30.0, [6, 6])], 7.5, None),
            ("partitions mixed at once make one stretch named by both", sweep({2: ["mtd2"], 3: ["mtd2", "mtd3"],
                                                                                4: ["mtd3"]}),
             [("mtd2+mtd3", 20.5, 22.0, [2, 4])], 1.5, None),
            ("a partition not marked boot bricks nothing", sweep({2: ["mtd4"]}), [], 0.0, None),
        ]
        for what, data, stretches, seconds, line in cases:
            with self.subTest(what):
                found = brick.window(data)
                self.assertEqual([(s["mtd"], s["from"], s["to"], s["points"]) for s in found["stretches"]], stretches)
                self.assertAlmostEqual(found["seconds"], seconds)
                self.assertEqual(found["run_seconds"], ELAPSED)
                self.assertAlmostEqual(found["percent"], 100 * seconds / ELAPSED, places=3)
                if line is not None:
                    self.assertEqual(found["line"], line)

    def test_no_window_without_every_point_and_says_why(self):
        cases = [
            ("points missing", sweep({2: ["mtd2"]}, drop=(3, 5)),
             "no brick window: 2 points of 6 not run (3, 5): the window needs every point"),
            ("no point at all", {**sweep({}), "points": []},
             "no brick window: 6 points of 6 not run (1, 2, 3, 4, 5, 6): the window needs every point"),
            ("a rig error", sweep({}, errors=(4,)),
             "no brick window: point 4 has a rig error: the window needs every point"),
            ("no times", {**sweep({}), "elapsed": None, "op_times": None},
             "no brick window: no times: made by an older devsim"),
            ("a point without its time", {**sweep({}), "points": [{**p, "time": None} for p in sweep({})["points"]]},
             "no brick window: no times: made by an older devsim"),
            ("no content", sweep({}, content=False),
             "no brick window: point 1 has no content for mtd2: made by an older devsim"),
            ("no count", {**sweep({}), "operations": None}, "no brick window: the sweep has no count of operations"),
            ("no boot partition", {**sweep({}), "partitions": {"mtd4": {"boot": False}}},
             "no brick window: the device marks no partition boot = true"),
            ("times out of order", sweep({}, op_times=[20.0, 21.0, 20.5, 21.5, 22.0, 22.5]),
             "no brick window: point 2's time 20.5 s is before the entry of its operation, 21.0 s"),
        ]
        for what, data, line in cases:
            with self.subTest(what):
                found = brick.window(data)
                self.assertEqual(found["line"], line)
                self.assertIsNone(found["seconds"])
                self.assertIsNone(found["percent"])
                self.assertEqual(found["stretches"], [])

    def test_the_figures_are_as_precise_as_the_shortest_stretch_needs(self):
        times = [20.0, 20.013, 20.015, 20.028, 20.030, 20.043]
        found = brick.window(sweep({1: ["mtd2"], 2: ["mtd2"], 4: ["mtd3"]}, op_times=times, elapsed=41.2))
        self.assertEqual(found["line"], "a power cut bricks this device during 0.017 s of the 41.2 s run (0.041 %), "
                                        "in two stretches: mtd2 20.000–20.015 s, mtd3 20.028–20.030 s")

    def test_counts_are_spelled_with_their_nouns_number(self):
        from devsimlib import words
        self.assertEqual([words.spelled(n, "stretch", "stretches") for n in (1, 2, 10, 11)],
                         ["one stretch", "two stretches", "ten stretches", "11 stretches"])


class Outputs(unittest.TestCase):
    def test_merged_sweep_carries_its_window_into_the_json_summary_and_terminal(self):
        with tempfile.TemporaryDirectory() as d:
            data = json.loads(FIXTURE.read_text())
            del data["brick_window"]
            Path(d, "a").mkdir()
            Path(d, "a", "powercut.json").write_text(json.dumps(data))
            done = subprocess.run([sys.executable, str(DEVSIM), "powercut", "--merge", f"{d}/a", "--out", f"{d}/m"],
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stderr)
            merged = json.loads(Path(d, "m", "powercut.json").read_text())
            summary = Path(d, "m", "summary.txt").read_text()
        want = brick.window(data)
        self.assertEqual(merged["brick_window"], want)
        self.assertTrue(want["stretches"])
        self.assertEqual(summary, done.stdout)
        self.assertEqual(summary.splitlines()[-2:], [data["summary"]["line"], want["line"]])
        # the table's head, a row per point, the two lines
        self.assertEqual(len(summary.splitlines()), 1 + len(data["points"]) + 2)


if __name__ == "__main__":
    unittest.main()
