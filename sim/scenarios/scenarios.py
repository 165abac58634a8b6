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
# lock-holder says "holding lock" once it has the lock, and "is held elsewhere, waiting"
# while another holds it; a probe that says neither did not run, which is no answer.
def lock_probe(key, what):
    return (f"timeout 3 $APPS/lock-holder {key} --seconds 0 > /tmp/lock-probe 2>&1\n"
            f"if grep -q 'holding lock' /tmp/lock-probe; then echo '{what} lock free' >> $O/commands.txt; "
            f"elif grep -q 'is held elsewhere, waiting' /tmp/lock-probe; then echo '{what} lock held' >> $O/commands.txt; "
            f"else rig_failure \"the {what} lock probe did not run: $(head -c 300 /tmp/lock-probe)\"; fi\n")


BIN_COPY = "cp /bin/ /tmp/ -rf"
STOP_SCRIPT = "/app/scripts/killapps.sh"
# The pause after each upgrade notice, before a configuration-save wait.
NOTICE_PAUSE = 3


LOCK_PROBE = lock_probe("0xA130", "buffer")
SAVER_PROBE = lock_probe("0xB012", "configuration-save")
# Removes the tool the validation extracts before the hand-off looks for it.
TOOL_REMOVER = ("( while [ ! -e /tmp/upgrader_tool ]; do sleep 0.2; done; sleep 1; rm -f /tmp/upgrader_tool; "
                "echo 'tool removed' >> $O/commands.txt ) &\n")
# An earlier pattern in blocks the writer must erase (mtd2 block 5) or leave alone
# (mtd3 block 2, outside its range; mtd4, not marked for writing).
GEOMETRY_PREFILL = "".join(f"$HELPER write-block /dev/mtd{m} {b} >> $O/commands.txt\n"
                           for m, b in ((2, 5), (3, 2), (4, 0)))
# An embedded upgrader's bytes that no exec accepts: neither a script nor an ELF program.
NOT_A_PROGRAM = b"not a program\n" + bytes(range(256)) * 8
# Waits in the background for the first upgrader's writer (a process of the guest
# holding a /dev/mtdN open: only the writer opens those), then starts a second
# /app/bin/upgrader in a PID namespace of its own, and notes whether the writer
# still held the device once the second had ended.
SECOND_DURING_WRITE = (
    "printf '/app/bin/upgrader\\000/tmp/update.rom\\000' > $O/second.argv\n"
    "writing() { ls -l /proc/[0-9]*/fd 2>/dev/null | grep -q ' -> /dev/mtd[0-9]*$'; }\n"
    "( i=0; while ! writing; do\n"
    "      i=$((i + 1)); [ $i -gt 20000 ] && exit 1\n"
    "  done\n"
    "  echo 'second upgrader started during the write' >> $O/commands.txt\n"
    "  $HELPER nsrun $O/second_status 0 60 /app/bin/upgrader $O/second.argv > $O/second.out 2>&1\n"
    "  writing && echo 'the first was still writing when the second had ended' >> $O/commands.txt ) &\n"
    "SECOND_PID=$!\n")
# The second's end, as nsrun recorded it, where the report keeps it.
SECOND_STATUS = ("wait $SECOND_PID\n"
                 "echo \"second upgrader: $(grep -E '^(exit_code|signal|exec_failed) ' $O/second_status)\" "
                 ">> $O/commands.txt\n")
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

    def shell_runs(self, command):
        """When (seconds from the start) each "sh -c COMMAND" of the program began."""
        return [c["t"] for c in self.r.get("shell_commands") or [] if c["command"] == command]

    def wait_before_stop_s(self, stop):
        """Seconds from the program's last log line before its STOP-th (1, 2) run of the
        stop script to that run: the notice's pause and the configuration-save wait."""
        runs = self.shell_runs(STOP_SCRIPT)
        if len(runs) < stop or runs[stop - 1] is None:
            return None
        before = [line["t"] for line in self.r["syslog"] if " upgrader pid" in line["text"] and
                  line["t"] is not None and line["t"] < runs[stop - 1]]
        return round(runs[stop - 1] - before[-1], 3) if before else None

    def semaphore_sets(self, moment):
        """Every System V semaphore set "before" the program started or "after" it ended;
        None without a dump."""
        return (self.r.get("semaphores") or {}).get(moment)

    def locks(self, moment):
        """{key: value} of every semaphore set at MOMENT (a lock: 1 free, 0 held)."""
        sets = self.semaphore_sets(moment)
        if sets is None:
            return None
        return {s["key"]: s["values"][0] if len(s["values"]) == 1 else s["values"] for s in sets}

    def watchdog(self):
        return [w.get("value", w.get("text")) for w in self.r["watchdog"]]

    def progress(self):
        return [f["param1"] for f in self.r["ui_frames"] or [] if f["code"] == PROGRESS]

    def progress_is(self, expected, name):
        """The frames the UI received are EXPECTED, each one the program sent: the
        display takes every frame (its sender never waits, so a slow display would
        lose some, each loss logged)."""
        got = self.progress()
        ui = self.r["ui"]
        self.check(name, got == expected and ui["progress_sent"] == len(expected) and ui["failed"] == 0,
                   f"{ui['progress_sent']} sent, {ui['failed']} sends failed, {len(got)} received, "
                   f"{len(expected)} expected: {got}")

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

def semaphores_untouched(r, name="no semaphore touched (the same sets, values and last operations before and after)"):
    before, after = r.semaphore_sets("before"), r.semaphore_sets("after")
    r.check(name, before is not None and before == after, f"before {before}, after {after}")


def locks_are(r, name, expected, moment="after"):
    """EXPECTED: {key: value, or None for no such set} at MOMENT."""
    got = r.locks(moment)
    r.check(name, got is not None and all(got.get(k) == v for k, v in expected.items()), f"{moment}: {got}")


def lock_untouched(r, key, value, name):
    """KEY's set was there with VALUE before the program and is the same after it:
    value, last operation's time and pid."""
    before = {s["key"]: s for s in r.semaphore_sets("before") or []}.get(key)
    after = {s["key"]: s for s in r.semaphore_sets("after") or []}.get(key)
    r.check(name, before is not None and before["values"] == [value] and before == after,
            f"before {before}, after {after}")


def tries(r, name, command, count, pause=None):
    """COMMAND run through the shell exactly COUNT times, with PAUSE seconds (give or
    take a little) from each start to the next."""
    times = r.shell_runs(command)
    gaps = [round(b - a, 3) for a, b in zip(times, times[1:])] if None not in times else None
    spaced = pause is None or (gaps is not None and all(pause - 0.05 <= g < pause + 0.9 for g in gaps))
    r.check(name, len(times) == count and spaced, f"{len(times)} runs at {times}, gaps {gaps}")


def config_save_wait(r, name, stop, failed):
    """The time before the STOP-th stop script is the notice's pause and FAILED tries of
    the configuration-save lock, each followed by a 1-s pause: 0 when the first try
    takes it (or the wait is skipped), 10 when it stays held."""
    waited = r.wait_before_stop_s(stop)
    want = NOTICE_PAUSE + failed
    r.check(name, waited is not None and want - 0.1 <= waited < want + 0.9, f"{waited} s, {want} s expected")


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
    frames = [f for f in r.r["ui_frames"] or [] if f["code"] == FAILURE]
    gaps = [round(_seconds(a["time"], b["time"]), 3) for a, b in zip(frames, frames[1:])]
    r.check("count-down one a second", len(frames) == 4 and all(0.9 <= g < 1.9 for g in gaps), f"gaps {gaps}")


def _seconds(a, b):
    from datetime import datetime
    parse = lambda s: datetime.fromisoformat(s.replace("Z", "+00:00"))  # noqa: E731
    return (parse(b) - parse(a)).total_seconds()


def rebooted(r, watchdog):
    r.check("reboot requested", r.r["reboot_requested"])
    r.check("watchdog " + ", ".join(map(str, watchdog)), r.watchdog() == watchdog, str(r.watchdog()))
    r.check("/config/etc/ removed", r.r["files"]["/config/etc"] == {"present": False})
    backlight = r.r["backlight"]
    r.check("backlight switched off before the reboot (one request 0x40046704 with 55000, 0)",
            len(backlight) == 1 and backlight[0]["result"] == 0 and backlight[0]["request"] == "0x40046704"
            and backlight[0]["words"] == [55000, 0], json.dumps(backlight))


def nothing_touched(r):
    """A run refused before its first side effect: no watchdog value, no notice, no stop
    script, nothing on the display."""
    r.check("no watchdog value, no notice, no stop script, nothing on the display",
            r.watchdog() == [] and r.notice_count() == 0 and not r.r["scripts"] and not r.r["ui_frames"],
            f"{r.watchdog()} {r.notice_count()} {r.r['scripts']}")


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

    def full_run(r, image=full, watchdog=(120, 0, 120), process_lock="0xC002", buffer_lock=None):
        rig_ok(r)
        tries(r, "/bin copied in one try", BIN_COPY, 1)
        stops = [s for s in r.r["scripts"] if "killapps.sh" in s]
        r.check("the stop script ran twice", len(stops) == 2 and len(r.shell_runs(STOP_SCRIPT)) == 2, str(stops))
        held = {"0xB012": 0, process_lock: 0, **({"0xA130": buffer_lock} if buffer_lock is not None else {})}
        locks_are(r, "left held after the run (the restart frees them): " + ", ".join(held), held)
        flash_holds(r, image, blocks)
        flash_untouched(r, (0, 1))
        rebooted(r, list(watchdog))
        r.progress_is(full_progress, "progress frames: 30, the writer's per good block, 100 from the writer, 100")
        receivers = sorted(n["receiver_id"] for n in r.r["notices"] or [])
        r.check("notices 4/2 twice to ids 1-11", r.notices() == [2, 2] and receivers == sorted(list(range(1, 12)) * 2)
                and all(n["code"] == 4 and n["param1"] == 2 for n in r.r["notices"]), str(r.notices()))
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
        locks_are(r, "0xB012 absent before the run (the probe creates it free)", {"0xB012": None}, "before")
        config_save_wait(r, "first configuration-save wait takes the free lock at once", 1, 0)
        config_save_wait(r, "second wait: ten 1-s tries on the lock the run itself holds", 2, 10)
        locks_are(r, "file mode: no buffer lock 0xA130", {"0xA130": None})

    def c_shm_remote(r):
        full_run(r, buffer_lock=0)
        frames = [f["text"] for f in r.r["remote_log"] or []]
        # The channel's own start-up lines come before it can send.
        missing = [line for line in r.lines() if "_cfg_maclog_init" not in line and
                   not any(_body(line) in frame for frame in frames)]
        r.check("every log line also a remote-log frame on br0", r.lines() and not missing,
                f"{len(missing)} of {len(r.lines())} lines missing, e.g. {missing[:2]}")
        r.check("buffer lock still held after a finished run (a peer waits for it)", "buffer lock held" in r.commands(),
                r.commands())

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
            freed = {"0xC002": 1, **({"0xA130": 1} if state else {"0xA130": None})}
            locks_are(r, "released: " + ", ".join(f"{k} {'freed (1)' if v else 'never created'}" for k, v in freed.items()),
                      freed)
            failure_report(r, code, [120, 0], state)
            flash_untouched(r)
        return check

    def c_missing(r):
        rig_ok(r)
        r.check("\"/testQ47.rom isnot exist !\" logged", r.logged("/testQ47.rom isnot exist !\n"))
        locks_are(r, "released: 0xC002 freed (1)", {"0xC002": 1})
        failure_report(r, -199, [120])
        flash_untouched(r)

    def c_buffer_failed(r):
        rig_ok(r)
        r.check("\"upgrader_state is failed\" logged", r.logged("upgrader_state is failed\n"))
        locks_are(r, "nothing released: 0xC002 and 0xA130 held (0)", {"0xC002": 0, "0xA130": 0})
        failure_report(r, -199, [120, 0], 0xFFFFFFFE)

    def c_no_buffer(r):
        rig_ok(r)
        locks_are(r, "nothing released: 0xC002 and 0xA130 held (0)", {"0xC002": 0, "0xA130": 0})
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
            locks_are(r, "process lock 0xC002 left held (0)", {"0xC002": 0})
            if shm:
                locks_are(r, "buffer lock freed for the tool (0xA130 1)", {"0xA130": 1})
                r.check("a peer can take the buffer lock after the run", "buffer lock free" in r.commands(), r.commands())
        return check

    def c_as_tool(r):
        full_run(r, process_lock="0xC003")
        r.check("never hands off", not r.r["files"]["handoff"])
        r.check("process lock 0xC003 taken", r.logged("locked upgrader_tool_process") and r.locks("after") is not None
                and r.locks("after").get("0xC003") == 0, str(r.locks("after")))
        locks_are(r, "0xC002 never created", {"0xC002": None})

    def c_config_saver(r):
        rig_ok(r)
        rebooted(r, [120, 0, 120])
        config_save_wait(r, "first wait: the notice's 3 s, then ten 1-s tries while the saver holds 0xB012", 1, 10)
        config_save_wait(r, "second wait: the notice's 3 s, then ten 1-s tries while the saver holds 0xB012", 2, 10)
        stops = [s for s in r.r["scripts"] if "killapps.sh" in s]
        r.check("the stop script ran twice", len(stops) == 2 and len(r.shell_runs(STOP_SCRIPT)) == 2, str(stops))
        lock_untouched(r, "0xB012", 0, "0xB012 held by the saver (0) before and after, untouched by the run")
        r.check("the saver still holds 0xB012 after the run (a peer waits for it)",
                "configuration-save lock held" in r.commands(), r.commands())
        flash_holds(r, full, blocks)

    def stop_fails(notices, watchdog):
        def check(r):
            rig_ok(r)
            r.check("\"killapps failed!\" logged", r.logged("killapps failed!"))
            r.check(f"notices {notices}", r.notices() == notices, str(r.notices()))
            # the process lock comes before both stops, and a failed stop frees it
            locks_are(r, "released: 0xC002 freed (1)", {"0xC002": 1})
            failure_report(r, -192, watchdog)
            flash_untouched(r)
        return check

    def burn_fails(code_text, mtd2_written_blocks):
        def check(r):
            rig_ok(r)
            r.check(f"{code_text} and \"burn flash failed!\" logged",
                    r.logged(code_text) and r.logged("burn flash failed!"))
            locks_are(r, "released: 0xC002 freed (1)", {"0xC002": 1})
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
        nothing_touched(r)
        r.check("no configuration-save probe, no process lock logged", not r.logged("cfg_semid") and not r.logged("wait lock"))
        semaphores_untouched(r)

    def c_two_args(r):
        rig_ok(r)
        r.check("status -1 (255)", (r.r["program"] or {}).get("exit_status") == 255, str(r.status()))
        r.check("\"arg error please check!\" after the process lock, no configuration-save probe",
                r.logged("arg error please check!") and not r.logged("cfg_semid:") and
                r.first_t("locked upgrader_process") <= r.first_t("arg error please check!"))
        nothing_touched(r)
        before, after = r.locks("before"), r.locks("after")
        r.check("only the process lock touched: 0xC002 created and freed (1), no other semaphore",
                before is not None and after == {**before, "0xC002": 1} and "0xC002" not in before,
                f"before {before}, after {after}")

    def c_path_refused(r):
        rig_ok(r)
        r.check("\"upgrader path error\" logged", r.logged("upgrader path error\n"))
        r.check("status 0, no failure shown, no reboot", r.status() == 0 and r.failures() == [] and
                not r.r["reboot_requested"], f"{r.status()}")
        nothing_touched(r)
        semaphores_untouched(r)
        flash_untouched(r)

    def c_second(r):
        rig_ok(r)
        r.check("\"lock upgrader_process failed\" logged", r.logged("lock upgrader_process failed\n"))
        r.check("status 0, no reboot, no failure shown", r.status() == 0 and not r.r["reboot_requested"] and
                r.failures() == [], f"{r.status()}")
        nothing_touched(r)
        lock_untouched(r, "0xC002", 0, "0xC002 held by the other upgrader (0) before and after, untouched by the run")
        flash_untouched(r)

    def c_short(r):
        rig_ok(r)
        r.check("\"Data was only partially written\" names /dev/mtd2 and the bytes left",
                r.logged("Data was only partially written due to bad blocks: /dev/mtd2, 0x10000 of 0x50000 bytes left"),
                str([line for line in r.lines() if "partially" in line]))
        r.check("UPD_MSG_FLASH_WRITE_ERR logged", r.logged("UPD_MSG_FLASH_WRITE_ERR"))
        failure_report(r, 0, [120, 0, 120])

    def c_result11(r):
        # The tool due to take over is gone: a failure, and the partitions before it
        # are not written either (result 11 left those after it unmarked).
        rig_ok(r)
        r.check("the extracted tool was gone before the hand-off check", "tool removed" in r.commands())
        r.check("no hand-off", not r.r["files"]["handoff"])
        r.check("\"upgrader_tool_check /tmp/upgrader_tool start failed\" logged with the lstat's errno",
                r.logged("upgrader_tool_check /tmp/upgrader_tool start failed") and
                r.logged("/tmp/upgrader_tool: lstat failed: No such file or directory (errno 2)"))
        failure_report(r, 0, [120, 0])
        flash_untouched(r)

    def c_cfg_negative(r):
        rig_ok(r)
        r.check("\"SEM_KEY_SAVE_FILE get failed! Is save mode?\" logged",
                r.logged("SEM_KEY_SAVE_FILE get failed! Is save mode?\n"))
        r.check("\"cfg_semid:ffffffff\" logged", r.logged("cfg_semid:ffffffff\n"),
                str([line for line in r.lines() if "cfg_semid" in line]))
        rebooted(r, [120, 0, 120])
        config_save_wait(r, "first wait skipped: the notice's 3 s only", 1, 0)
        config_save_wait(r, "second wait skipped: the notice's 3 s only", 2, 0)
        locks_are(r, "no set for 0xB012, before or after", {"0xB012": None}, "before")
        locks_are(r, "no set for 0xB012 after the run; 0xC002 (the one set there is room for) taken by it",
                  {"0xB012": None, "0xC002": 0})
        flash_holds(r, full, blocks)

    def unmappable(line):
        def check(r):
            rig_ok(r)
            r.check(f"\"{line.strip()}\" logged", r.logged(line), str([t for t in r.lines() if "fail" in t][:3]))
            locks_are(r, "released: 0xC002 freed (1)", {"0xC002": 1})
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
        tries(r, "five tries a second apart", BIN_COPY, 5, pause=1)
        last = (r.shell_runs(BIN_COPY) or [None])[-1]
        r.check("\"copy_bins failed!\" after the fifth try's pause", t is not None and last is not None and
                0.9 <= t - last < 1.9, f"try at {last}, line at {t}")
        before, after = r.locks("before"), r.locks("after")
        r.check("only the process lock touched: 0xC002 created and freed (1), no other semaphore",
                before is not None and after == {**before, "0xC002": 1} and "0xC002" not in before,
                f"before {before}, after {after}")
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
    cases = [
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
             commands="$APPS/lock-holder 0xC002 --seconds 0 --release-on-exit > $O/standin-lock-holder.log 2>&1\n"
                      "grep -q 'freed lock' $O/standin-lock-holder.log || "
                      "rig_failure \"lock-holder did not create and free 0xC002: $(head -c 300 $O/standin-lock-holder.log)\"\n"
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

    # Only the upgrader this run extracted is started; a failed start is a failure;
    # a refused upgrader changes nothing. ------------------------------------------------
    # A write long enough (24 MiB on mtd3) for a second upgrader to come and go during it.
    long_write = images.pack(romtool, img, "long-write", [
        images.kernel(), {"id": 3, "version": "1.0.0.3", "process_type": 1, "data": images.data(40, 24 << 20)}])
    broken_tool = images.pack(romtool, img, "broken-tool", [
        images.kernel(), {"id": 255, "type": 1, "version": "1.10.0.19", "data": NOT_A_PROGRAM}, images.rootfs()])

    def c_planted_tool(r):
        full_run(r)
        r.check("the planted tool never ran", not r.r["files"]["handoff"], json.dumps(r.r["files"]["handoff"]))
        r.check("\"/tmp/upgrader_tool existed before the run, removed\" logged",
                r.logged("/tmp/upgrader_tool existed before the run, removed"))
        r.check("removed before the validation",
                r.first_t("existed before the run, removed") is not None and r.first_t("rom--------:") is not None
                and r.first_t("existed before the run, removed") <= r.first_t("rom--------:"))
        tool = r.r["files"]["/tmp/upgrader_tool"] or {}
        r.check("/tmp/upgrader_tool gone after the run", not tool.get("present", False), json.dumps(tool))

    def c_broken_tool(r):
        rig_ok(r)
        r.check("\"execv /tmp/upgrader_tool failed\" logged with its errno",
                r.logged("execv /tmp/upgrader_tool failed: Exec format error (errno 8)"),
                str([line for line in r.lines() if "upgrader_tool" in line][-3:]))
        r.check("no hand-off recorded", not r.r["files"]["handoff"])
        r.check("notices 4/2 twice", r.notices() == [2, 2], str(r.notices()))
        failure_report(r, 0, [120, 0])
        flash_untouched(r)

    long_blocks = {2: 32, 3: 256}

    def c_second_during_write(r):
        rig_ok(r)
        flash_holds(r, long_write, long_blocks)
        rebooted(r, [120, 0, 120])
        r.check("notices 4/2 twice to ids 1-11, as for one run", r.notices() == [2, 2] and r.notice_count() == 22,
                str(r.notices()))
        r.check("a second /app/bin/upgrader started while the first was writing, ended before it",
                "second upgrader started during the write" in r.commands() and
                "the first was still writing when the second had ended" in r.commands(), r.commands())
        r.check("the second returned 0", "second upgrader: exit_code 0\n" in r.commands(), r.commands())
        r.check("\"lock upgrader_process failed\" logged once", sum("lock upgrader_process failed" in line
                                                                  for line in r.lines()) == 1)
        r.check("both upgraders announced themselves (the second did run)",
                sum("Init upgrader, Version" in line for line in r.lines()) == 2)
        stops = [s for s in r.r["scripts"] if "killapps.sh" in s]
        r.check("the stop script ran twice, as for one run", len(stops) == 2, str(stops))
        r.check("no failure frame: nothing of the second reached the display", r.failures() == [])

    cases += [
        Case("planted-tool", "a /tmp/upgrader_tool planted before the run, an image without an upgrader",
             sample_data(files__upgrader_tool="recorder"), full, c_planted_tool),
        Case("broken-tool", "an embedded upgrader the device cannot execute", sample_data(), broken_tool,
             c_broken_tool),
        Case("second-during-write", "a second /app/bin/upgrader started while the first writes",
             sample_data(nand__partitions=[8, 8, 32, 256]), long_write, c_second_during_write,
             commands=SECOND_DURING_WRITE, after=SECOND_STATUS),
    ]
    return cases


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
