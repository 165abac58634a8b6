"""The collector reads what a guest left in the share's output folder: links, FIFOs,
files without end and values that are not what the rig writes become rig failures,
one line each, never a traceback, and no host file's text reaches the report."""

import json
import os
import tempfile
import tomllib
import unittest
from pathlib import Path

from devsimlib import guest_paths as paths
from devsimlib.collect import collect
from devsimlib.device import Device
from devsimlib.guestfiles import GuestFileError, GuestFolder
from devsimlib.prepare import Scenario

PROJECT = Path(__file__).resolve().parents[3]
SAMPLE = PROJECT / "sim" / "devices" / "sample.toml"
SECRET = "host secret the report must never hold\n"
BOOT = {"kernel": "test", "boot_to_program_s": 1.0, "wall_s": 2.0}


class Collector(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="devsim-collect-test-"))
        self.addCleanup(lambda: os.system(f"rm -rf '{self.tmp}'"))
        self.secret = self.tmp / "host" / "secret.txt"
        self.secret.parent.mkdir()
        self.secret.write_text(SECRET)
        (self.tmp / "host" / "mtd0.json").write_text(json.dumps(
            {"bad_blocks": [], "erasesize": 131072, "writesize": 2048, "size": 1 << 20, "query_failed": False}))
        self.share = self.tmp / "share"
        self.out = self.share / paths.SHARE_OUT / "00"
        self.out.mkdir(parents=True)
        (self.share / paths.SHARE_SCENARIOS / "00").mkdir(parents=True)
        with open(SAMPLE, "rb") as f:
            data = tomllib.load(f)
        self.device = Device(self.tmp / "sample.toml", data)

    def put(self, name, text):
        path = self.out / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def collect(self):
        scenario = Scenario(device=self.device, image=None, out=self.tmp / "report")
        scenario.name = "00"
        (self.tmp / "work").mkdir(exist_ok=True)
        return collect(self.out, scenario, BOOT, {}, self.tmp / "work")

    def test_links_fifos_and_endless_files_are_rig_failures_and_no_host_text_is_read(self):
        self.put(paths.DEVICE_STATUS, "device_exit 0\n")
        self.put(paths.PROGRAM_STATUS, "exit_code 0\nstart_ns 1\nend_ns 2\n")
        cases = [  # (the guest's name, what it is made, the failure's words)
            (paths.PROGRAM_OUT, lambda p: p.symlink_to(self.secret), "program.out is no regular file"),
            (paths.STANDINS_KILLED, lambda p: p.symlink_to("/etc/hostname"), "standins_killed is no regular file"),
            (paths.SYSLOG_RECORD, lambda p: p.symlink_to("/dev/zero"), "syslog.jsonl is no regular file"),
            (paths.PRODUCER_STATUS, os.mkfifo, "producer_status is no regular file (a FIFO)"),
            ("standin-probe.log", lambda p: p.symlink_to(self.secret), "standin-probe.log is no regular file"),
            (paths.KERNEL_LOG, lambda p: p.symlink_to(self.secret), "kernel.log is no regular file"),
            # a folder of the output made a link to a host folder
            (paths.FLASH, lambda p: p.symlink_to(self.secret.parent), "flash is no folder of its own"),
        ]
        for name, make, _ in cases:
            make(self.out / name)
        report = self.collect()
        failures = report["rig"]["failures"]
        self.assertFalse(report["rig"]["ok"])
        for name, _, words in cases:
            self.assertTrue(any(words in f for f in failures), f"{name}: {words!r} not in {failures}")
        written = "".join(p.read_text(errors="replace") for p in (self.tmp / "report").rglob("*") if p.is_file())
        self.assertNotIn(SECRET.strip(), written)
        self.assertIsNone(report["program"]["output"])
        self.assertEqual(report["rig"]["standins_killed"], [])
        self.assertIsNone(report["flash"]["mtd0"].get("bad_blocks"))  # the host folder's mtd0.json not read

    def test_values_not_as_the_rig_writes_them_are_rig_failures(self):
        self.put(paths.DEVICE_STATUS, "device_exit 0\n")
        self.put(paths.PROGRAM_STATUS, "exit_code zero\nstart_ns 1\nend_ns x\nmaxrss_kb -\n")
        self.put(paths.PRODUCER_STATUS, "garbage\n")
        self.put(paths.flash_info(0), "{not json")
        self.put(paths.flash_info(1), json.dumps({"bad_blocks": "all", "erasesize": 1, "writesize": 1, "size": 1}))
        self.put(f"{paths.FILES}/{paths.FILES_LEFT}", "file /tmp/upgrader_tool\nnonsense\n")
        self.put(paths.semaphores_dump("before"), json.dumps([{"id": 1}]))
        self.put(paths.WATCHDOG_HISTORY, "12 x\ndropped many\n")
        self.put(paths.BACKLIGHT_HISTORY, "1 req z 4 5 6\n")
        self.put(paths.HANDOFF_RECORD, '{"argv": 5}\n7\n')
        self.put(paths.SYSLOG_RECORD, '{"raw": 5, "t_ns": "x"}\n[1]\n')
        self.put(paths.UI_RECORD, '"text"\n')
        report = self.collect()
        failures = report["rig"]["failures"]
        for words in ("program_status: 'zero' is no number", "program_status: 'x' is no number",
                      "program_status: '-' is no number", "producer_status: 'garbage' is no number",
                      "flash/mtd0.json: not the helper's mtdinfo", "flash/mtd1.json: not the helper's mtdinfo",
                      "files/left: a line not as device.sh writes: 'file /tmp/upgrader_tool'",
                      "files/left: a line not as device.sh writes: 'nonsense'",
                      "semaphores_before.json: not the helper's semdump",
                      "watchdog_history: a line not as the SoC stand-in writes: '12 x'",
                      "watchdog_history: a line not as the SoC stand-in writes: 'dropped many'",
                      "backlight_history: a line not as the SoC stand-in writes"):
            self.assertTrue(any(words in f for f in failures), f"{words!r} not in {failures}")
        self.assertFalse(report["rig"]["ok"])
        self.assertIsNone(report["rig"]["producer_exit_status"])
        self.assertEqual(report["ui_frames"], [{"unparsed": '"text"'}])
        self.assertTrue(all("unparsed" in h for h in report["files"]["handoff"]))
        self.assertEqual(report["syslog"][0]["text"], "")


class GuestFiles(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="devsim-guestfiles-test-"))
        self.addCleanup(lambda: os.system(f"rm -rf '{self.root}'"))
        (self.root / "out").mkdir()
        self.folder = GuestFolder(self.root, "out")

    def test_a_file_over_its_cap_is_refused_naming_the_file_and_the_cap(self):
        (self.root / "out" / "big").write_bytes(b"x" * 101)
        (self.root / "out" / "fits").write_bytes(b"x" * 100)
        with self.assertRaisesRegex(GuestFileError, r"^the guest's out/big is over the cap of 100 bytes$"):
            self.folder.read_bytes("big", cap=100)
        with self.assertRaisesRegex(GuestFileError, r"out/big is over the cap of 100 bytes"):
            self.folder.copy("big", self.root / "copy", cap=100)
        self.assertFalse((self.root / "copy").exists())
        self.assertEqual(self.folder.read_bytes("fits", cap=100), b"x" * 100)
        self.assertIsNone(self.folder.read_bytes("absent"))

    def test_a_tree_is_copied_without_its_links_which_are_named(self):
        (self.root / "out" / "cut" / "flash").mkdir(parents=True)
        (self.root / "out" / "cut" / "flash" / "mtd0.json").write_text("{}")
        (self.root / "out" / "cut" / "trace.log").symlink_to("/etc/hostname")
        refused = self.folder.copy_tree("cut", self.root / "copy")
        self.assertEqual((self.root / "copy" / "flash" / "mtd0.json").read_text(), "{}")
        self.assertFalse((self.root / "copy" / "trace.log").exists())
        self.assertEqual(len(refused), 1)
        self.assertIn("out/cut/trace.log is no regular file", refused[0])


if __name__ == "__main__":
    unittest.main()
