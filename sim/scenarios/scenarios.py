#!/usr/bin/env python3
"""The upgrader's behaviours shown on the simulated device: the unchanged armhf
program on a real kernel with nandsim, the SoC stand-in and the stand-ins.

  sim/scenarios/scenarios.py [--out DIR] [--guests N] [--only NAME,...] [--list]

Every scenario's report is checked here; one line per check, exit status 1 when
any check failed, 3 when the rig itself failed.
"""

import argparse
import json
import subprocess
import sys
import time
import tomllib
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "devsim"))
sys.path.insert(0, str(HERE))

from devsimlib import runner  # noqa: E402
from devsimlib.device import ERASE_BLOCK, Device  # noqa: E402
from devsimlib.errors import DescriptionError, RigFailure  # noqa: E402
import images  # noqa: E402

PROJECT = HERE.parent.parent
ROMTOOL = PROJECT / "build" / "host" / "tools" / "romtool" / "romtool"
SAMPLE = PROJECT / "sim" / "devices" / "sample.toml"
EXAMPLE_MANIFEST = PROJECT / "tools" / "romtool" / "examples" / "example.toml"

PROGRESS = 0x360002
FAILURE = 0x360001  # the failure display: param1 the code, param2 the count-down
OWN_VERSION = "1.10.0.18"
# Bad blocks of the main device: one in mtd2 and two in mtd3, all within the data's reach.
BAD = {2: [1], 3: [1, 3]}
# A file path full of what a shell would interpret.
ODD_PATH = "/tmp/a b'c\" ;$(touch /tmp/pwned) `touch /tmp/pwned2` & x.rom"
# The same without the leading folder: the argument starts with '-' (the program's
# working folder is /, where the image is placed).
DASH_ARG = "--x 'a b';$(touch /tmp/pwned).rom"
# lock-holder says "holding lock" once it has the lock; it waits while another holds it.
def lock_probe(key, what):
    return (f"timeout 3 $APPS/lock-holder {key} --seconds 0 > /tmp/lock-probe 2>&1\n"
            f"if grep -q 'holding lock' /tmp/lock-probe; then echo '{what} lock free' >> $O/commands.txt; "
            f"else echo '{what} lock held' >> $O/commands.txt; fi\n")


LOCK_PROBE = lock_probe("0xA130", "buffer")
SAVER_PROBE = lock_probe("0xB012", "configuration-save")
# Removes the tool the validation extracts before the hand-off looks for it.
TOOL_REMOVER = ("( while [ ! -e /tmp/upgrader_tool ]; do sleep 0.2; done; sleep 1; rm -f /tmp/upgrader_tool; "
                "echo 'tool removed' >> $O/commands.txt ) &\n")
# An earlier pattern in blocks the writer must erase (mtd2 block 5) or leave alone
# (mtd3 block 2, outside its range; mtd4, not marked for writing).
GEOMETRY_PREFILL = "".join(f"$HELPER write-block /dev/mtd{m} {b} >> $O/commands.txt\n"
                           for m, b in ((2, 5), (3, 2), (4, 0)))
PWNED_PROBE = "for f in /tmp/pwned /tmp/pwned2 /pwned; do [ -e $f ] && echo \"found $f\" >> $O/commands.txt; done; true\n"


def sample_data(**changes):
    with open(SAMPLE, "rb") as f:
        data = tomllib.load(f)
    data["nand"]["bad_blocks"] = [{"mtd": m, "block": b} for m, blocks in BAD.items() for b in blocks]
    for key, value in changes.items():
        section, _, name = key.partition("__")
        data.setdefault(section, {})[name] = value
    return data


def expected_flash(data, blocks, bad):
    """The partition as the writer leaves it: data in the good blocks in order, the
    last block padded with 0xFF, every other block erased."""
    out = bytearray(b"\xff" * (blocks * ERASE_BLOCK))
    offset = 0
    for block in range(blocks):
        if offset >= len(data):
            break
        if block in bad:
            continue
        chunk = data[offset:offset + ERASE_BLOCK]
        out[block * ERASE_BLOCK:block * ERASE_BLOCK + len(chunk)] = chunk
        offset += len(chunk)
    return bytes(out)


def progress_of(partitions):
    """The writer's progress frames for (blocks, bad blocks) of each written partition."""
    step = 84 // (2 * len(partitions))
    values, progress = [], 16
    for blocks, bad in partitions:
        base = progress + step
        j = 0
        for block in range(blocks):
            if block in bad:
                continue
            j += 1
            values.append(base + j * step // blocks)
        progress += 2 * step
    return values + [100]


class Case:
    def __init__(self, name, what, data, image, checks, commands=None, after=None, no_image=False):
        self.name, self.what, self.data, self.image = name, what, data, image
        self.checks, self.commands, self.after, self.no_image = checks, commands, after, no_image


class Report:
    """One scenario's report.json with the questions the checks ask of it."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.r = json.loads((self.folder / "report.json").read_text())
        self.results = []

    def check(self, name, ok, detail=""):
        self.results.append((name, bool(ok), detail))

    def lines(self):
        return [line["text"] for line in self.r["syslog"] if " upgrader pid" in line["text"]]

    def logged(self, text):
        return any(text in line for line in self.lines())

    def first_t(self, text):
        for line in self.r["syslog"]:
            if " upgrader pid" in line["text"] and text in line["text"]:
                return line["t"]
        return None

    def second_wait_s(self):
        """Seconds from the last line of the validation to the watchdog's 120 before
        writing: the second stop notice's pause and the second configuration-save wait."""
        writing = [w["t"] for w in self.r["watchdog"] if w.get("value") == 120][1:2]
        if not writing:
            return None
        before = [line["t"] for line in self.r["syslog"] if " upgrader pid" in line["text"] and
                  line["t"] is not None and line["t"] < writing[0]]
        return writing[0] - before[-1] if before else None

    def watchdog(self):
        return [w.get("value", w.get("text")) for w in self.r["watchdog"]]

    def progress(self):
        return [f["param1"] for f in self.r["ui_frames"] or [] if f["code"] == PROGRESS]

    def progress_is(self, expected, name):
        """The frames the UI received are EXPECTED less those whose send found the UI's
        backlog full (the sender never waits: each such loss is logged)."""
        got = self.progress()
        lost = sum("connect 210 failed" in line for line in self.lines())
        it = iter(expected)
        in_order = all(any(v == e for e in it) for v in got)
        self.check(name, in_order and len(expected) - len(got) == lost,
                   f"{len(got)} received, {lost} sends refused, {len(expected)} expected: {got}")

    def failures(self):
        return [(f["param1"], f["param2"]) for f in self.r["ui_frames"] or [] if f["code"] == FAILURE]

    def notices(self):
        """param1 of each round of notices (one round reaches ids 1 to 11)."""
        rounds = []
        for n in self.r["notices"] or []:
            if n["code"] == 4 and n["receiver_id"] == 1:
                rounds.append(n["param1"])
        return rounds

    def notice_count(self):
        return len(self.r["notices"] or [])

    def flash(self, mtd):
        entry = self.r["flash"].get(f"mtd{mtd}") or {}
        return (self.folder / entry["file"]).read_bytes() if entry.get("file") else None

    def commands(self):
        path = self.folder / "commands.txt"
        return path.read_text() if path.exists() else ""

    def status(self):
        program = self.r["program"] or {}
        return program.get("exit_status_signed")


# Checks shared by many scenarios ---------------------------------------------------------

def rig_ok(r):
    r.check("rig worked", r.r["rig"]["ok"] and not r.r["rig"]["standins_missing"],
            "; ".join(r.r["rig"]["failures"]) + " missing: " + ",".join(r.r["rig"]["standins_missing"]))


def image_unchanged(r):
    """Every run given an image file (in file mode the program's, in shared-buffer mode
    the producer's) leaves it as it was."""
    image = r.r["image"]
    if image["sha256_input"] is not None:
        r.check("image file unchanged (SHA-256)", image["unchanged"] and image["sha256_before"] == image["sha256_input"],
                json.dumps(image))


def flash_untouched(r, mtds=(0, 1, 2, 3)):
    for mtd in mtds:
        data = r.flash(mtd)
        r.check(f"mtd{mtd} untouched (all 0xFF)", data is not None and data.count(b"\xff") == len(data))


def flash_holds(r, image, blocks):
    for mtd, data in image.flash.items():
        got = r.flash(mtd)
        want = expected_flash(data, blocks[mtd], BAD.get(mtd, []))
        first = next((i for i in range(min(len(got or b""), len(want))) if got[i] != want[i]), None) if got else None
        r.check(f"mtd{mtd} holds the image's data (bad blocks skipped, 0xFF padding)", got == want,
                f"first difference at {first:#x}" if first is not None else f"size {len(got or b'')} vs {len(want)}")


def failure_report(r, code, watchdog_before, state=0):
    r.check(f"display shows {code} counting down 3, 2, 1, 0", r.failures() == [(code, n) for n in (3, 2, 1, 0)],
            str(r.failures()))
    r.check("watchdog " + ", ".join(map(str, watchdog_before + [2])), r.watchdog() == watchdog_before + [2],
            str(r.watchdog()))
    r.check(f"\"upgrader_state:{state:x}\" logged", r.logged(f"upgrader_state:{state:x}\n"))
    r.check("status 0, no reboot", r.status() == 0 and not r.r["reboot_requested"], f"{r.status()}")
    t_first, t_last = None, None
    frames = [f for f in r.r["ui_frames"] or [] if f["code"] == FAILURE]
    if len(frames) == 4:
        t_first, t_last = frames[0]["time"], frames[-1]["time"]
    r.check("count-down one a second", t_first is not None and _seconds(t_first, t_last) >= 2.9,
            f"{t_first} .. {t_last}")


def _seconds(a, b):
    from datetime import datetime
    parse = lambda s: datetime.fromisoformat(s.replace("Z", "+00:00"))  # noqa: E731
    return (parse(b) - parse(a)).total_seconds()


def rebooted(r, watchdog):
    r.check("reboot requested", r.r["reboot_requested"])
    r.check("watchdog " + ", ".join(map(str, watchdog)), r.watchdog() == watchdog, str(r.watchdog()))
    r.check("/config/etc/ removed", r.r["files"]["/config/etc"] == {"present": False})
    backlight = r.r["backlight"]
    r.check("backlight switched off before the reboot", len(backlight) == 1 and backlight[0]["result"] == 0,
            json.dumps(backlight))


# The scenarios -----------------------------------------------------------------------------

def build_cases(work):
    romtool = ROMTOOL
    if not romtool.exists():
        raise RigFailure(f"{romtool} is not built (cmake --build --preset host --target romtool)")
    img = work / "images"
    full = images.pack(romtool, img, "full", [images.kernel(), images.rootfs(), images.config()])
    refused = images.pack(romtool, img, "refused", [images.kernel(), images.rootfs()], header={"mcu_flags": 0x20})
    tool_text = runner.HANDOFF_RECORDER
    tool = images.pack(romtool, img, "tool", [images.kernel(), images.upgrader(tool_text, "1.10.0.19")])
    tool_first = images.pack(romtool, img, "tool-first", [images.kernel(), images.upgrader(tool_text, "1.10.0.19"),
                                                           images.rootfs()])
    short = images.pack(romtool, img, "short", [images.kernel()])
    geometry = images.pack(romtool, img, "geometry", [
        {"id": 2, "version": "1.0.0.2", "data": images.data(20, 3 * ERASE_BLOCK)},
        {"id": 3, "version": "1.0.0.3", "process_type": 1, "data": images.data(21, 2 * ERASE_BLOCK)},
        {"id": 4, "version": "1.0.0.4", "data": images.data(22, ERASE_BLOCK)}])
    (img / "empty").mkdir(parents=True, exist_ok=True)
    empty = images.Image(path=img / "empty" / "empty.rom")
    empty.path.write_bytes(b"")
    example = images.Image(path=img / "example.rom")
    subprocess.run([str(romtool), "pack", str(EXAMPLE_MANIFEST), "-o", str(example.path)], check=True,
                   capture_output=True, text=True)
    blocks = {2: 32, 3: 64}
    full_progress = [30] + progress_of([(32, BAD[2]), (64, BAD[3])]) + [100]

    def full_run(r, image=full, watchdog=(120, 0, 120)):
        rig_ok(r)
        flash_holds(r, image, blocks)
        flash_untouched(r, (0, 1))
        rebooted(r, list(watchdog))
        r.progress_is(full_progress, "progress frames: 30, the writer's per good block, 100 from the writer, 100")
        r.check("notices 4/2 twice to ids 1-11", r.notices() == [2, 2] and r.notice_count() == 22, str(r.notices()))
        config = r.r["files"]["/config/config_modify"] or {}
        import hashlib
        r.check("/config/config_modify holds the configuration blob",
                config.get("sha256") == hashlib.sha256(images.CONFIG).hexdigest(), json.dumps(config))
        r.check("no failure shown", r.failures() == [])
        r.check("bad blocks stepped over with the writer's message",
                sum("MEMGETBADBLOCK found a bad block" in line for line in r.lines()) == 3)

    def c_full(r):
        full_run(r)
        r.check("no remote-log frames without /data/debug_file", r.r["remote_log"] == [], str(len(r.r["remote_log"] or [])))
        # The first wait takes the free lock at once; the second finds it taken by the run itself.
        t_probe, t_stop = r.first_t("cfg_semid:"), r.first_t("############# kill all app")
        r.check("first configuration-save wait takes the free lock at once", t_stop - t_probe < 5, f"{t_stop - t_probe}")
        second = r.second_wait_s()
        r.check("second wait: ten 1-s tries on the lock the run itself holds", second is not None and second >= 12.9,
                f"{second}")

    def c_shm_remote(r):
        full_run(r)
        frames = [f["text"] for f in r.r["remote_log"] or []]
        # The channel's own start-up lines come before it can send.
        missing = [line for line in r.lines() if "_cfg_maclog_init" not in line and
                   not any(_body(line) in frame for frame in frames)]
        r.check("every log line also a remote-log frame on br0", r.lines() and not missing,
                f"{len(missing)} of {len(r.lines())} lines missing, e.g. {missing[:2]}")
        r.check("buffer lock still held after a finished run", "buffer lock held" in r.commands(), r.commands())

    def c_reference(mtd):
        def check(r):
            rig_ok(r)
            got, want = r.flash(mtd), expected_flash(full.flash[mtd], blocks[mtd], BAD[mtd])
            r.check(f"nandwrite -p leaves mtd{mtd} as expected", got == want)
            upgrader_flash = (work / "full-file" / "flash" / f"mtd{mtd}.bin")
            r.check(f"the upgrader's mtd{mtd} equals nandwrite -p's byte for byte",
                    upgrader_flash.exists() and upgrader_flash.read_bytes() == got)
        return check

    def c_same_version(r):
        rig_ok(r)
        r.progress_is(list(range(16, 97, 10)) + [100], "progress 16, 26 ... 96, then 100")
        rebooted(r, [120, 0])
        flash_untouched(r)
        r.check("UPD_MSG_ROM_VERSION_SAME logged", r.logged("UPD_MSG_ROM_VERSION_SAME"))

    def refused_check(state):
        def check(r):
            rig_ok(r)
            rejected = [line for line in r.lines() if "rom pack check failed! ID:" in line]
            code = int(rejected[0].split("ID:")[1].split()[0]) if rejected else None
            r.check("\"rom pack check failed! ID:%d\" logged with a refusal code", code is not None and code < 0, str(code))
            r.check("notices 4/2 then 4/1", r.notices() == [2, 1], str(r.notices()))
            failure_report(r, code, [120, 0], state)
            flash_untouched(r)
        return check

    def c_missing(r):
        rig_ok(r)
        r.check("\"/testQ47.rom isnot exist !\" logged", r.logged("/testQ47.rom isnot exist !\n"))
        failure_report(r, -199, [120])
        flash_untouched(r)

    def c_buffer_failed(r):
        rig_ok(r)
        r.check("\"upgrader_state is failed\" logged", r.logged("upgrader_state is failed\n"))
        failure_report(r, -199, [120, 0], 0xFFFFFFFE)

    def c_no_buffer(r):
        rig_ok(r)
        failure_report(r, -198, [120, 0])

    def handoff_check(argv_tail, shm=False):
        def check(r):
            rig_ok(r)
            handoff = r.r["files"]["handoff"] or []
            r.check("the tool started once with the argument unchanged",
                    [h["argv"] for h in handoff] == [["/tmp/upgrader_tool", *argv_tail]],
                    json.dumps([h["argv"] for h in handoff]))
            r.check("nothing interpreted by a shell", "found" not in r.commands(), r.commands())
            r.check("\"upgrader_tool_check /tmp/upgrader_tool exist\" logged",
                    r.logged("upgrader_tool_check /tmp/upgrader_tool exist"))
            r.check("status 0, no reboot, watchdog 120, 0", r.status() == 0 and not r.r["reboot_requested"] and
                    r.watchdog() == [120, 0], f"{r.status()} {r.watchdog()}")
            flash_untouched(r)
            if shm:
                r.check("buffer lock freed for the tool", "buffer lock free" in r.commands(), r.commands())
        return check

    def c_as_tool(r):
        full_run(r)
        r.check("never hands off", not r.r["files"]["handoff"])
        r.check("process lock 0xC003 taken", r.logged("locked upgrader_tool_process"))

    def c_config_saver(r):
        rig_ok(r)
        rebooted(r, [120, 0, 120])
        t_probe, t_stop = r.first_t("cfg_semid:"), r.first_t("############# kill all app")
        r.check("first wait: the notice's 3 s, then ten 1-s tries while the saver holds 0xB012",
                t_stop - t_probe >= 12.9, f"{t_stop - t_probe}")
        second = r.second_wait_s()
        r.check("second wait: the notice's 3 s, then ten 1-s tries while the saver holds 0xB012",
                second is not None and second >= 12.9, f"{second}")
        stops = [s for s in r.r["scripts"] if "killapps.sh" in s]
        r.check("the stop script ran twice", len(stops) == 2, str(stops))
        r.check("the saver still holds 0xB012 after the run", "configuration-save lock held" in r.commands(),
                r.commands())
        flash_holds(r, full, blocks)

    def stop_fails(notices, watchdog):
        def check(r):
            rig_ok(r)
            r.check("\"killapps failed!\" logged", r.logged("killapps failed!"))
            r.check(f"notices {notices}", r.notices() == notices, str(r.notices()))
            failure_report(r, -192, watchdog)
            flash_untouched(r)
        return check

    def burn_fails(code_text, mtd2_written_blocks):
        def check(r):
            rig_ok(r)
            r.check(f"{code_text} and \"burn flash failed!\" logged",
                    r.logged(code_text) and r.logged("burn flash failed!"))
            failure_report(r, 0, [120, 0, 120])
            got = r.flash(2) or b""
            want = expected_flash(full.flash[2][:mtd2_written_blocks * ERASE_BLOCK], 32, BAD[2])
            r.check(f"mtd2 written up to the failing block ({mtd2_written_blocks} blocks)", got[:3 * ERASE_BLOCK] ==
                    want[:3 * ERASE_BLOCK])
            flash_untouched(r, (3,))
        return check

    def c_usage(r):
        rig_ok(r)
        r.check("status -200 (56)", (r.r["program"] or {}).get("exit_status") == 56, str(r.status()))
        r.check("usage line with the program path twice",
                r.logged("usage: /app/bin/upgrader  or  /app/bin/upgrader rom_file"))
        r.check("watchdog 120 only, no notice", r.watchdog() == [120] and r.notice_count() == 0, str(r.watchdog()))
        r.check("no semaphore touched", not r.logged("cfg_semid"))

    def c_two_args(r):
        rig_ok(r)
        r.check("status -1 (255)", (r.r["program"] or {}).get("exit_status") == 255, str(r.status()))
        r.check("\"arg error please check!\" after the configuration-save probe",
                r.logged("arg error please check!") and r.first_t("cfg_semid:") <= r.first_t("arg error please check!"))
        r.check("watchdog 120 only, no notice", r.watchdog() == [120] and r.notice_count() == 0, str(r.watchdog()))

    def c_path_refused(r):
        rig_ok(r)
        r.check("\"upgrader path error\" logged", r.logged("upgrader path error\n"))
        r.check("status 0, no failure shown, no reboot", r.status() == 0 and r.failures() == [] and
                not r.r["reboot_requested"], f"{r.status()}")
        r.check("watchdog 120, 0", r.watchdog() == [120, 0], str(r.watchdog()))
        flash_untouched(r)

    def c_second(r):
        rig_ok(r)
        r.check("\"lock upgrader_process failed\" logged", r.logged("lock upgrader_process failed\n"))
        r.check("status 0, no reboot, no failure shown", r.status() == 0 and not r.r["reboot_requested"] and
                r.failures() == [], f"{r.status()}")
        r.check("watchdog 120, 0", r.watchdog() == [120, 0], str(r.watchdog()))
        r.check("one notice round, one stop", r.notices() == [2] and len(r.r["scripts"]) >= 1, str(r.notices()))
        flash_untouched(r)

    def c_short(r):
        rig_ok(r)
        r.check("\"Data was only partially written\" names /dev/mtd2 and the bytes left",
                r.logged("Data was only partially written due to bad blocks: /dev/mtd2, 0x10000 of 0x50000 bytes left"),
                str([line for line in r.lines() if "partially" in line]))
        r.check("UPD_MSG_FLASH_WRITE_ERR logged", r.logged("UPD_MSG_FLASH_WRITE_ERR"))
        failure_report(r, 0, [120, 0, 120])

    def c_result11(r):
        rig_ok(r)
        got = r.flash(2)
        r.check("mtd2 (before the embedded upgrader) written",
                got == expected_flash(tool_first.flash[2], 32, BAD[2]))
        flash_untouched(r, (3,))
        rebooted(r, [120, 0, 120])
        r.check("no hand-off: the extracted tool was gone at the check", not r.r["files"]["handoff"])
        r.progress_is([30] + progress_of([(32, BAD[2])]) + [100], "progress for one partition")
        r.check("the extracted tool was gone before the hand-off check", "tool removed" in r.commands())

    def c_cfg_negative(r):
        rig_ok(r)
        r.check("\"SEM_KEY_SAVE_FILE get failed! Is save mode?\" logged",
                r.logged("SEM_KEY_SAVE_FILE get failed! Is save mode?\n"))
        r.check("\"cfg_semid:ffffffff\" logged", r.logged("cfg_semid:ffffffff\n"),
                str([line for line in r.lines() if "cfg_semid" in line]))
        rebooted(r, [120, 0, 120])
        t_probe, t_stop = r.first_t("cfg_semid:"), r.first_t("############# kill all app")
        r.check("first wait skipped: the notice's 3 s only", t_probe is not None and t_stop is not None and
                t_stop - t_probe < 5, f"{t_stop - t_probe if t_probe is not None and t_stop is not None else None}")
        second = r.second_wait_s()
        r.check("second wait skipped: the notice's 3 s only", second is not None and second < 5, f"{second}")
        flash_holds(r, full, blocks)

    def unmappable(line):
        def check(r):
            rig_ok(r)
            r.check(f"\"{line.strip()}\" logged", r.logged(line), str([t for t in r.lines() if "fail" in t][:3]))
            failure_report(r, 0, [120, 0])
            flash_untouched(r)
        return check

    def c_sample(r):
        # The demo's run: the sample device as described, the sample image as packed.
        import demo_summary
        for name, ok, detail in demo_summary.full_upgrade_checks(r.r, r.folder, example.path, romtool):
            r.check(name, ok, detail)
        rebooted(r, demo_summary.FULL_RUN_WATCHDOG)
        r.check("no failure shown", r.failures() == [])

    def c_geometry(r):
        rig_ok(r)
        rebooted(r, [120, 0, 120])
        pattern = bytes((i * 7 + 1) & 0xFF for i in range(ERASE_BLOCK))
        erased = b"\xff" * ERASE_BLOCK

        def blocks_of(data, count):
            return data + erased * (count - len(data) // ERASE_BLOCK)
        mtd2, mtd3, mtd4 = r.flash(2), r.flash(3), r.flash(4)
        r.check("mtd2, data of exactly 3 blocks: blocks 0-2 the data, every later block erased (the earlier "
                "pattern in block 5 too)", mtd2 == blocks_of(geometry.flash[2], 32))
        r.check("\"last size:0\" logged at the first good block after the data", r.logged("last size:0\n"))
        r.check("mtd3, range of 2.5 blocks: blocks 0-1 the data, block 2 (the range's half block) neither erased "
                "nor written", mtd3 == geometry.flash[3] + pattern + erased * 61)
        r.check("mtd4, same version, not forced: never written (its earlier pattern kept)",
                mtd4 == pattern + erased * 15 and not r.logged("part_blocks:16,"))
        r.progress_is([30] + progress_of([(32, []), (2, [])]) + [100],
                      "progress for two written partitions (n = 2), 100 from the writer, 100")

    def c_bin_copy(r):
        rig_ok(r)
        r.check("status -189 (67)", (r.r["program"] or {}).get("exit_status") == 67, str(r.status()))
        r.check("\"copy_bins failed!\" logged", r.logged("copy_bins failed!\n"))
        t = r.first_t("copy_bins failed!")
        r.check("five tries a second apart", t is not None and t >= 4.9, str(t))
        r.check("watchdog 120 only, no notice", r.watchdog() == [120] and r.notice_count() == 0)

    # The writer: partitions sharing their data, an image on read-only media, a chip of
    # 64 KiB erase blocks ---------------------------------------------------------------
    shared_bytes = 2 * ERASE_BLOCK + ERASE_BLOCK // 2
    # mtd3's header names mtd2's data: both must hold it with the prefix decrypted once.
    shared = images.share_data(images.pack(romtool, img, "shared-data", [
        {"id": 2, "version": "1.0.0.2", "data": images.data(30, shared_bytes)},
        {"id": 3, "version": "1.0.0.3", "process_type": 1, "data": images.data(31, shared_bytes)}]), 0, 1)
    # The image on a tmpfs remounted read-only before the program starts.
    ro_dir = "/data/ro"
    read_only_mount = (f"cp {ro_dir}/update.rom /tmp/ro-copy.rom && mount -t tmpfs -o size=8m tmpfs {ro_dir} && "
                       f"cp /tmp/ro-copy.rom {ro_dir}/update.rom && rm /tmp/ro-copy.rom && "
                       f"mount -o remount,ro {ro_dir} || echo 'read-only mount failed' >> $O/commands.txt\n"
                       f"grep -q ' {ro_dir} tmpfs ro,' /proc/mounts && echo 'mounted read-only' >> $O/commands.txt\n"
                       f"touch {ro_dir}/probe 2>/dev/null && echo 'image media writable' >> $O/commands.txt\n"
                       "true\n")
    # 64 KiB erase blocks, the sample's byte ranges: bad erase blocks in the second half
    # of mtd2's block 1 and in the first half of mtd3's block 1 and the second of its
    # block 3 make the same 128 KiB blocks bad as BAD does on the 128 KiB chip.
    small_blocks = sample_data(nand__erase_block=0x10000, nand__partitions=[16, 16, 64, 128],
                               nand__bad_blocks=[{"mtd": 2, "block": 3}, {"mtd": 3, "block": 2},
                                                 {"mtd": 3, "block": 7}])
    # A pattern in second halves of blocks the writer writes (mtd2 block 0, mtd3 block 2)
    # or only erases (mtd2 block 4, after the data): erasing just the first half of each
    # block would leave it showing.
    small_prefill = "".join(f"echo \"prefill mtd{m} {b}: $($HELPER write-block /dev/mtd{m} {b})\" >> $O/commands.txt\n"
                            for m, b in ((2, 1), (2, 9), (3, 5)))

    def c_shared_data(r):
        rig_ok(r)
        flash_holds(r, shared, blocks)
        flash_untouched(r, (0, 1))
        rebooted(r, [120, 0, 120])
        r.check("no failure shown", r.failures() == [])
        r.progress_is(full_progress, "progress frames for mtd2 and mtd3")

    def c_read_only(r):
        r.check("the image lies on a read-only mount", "mounted read-only" in r.commands() and
                "writable" not in r.commands() and "failed" not in r.commands(), r.commands())
        full_run(r)
        r.check("no open failure", not r.logged("File open failed!"))

    def c_small_blocks(r):
        prefills = [line for line in r.commands().splitlines() if line.startswith("prefill")]
        r.check("pattern written to three 64 KiB erase blocks first",
                len(prefills) == 3 and all(line.endswith(": 0") for line in prefills), r.commands())
        sizes = {mtd: (r.r["flash"].get(f"mtd{mtd}") or {}).get("erasesize") for mtd in (2, 3)}
        r.check("nandsim's erase blocks are 64 KiB", sizes == {2: 0x10000, 3: 0x10000}, str(sizes))
        full_run(r)
        size_line = "------------FLASH_BLOCK_SIZE------ERROR---------------meminfo.erasesize = 0x10000"
        r.check("the erase size told once per written partition",
                sum(size_line in line for line in r.lines()) == 2)
        r.check("each 128 KiB block checked and erased as two erase blocks",
                r.logged("/dev/mtd2: erase size 0x10000: each 0x20000-byte block is checked and erased as 2 erase "
                         "blocks") and r.logged("/dev/mtd3: erase size 0x10000"))
        for offset in ("0x30000", "0x20000", "0x70000"):
            r.check(f"bad erase block at {offset} found", r.logged(f"found a bad block at {offset}, skip it"))

    writer_cases = [
        Case("shared-data-encrypted", "two partitions sharing their encrypted data", sample_data(), shared,
             c_shared_data),
        Case("image-read-only", "the image file on a read-only mount", sample_data(start__image_path=f"{ro_dir}/update.rom"),
             full, c_read_only, commands=read_only_mount),
        Case("erase-block-64k", "a chip of 64 KiB erase blocks, bad ones in either half of a block", small_blocks, full,
             c_small_blocks, commands=small_prefill),
    ]

    file_mode = {"start__mode": "file"}
    shm = {"start__mode": "shared-buffer"}
    debug_on = "[LOGSERVER]\nenable=1\nmac=FF:FF:FF:FF:FF:FF\nprocess=all\n"
    return [
        Case("full-file", "full upgrade in file mode", sample_data(**file_mode), full, c_full),
        Case("nandwrite-mtd2", "mtd-utils' reference for mtd2", sample_data(start__mode="none"), full, c_reference(2)),
        Case("nandwrite-mtd3", "mtd-utils' reference for mtd3", sample_data(start__mode="none"), full, c_reference(3)),
        Case("full-shm-remote-log", "full upgrade from the shared buffer, remote log on",
             sample_data(**shm, files__debug_file=debug_on), full, c_shm_remote, after=LOCK_PROBE),
        Case("same-version", "the installed version", sample_data(versions__RomVersion="2.0.0.0"), full, c_same_version),
        Case("refused-file", "a refused image, file mode", sample_data(), refused, refused_check(0)),
        Case("refused-shm", "a refused image, shared buffer in state 0x2a", sample_data(**shm, standins__producer={"state": 0x2A}),
             refused, refused_check(0x2A)),
        Case("missing-file", "no image file", sample_data(), full, c_missing, no_image=True),
        Case("buffer-failed", "buffer in state 0xFFFFFFFE",
             sample_data(**shm, standins__producer={"state": 0xFFFFFFFE}), full, c_buffer_failed),
        Case("no-buffer", "no shared buffer", sample_data(**shm, standins__producer=False), full, c_no_buffer),
        Case("handoff-file", "hand-off, file mode, odd image path",
             sample_data(start__image_path=ODD_PATH), tool, handoff_check([ODD_PATH]), after=PWNED_PROBE),
        Case("handoff-file-dash", "hand-off, file mode, argument starting with '-'",
             sample_data(start__image_path="/" + DASH_ARG, start__args=[DASH_ARG]), tool, handoff_check([DASH_ARG]),
             after=PWNED_PROBE),
        Case("handoff-shm", "hand-off, shared buffer", sample_data(**shm), tool, handoff_check([], shm=True),
             after=LOCK_PROBE),
        Case("stale-tool", "an old /tmp/upgrader_tool, an image without an upgrader (version 0.0.0.0)",
             sample_data(files__upgrader_tool="recorder"), full, handoff_check(["/tmp/update.rom"])),
        Case("as-tool", "started as /tmp/upgrader_tool", sample_data(start__program="/tmp/upgrader_tool"), full, c_as_tool),
        Case("config-saver", "the configuration saver holds 0xB012", sample_data(standins__config_saver=True), full,
             c_config_saver, after=SAVER_PROBE),
        Case("first-stop-fails", "the first application stop fails", sample_data(scripts__killapps="fail"), full,
             stop_fails([2, 3], [120])),
        Case("second-stop-fails", "the second application stop fails",
             sample_data(scripts__killapps=["ok", "fail"]), full, stop_fails([2, 2, 3], [120, 0])),
        Case("write-fails", "a page write fails (nandsim weak page)",
             sample_data(nand__write_failures=[{"mtd": 2, "block": 3, "page": 5, "after": 0}]), full,
             burn_fails("UPD_MSG_FLASH_WRITE_ERR", 2)),
        Case("erase-fails", "an erase fails (nandsim weak block)",
             sample_data(nand__erase_failures=[{"mtd": 2, "block": 3, "after": 0}]), full,
             burn_fails("UPD_MSG_FLASH_ERASE_ERR", 2)),
        Case("too-many-args", "three arguments", sample_data(start__args=["a", "b", "c"]), full, c_usage),
        Case("two-args", "two arguments", sample_data(start__args=["/tmp/update.rom", "b"]), full, c_two_args),
        Case("path-refused", "installed as /app/bin/upgrader2", sample_data(start__program="/app/bin/upgrader2"), full,
             c_path_refused),
        Case("second-upgrader", "another upgrader holds 0xC002", sample_data(standins__other_upgrader=True), full,
             c_second),
        Case("too-few-good-blocks", "bad blocks leave too few good blocks",
             {**sample_data(), "nand": {"partitions": [8, 8, 4, 64], "bad_blocks": [{"mtd": 2, "block": 1},
                                                                                    {"mtd": 2, "block": 2}]}},
             short, c_short),
        Case("result-11", "an embedded upgrader before mtd3, no tool at the hand-off", sample_data(), tool_first,
             c_result11, commands=TOOL_REMOVER),
        Case("cfg-semid-negative", "no semaphore set left for 0xB012",
             sample_data(), full, c_cfg_negative,
             commands="$APPS/lock-holder 0xC002 --seconds 0 --release-on-exit > /dev/null 2>&1\n"
                      "echo '250 32000 32 1' > /proc/sys/kernel/sem\n"),
        Case("empty-image", "an image file of 0 bytes (cannot be mapped)", sample_data(), empty,
             unmappable("memory map failed!\n")),
        Case("image-is-folder", "the argument names a folder (cannot be opened)",
             sample_data(start__args=["/app/scripts"]), full, unmappable("/app/scripts File open failed!\n")),
        Case("sample-demo", "the sample device and the sample image (./dev demo's run)", _sample_device(), example,
             c_sample),
        Case("geometry", "data of whole blocks, a range of 2.5 blocks, a partition not marked for writing",
             sample_data(nand__partitions=[8, 8, 32, 64, 16], nand__bad_blocks=[], nand__readback=[0, 1, 2, 3, 4],
                         env__ranges={"mtd3": [0x600000, 0x650000]}, versions__Mtd4Version="1.0.0.4"),
             geometry, c_geometry, commands=GEOMETRY_PREFILL),
        Case("bin-copy-fails", "the copy of /bin fails five times",
             sample_data(files__extra={"/tmp/bin": "a file where the copy of /bin should go\n"}), full, c_bin_copy),
    ] + writer_cases


def _sample_device():
    with open(SAMPLE, "rb") as f:
        return tomllib.load(f)


def _body(line):
    """The message of an upgrader log line, after its "upgrader pidN,tidN,lN: " prefix."""
    return line.split(": ", 2)[-1] if line.count(": ") >= 2 else line


def main(argv):
    parser = argparse.ArgumentParser(prog="scenarios")
    parser.add_argument("--out", default=str(PROJECT / "build" / "devsim-scenarios"))
    parser.add_argument("--guests", type=int, default=2)
    parser.add_argument("--only", default="")
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args(argv)
    work = Path(args.out)
    work.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    try:
        cases = build_cases(work)
        if args.list:
            for c in cases:
                print(f"{c.name:<22} {c.what}")
            return 0
        if args.only:
            wanted = set(args.only.split(","))
            cases = [c for c in cases if c.name in wanted]
        scenarios = []
        for c in cases:
            device = Device(work / f"{c.name}.toml", c.data)
            if c.name.startswith("nandwrite-"):
                mtd = int(c.name[-1])
                scenarios.append(runner.nandwrite_reference(device, mtd, c.image.flash[mtd], work / c.name))
                continue
            scenarios.append(runner.Scenario(device=device, image=None if c.no_image else c.image.path,
                                             out=work / c.name, commands=c.commands, after=c.after))
        # The references and the full run first in one guest, so the comparison finds both.
        runner.run_in_guests(scenarios, guests=args.guests)
    except (RigFailure, DescriptionError) as e:
        print(f"scenarios: rig failure: {e}", file=sys.stderr)
        return 3
    failed = 0
    for c in cases:
        try:
            report = Report(work / c.name)
            c.checks(report)
            image_unchanged(report)
        except Exception as e:  # a report the checks cannot read is a failed scenario
            report = None
            print(f"FAIL {c.name}: report unreadable: {e!r}")
            failed += 1
            continue
        bad = [x for x in report.results if not x[1]]
        failed += bool(bad)
        wall = (report.r["program"] or {}).get("wall_s")
        print(f"{'ok  ' if not bad else 'FAIL'} {c.name:<22} {c.what}" + (f" ({wall} s)" if wall else ""))
        for name, ok, detail in report.results:
            if not ok:
                print(f"       FAIL {name}: {detail}"[:600])
    print(f"scenarios: {len(cases) - failed} of {len(cases)} passed in {time.monotonic() - started:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
