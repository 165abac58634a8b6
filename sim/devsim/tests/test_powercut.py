"""The power-cut rig without a guest: which points --points names, what a partition
is after a cut, a point's record, and the merge of several runs' results."""

import json
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from devsimlib import device as device_description
from devsimlib import powercut
from devsimlib.device import ERASE_BLOCK, PAGE_SIZE
from devsimlib.errors import DescriptionError
from devsimlib.expectations import expected_flash

DEVSIM = Path(__file__).resolve().parents[1] / "devsim"
SAMPLE = Path(__file__).resolve().parents[2] / "devices" / "powercut.toml"
EXAMPLE = Path(__file__).resolve().parents[3] / "tools" / "romtool" / "examples" / "example.toml"


def op(kind, mtd, block):
    return {"kind": kind, "mtd": mtd, "offset": block * ERASE_BLOCK, "length": ERASE_BLOCK, "block": block}


# A writer's run: erase and write each block of mtd2 (3 blocks), then of mtd3 (2).
OPS = [op(k, m, b) for m, blocks in (("mtd2", 3), ("mtd3", 2)) for b in range(blocks) for k in ("erase", "write")]


class PointSelection(unittest.TestCase):
    def test_specs(self):
        cases = [
            ("all", list(range(1, 11))),
            ("first", [1]),
            ("last", [10]),
            ("every:4", [1, 5, 9]),
            ("7,3,3", [3, 7]),
            ("first,6,last", [1, 6, 10]),
            # the writes of mtd2's blocks 0 and 2 and of mtd3's blocks 0 and 1 are operations 2, 6, 8, 10
            ("edges", [1, 5, 7, 9]),
            ("10", [10]),
        ]
        for points, want in cases:
            with self.subTest(points=points):
                self.assertEqual(powercut.select_points(points, len(OPS), OPS), want)

    def test_refusals_are_one_line(self):
        cases = [
            ("11", "point 11 is past the last operation (the run makes 10 operations)"),
            ("first,12", "point 12 is past the last operation"),
            ("0", "'0' is not all, first, last, edges, every:N or a number"),
            ("every:0", "'every:0' is not"),
            ("middle", "'middle' is not"),
            ("3,", "'' is not"),
        ]
        for points, message in cases:
            with self.subTest(points=points), self.assertRaises(DescriptionError) as caught:
                powercut.select_points(points, len(OPS), OPS)
            self.assertIn(message, str(caught.exception))
            self.assertNotIn("\n", str(caught.exception))

    def test_a_run_without_operations_has_no_point(self):
        with self.assertRaisesRegex(DescriptionError, "no flash operation"):
            powercut.select_points("all", 0, [])

    def test_edges_of_a_partition_written_in_one_block(self):
        ops = [op("erase", "mtd2", 0), op("write", "mtd2", 0)]
        self.assertEqual(powercut.edge_points(ops), [1])


def image_data(blocks):
    return bytes((i * 7 + 1) % 251 for i in range(int(blocks * ERASE_BLOCK)))


class AfterTheCut(unittest.TestCase):
    """A partition of 4 blocks whose image data is 2.5 blocks, block 1 bad."""
    BAD = [1]
    DATA = image_data(2.5)

    # installed before the run: old data in the good blocks 0 and 2 (block 1 bad)
    OLD = bytes((i * 3 + 5) % 241 for i in range(ERASE_BLOCK)) * 2

    def installed(self):
        return expected_flash(self.OLD, 4, self.BAD)

    def flash(self, blocks_written, pages_of_next=0, before=None, torn_erase=False):
        """What a writer leaves having written BLOCKS_WRITTEN of the good blocks the
        data needs (0, 2, 3), erased the next and written its first pages (with
        TORN_ERASE: erased only its first half of pages); BEFORE: the partition as
        installed (None: erased)."""
        erased = b"\xff" * ERASE_BLOCK
        before = before or erased * 4
        want = [self.DATA[0:ERASE_BLOCK], erased, self.DATA[ERASE_BLOCK:2 * ERASE_BLOCK],
                self.DATA[2 * ERASE_BLOCK:] + b"\xff" * (ERASE_BLOCK // 2)]
        good = [0, 2, 3]
        blocks = [before[b * ERASE_BLOCK:(b + 1) * ERASE_BLOCK] for b in range(4)]
        blocks[1] = erased
        for b in good[:blocks_written]:
            blocks[b] = want[b]
        if (pages_of_next or torn_erase) and blocks_written < len(good):
            b = good[blocks_written]
            if torn_erase:
                blocks[b] = erased[:ERASE_BLOCK // 2] + blocks[b][ERASE_BLOCK // 2:]
            else:
                blocks[b] = want[b][:pages_of_next * PAGE_SIZE] + erased[pages_of_next * PAGE_SIZE:]
        return b"".join(blocks)

    def test_states(self):
        cases = [
            # (blocks written, pages of the next, touched) -> state, torn block, content, block map
            ((3, 0, True), "whole", None, "new", ["new", "skipped", "new", "padded"]),
            ((0, 0, True), "torn", 0, "mixed", ["erased", "skipped", "erased", "erased"]),
            ((1, 0, True), "torn", 2, "mixed", ["new", "skipped", "erased", "erased"]),
            ((2, 0, True), "torn", 3, "mixed", ["new", "skipped", "new", "erased"]),
            ((1, 4, True), "torn", 2, "mixed", ["new", "skipped", "torn", "erased"]),
            ((0, 0, False), "untouched", None, "old", ["old", "bad", "old", "old"]),
        ]
        for (written, pages, touched), state, block, content, block_map in cases:
            with self.subTest(written=written, pages=pages, touched=touched):
                got = powercut.partition_after_cut(self.flash(written, pages), self.DATA, 4, self.BAD, touched)
                self.assertEqual((got["state"], got["torn_block"], got["content"]), (state, block, content))
                self.assertEqual(got["check"]["block_map"], block_map)

    def test_states_over_the_installed_firmware(self):
        old = self.installed()
        cases = [
            # (blocks written, pages of the next, a torn erase, touched) -> state, content, block map
            ((0, 0, False, False), "untouched", "old", ["old", "bad", "old", "old"]),
            ((0, 0, True, True), "torn", "mixed", ["torn", "skipped", "old", "erased"]),
            ((1, 0, False, True), "torn", "mixed", ["new", "skipped", "old", "erased"]),
            ((1, 0, True, True), "torn", "mixed", ["new", "skipped", "torn", "erased"]),
            ((1, 4, False, True), "torn", "mixed", ["new", "skipped", "torn", "erased"]),
            ((3, 0, False, True), "whole", "new", ["new", "skipped", "new", "padded"]),
        ]
        for (written, pages, torn_erase, touched), state, content, block_map in cases:
            with self.subTest(written=written, pages=pages, torn_erase=torn_erase):
                flash = self.flash(written, pages, old, torn_erase)
                got = powercut.partition_after_cut(flash, self.DATA, 4, self.BAD, touched, old)
                self.assertEqual((got["state"], got["content"], got["check"]["block_map"]),
                                 (state, content, block_map))

    def test_a_stray_byte_past_the_data_tears_the_partition_there(self):
        flash = bytearray(self.flash(3))
        flash[3 * ERASE_BLOCK + ERASE_BLOCK - 1] = 0
        got = powercut.partition_after_cut(bytes(flash), self.DATA, 4, self.BAD, True)
        self.assertEqual((got["state"], got["torn_block"]), ("torn", 3))


def second_run(kind="UPGRADED", equal=True, ok=True):
    state = "image" if equal else "partly written"
    return {"verdict": {"kind": kind, "code": None, "line": kind}, "rig": {"ok": ok, "failures": [] if ok else ["x"]},
            "flash": {"mtd2": {"check": {"state": state}}, "mtd5": {"check": {"state": "untouched"}}}}


class PointRecords(unittest.TestCase):
    BOOT = ["mtd2", "mtd3"]

    def test_boot_torn_and_recovery(self):
        torn = {"state": "torn", "torn_block": 1, "check": {}}
        whole = {"state": "whole", "torn_block": None, "check": {}}
        cases = [
            # after the cut, second report, rig error -> boot_torn, recovers
            ({"mtd2": torn, "mtd3": whole, "mtd4": torn}, second_run(), None, ["mtd2"], True),
            ({"mtd2": whole, "mtd4": torn}, second_run(), None, [], True),
            ({"mtd2": whole}, second_run(equal=False), None, [], False),
            ({"mtd2": whole}, second_run(kind="FAILED"), None, [], False),
            ({"mtd2": whole}, second_run(ok=False), None, [], False),
            (None, None, "a rig failure", [], False),
        ]
        for after, report, error, boot_torn, recovers in cases:
            with self.subTest(after=after and sorted(after), report=report and report["verdict"], error=error):
                p = powercut.point_record(3, None, error, after, self.BOOT, report)
                self.assertEqual(p["boot_torn"], boot_torn)
                self.assertEqual(powercut.recovers(p), recovers)
                if report is not None and not report["rig"]["ok"]:
                    self.assertIn("second run", p["rig_error"])

    def test_summary_counts_rig_errors_apart(self):
        torn = {"mtd2": {"state": "torn", "torn_block": 0, "check": {}}}
        points = [powercut.point_record(1, None, None, torn, self.BOOT, second_run()),
                  powercut.point_record(2, None, None, {}, self.BOOT, second_run(equal=False)),
                  powercut.point_record(3, None, "no boot", None, self.BOOT, None)]
        s = powercut.summary(points)
        self.assertEqual((s["points"], s["recover"], s["boot_torn"], s["rig_errors"]), (3, 1, 1, 1))
        self.assertEqual(s["line"], "3 cut points: 1 point recovers on the second run, 1 point leaves a boot "
                                    "partition torn")
        self.assertIn("RIG ERROR: no boot", powercut.table(powercut.result("d", "i", 3, 0, {"mtd2": {}}, points)))

    def test_the_summary_counts_with_their_nouns_number(self):
        torn = {"mtd2": {"state": "torn", "torn_block": 0, "check": {}}}
        cases = [
            # (recovering and torn, other recovering, others) -> the line
            ((1, 0, 0), "1 cut point: 1 point recovers on the second run, 1 point leaves a boot partition torn"),
            ((2, 0, 1), "3 cut points: 2 points recover on the second run, 2 points leave a boot partition torn"),
            ((0, 1, 1), "2 cut points: 1 point recovers on the second run, 0 points leave a boot partition torn"),
        ]
        for (both, recovering, failing), line in cases:
            points = ([powercut.point_record(1, None, None, torn, self.BOOT, second_run())] * both
                      + [powercut.point_record(2, None, None, {}, self.BOOT, second_run())] * recovering
                      + [powercut.point_record(3, None, None, {}, self.BOOT, second_run("FAILED"))] * failing)
            with self.subTest(line):
                self.assertEqual(powercut.summary(points)["line"], line)

    def test_the_last_point_has_no_next_operation(self):
        last = powercut.point_record(9, None, None, {"mtd2": {"state": "whole", "torn_block": None, "check": {}}},
                                     self.BOOT, second_run(), folder="/o/point-9")
        self.assertEqual(last["folder"], "/o/point-9")
        row = powercut.table(powercut.result("d", "i", 9, 0, {"mtd2": {}}, [last])).splitlines()[1]
        self.assertEqual(row.split()[:5], ["9", "none", "(the", "last", "was"])


class PartitionNames(unittest.TestCase):
    def test_an_mtd_partition_by_its_number_and_the_images_index_where_it_carries_it(self):
        device = device_description.load(str(SAMPLE))  # reads back mtd2, mtd3, mtd4; the image carries 2 and 3
        found = powercut.partitions_of(device, {2: 0, 3: 1, 7: 2})
        self.assertEqual({m: (p["name"], p["image_partition"], p["boot"]) for m, p in found.items()},
                         {"mtd2": ("partition 0 (mtd2)", 0, True), "mtd3": ("partition 1 (mtd3)", 1, True),
                          "mtd4": ("mtd4", None, False)})
        self.assertEqual([p["name"] for p in powercut.partitions_of(device).values()], ["mtd2", "mtd3", "mtd4"])

    def test_the_indexes_come_from_the_image(self):
        from devsimlib import flashcheck
        with tempfile.TemporaryDirectory() as d:
            image = Path(d) / "sample.rom"
            subprocess.run([str(flashcheck.ROMTOOL), "pack", str(EXAMPLE), "-o", str(image)], check=True,
                           capture_output=True)
            # the example's partitions 0 and 1 go to mtd2 and mtd3, its partition 2 is no MTD partition
            self.assertEqual(flashcheck.image_partition_indexes(image), {2: 0, 3: 1})


class Trace(unittest.TestCase):
    def test_parse(self):
        text = ("op 1 erase mtd2 0 131072 0\nop 2 write mtd2 0 131072 0\ncut 3 erase mtd2 131072 131072 1\n"
                "tear mtd2 131072 8192\noperations 2\ncut-made -1\n")
        t = powercut.parse_trace(text)
        self.assertEqual([o["kind"] for o in t["ops"]], ["erase", "write"])
        self.assertEqual((t["cut"]["mtd"], t["cut"]["block"], t["count"], t["ended"]), ("mtd2", 1, 2, "cut-made"))
        self.assertEqual(t["tear"], {"mtd": "mtd2", "offset": 131072, "bytes": 8192})
        self.assertEqual([o["time"] for o in t["ops"]], [None, None])  # a trace of before the times
        self.assertEqual(powercut.parse_trace("rig-error no stop\n")["errors"], ["rig-error no stop"])

    def test_times_and_kept_points(self):
        text = ("op 1 erase mtd2 0 131072 0 1.250000\nop 2 write mtd2 0 131072 0 1.262500\nkept 2\n"
                "op 3 erase mtd2 131072 131072 1 1.300001\nkept 3\noperations 3\nexit 0\nelapsed 9.500000\n")
        t = powercut.parse_trace(text)
        self.assertEqual([o["time"] for o in t["ops"]], [1.25, 1.2625, 1.300001])
        self.assertEqual((t["elapsed"], t["kept"], t["count"], t["errors"]), (9.5, [2, 3], 3, []))


def trace_of(kinds, elapsed=5.0):
    """A traced run's parsed trace: operation i (1-based) at i seconds, KINDS[i-1] on mtd2 block i-1."""
    ops = [{"kind": kind, "mtd": "mtd2", "offset": i * 131072, "length": 131072, "block": i, "time": float(i + 1)}
           for i, kind in enumerate(kinds)]
    return {"ops": ops, "elapsed": elapsed, "kept": [], "keep": None}


class Points(unittest.TestCase):
    def test_which_points_the_traced_run_keeps(self):
        cases = [("first", None, [1]), ("3,7", None, [3, 7]), ("last", None, []), ("first,last,4", None, [1, 4]),
                 ("all", None, None), ("every:2", None, None), ("edges", None, None), ("edges", 9, None),
                 ("all", 3, [1, 2, 3]), ("every:2,last", 6, [1, 3, 5, 6])]
        for points, operations, kept in cases:
            with self.subTest(points=points, operations=operations):
                self.assertEqual(powercut.keep_points_of(points, operations), kept)

    def test_a_point_lays_the_kept_blocks_up_to_it_over_the_base_and_its_own_tear(self):
        trace = trace_of(["erase", "write", "erase", "write"])
        kept = {1, 2, 4}
        cases = [(1, 0, "DELTAS='1'", "TEAR_WRITE='2 131072'", False),
                 (1, 4, "DELTAS='1'", "TEAR_WRITE='2 131072'", True),
                 (2, 4, "DELTAS='1 2'", "TEAR_WRITE=''", True),  # the next is an erase: no page tear
                 (2, powercut.ERASE, "DELTAS='1 2'", "TEAR_ERASE='2 262144'", True),
                 (1, powercut.ERASE, "DELTAS='1'", "TEAR_ERASE=''", True),  # the next is a write
                 (4, powercut.ERASE, "DELTAS='1 2 4'", "TEAR_ERASE=''", True)]
        for k, tear, deltas, tear_line, present in cases:
            with self.subTest(k=k, tear=tear):
                lines = powercut._point_params(k, trace, kept, tear).splitlines()
                self.assertIn(f"POINT={k}", lines)
                self.assertIn(deltas, lines)
                self.assertEqual(tear_line in lines, present, lines)

    def test_a_points_time_is_the_entry_of_the_operation_it_leaves_undone(self):
        trace = trace_of(["erase", "write", "erase"], elapsed=7.5)
        for k, time in [(1, 2.0), (2, 3.0), (3, 7.5)]:
            with self.subTest(k=k):
                entry = powercut.point_entry(None, {}, k, trace, "/nowhere", None, "no boot", [])
                self.assertEqual((entry["time"], entry["rig_error"]), (time, "no boot"))


class Merge(unittest.TestCase):
    def write(self, folder, numbers, **changes):
        entries = [powercut.point_record(k, None, None, {}, [], second_run()) for k in numbers]
        data = {**powercut.result("dev.toml", "img.rom", 9, 0, {"mtd2": {"blocks": 4}}, entries), **changes}
        Path(folder).mkdir(parents=True, exist_ok=True)
        (Path(folder) / powercut.RESULT).write_text(json.dumps(data))
        return folder

    def test_joins_points_once_each_in_order(self):
        with tempfile.TemporaryDirectory() as d:
            a = self.write(f"{d}/a", [9, 1])
            b = self.write(f"{d}/b", [5, 1])
            merged = powercut.merge([a, b])
        self.assertEqual([p["point"] for p in merged["points"]], [1, 5, 9])
        self.assertEqual(merged["summary"]["line"], "3 cut points: 3 points recover on the second run, "
                                                    "0 points leave a boot partition torn")
        self.assertEqual(merged["operations"], 9)

    def test_keeps_the_tear_and_the_runs_times(self):
        with tempfile.TemporaryDirectory() as d:
            a = self.write(f"{d}/a", [1], tear="erase", elapsed=9.5, op_times=[1.0, 2.0])
            b = self.write(f"{d}/b", [2], tear="erase", elapsed=9.6, op_times=[1.1, 2.1])
            merged = powercut.merge([a, b])
        self.assertEqual((merged["tear"], merged["elapsed"], merged["op_times"]), ("erase", 9.5, [1.0, 2.0]))
        self.assertEqual([powercut.tear_text(t) for t in (0, 4, powercut.ERASE)], ["block", "pages 4", "erase"])
        self.assertEqual([powercut.tear_of(powercut.tear_text(t)) for t in (0, 4, powercut.ERASE)],
                         [0, 4, powercut.ERASE])

    def test_refuses_other_runs_and_folders_without_a_result(self):
        with tempfile.TemporaryDirectory() as d:
            a = self.write(f"{d}/a", [1])
            cases = [(self.write(f"{d}/b", [2], operations=10), "operations 10, but 9"),
                     (self.write(f"{d}/c", [2], image="other.rom"), "image 'other.rom'"),
                     (f"{d}/none", "No such file"),
                     (self.write(f"{d}/e", [2], points="x"), "not a powercut.json")]
            for other, message in cases:
                with self.subTest(other=other), self.assertRaises(DescriptionError) as caught:
                    powercut.merge([a, other])
                self.assertIn(message, str(caught.exception))


class Jobs(unittest.TestCase):
    def test_one_command_per_point_with_the_count(self):
        text = powercut.job_lines("/p/devsim", "/p/dev.toml", "/p/i.rom", "/o", [2, 7], 9, 4)
        self.assertEqual(text.splitlines(), [
            "/p/devsim powercut /p/dev.toml /p/i.rom --points 2 --operations 9 --tear-pages 4 --guests 1 "
            "--out /o/point-2",
            "/p/devsim powercut /p/dev.toml /p/i.rom --points 7 --operations 9 --tear-pages 4 --guests 1 "
            "--out /o/point-7"])

    def test_an_erase_tear_is_carried(self):
        self.assertIn(" --operations 9 --tear-erase --guests 1 ",
                      powercut.job_lines("/p/devsim", "/p/dev.toml", "/p/i.rom", "/o", [2], 9, powercut.ERASE))

    def test_a_path_with_a_space_is_quoted(self):
        self.assertIn("'/a b/dev.toml'", powercut.job_lines("/p/devsim", "/a b/dev.toml", "/i", "/o", [1], 1, 0))


class CommandLine(unittest.TestCase):
    """Bad arguments are refused with one line before anything boots."""

    def test_refusals(self):
        device = str(SAMPLE)
        cases = [
            (["--points", "middle"], "'middle' is not"),
            (["--points", "12", "--operations", "9"], "point 12 is past the last operation (the run makes 9"),
            (["--tear-pages", "64"], "a block of"),
            (["--tear-erase", "--tear-pages", "2"], "--tear-erase and --tear-pages 2: one tear at a time"),
            (["--tear-pages", "0", "--tear-erase"], "one tear at a time"),
            (["--guests", "0"], "--guests 0"),
            # 256 MiB of 128 KiB blocks: 2048 erases and 2048 writes, twice
            (["--operations", "100000000", "--emit-jobs", "JOBS"], "makes at most 8192 flash operations (each of the "
             "chip's 2048 erase blocks erased once and each of its 2048 blocks of 128 KiB written once, by the "
             "program and again by an upgrader it hands off to)"),
            (["--operations", "8193"], "makes at most 8192 flash operations"),
            (["--points", "3"], "romtool cannot take it apart"),
        ]
        with tempfile.TemporaryDirectory() as d:
            image = Path(d) / "x.rom"
            image.write_bytes(b"not an image")
            for extra, message in cases:
                with self.subTest(extra=extra):
                    extra = [f"{d}/jobs" if word == "JOBS" else word for word in extra]
                    done = subprocess.run([sys.executable, str(DEVSIM), "powercut", device, str(image), "--out",
                                           f"{d}/out", *extra], capture_output=True, text=True)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertIn(message, done.stderr)
                    self.assertFalse(Path(d, "out").exists())
                    self.assertFalse(Path(d, "jobs").exists())

    def test_the_bound_of_operations_follows_the_erase_block(self):
        for erase_block, bound in ((0x10000, 2 * (4096 + 2048)), (0x20000, 2 * (2048 + 2048)),
                                   (0x80000, 2 * (512 + 2048))):
            with self.subTest(erase_block=hex(erase_block)):
                d = device_description.load(SAMPLE)
                d.erase_block = erase_block
                self.assertEqual(powercut.most_operations(d)[0], bound)
                powercut.check_operations(bound, d)
                with self.assertRaises(DescriptionError):
                    powercut.check_operations(bound + 1, d)

    def test_guests_past_the_points_boot_no_more_guests(self):
        # In a child held to 1 GiB: a pool sized by --guests alone would need far more.
        child = f"""
import resource, sys, tempfile
from pathlib import Path
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
sys.path.insert(0, {str(DEVSIM.parent)!r})
from devsimlib import device, powercut
booted = []
def stand_in(scenarios, params, *rest, **keywords):
    booted.append([int(line.split("=")[1]) for text in params for line in text.splitlines()
                   if line.startswith("POINT=")])
    return {{s.name: (None, "not booted") for s in scenarios}}
powercut._boot = stand_in
with tempfile.TemporaryDirectory() as d:
    ops = [{{"kind": "erase", "mtd": "mtd2", "offset": 0, "length": 131072, "block": 0, "time": 1.0}}] * 3
    trace = {{"ops": ops, "kept": [1, 2, 3], "keep": str(Path(d) / "keep"), "elapsed": 2.0}}
    entries = powercut.run_points(device.load({str(SAMPLE)!r}), Path(d) / "i.rom", [], [1, 2, 3], trace, 0,
                                  Path(d), 10 ** 9, None, None)
print(len(entries), sorted(booted))
"""
        done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "3 [[1], [2], [3]]\n")

    def test_the_sample_device_marks_kernel_and_root_file_system_boot(self):
        d = device_description.load(SAMPLE)
        self.assertEqual(d.boot_partitions(), [2, 3])
        self.assertTrue(d.bad_blocks_of(3) and d.bad_blocks_of(4))


if __name__ == "__main__":
    unittest.main()
