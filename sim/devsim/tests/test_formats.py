"""docs/formats.md's examples of the rig's formats, run as written: the device
description and its environment dump through devsim describe, the report's keys
against a report that the rig's collection builds from a fabricated guest output."""

import json
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from devsimlib import collect, device, prepare

PROJECT = Path(__file__).resolve().parents[3]
FORMATS = PROJECT / "docs" / "formats.md"
DEVSIM = PROJECT / "sim" / "devsim" / "devsim"
sys.path.insert(0, str(PROJECT / "docs"))
import check_examples  # noqa: E402

# Maps whose keys are data (program names, partitions): the example's keys must be
# among the built report's, each value shaped as the built one.
DATA_KEYED = {"rig.apps", "flash"}


def shape_differences(example, built, path="report"):
    """Where EXAMPLE's keys differ from BUILT's: every dict has the same keys (a subset
    for DATA_KEYED), each dict in a list has the keys of some dict of the built list,
    and null in the example stands for any value."""
    where = path.removeprefix("report.") if path != "report" else ""
    if example is None:
        return []
    if isinstance(example, dict):
        if not isinstance(built, dict):
            return [f"{path}: an object in the example, {type(built).__name__} in the report"]
        found = []
        if where in DATA_KEYED:
            extra = sorted(set(example) - set(built))
            found += [f"{path}: {k!r} is not in the report" for k in extra]
        else:
            missing, extra = sorted(set(built) - set(example)), sorted(set(example) - set(built))
            found += [f"{path}: the example lacks {k!r}" for k in missing]
            found += [f"{path}: {k!r} is not in the report" for k in extra]
        for k in sorted(set(example) & set(built)):
            found += shape_differences(example[k], built[k], f"{path}.{k}")
        return found
    if isinstance(example, list):
        if not isinstance(built, list):
            return [f"{path}: a list in the example, {type(built).__name__} in the report"]
        found = []
        for i, item in enumerate(example):
            if not isinstance(item, (dict, list)):
                continue
            if not built:
                found.append(f"{path}[{i}]: the built report's list is empty")
                continue
            tries = [shape_differences(item, b, f"{path}[{i}]") for b in built]
            if not any(not t for t in tries):
                found += min(tries, key=len)
        return found
    if isinstance(built, (dict, list)):
        return [f"{path}: a plain value in the example, {type(built).__name__} in the report"]
    return []


def fabricated_guest_output(root, sample):
    """The files the guest leaves for one scenario of a full file-mode run of SAMPLE,
    in the formats collect.collect reads. Returns (out, scenario, boot, apps, work)."""
    out = root / "share" / "out" / "sample"
    (out / "flash").mkdir(parents=True)
    (out / "files").mkdir()
    scenario_in = collect.share_scenario(out)
    scenario_in.mkdir(parents=True)
    (scenario_in / "argv").write_bytes(b"/app/bin/upgrader\0/tmp/update.rom\0")
    start = 5_000_000_000
    (out / "program_status").write_text("\n".join([
        f"start_ns {start}", f"start_boottime_ns {start}", "init_signal 1", f"init_end_ns {start + 28_000_000_000}",
        "peak_hwm_kb 2064", "maxrss_kb 2000", "peak_private_dirty_kb 488", "peak_private_kb 480",
        "children_left 0", "outer_pid_ns pid:[1]", "inner_pid_ns pid:[2]"]) + "\n")
    (out / "device_status").write_text("done\n")
    (out / "program.out").write_text("")
    (out / "install.log").write_text("/dev/mtd0 1048576 8 61000000\n")
    (out / "watchdog_history").write_text(f"{start + 200_000_000} 120\n")
    (out / "backlight_history").write_text(f"{start + 26_000_000_000} 0x40046704 2 55000 0 0\n")
    described = device.load(sample)
    for n in range(4):
        (out / "flash" / f"mtd{n}.bin").write_bytes(b"\xff" * (described.partitions[n] * described.erase_block))
        (out / "flash" / f"mtd{n}.json").write_text(json.dumps(
            {"bad_blocks": [], "erasesize": 131072, "writesize": 2048, "size": 16, "query_failed": False,
             "read_failed": False}))
    (out / "files" / "left").write_text("absent /tmp/upgrader_tool\nfile /config/config_modify 4 ab\n"
                                        "absent /config/etc\n")
    frame = {"time": "2026-12-25T14:38:51.006365Z", "receiver_id": 210, "msg_len": 20, "code": 3538946,
             "sender_id": 65, "param1": 30, "param2": 0, "data_len": 0}
    (out / "ui.jsonl").write_text(json.dumps(frame) + "\n")
    (out / "notices.jsonl").write_text(json.dumps({**frame, "receiver_id": 1, "code": 4}) + "\n")
    (out / "maclog.jsonl").write_text("")
    (out / "syslog.jsonl").write_text(json.dumps(
        {"t_ns": start + 88_000_000, "raw": "<11>Dec 25 14:38:27 : upgrader pid2,tid2,l3: text"}) + "\n")
    (out / "semaphores_before.json").write_text("[]")
    (out / "semaphores_after.json").write_text('[{"key":49154,"id":0,"otime":5,"values":[0],"pids":[163]}]')
    (out / "scripts.log").write_text("11.71 killapps.sh 1\n")
    (out / "shell.log").write_text("5.137 ln -fs /tmp/bin/busybox /tmp/reboot\n")
    (out / "image_sha256_before").write_text("ab\n")
    (out / "image_sha256_after").write_text("ab\n")
    (out / "standins_started").write_text("ui-display 12\n")
    image = root / "sample.rom"
    image.write_bytes(b"image")
    scenario = prepare.Scenario(device=described, image=image, out=root / "report", image_parts={})
    boot = {"kernel": "6.1.0-armmp", "boot_to_program_s": 10.0, "wall_s": 39.0}
    apps = {"upgrader": "build/armhf/upgrader/upgrader", "ui-display": "build/armhf/sim/ui-display/ui-display"}
    return out, scenario, boot, apps, root / "work"


class FormatExamples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.examples = check_examples.parse(FORMATS)

    def of_kind(self, kind):
        found = [ex for ex in self.examples if ex.kind == kind]
        self.assertTrue(found, f"docs/formats.md has no example of kind {kind}")
        return found

    def test_device_descriptions_and_dumps_are_what_devsim_derives(self):
        with tempfile.TemporaryDirectory() as folder:
            scratch = Path(folder)
            check_examples.write_files(self.examples, scratch)
            for ex in self.of_kind("device") + self.of_kind("env-dump"):
                with self.subTest(example=ex.where(FORMATS.name)):
                    check_examples.check_devsim(ex, scratch, DEVSIM)

    def test_report_example_has_the_keys_of_a_collected_report(self):
        (example,) = self.of_kind("report")
        with tempfile.TemporaryDirectory() as folder:
            root = Path(folder)
            built = collect.collect(*fabricated_guest_output(root, PROJECT / "sim" / "devices" / "sample.toml"))
        self.assertEqual(shape_differences(json.loads(example.text), built), [])

    def test_shape_check_tells_a_missing_an_extra_and_a_misplaced_key(self):
        built = {"rig": {"ok": True, "apps": {"a": "x", "b": "y"}}, "watchdog": [{"t": 0, "value": 1},
                                                                               {"t": 0, "text": "x"}]}
        cases = [
            ({"rig": {"ok": True, "apps": {"a": "x"}}, "watchdog": [{"t": 0, "text": "x"}]}, 0),
            ({"rig": {"apps": {"a": "x"}}, "watchdog": []}, 1),  # rig.ok missing
            ({"rig": {"ok": True, "apps": {"c": "x"}}, "watchdog": []}, 1),  # no such program
            ({"rig": {"ok": True, "apps": {}}, "watchdog": [{"t": 0, "value": 1, "extra": 2}]}, 1),
            ({"rig": {"ok": True, "apps": {}}, "watchdog": [], "more": 1}, 1),
            ({"rig": None, "watchdog": [{"t": 0}]}, 1),  # null stands for anything, a cut entry does not
        ]
        for example, count in cases:
            with self.subTest(example=example):
                self.assertEqual(len(shape_differences(example, built)), count)


class DevsimIsThere(unittest.TestCase):
    def test_a_missing_program_fails_the_check(self):
        with tempfile.TemporaryDirectory() as folder:
            ex = check_examples.Example("env-dump", ["sample.toml"], "", 1)
            with self.assertRaises(check_examples.Failure):
                check_examples.check_devsim(ex, Path(folder), Path(folder) / "no-devsim")


if __name__ == "__main__":
    unittest.main()
