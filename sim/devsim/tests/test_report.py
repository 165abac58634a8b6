"""What a run's report says happened: the output folder checked before a boot,
the verdict line of each kind of ending, and devsim check's flash table."""

import contextlib
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest
from importlib.machinery import SourceFileLoader
from pathlib import Path

from devsimlib import device, flashcheck, installed, names, outdir, verdict
from devsimlib.device import ERASE_BLOCK
from devsimlib.errors import DescriptionError
from devsimlib.expectations import FAILURE, PROGRESS, expected_flash
from devsimlib.prepare import Scenario

PROJECT = Path(__file__).resolve().parents[3]
DEVSIM = PROJECT / "sim" / "devsim" / "devsim"
SAMPLE = PROJECT / "sim" / "devices" / "sample.toml"
# An image for the sample device whose mtd3 data fills three blocks.
MANIFEST = """
[header]
device_id = 213
rom_version = "2.0.0.0"
encrypt_type = 1

[[partition]]
id = 2
version = "1.0.0.2"
file = "kernel.bin"

[[partition]]
id = 3
version = "1.0.0.4"
file = "rootfs.bin"
"""
NOBODY = 65534


def devsim(*args):
    return subprocess.run([sys.executable, str(DEVSIM), *map(str, args)], capture_output=True, text=True)


class OutputFolder(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def refused(self, out, force=False):
        with self.assertRaises(DescriptionError) as caught:
            outdir.prepare(out, force)
        return str(caught.exception)

    def test_a_file_a_full_folder_and_a_folder_not_made_by_devsim_are_refused_and_left_as_they_are(self):
        a_file = self.root / "report.txt"
        a_file.write_text("mine\n")
        full = self.root / "full"
        full.mkdir()
        (full / "old.bin").write_text("old evidence")
        cases = [
            ("a file", a_file, False, "not a folder"),
            ("a file, forced", a_file, True, "not a folder"),
            ("a folder with files", full, False, "not empty"),
            ("a folder with files, forced, no marker", full, True, "not made by devsim"),
            ("below a file", a_file / "out", False, "cannot be made"),
        ]
        for name, out, force, said in cases:
            with self.subTest(name):
                self.assertIn(said, self.refused(out, force))
        self.assertEqual(a_file.read_text(), "mine\n")
        self.assertEqual(sorted(p.name for p in full.iterdir()), ["old.bin"])

    def test_forced_a_folder_devsim_made_is_emptied_and_marked_again(self):
        out = self.root / "run"
        outdir.prepare(out)
        (out / "flash").mkdir()
        (out / "flash" / "mtd2.bin").write_bytes(b"old")
        (out / "report.json").write_text("{}")
        self.assertIn("not empty", self.refused(out))
        outdir.prepare(out, force=True)
        self.assertEqual([p.name for p in out.iterdir()], [flashcheck.MARKER])

    def test_a_new_or_empty_folder_is_taken_and_marked(self):
        empty = self.root / "empty"
        empty.mkdir()
        for out in (self.root / "new" / "deeper", empty):
            with self.subTest(out=out.name):
                outdir.prepare(out)
                self.assertTrue((out / flashcheck.MARKER).is_file())

    def test_a_folder_that_cannot_be_written_is_refused(self):
        locked = self.root / "locked"
        locked.mkdir(mode=0o555)
        os.chmod(self.root, 0o755)
        code = ("import sys; sys.path.insert(0, sys.argv[1]); from devsimlib import outdir\n"
                "from devsimlib.errors import DescriptionError\n"
                "try:\n    outdir.prepare(sys.argv[2])\nexcept DescriptionError as e:\n    print(e)\n"
                "    sys.exit(2)\n")
        # root writes anywhere: the check runs as nobody, with the system's Python
        # (one in root's home is not nobody's to run)
        as_nobody = (lambda: os.setuid(NOBODY)) if os.geteuid() == 0 else None
        python = "/usr/bin/python3" if as_nobody else sys.executable
        done = subprocess.run([python, "-c", code, str(DEVSIM.parent), str(locked)], capture_output=True,
                              text=True, preexec_fn=as_nobody)
        self.assertEqual((done.returncode, done.stdout.count("\n")), (2, 1), done.stdout + done.stderr)
        self.assertIn("not writable", done.stdout)
        self.assertEqual(list(locked.iterdir()), [])

    def test_devsim_run_refuses_before_anything_boots_with_one_line(self):
        a_file = self.root / "out.txt"
        a_file.write_text("x")
        full = self.root / "full"
        full.mkdir()
        (full / "keep").write_text("x")
        for name, args in (("--out a file", ["--out", a_file]), ("--out not empty", ["--out", full]),
                           ("--force, no marker", ["--out", full, "--force"])):
            with self.subTest(name):
                done = devsim("run", SAMPLE, "-", "--build", self.root / "no-build", *args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                self.assertTrue(done.stderr.startswith("devsim: --out "), done.stderr)
                self.assertEqual(done.stdout, "")

    def test_a_plan_naming_one_folder_twice_is_refused(self):
        with self.assertRaises(DescriptionError):
            outdir.check_distinct([self.root / "a", self.root / "b" / ".." / "a"])


def fabricated_report(**change):
    """A report of a run that did nothing telling, to which CHANGE adds the ending."""
    r = {"rig": {"ok": True, "failures": []},
         "program": {"reboot_requested": False, "timed_out": False, "killed_by_signal": None, "exit_status": 0,
                     "exit_status_signed": 0},
         "files": {"handoff": None}, "ui_frames": [], "syslog": []}
    for key, value in change.items():
        if isinstance(value, dict) and isinstance(r.get(key), dict):
            r[key] = {**r[key], **value}
        else:
            r[key] = value
    return r


def logged(*messages, level=3):
    return [{"level": level, "text": f": upgrader pid7,tid7,l{level}: {m}"} for m in messages]


def shown(code):
    return [{"code": PROGRESS, "param1": 30}] + [{"code": FAILURE, "param1": code, "param2": n} for n in (3, 2, 1, 0)]


class Verdict(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # the program's own names: the built result-names (the test fails when it is not built)
        cls.names = names.load()

    def test_each_ending_has_its_line(self):
        cases = [
            ("a rig failure", fabricated_report(rig={"ok": False, "failures": ["no boot"]},
                                                program={"reboot_requested": True}), "RIG ERROR"),
            ("a reboot", fabricated_report(program={"reboot_requested": True, "exit_status": None}), "UPGRADED"),
            ("a refused image", fabricated_report(syslog=logged("UPD_MSG_PART_CHECKSUM_ERR\n",
                                                                "rom pack check failed! ID:-91\n"),
                                                  ui_frames=shown(-91)), "REFUSED -91 UPD_MSG_PART_CHECKSUM_ERR"),
            ("a refusal of the MCU type", fabricated_report(syslog=logged("rom pack check failed! ID:-72\n"),
                                                            ui_frames=shown(-72)),
             "REFUSED -72 UPD_MSG_MCU_TYPE_IS_NOT_PROTYPE"),
            ("a failed write: the writer's code, not the display's 0",
             fabricated_report(syslog=logged("[writer-109] errno=5\n", "UPD_MSG_FLASH_WRITE_ERR\n",
                                             "burn flash failed!\n"), ui_frames=shown(0)),
             "FAILED -81 UPD_MSG_FLASH_WRITE_ERR"),
            ("a failed erase", fabricated_report(syslog=logged("UPD_MSG_FLASH_ERASE_ERR\n", "burn flash failed!\n"),
                                                 ui_frames=shown(0)), "FAILED -82 UPD_MSG_FLASH_ERASE_ERR"),
            ("the stop script failed", fabricated_report(syslog=logged("killapps failed!\n"), ui_frames=shown(-192)),
             "FAILED -192 RUN_FAILED_KILL_APPS"),
            ("no buffer", fabricated_report(ui_frames=shown(-198)), "FAILED -198 RUN_FAILED_NO_BUFFER"),
            ("the copy of /bin failed: the exit byte 67 is -189's",
             fabricated_report(program={"exit_status": 67, "exit_status_signed": 67}),
             "FAILED -189 EXIT_COPY_BINS_FAILED"),
            ("three arguments", fabricated_report(program={"exit_status": 56, "exit_status_signed": 56}),
             "FAILED -200 EXIT_USAGE"),
            ("an exit status the program has no name for",
             fabricated_report(program={"exit_status": 3, "exit_status_signed": 3}), "FAILED 3 -"),
            ("the image file cannot be mapped: the display shows 0, no name of success",
             fabricated_report(syslog=logged("mmap failed\n"), ui_frames=shown(0)), "FAILED 0 -"),
            ("a hang", fabricated_report(program={"timed_out": True, "exit_status": None,
                                                  "exit_status_signed": None}), "FAILED - -"),
            ("a return of 0 and nothing else", fabricated_report(syslog=logged("lock upgrader_process failed\n")),
             "FAILED 0 -"),
            ("a recorded hand-off", fabricated_report(files={"handoff": [{"argv": ["/tmp/upgrader_tool"]}]}),
             "HANDED OFF"),
            ("a hand-off the log tells", fabricated_report(
                syslog=logged("upgrader_tool_check /tmp/upgrader_tool exist\n", level=7)), "HANDED OFF"),
        ]
        for name, report, want in cases:
            with self.subTest(name):
                self.assertEqual(verdict.line(verdict.judge(report, self.names)), want)

    def test_the_cause_names_the_line_the_run_ended_on(self):
        cases = [
            ("an early return", fabricated_report(syslog=logged("wait lock upgrader_process\n", level=7)
                                                  + logged("lock upgrader_process failed\n")
                                                  + logged("leave thread\n", level=7)),
             "its log ends: lock upgrader_process failed"),
            ("a failure report", fabricated_report(
                syslog=logged("memory map failed!\n") + logged("upgrader_state:0\n", level=7)
                + logged("CloseWatchDog 223:system_ex(echo 2 > /proc/misc_ak0/watchdog_time) ret=0\n"),
                ui_frames=shown(0)), "the error before it: memory map failed!"),
        ]
        for name, report, said in cases:
            with self.subTest(name):
                self.assertIn(said, verdict.judge(report, self.names)["cause"])

    def test_a_refusal_names_the_line_the_validation_logged_before_its_code(self):
        cases = [
            ("no env.conf entry", logged("mcu_type:1\n", "mtd2 isnot exist!\n", "UPD_MSG_MTD_ENV_LOSED\n",
                                         "rom pack check failed! ID:-85\n"), "mtd2 isnot exist!"),
            ("the same ROM version: a debug line", logged("RomVersion name:RomVersion value:2.0.0.0\n", level=6)
             + logged("rom_version_cmp:2.0.0.0 rom_version:2.0.0.0\n", level=7)
             + logged("UPD_MSG_ROM_VERSION_SAME\n", "rom pack check failed! ID:-86\n"),
             "rom_version_cmp:2.0.0.0 rom_version:2.0.0.0"),
            ("nothing before the code", logged("UPD_MSG_ARG_ADDR_ERR\n", "rom pack check failed! ID:-100\n"), None),
        ]
        for name, syslog, reason in cases:
            with self.subTest(name):
                found = verdict.judge(fabricated_report(syslog=syslog, ui_frames=shown(-85)), self.names)
                self.assertEqual((found["kind"], found["reason"]), ("REFUSED", reason))
        failed = fabricated_report(syslog=logged("UPD_MSG_FLASH_ERASE_ERR\n", "burn flash failed!\n"),
                                   ui_frames=shown(0))
        self.assertIsNone(verdict.judge(failed, self.names)["reason"])

    def test_without_names_the_codes_stand_alone(self):
        report = fabricated_report(syslog=logged("rom pack check failed! ID:-91\n"), ui_frames=shown(-91))
        self.assertEqual(verdict.line(verdict.judge(report, None)), "REFUSED -91 -")


def block(byte):
    return bytes([byte]) * ERASE_BLOCK


class FlashStates(unittest.TestCase):
    # mtd2: 4 blocks, block 1 bad; the image puts 2.5 blocks there
    DATA = block(0x11) + block(0x22) + b"\x33" * (ERASE_BLOCK // 2)
    BAD = [1]

    def test_each_state_and_its_counts(self):
        erased = block(0xFF)
        full = expected_flash(self.DATA, 4, self.BAD)
        cases = [
            ("as the image", full, self.DATA, "image", {"data_blocks": 3, "as_image": 3, "erased": 0, "differ": 0,
              "block_map": ["new", "skipped", "new", "padded"]}),
            ("erased", erased * 4, self.DATA, "erased", {"as_image": 0, "erased": 3,
              "block_map": ["erased", "skipped", "erased", "erased"]}),
            ("all 0xFF, the writer never began", erased * 4, self.DATA, "untouched", {"erased": 0, "old": 3,
              "block_map": ["old", "bad", "old", "old"]}, False),
            ("untouched: the image has nothing there", erased * 4, None, "untouched",
             {"data_blocks": 0, "erased": 0, "differ": 0,
              "block_map": ["old", "bad", "old", "old"]}),
            ("written where the image has nothing", block(0x11) + erased * 3, None, "differs", {"differ": 1,
              "block_map": ["differs", "bad", "old", "old"]}),
            ("the first data block only", full[:ERASE_BLOCK] + erased * 3, self.DATA, "partly written",
             {"as_image": 1, "erased": 2,
              "block_map": ["new", "skipped", "erased", "erased"]}),
            ("all but the last", full[:3 * ERASE_BLOCK] + erased, self.DATA, "partly written",
             {"as_image": 2, "erased": 1,
              "block_map": ["new", "skipped", "new", "erased"]}),
            ("one byte off", full[:5] + b"\x00" + full[6:], self.DATA, "differs", {"as_image": 2, "differ": 1,
              "block_map": ["differs", "skipped", "new", "padded"]}),
            ("a write that stopped after 5 pages of the second data block",
             full[:2 * ERASE_BLOCK] + full[2 * ERASE_BLOCK:2 * ERASE_BLOCK + 5 * 2048]
             + b"\xff" * (ERASE_BLOCK - 5 * 2048) + erased, self.DATA, "partly written",
             {"as_image": 1, "partial": 1, "erased": 1, "differ": 0,
              "block_map": ["new", "skipped", "torn", "erased"]}),
            ("a block whose first page is not the image's", full[:2 * ERASE_BLOCK] + b"\x00" * 2048
             + b"\xff" * (ERASE_BLOCK - 2048) + erased, self.DATA, "differs", {"partial": 0, "differ": 1,
              "block_map": ["new", "skipped", "differs", "erased"]}),
            ("in the bad block instead of the next", block(0x11) + block(0x22) + erased * 2, self.DATA, "differs",
             {"differ": 1}),
        ]
        for name, flash, data, want, counts, *reached in cases:
            with self.subTest(name):
                got = flashcheck.partition_state(flash, data, 4, self.BAD, *reached)
                self.assertEqual(got["state"], want)
                self.assertEqual({k: got[k] for k in counts}, counts)
                self.assertEqual((got["blocks"], got["bad_blocks"]), (4, 1))

    # What was installed: old data in blocks 0, 2 and 3 (block 1 bad, stepped over).
    OLD = expected_flash(block(0x44) + block(0x55) + block(0x66), 4, BAD)

    def test_old_new_and_torn_blocks_against_the_installed_firmware(self):
        erased = block(0xFF)
        full = expected_flash(self.DATA, 4, self.BAD)
        old = self.OLD
        torn_erase = b"\xff" * (32 * 2048) + old[2 * ERASE_BLOCK + 32 * 2048:3 * ERASE_BLOCK]
        small_old = expected_flash(block(0x44), 4, self.BAD)
        torn_write = full[2 * ERASE_BLOCK:2 * ERASE_BLOCK + 5 * 2048] + b"\xff" * (ERASE_BLOCK - 5 * 2048)
        cases = [
            # (name, flash, data, reached, state, content, block map)
            ("as installed, the writer never began", old, self.DATA, False, "untouched", "old",
             ["old", "bad", "old", "old"]),
            ("as the image", full, self.DATA, True, "image", "new", ["new", "skipped", "new", "padded"]),
            ("the first block new, the rest old", full[:2 * ERASE_BLOCK] + old[2 * ERASE_BLOCK:], self.DATA, True,
             "partly written", "mixed", ["new", "skipped", "old", "old"]),
            ("the first block erased", erased + old[ERASE_BLOCK:], self.DATA, True, "erased", "mixed",
             ["erased", "skipped", "old", "old"]),
            ("an erase stopped in block 2", full[:2 * ERASE_BLOCK] + torn_erase + old[3 * ERASE_BLOCK:], self.DATA,
             True, "partly written", "mixed", ["new", "skipped", "torn", "old"]),
            ("a write stopped in block 2", full[:2 * ERASE_BLOCK] + torn_write + old[3 * ERASE_BLOCK:], self.DATA,
             True, "partly written", "mixed", ["new", "skipped", "torn", "old"]),
            ("the image's data past the old data's span does not make it new", old[:ERASE_BLOCK] + erased
             + full[2 * ERASE_BLOCK:3 * ERASE_BLOCK] + erased, self.DATA, True, "partly written", "old",
             ["old", "skipped", "new", "erased"], small_old),
            ("old data past the image's span does not make it mixed",
             expected_flash(self.DATA[:ERASE_BLOCK], 4, self.BAD)[:2 * ERASE_BLOCK] + old[2 * ERASE_BLOCK:],
             self.DATA[:ERASE_BLOCK], True, "image", "new", ["new", "bad", "old", "old"]),
            ("a partition the image does not carry, as installed", old, None, False, "untouched", "old",
             ["old", "bad", "old", "old"]),
            ("a partition the image does not carry, erased", erased * 4, None, False, "erased", "mixed",
             ["erased", "bad", "erased", "erased"]),
        ]
        for name, flash, data, reached, state, content, block_map, *installed in cases:
            with self.subTest(name):
                got = flashcheck.partition_state(flash, data, 4, self.BAD, reached, installed=(installed or [old])[0])
                self.assertEqual((got["state"], got["content"], got["block_map"]), (state, content, block_map))

class WriterBlocks(unittest.TestCase):
    def test_a_bad_erase_block_of_a_smaller_chip_makes_its_whole_128_kib_block_bad(self):
        d = device.load(SAMPLE, ["nand.erase_block=0x10000", "nand.partitions=[16, 16, 64, 128]",
                                 "nand.bad_blocks=[{mtd = 3, block = 2}, {mtd = 3, block = 3}, {mtd = 3, block = 7}]"])
        self.assertEqual(flashcheck.writer_bad_blocks(d, 3), [1, 3])
        self.assertEqual(flashcheck.partition_bytes(d, 3), 128 * 0x10000)
        self.assertEqual(flashcheck.writer_bad_blocks(device.load(SAMPLE), 3), [1])


class Batch(unittest.TestCase):
    """devsim batch's output: each summary under its scenario's name, then a table of them."""

    def test_each_scenario_is_named_in_the_table(self):
        cli = devsim_module()
        with tempfile.TemporaryDirectory() as folder:
            root = Path(folder)
            plan = [{"name": "refused", "device": str(SAMPLE), "out": str(root / "a")},
                    {"device": str(SAMPLE), "out": str(root / "upgraded-run")}]
            (root / "plan.json").write_text(json.dumps(plan))
            scenarios, titles = cli._plan(root / "plan.json")
            self.assertEqual(titles, ["refused", "upgraded-run"])
            for p, line in zip(plan, ("REFUSED -72 UPD_MSG_MCU_TYPE_IS_NOT_PROTYPE", "UPGRADED")):
                Path(p["out"]).mkdir()
                (Path(p["out"]) / "report.json").write_text(json.dumps(
                    {"syslog": [], "rig": {"ok": True}, "verdict": {"line": line}}))
                (Path(p["out"]) / "summary.txt").write_text(line + "\n")
            printed = io.StringIO()
            with contextlib.redirect_stdout(printed):
                status = cli._finish([prepare_scenario(p["out"]) for p in plan], titles=titles)
            self.assertEqual(status, 0)
            table = printed.getvalue().splitlines()[-3:]
            self.assertEqual([row.split()[0] for row in table], ["scenario", "refused", "upgraded-run"])
            self.assertIn("REFUSED -72 UPD_MSG_MCU_TYPE_IS_NOT_PROTYPE", table[1])
            self.assertIn(f"== refused ({root / 'a'})", printed.getvalue())

    def test_a_plan_that_cannot_be_read_gets_one_line(self):
        cli = devsim_module()
        with tempfile.TemporaryDirectory() as folder:
            root = Path(folder)
            cases = [("no such plan", None, "No such file"), ("not JSON", "[", "not JSON"),
                     ("not a list", '{"device": "x"}', "a plan is a list"),
                     ("no out", '[{"device": "x"}]', "scenario 1 has no out")]
            for name, text, said in cases:
                with self.subTest(name):
                    plan = root / f"{name}.json"
                    if text is not None:
                        plan.write_text(text)
                    with self.assertRaises(DescriptionError) as caught:
                        cli._plan(plan)
                    self.assertIn(said, str(caught.exception))


def prepare_scenario(out):
    return Scenario(device=None, image=None, out=Path(out))


def devsim_module():
    """The devsim command as a module, for its output's own functions."""
    return SourceFileLoader("devsim_cli", str(DEVSIM)).load_module()


class Check(unittest.TestCase):
    """devsim check on a run folder made here, an image packed by romtool."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = Path(cls.tmp.name)
        cls.image = cls.root / "test.rom"
        (cls.root / "manifest.toml").write_text(MANIFEST)
        (cls.root / "kernel.bin").write_bytes(b"kernel" * 1000)
        (cls.root / "rootfs.bin").write_bytes(bytes(range(256)) * (5 * ERASE_BLOCK // 2 // 256))
        subprocess.run([str(flashcheck.ROMTOOL), "pack", str(cls.root / "manifest.toml"), "-o", str(cls.image)],
                       check=True, capture_output=True)
        cls.device = device.load(SAMPLE)
        cls.parts = flashcheck.image_partitions(cls.image)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_folder(self, name, flash, log=None):
        """A run's folder whose mtdN.bin are FLASH[n], or the partition erased; LOG: the
        messages of its syslog.jsonl (None: no log)."""
        folder = self.root / name
        outdir.prepare(folder)
        (folder / "flash").mkdir()
        if log is not None:
            (folder / "syslog.jsonl").write_text("".join(json.dumps(line) + "\n" for line in logged(*log, level=7)))
        for n, blocks in enumerate(self.device.partitions):
            data = flash.get(n, b"\xff" * (blocks * ERASE_BLOCK))
            (folder / "flash" / f"mtd{n}.bin").write_bytes(data)
        return folder

    def begun(self, mtd):
        """The writer's line as it begins on MTD."""
        size = len(self.parts[mtd])
        return f"part_blocks:{self.device.partitions[mtd]}, data_blocks:{size // ERASE_BLOCK} size:{size:x}\n"

    def written(self, mtd):
        return expected_flash(self.parts[mtd], self.device.partitions[mtd], self.device.bad_blocks_of(mtd))

    def states_of(self, done):
        rows = [line.split() for line in done.stdout.splitlines()[1:]]
        return {row[0]: " ".join(row[1:-8]) for row in rows}

    def test_the_table_tells_each_partition(self):
        self.assertEqual(sorted(self.parts), [2, 3])
        partly = self.written(3)[:ERASE_BLOCK] + b"\xff" * (len(self.written(3)) - ERASE_BLOCK)
        laid = installed.layout(self.device, self.parts, None)
        before = {n: flashcheck.installed_bytes(laid[n], blocks * ERASE_BLOCK) for n, blocks in enumerate(self.device.partitions)}
        half_new = self.written(3)[:ERASE_BLOCK] + before[3][ERASE_BLOCK:]
        cases = [
            # (name, flash or (flash, log), status, {mtd: "state content"}, installed firmware)
            ("upgraded", {2: self.written(2), 3: self.written(3)}, 0,
             {"mtd0": "untouched old", "mtd1": "untouched old", "mtd2": "image new", "mtd3": "image new"}),
            ("nothing written, no log", {}, 1, {"mtd0": "untouched old", "mtd1": "untouched old",
                                                 "mtd2": "erased mixed", "mtd3": "erased mixed"}),
            ("nothing written, the writer never began", ({}, ["rom pack check failed! ID:-72\n"]), 0,
             {"mtd2": "untouched old", "mtd3": "untouched old"}),
            ("the writer began on mtd3 only", ({}, [self.begun(3)]), 1,
             {"mtd2": "untouched old", "mtd3": "erased mixed"}),
            ("mtd2 written, mtd3 only its first block", {2: self.written(2), 3: partly}, 1,
             {"mtd2": "image new", "mtd3": "partly written mixed"}),
            ("installed, then upgraded", {2: self.written(2), 3: self.written(3), 0: before[0], 1: before[1]}, 0,
             {"mtd0": "untouched old", "mtd1": "untouched old", "mtd2": "image new", "mtd3": "image new"}, laid),
            ("installed, nothing written", before, 0,
             {"mtd0": "untouched old", "mtd1": "untouched old", "mtd2": "untouched old", "mtd3": "untouched old"},
             laid),
            ("installed, mtd0 erased", {**before, 0: b"\xff" * len(before[0])}, 1,
             {"mtd0": "erased mixed", "mtd1": "untouched old"}, laid),
            ("installed, mtd3's first block new", {**before, 2: self.written(2), 3: half_new}, 1,
             {"mtd2": "image new", "mtd3": "partly written mixed"}, laid),
        ]
        for name, flash, status, want, *laid_out in cases:
            with self.subTest(name):
                flash, log = flash if isinstance(flash, tuple) else (flash, None)
                folder = self.run_folder(name.replace(" ", "-").replace(",", "").replace("'", ""), flash, log)
                if laid_out:
                    installed.write(folder, laid_out[0])
                done = devsim("check", SAMPLE, self.image, folder)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                got = self.states_of(done)
                self.assertEqual({k: got[k] for k in want}, want, done.stdout)

    def test_bad_input_gets_one_line_and_status_2(self):
        wrong = self.run_folder("wrong-size", {2: b"\xff" * ERASE_BLOCK})
        not_a_run = self.root / "not-a-run"
        (not_a_run / "flash").mkdir(parents=True)
        cases = [
            ("a dump of the wrong size", [SAMPLE, self.image, wrong], "131072 bytes, but mtd2"),
            ("a folder that is not a run's", [SAMPLE, self.image, not_a_run], "not a run's output folder"),
            ("no such folder", [SAMPLE, self.image, self.root / "none"], "no such folder"),
            ("no such image", [SAMPLE, self.root / "none.rom", wrong], "no such image file"),
            ("not an image", [SAMPLE, SAMPLE, wrong], "romtool cannot take it apart"),
            ("no such description", [self.root / "none.toml", self.image, wrong], "none.toml"),
        ]
        for name, args, said in cases:
            with self.subTest(name):
                done = devsim("check", *args)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertEqual((done.stdout, done.stderr.count("\n")), ("", 1), done.stderr)
                self.assertIn(said, done.stderr)


if __name__ == "__main__":
    unittest.main()
