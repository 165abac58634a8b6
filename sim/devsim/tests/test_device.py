"""The device description and the rules the rig derives from it (host only, no guest)."""

import os
import subprocess
import sys
import tempfile
import textwrap
import tomllib
import unittest
from pathlib import Path

from devsimlib import collect, device, prepare
from devsimlib.errors import DescriptionError

PROJECT = Path(__file__).resolve().parents[3]
SAMPLE = PROJECT / "sim" / "devices" / "sample.toml"
EXAMPLE_MANIFEST = PROJECT / "tools" / "romtool" / "examples" / "example.toml"
DEVSIM = PROJECT / "sim" / "devsim" / "devsim"
REFUSED = PROJECT / "tools" / "romtool" / "testing" / "refused_descriptions.toml"


def load_text(text):
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "device.toml"
        path.write_text(textwrap.dedent(text))
        return device.load(path)


def make_case(folder, n, case):
    """The file of a case of the refused descriptions' table."""
    made = case.get("file")
    if made == "/dev/null":
        return Path(made)
    path = folder / f"case-{n}.toml"
    if "beside" in case:
        path = folder / f"case-{n}" / "d" / "device.toml"
        path.parent.mkdir(parents=True)
        for name, what in case["beside"].items():
            target = path.parent / name
            target.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(what, str):
                target.write_text(what)
            elif "folder" in what:
                target.mkdir()
            elif "fifo" in what:
                os.mkfifo(target)
            elif "link" in what:
                target.symlink_to(what["link"])
            else:
                target.write_bytes(b"x" * what["size"])
    if made == "folder":
        path.mkdir()
    elif made == "fifo":
        os.mkfifo(path)
    elif made != "missing":
        path.write_bytes(bytes.fromhex(case["bytes"]) if "bytes" in case else case["text"].encode())
    return path


class EnvironmentDump(unittest.TestCase):
    def test_ranges_follow_the_partitions_in_order(self):
        d = load_text("""
            [nand]
            partitions = [8, 8, 32, 64]
        """)
        self.assertEqual(d.env_conf(), "mtd0 0x0,0x100000\nmtd1 0x100000,0x200000\n"
                         "mtd2 0x200000,0x600000\nmtd3 0x600000,0xe00000\n")

    def test_replaced_range_and_further_lines(self):
        d = load_text("""
            [nand]
            partitions = [2, 3]
            [env]
            ranges = { mtd1 = [0x40000, 0x1000000] }
            lines = ["HWA_0 02:6B:3E:00:00:01", "SW_OEM  abc"]
        """)
        self.assertEqual(d.env_conf(), "mtd0 0x0,0x40000\nmtd1 0x40000,0x1000000\n"
                         "HWA_0 02:6B:3E:00:00:01\nSW_OEM  abc\n")

    def test_without_generation_the_dump_is_the_lines_alone(self):
        d = load_text("""
            [env]
            generate = false
            lines = ["mtd5"]
        """)
        self.assertEqual(d.env_conf(), "mtd5\n")

    def test_version_file_from_the_versions_table(self):
        d = load_text("""
            [versions]
            RomVersion = "1.0.0.0"
            Mtd2Version = "01.0.0.2"
        """)
        self.assertEqual(d.version_conf(), "[Version]\nRomVersion=1.0.0.0\nMtd2Version=01.0.0.2\n")
        self.assertIsNone(load_text("[device]").version_conf())

    def test_a_named_version_file_is_read_as_it_stands_from_beside_the_description(self):
        """In a subfolder or through a link that stays inside, whatever its bytes:
        the run writes back what was read."""
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            (folder / "conf").mkdir()
            (folder / "conf" / "version.conf").write_bytes(b"[Version]\nRomVersion=2.0.0.0\n# \xff\n")
            (folder / "linked.conf").symlink_to("conf/version.conf")
            for name in ("conf/version.conf", "linked.conf"):
                with self.subTest(name=name):
                    path = folder / "device.toml"
                    path.write_text(f'[versions]\nfile = "{name}"\n')
                    conf = device.load(path).version_conf()
                    self.assertEqual(conf.encode(errors="surrogateescape"),
                                     b"[Version]\nRomVersion=2.0.0.0\n# \xff\n")


class NandParameters(unittest.TestCase):
    def test_blocks_and_pages_are_counted_from_the_start_of_the_chip(self):
        d = load_text("""
            [nand]
            partitions = [8, 8, 40]
            bad_blocks = [{ mtd = 0, block = 0 }, { mtd = 2, block = 3 }]
            erase_failures = [{ mtd = 2, block = 10, after = 1 }]
            write_failures = [{ mtd = 1, block = 2, page = 5, after = 0 }]
        """)
        self.assertEqual(d.nandsim_args(), device.CHIP_ID_ARGS + " parts=8,8,40 weakblocks=26:1"
                         " weakpages=645:0")  # (8 + 2) * 64 + 5
        # Marked once nandsim is loaded, each in its partition's own numbers.
        self.assertEqual(d.bad_block_marks(), "0:0 2:3")
        self.assertEqual(d.bad_blocks_of(2), [3])
        self.assertEqual(d.bad_blocks_of(1), [])

    def test_erase_block_chooses_the_id_byte_and_counts_blocks_and_pages(self):
        d = load_text("""
            [nand]
            erase_block = 0x10000
            partitions = [16, 16, 64]
            bad_blocks = [{ mtd = 2, block = 3 }]
            write_failures = [{ mtd = 1, block = 2, page = 31, after = 0 }]
        """)
        self.assertEqual(d.nandsim_args(), "first_id_byte=0x20 second_id_byte=0xaa third_id_byte=0x00 "
                         "fourth_id_byte=0x05 parts=16,16,64 weakpages=607:0")  # (16 + 2) * 32 + 31
        self.assertEqual(d.bad_block_marks(), "2:3")
        self.assertEqual(d.env_conf(), "mtd0 0x0,0x100000\nmtd1 0x100000,0x200000\nmtd2 0x200000,0x600000\n")
        self.assertEqual(d.chip_blocks, 4096)
        self.assertEqual(d.mtd_count(), 4)
        self.assertEqual(load_text("[nand]\nerase_block = 0x10000\npartitions = [4096]").mtd_count(), 1)
        self.assertEqual(load_text("[device]").nandsim_args().split()[:4], device.CHIP_ID_ARGS.split())

    def test_delays_ask_nandsim_to_busy_wait_with_its_own_or_the_given_timing(self):
        cases = [
            ("", ""),
            ("delays = false", ""),
            ("delays = true", " do_delays=1"),
            ("delays = { erase_delay = 3, programm_delay = 150 }", " do_delays=1 programm_delay=150 erase_delay=3"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                d = load_text(f"[nand]\npartitions = [8]\n{text}")
                self.assertEqual(d.nandsim_args(), device.CHIP_ID_ARGS + " parts=8" + expected)


class Refusals(unittest.TestCase):
    def test_the_refused_descriptions_romtool_refuses_alike(self):
        """Every case of the table both readers share, with the same line."""
        with open(REFUSED, "rb") as f:
            cases = tomllib.load(f)["case"]
        for n, case in enumerate(cases):
            with self.subTest(case=case), tempfile.TemporaryDirectory() as folder:
                path = make_case(Path(folder), n, case)
                with self.assertRaises(DescriptionError) as refused:
                    device.load(path)
                message = str(refused.exception)
                self.assertEqual(message.count("\n"), 0, message)
                if "refusal" in case:
                    self.assertEqual(message, f"{path}: {case['refusal']}")
                else:
                    self.assertTrue(message.startswith(f"{path}: {case['starts']}"), message)


class ReleaseKeys(unittest.TestCase):
    PUB = b"-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n-----END PUBLIC KEY-----\n"

    def test_keys_beside_the_description_are_read_by_their_file_names(self):
        """A key in a subfolder, one through a link that stays inside: each by its own
        file name with its bytes, in the listed order; no list, no key."""
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            (folder / "keys").mkdir()
            (folder / "keys" / "new.pub").write_bytes(self.PUB)
            (folder / "old.pub").write_bytes(self.PUB + b"# old\n")
            (folder / "linked.pub").symlink_to("keys/new.pub")
            path = folder / "device.toml"
            path.write_text('[files]\nrelease_keys = ["keys/new.pub", "old.pub", "linked.pub"]\n')
            d = device.load(path)
            self.assertEqual(d.release_keys, [("new.pub", self.PUB), ("old.pub", self.PUB + b"# old\n"),
                                              ("linked.pub", self.PUB)])
            path.write_text("[files]\n")
            self.assertEqual(device.load(path).release_keys, [])


class Warnings(unittest.TestCase):
    def test_the_warned_descriptions_romtool_warns_of_alike(self):
        """Every warning case of the shared table: taken, with the same lines in order."""
        with open(REFUSED, "rb") as f:
            cases = tomllib.load(f)["warning"]
        self.assertTrue(any(case["warnings"] for case in cases))
        for n, case in enumerate(cases):
            with self.subTest(case=case), tempfile.TemporaryDirectory() as folder:
                path = make_case(Path(folder), n, case)
                d = device.load(path)
                self.assertEqual(d.warnings, [f"{path}: {w}" for w in case["warnings"]])

    def test_devsim_says_each_warning_once_on_standard_error(self):
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "device.toml"
            path.write_text('[versions]\nMtd3version = "1.0.0.3"\n')
            said = subprocess.run([sys.executable, str(DEVSIM), "describe", str(path)], capture_output=True,
                                  text=True)
        self.assertEqual(said.returncode, 0, said.stderr)
        self.assertEqual(said.stderr, f"devsim: warning: {path}: versions.Mtd3version: the upgrader never reads "
                         "this key (did you mean Mtd3Version?)\n")


class SampleDevice(unittest.TestCase):
    def test_sample_has_the_partitions_the_example_image_writes(self):
        d = device.load(SAMPLE)
        with open(EXAMPLE_MANIFEST, "rb") as f:
            manifest = tomllib.load(f)
        flash_ids = [p["id"] for p in manifest["partition"] if p["id"] <= 13]
        ranges = {name: (start, end) for name, start, end in d.partition_ranges()}
        for partition in manifest["partition"]:
            if partition["id"] > 13:
                continue
            size = (EXAMPLE_MANIFEST.parent / partition["file"]).stat().st_size
            start, end = ranges[f"mtd{partition['id']}"]
            with self.subTest(mtd=partition["id"]):
                self.assertGreaterEqual(end - start, size)
                self.assertIn(partition["id"], d.readback)
        self.assertEqual(sorted(flash_ids), [2, 3])


class Overrides(unittest.TestCase):
    def test_set_replaces_keys_with_toml_values_or_bare_words(self):
        d = device.load(SAMPLE, ["start.mode=shared-buffer", "scripts.killapps=[\"ok\", \"fail\"]",
                                 "nand.bad_blocks=[{ mtd = 2, block = 0 }]", "soc.mcu_ver=\"0\""])
        self.assertEqual(d.mode, "shared-buffer")
        self.assertEqual(d.scripts["killapps"], ["ok", "fail"])
        self.assertEqual(d.bad_blocks_of(2), [0])
        self.assertEqual(d.bad_blocks_of(3), [])
        self.assertEqual(d.mcu_ver, "0")

    def test_a_set_is_checked_like_the_file(self):
        for setting, key in (("start.mode=usb", "start.mode"), ("start.bogus=1", "start.bogus"),
                             ("nand=1", "--set nand=1")):
            with self.subTest(setting=setting), self.assertRaises(DescriptionError) as refused:
                device.load(SAMPLE, [setting])
            self.assertIn(key, str(refused.exception))


class Descriptions(unittest.TestCase):
    def test_every_description_of_the_project_loads(self):
        for path in sorted((PROJECT / "sim" / "devices").glob("*.toml")):
            with self.subTest(path=path.name):
                d = device.load(path)
                self.assertTrue(d.env_conf())


class StopScripts(unittest.TestCase):
    def test_each_run_follows_its_step_and_the_last_repeats(self):
        text = prepare.script_text("killapps", ["ok", "fail"])
        self.assertIn("    1) exit 0 ;;\n    2) exit 1 ;;\n    *) exit 1 ;;\n", text)
        self.assertIn("exec sleep", prepare.script_text("killapps", ["hang"]))


class PlantedTool(unittest.TestCase):
    def test_each_kind_of_upgrader_tool_leaves_its_own_thing_in_the_guests_files(self):
        """What files.upgrader_tool puts at /tmp/upgrader_tool in the tree copied over the device's."""
        cases = [("none", lambda p: not os.path.lexists(p)),
                 ("recorder", lambda p: p.is_file() and os.access(p, os.X_OK)
                  and p.read_text() == prepare.HANDOFF_RECORDER),
                 ("directory", lambda p: p.is_dir() and not p.is_symlink() and not any(p.iterdir()))]
        for kind, holds in cases:
            with self.subTest(kind), tempfile.TemporaryDirectory() as folder:
                share = Path(folder)
                d = load_text(f'[files]\nupgrader_tool = "{kind}"\n')
                prepare._write_scenario(share, 0, prepare.Scenario(device=d, image=None, out=share / "out",
                                                                   run_program=False), {})
                tool = share / "scenarios" / "00" / "root" / "tmp" / "upgrader_tool"
                self.assertTrue(holds(tool), kind)


class SyslogLines(unittest.TestCase):
    def test_priority_and_text_are_kept(self):
        lines = collect._syslog([{"t_ns": 3_500_000_000, "raw": "<11>Dec 23 16:49:20 upgrader: burn flash failed!\n"}],
                               start_ns=1_000_000_000)
        self.assertEqual(lines, [{"t": 2.5, "priority": 11, "level": 3, "level_name": "err",
                                  "text": "upgrader: burn flash failed!\n",
                                  "raw": "<11>Dec 23 16:49:20 upgrader: burn flash failed!\n"}])


if __name__ == "__main__":
    unittest.main()
