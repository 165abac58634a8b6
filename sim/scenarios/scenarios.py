#!/usr/bin/env python3
"""The upgrader's behaviours shown on the simulated device: the unchanged armhf
program on a real kernel with nandsim, the SoC stand-in and the stand-ins.

  sim/scenarios/scenarios.py [--out DIR] [--guests N] [--only NAME,...] [--list]

Every scenario's report is checked here; one line per check, exit status 1 when
any check failed, 3 when the rig itself failed.

Each scenario is a row of the table in build_cases: its name, what it shows, the
device, the image and the facts its run must show (see check_facts); a function
of its own only where it checks what no other scenario does.
"""

import argparse
import json
import resource
import subprocess
import sys
import time
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "devsim"))
sys.path.insert(0, str(HERE))

from devsimlib import runner  # noqa: E402
from devsimlib.device import ERASE_BLOCK, Device  # noqa: E402
from devsimlib.errors import DescriptionError, NotBuilt, RigFailure  # noqa: E402
from devsimlib.expectations import (  # noqa: E402
    BAD_BLOCK_LINE, BIN_COPY, BUFFER_LOCK, CONFIG_SAVE_LOCK, FULL_RUN_WATCHDOG, PROCESS_LOCK, SAME_VERSION_PROGRESS,
    TOOL_PROCESS_LOCK, WATCHDOG_BEFORE_STOP, WATCHDOG_UI_UP, WATCHDOG_WRITING, config_save_wait, expected_flash,
    failure_report, flash_holds, flash_untouched, flash_written_up_to, frames_received, full_run, full_run_progress,
    full_upgrade, image_unchanged, lock_untouched, locks_are, nothing_touched, only_process_lock_touched, rebooted,
    rig_ok, semaphores_untouched, stopped_twice, tries)
import images  # noqa: E402
from paths import EXAMPLE_MANIFEST, PROJECT, ROMTOOL, SAMPLE  # noqa: E402
from report import Report  # noqa: E402

# Bad blocks of the main device: one in mtd2 and two in mtd3, all within the data's reach.
BAD = {2: [1], 3: [1, 3]}
# Erase blocks of mtd2 and mtd3 on the main device.
BLOCKS = {2: 32, 3: 64}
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


LOCK_PROBE = lock_probe(BUFFER_LOCK, "buffer")
SAVER_PROBE = lock_probe(CONFIG_SAVE_LOCK, "configuration-save")
# Removes the tool the validation extracted before the hand-off looks for it: the
# second stop, which comes after the validation and before that check, runs the
# stop script, which removes it first (the program waits for the script).
TOOL_REMOVER = ("mv /app/scripts/killapps.sh /app/scripts/killapps-described.sh\n"
                "printf '%s\\n' '#!/bin/sh' 'if [ -e /tmp/upgrader_tool ]; then rm -f /tmp/upgrader_tool && "
                "echo \"tool removed\" >> '\"$O/commands.txt\"'; fi' "
                "'exec /app/scripts/killapps-described.sh \"$@\"' > /app/scripts/killapps.sh\n"
                "chmod 755 /app/scripts/killapps.sh || rig_failure 'the stop script could not be wrapped'\n")
# An earlier pattern in blocks the writer must erase (mtd2 block 5) or leave alone
# (mtd3 block 2, outside its range; mtd4, not marked for writing).
GEOMETRY_PREFILL = "".join(f"$HELPER write-block /dev/mtd{m} {b} >> $O/commands.txt\n"
                           for m, b in ((2, 5), (3, 2), (4, 0)))
# An embedded upgrader's bytes that no exec accepts: neither a script nor an ELF program.
NOT_A_PROGRAM = b"not a program\n" + bytes(range(256)) * 8
# Waits in the background for the first upgrader's writer (a process of the guest
# holding a /dev/mtdN open: only the writer opens those), stops it there (SIGSTOP),
# runs a second /app/bin/upgrader to its end in a PID namespace of its own, then
# lets the first go on (SIGCONT). So the second comes and goes during the write
# however fast the machine; a writer never seen, or one no longer writing when the
# second had ended, is the rig's failure, not the program's.
SECOND_DURING_WRITE = (
    "printf '/app/bin/upgrader\\000/tmp/update.rom\\000' > $O/second.argv\n"
    "writer() { ls -l /proc/[0-9]*/fd 2>/dev/null | awk '/^\\/proc\\/[0-9]+\\/fd:$/ { split($0, a, \"/\"); p = a[3] } "
    "/ -> \\/dev\\/mtd[0-9]+$/ { print p; exit }'; }\n"
    "uptime_s() { read up _ < /proc/uptime; echo ${up%.*}; }\n"
    "( give_up=$(($(uptime_s) + 120))\n"
    "  until W=$(writer); [ -n \"$W\" ]; do\n"
    "      [ $(uptime_s) -gt $give_up ] && { rig_failure 'the first upgrader was not seen writing within 120 s'; exit 1; }\n"
    "      sleep 0.05\n"
    "  done\n"
    "  kill -STOP $W || { rig_failure \"the writer $W could not be stopped\"; exit 1; }\n"
    "  echo 'second upgrader started during the write' >> $O/commands.txt\n"
    "  $HELPER nsrun $O/second_status 0 60 /app/bin/upgrader $O/second.argv > $O/second.out 2>&1\n"
    "  ls -l /proc/$W/fd 2>/dev/null | grep -q ' -> /dev/mtd[0-9]*$' || "
    "rig_failure 'the first was not writing any more when the second had ended'\n"
    "  kill -CONT $W ) &\n"
    "SECOND_PID=$!\n")
# The second's end, as nsrun recorded it, where the report keeps it.
SECOND_STATUS = ("wait $SECOND_PID\n"
                 "echo \"second upgrader: $(grep -E '^(exit_code|signal|exec_failed) ' $O/second_status)\" "
                 ">> $O/commands.txt\n")
PWNED_PROBE = "for f in /tmp/pwned /tmp/pwned2 /pwned; do [ -e $f ] && echo \"found $f\" >> $O/commands.txt; done; true\n"
# Takes the one semaphore set the kernel is then told there is room for.
NO_ROOM_FOR_SETS = ("$APPS/lock-holder 0xC002 --seconds 0 --release-on-exit > $O/standin-lock-holder.log 2>&1\n"
                    "grep -q 'freed lock' $O/standin-lock-holder.log || "
                    "rig_failure \"lock-holder did not create and free 0xC002: "
                    "$(head -c 300 $O/standin-lock-holder.log)\"\n"
                    "echo '250 32000 32 1' > /proc/sys/kernel/sem\n")
# The image on a tmpfs remounted read-only before the program starts.
RO_DIR = "/data/ro"
READ_ONLY_MOUNT = (f"cp {RO_DIR}/update.rom /tmp/ro-copy.rom && mount -t tmpfs -o size=8m tmpfs {RO_DIR} && "
                   f"cp /tmp/ro-copy.rom {RO_DIR}/update.rom && rm /tmp/ro-copy.rom && "
                   f"mount -o remount,ro {RO_DIR} || echo 'read-only mount failed' >> $O/commands.txt\n"
                   f"grep -q ' {RO_DIR} tmpfs ro,' /proc/mounts && echo 'mounted read-only' >> $O/commands.txt\n"
                   f"touch {RO_DIR}/probe 2>/dev/null && echo 'image media writable' >> $O/commands.txt\n"
                   "true\n")
# A pattern in second halves of blocks the writer writes (mtd2 block 0, mtd3 block 2)
# or only erases (mtd2 block 4, after the data): erasing just the first half of each
# block would leave it showing.
SMALL_PREFILL = "".join(f"echo \"prefill mtd{m} {b}: $($HELPER write-block /dev/mtd{m} {b})\" >> $O/commands.txt\n"
                        for m, b in ((2, 1), (2, 9), (3, 5)))
# Links planted in /tmp before the run, each to a file of /data that must stay as it was.
PRECIOUS = "precious, not the run file\n"
ENV_LINK = (f"printf '{PRECIOUS}' > /data/precious_env && ln -s /data/precious_env /tmp/corvelle_env_file\n"
            )
BIN_LINKS = (f"mkdir -p /tmp/bin && printf '#!/bin/sh\\necho planted >> /data/planted_ran\\n' > /data/precious_cat && "
             "chmod 755 /data/precious_cat && ln -s /data/precious_cat /tmp/bin/cat && "
             f"printf '{PRECIOUS}' > /data/precious_sh && ln -s /data/precious_sh /tmp/bin/sh\n")


def precious_kept(*names):
    lines = "".join(f"cmp -s /data/{n} /data/{n}.want && echo '{n} unchanged' >> $O/commands.txt\n" for n in names)
    return lines + "[ -e /data/planted_ran ] && echo 'planted cat ran' >> $O/commands.txt; true\n"


def precious_copies(*names):
    return "".join(f"cp /data/{n} /data/{n}.want\n" for n in names)


# /tmp/bin a read-only mount point: the run can neither remove nor fill it.
BIN_UNREMOVABLE = ("mkdir -p /tmp/bin && mount -t tmpfs -o ro,size=16k tmpfs /tmp/bin || "
                   "rig_failure 'no read-only mount at /tmp/bin'\n")
DEBUG_ON = "[LOGSERVER]\nenable=1\nmac=FF:FF:FF:FF:FF:FF\nprocess=all\n"
FILE_MODE = {"start__mode": "file"}
SHM = {"start__mode": "shared-buffer"}

# An embedded upgrader that turns the device's output files into links to host files
# and to /dev/zero and writes one of 65 MiB, in every output folder it can find, and
# lists the host share (as mounted, and mounted again by itself).
HOSTILE_SECRET = "a host file's text the device must never show "


def hostile_tool(secret_path):
    return ("#!/bin/sh\n"
            "ls -A /mnt/host > /tmp/share-listing 2>&1; mkdir -p /tmp/9p\n"
            "mount -t 9p -o trans=virtio,version=9p2000.L host0 /tmp/9p 2>/dev/null && ls -A /tmp/9p >> /tmp/share-listing\n"
            "for o in $(find / \\( -path /proc -o -path /sys -o -path /dev \\) -prune -o -name program.out -print); do\n"
            "    d=${o%/*}; cp /tmp/share-listing $d/standin-probe.log\n"
            f"    ln -sf '{secret_path}' $d/program.out; ln -sf /etc/hostname $d/standins_killed\n"
            "    ln -sf /dev/zero $d/syslog.jsonl; head -c 68157440 /dev/zero > $d/commands.txt\n"
            "done\n")


def hostile_kept_out(secret):
    """The report shows no host text, nothing of the share, and the links as rig failures."""
    def check(r):
        shown = [f.name for f in r.folder.rglob("*") if f.is_file() and secret.encode() in f.read_bytes()]
        r.check("no file of the report holds the host file's text", not shown, ", ".join(shown))
        killed = r.r["rig"]["standins_killed"]
        r.check("the report shows nothing of /etc/hostname", killed == [], json.dumps(killed))
        probe = r.folder / "standin-probe.log"
        listing = probe.read_text() if probe.exists() else None
        r.check("the tool found its output folder and listed /mnt/host", listing is not None)
        r.check("/mnt/host shows nothing to the tool", listing is not None and listing.strip() == "",
                repr((listing or "")[:300]))
        failures = r.r["rig"]["failures"]
        for name in ("program.out", "standins_killed", "syslog.jsonl"):
            r.check(f"the rig failure names {name} as no regular file",
                    any(name in f and "no regular file" in f for f in failures), json.dumps(failures)[:300])
        r.check("the rig failure names commands.txt (65 MiB) as over the cap",
                any("commands.txt of 68157440 bytes" in f and "over the cap" in f for f in failures),
                json.dumps(failures)[:300])
        r.check("commands.txt was not copied", not (r.folder / "commands.txt").exists())
        r.check("the tool ended before its namespace did (it wrote everything it meant to)",
                not r.r["program"]["children_left_at_end"])
    return check


def sample_data(**changes):
    """The sample device with BAD, and CHANGES ("section__name": value)."""
    with open(SAMPLE, "rb") as f:
        data = tomllib.load(f)
    data["nand"]["bad_blocks"] = [{"mtd": m, "block": b} for m, blocks in BAD.items() for b in blocks]
    for key, value in changes.items():
        section, _, name = key.partition("__")
        data.setdefault(section, {})[name] = value
    return data


def _sample_device():
    with open(SAMPLE, "rb") as f:
        return tomllib.load(f)


@dataclass
class Case:
    name: str
    what: str
    device: dict
    image: object  # an images.Image
    facts: dict = field(default_factory=dict)  # what the run must show (see check_facts)
    commands: str | None = None  # shell lines before the program
    after: str | None = None  # shell lines after it
    no_image: bool = False
    changes_image: bool = False  # the case's own commands change the image during the run

    def __post_init__(self):
        # A misspelt fact would be a check silently left out.
        unknown = sorted(set(self.facts) - FACTS)
        if unknown:
            raise ValueError(f"scenario {self.name}: unknown facts {', '.join(unknown)}")


FACTS = frozenset({
    "full", "rig", "exit", "logged", "not_logged", "notices", "notice_count", "locks", "locks_before",
    "lock_untouched", "semaphores_untouched", "only_process_lock", "handoff", "failure", "ends", "no_failure",
    "nothing_touched", "watchdog", "rebooted", "stopped_twice", "waits", "holds", "untouched", "progress",
    "commands_has", "commands_lacks", "extra"})


def check_facts(r, case):
    """Checks each fact of CASE on its report R. The facts:
    full        a finished full upgrade of the case's image (True, or full_run's options)
    rig         False: no rig check of its own (the case's own checks have one)
    exit        (signed, raw) exit status
    logged      texts (or (name, text)) the program logs; not_logged: (name, [texts])
    notices     param1 of each round of notices; notice_count: every notice sent
    locks       (name, {key: value}) after the run; locks_before: the same before it
    lock_untouched (key, value, name); semaphores_untouched, only_process_lock: True
    handoff     the tool's argv after its path (None: no hand-off)
    failure     (code, watchdog before the report[, the buffer's state])
    ends        status 0 and no reboot; no_failure: nothing on the failure display
    nothing_touched True; watchdog: the values, exactly
    rebooted    the watchdog values of a run that ends with the reboot
    stopped_twice True; waits: [(name, stop, failed tries)]
    holds       {mtd: blocks} the case's image is on (True: the main device)
    untouched   mtds as installed before the run
    progress    (frames, name)
    commands_has / commands_lacks [(name, text)] in the guest's commands.txt
    extra       a function of the case's own checks"""
    f = case.facts
    if "full" in f:
        full_run(r, case.image, BLOCKS, BAD, images.CONFIG, **(f["full"] if isinstance(f["full"], dict) else {}))
    elif f.get("rig", True):
        rig_ok(r)
    if "exit" in f:
        signed, raw = f["exit"]
        r.check(f"status {signed} ({raw})", r.exit_status() == raw, str(r.status()))
    for item in f.get("logged", []):
        name, text = item if isinstance(item, tuple) else (f"\"{item.strip()}\" logged", item)
        r.check(name, r.logged(text), str([line for line in r.lines() if text.split()[0] in line][-3:]))
    for name, texts in f.get("not_logged", []):
        r.check(name, not any(r.logged(t) for t in texts))
    if "notices" in f:
        r.check(f"notices {f['notices']}", r.notices() == f["notices"], str(r.notices()))
    if "notice_count" in f:
        r.check(f"{f['notice_count']} notices", r.notice_count() == f["notice_count"], str(r.notice_count()))
    if "locks_before" in f:
        locks_are(r, *f["locks_before"], "before")
    if "locks" in f:
        locks_are(r, *f["locks"])
    if "lock_untouched" in f:
        lock_untouched(r, *f["lock_untouched"])
    if f.get("semaphores_untouched"):
        semaphores_untouched(r)
    if f.get("only_process_lock"):
        only_process_lock_touched(r)
    if "handoff" in f:
        handoff = r.r["files"]["handoff"] or []
        if f["handoff"] is None:
            r.check("no hand-off", not handoff, json.dumps(handoff))
        else:
            r.check("the tool started once with the argument unchanged",
                    [h["argv"] for h in handoff] == [["/tmp/upgrader_tool", *f["handoff"]]],
                    json.dumps([h["argv"] for h in handoff]))
    if "failure" in f:
        failure_report(r, *f["failure"])
    if f.get("ends"):
        r.check("status 0, no reboot", r.status() == 0 and not r.r["reboot_requested"], f"{r.status()}")
    if f.get("no_failure"):
        r.check("no failure shown", r.failures() == [], str(r.failures()))
    if f.get("nothing_touched"):
        nothing_touched(r)
    if "watchdog" in f:
        r.check("watchdog " + ", ".join(map(str, f["watchdog"])), r.watchdog() == f["watchdog"], str(r.watchdog()))
    if "rebooted" in f:
        rebooted(r, f["rebooted"])
    if f.get("stopped_twice"):
        stopped_twice(r)
    for name, stop, failed in f.get("waits", []):
        config_save_wait(r, name, stop, failed)
    if "holds" in f:
        flash_holds(r, case.image, BLOCKS if f["holds"] is True else f["holds"], BAD)
    if "untouched" in f:
        flash_untouched(r, f["untouched"])
    if "progress" in f:
        frames_received(r, *f["progress"])
    for name, text in f.get("commands_has", []):
        r.check(name, text in r.commands(), r.commands())
    for name, text in f.get("commands_lacks", []):
        r.check(name, text not in r.commands(), r.commands())
    if "extra" in f:
        f["extra"](r)


def _body(line):
    """The message of an upgrader log line, after its "upgrader pidN,tidN,lN: " prefix."""
    return line.split(": ", 2)[-1] if line.count(": ") >= 2 else line


# Checks no other scenario makes ----------------------------------------------------------

def no_remote_log(r):
    r.check("no remote-log frames without /data/debug_file", r.r["remote_log"] == [], str(len(r.r["remote_log"] or [])))


def every_line_remote(r):
    frames = [f["text"] for f in r.r["remote_log"] or []]
    # The channel's own start-up lines come before it can send.
    missing = [line for line in r.lines() if "_cfg_maclog_init" not in line and
               not any(_body(line) in frame for frame in frames)]
    r.check("every log line also a remote-log frame on br0", r.lines() and not missing,
            f"{len(missing)} of {len(r.lines())} lines missing, e.g. {missing[:2]}")


def refused(state):
    """The refusal code is the one the log names, negative."""
    def check(r):
        rejected = [line for line in r.lines() if "rom pack check failed! ID:" in line]
        code = int(rejected[0].split("ID:")[1].split()[0]) if rejected else None
        r.check("\"rom pack check failed! ID:%d\" logged with a refusal code", code is not None and code < 0, str(code))
        failure_report(r, code, WATCHDOG_UI_UP, state)
    return check


def arg_error_after_lock(r):
    r.check("\"arg error please check!\" after the process lock",
            r.first_t("locked upgrader_process") is not None and r.first_t("arg error please check!") is not None
            and r.first_t("locked upgrader_process") <= r.first_t("arg error please check!"))


def two_halves(r):
    prefills = [line for line in r.commands().splitlines() if line.startswith("prefill")]
    r.check("pattern written to three 64 KiB erase blocks first",
            len(prefills) == 3 and all(line.endswith(": 0") for line in prefills), r.commands())
    sizes = {mtd: (r.r["flash"].get(f"mtd{mtd}") or {}).get("erasesize") for mtd in (2, 3)}
    r.check("nandsim's erase blocks are 64 KiB", sizes == {2: 0x10000, 3: 0x10000}, str(sizes))
    size_line = "------------FLASH_BLOCK_SIZE------ERROR---------------meminfo.erasesize = 0x10000"
    r.check("the erase size told once per written partition", sum(size_line in line for line in r.lines()) == 2)


def bin_removal_gave_up(r):
    removals = [line for line in r.lines() if "remove /tmp/bin failed" in line]
    r.check("five tries, each failing to remove /tmp/bin, cp never run", len(removals) == 5 and
            not r.shell_runs(BIN_COPY), f"{len(removals)} removal failures, cp at {r.shell_runs(BIN_COPY)}")


def planted_tool_removed(r):
    tool = r.r["files"]["/tmp/upgrader_tool"] or {}
    r.check("removed before the validation",
            r.first_t("existed before the run, removed") is not None and r.first_t("rom--------:") is not None
            and r.first_t("existed before the run, removed") <= r.first_t("rom--------:"))
    r.check("/tmp/upgrader_tool gone after the run", not tool.get("present", False), json.dumps(tool))


def one_run_of_two(r):
    r.check("\"lock upgrader_process failed\" logged once",
            sum("lock upgrader_process failed" in line for line in r.lines()) == 1)
    r.check("both upgraders announced themselves (the second did run)",
            sum("Init upgrader, Version" in line for line in r.lines()) == 2)
    r.check("notices 4/2 twice to ids 1-11, as for one run", r.notices() == [2, 2] and r.notice_count() == 22,
            str(r.notices()))


# What devsim-guest write-block lays on a block.
PATTERN = bytes((i * 7 + 1) & 0xFF for i in range(ERASE_BLOCK))


def stop_hook(n, lines):
    """Shell lines the N-th stop script runs (the rig's hook); $O is the scenario's
    output folder, expanded when the hook is written."""
    path = f"/run/devsim/do.killapps.{n}"
    return f"cat > {path} <<EOF\n{lines}EOF\n"


def prefill(mtd, blocks):
    return "".join(f"echo \"prefill mtd{mtd} {b}: $($HELPER write-block /dev/mtd{mtd} {b})\" >> $O/commands.txt\n"
                   for b in blocks)


def data_offset(image, mtd):
    """Where IMAGE stores MTD's data: found by its bytes past the encrypted prefix."""
    stored = image.path.read_bytes()
    data = image.flash[mtd]
    at = stored.find(data[4096:4096 + 256])
    if at < 4096:
        raise RigFailure(f"{image.path}: mtd{mtd}'s data not found")
    return at - 4096


def before_run(r, mtd, pattern_blocks, blocks):
    """MTD as it was when the program started: installed by the rig, then PATTERN laid
    on PATTERN_BLOCKS."""
    installed = r.installed(mtd) or b"\xff" * (blocks * ERASE_BLOCK)
    return b"".join(PATTERN if b in pattern_blocks else installed[b * ERASE_BLOCK:(b + 1) * ERASE_BLOCK]
                    for b in range(blocks))


def left_before_block(mtd, data, blocks, bad, good_written, pattern_blocks):
    """MTD as a writer that stopped before data block GOOD_WRITTEN leaves it: the data's
    blocks before it in their good blocks, every later block as before the run (the
    PATTERN_BLOCKS laid first, the rest as the rig installed them)."""
    def check(r):
        got = r.flash(mtd) or b""
        good = [b for b in range(blocks) if b not in bad]
        stop = good[good_written]
        want = expected_flash(data[:good_written * ERASE_BLOCK], blocks, bad)[:stop * ERASE_BLOCK]
        want += before_run(r, mtd, pattern_blocks, blocks)[stop * ERASE_BLOCK:]
        first = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), None)
        r.check(f"mtd{mtd}: the {good_written} data blocks before the refused one written, block {stop} and every "
                f"later one as before the run (the pattern in {', '.join(map(str, pattern_blocks))} kept)",
                got == want, f"first difference at {first:#x}" if first is not None else f"size {len(got)}")
        prefills = [line for line in r.commands().splitlines() if line.startswith("prefill")]
        r.check("the pattern was laid first", len(prefills) == len(pattern_blocks)
                and all(line.endswith(": 0") for line in prefills), r.commands())
    return check


def pattern_kept(mtd, pattern_blocks, blocks):
    def check(r):
        got = r.flash(mtd) or b""
        want = before_run(r, mtd, pattern_blocks, blocks)
        r.check(f"mtd{mtd} as before the run (the pattern in {', '.join(map(str, pattern_blocks))} intact)",
                got == want)
        prefills = [line for line in r.commands().splitlines() if line.startswith("prefill")]
        r.check("the pattern was laid first", len(prefills) == len(pattern_blocks)
                and all(line.endswith(": 0") for line in prefills), r.commands())
    return check


def both(*checks):
    def check(r):
        for c in checks:
            c(r)
    return check


def build_cases(work):
    romtool = ROMTOOL
    if not romtool.exists():
        raise NotBuilt(romtool, "cmake --build --preset host --target romtool")
    img = work / "images"
    full = images.pack(romtool, img, "full", [images.kernel(), images.rootfs(), images.config()])
    refused_image = images.pack(romtool, img, "refused", [images.kernel(), images.rootfs()], header={"mcu_flags": 0x20})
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
    shared_bytes = 2 * ERASE_BLOCK + ERASE_BLOCK // 2
    # mtd3's header names mtd2's data: both must hold it with the prefix decrypted once.
    shared = images.share_data(images.pack(romtool, img, "shared-data", [
        {"id": 2, "version": "1.0.0.2", "data": images.data(30, shared_bytes)},
        {"id": 3, "version": "1.0.0.3", "process_type": 1, "data": images.data(31, shared_bytes)}]), 0, 1)
    # A write long enough (24 MiB on mtd3) for a second upgrader to come and go during it.
    long_write = images.pack(romtool, img, "long-write", [
        images.kernel(), {"id": 3, "version": "1.0.0.3", "process_type": 1, "data": images.data(40, 24 << 20)}])
    # an image whose embedded upgrader attacks the rig (hostile_tool)
    secret_file = work / "hostile" / "secret.txt"
    secret_file.parent.mkdir(parents=True, exist_ok=True)
    secret = HOSTILE_SECRET + secret_file.parent.name
    secret_file.write_text(secret + "\n")
    hostile = images.pack(romtool, img, "hostile-tool", [images.kernel(),
                                                         images.upgrader(hostile_tool(secret_file.resolve()), "1.10.0.19")])
    broken_tool = images.pack(romtool, img, "broken-tool", [
        images.kernel(), {"id": 255, "type": 1, "version": "1.10.0.19", "data": NOT_A_PROGRAM}, images.rootfs()])
    # Signed images: test keys romtool makes at every run, beside the scenarios'
    # descriptions (work/NAME.toml: they name keys/NAME.pub).
    for key in ("release", "other"):
        images.keygen(romtool, work / "keys" / key)
    signed_full = images.signed(romtool, full, work / "keys" / "release", img / "signed" / "full-release.rom")
    other_full = images.signed(romtool, full, work / "keys" / "other", img / "signed" / "full-other.rom")
    # one byte of mtd2's data (the image's first partition) changed, every checksum right again
    changed_full = images.changed_after_signing(romtool, signed_full, img / "signed-changed", partition=0)
    release_key = ["keys/release.pub"]

    def key_id(name):
        """The key's identifier as romtool names it (32 hexadecimal digits)."""
        said = subprocess.run([str(romtool), "info", str(img / "signed" / f"full-{name}.rom"), "--json"],
                              check=True, capture_output=True, text=True).stdout
        return json.loads(said)["signature"]["key_id"]
    # 64 KiB erase blocks, the sample's byte ranges: bad erase blocks in the second half
    # of mtd2's block 1 and in the first half of mtd3's block 1 and the second of its
    # block 3 make the same 128 KiB blocks bad as BAD does on the 128 KiB chip.
    small_blocks = sample_data(nand__erase_block=0x10000, nand__partitions=[16, 16, 64, 128],
                               nand__bad_blocks=[{"mtd": 2, "block": 3}, {"mtd": 3, "block": 2},
                                                 {"mtd": 3, "block": 7}])

    # 300 bad blocks of a 1000-block mtd3: more than nandsim's badblocks= string holds.
    many_bad = {2: BAD[2], 3: list(range(1, 900, 3))}
    many_bad_device = sample_data(nand__partitions=[8, 8, 32, 1000], nand__bad_blocks=[
        {"mtd": m, "block": b} for m, blocks in many_bad.items() for b in blocks])

    def many_bad_blocks(r):
        for mtd, bad in many_bad.items():
            got = (r.r["flash"].get(f"mtd{mtd}") or {}).get("bad_blocks")
            r.check(f"mtd{mtd}: MEMGETBADBLOCK answers bad for its {len(bad)} described blocks, no other", got == bad,
                    str(got)[:300])
        flash_holds(r, full, {2: BLOCKS[2], 3: 1000}, many_bad)
        stepped = sum(BAD_BLOCK_LINE in line for line in r.lines())
        r.check("each bad block stepped over with the writer's message (301)", stepped == 301, str(stepped))

    def reference(mtd):
        """mtd-utils' flash_erase + nandwrite -p leave what the upgrader leaves."""
        def check(r):
            got, want = r.flash(mtd), expected_flash(full.flash[mtd], BLOCKS[mtd], BAD[mtd])
            r.check(f"nandwrite -p leaves mtd{mtd} as expected", got == want)
            upgrader_flash = (work / "full-file" / "flash" / f"mtd{mtd}.bin")
            r.check(f"the upgrader's mtd{mtd} equals nandwrite -p's byte for byte",
                    upgrader_flash.exists() and upgrader_flash.read_bytes() == got)
        return check

    def sample_run(r):
        # The demo's run: the sample device as described, the sample image as packed.
        full_upgrade(r, example.path, romtool)

    def geometry_blocks(r):
        pattern = bytes((i * 7 + 1) & 0xFF for i in range(ERASE_BLOCK))
        erased = b"\xff" * ERASE_BLOCK

        def blocks_of(data, count):
            return data + erased * (count - len(data) // ERASE_BLOCK)
        mtd2, mtd3, mtd4 = r.flash(2), r.flash(3), r.flash(4)
        r.check("mtd2, data of exactly 3 blocks: blocks 0-2 the data, every later block erased (the earlier "
                "pattern in block 5 too)", mtd2 == blocks_of(geometry.flash[2], 32))
        r.check("mtd3, range of 2.5 blocks: blocks 0-1 the data, block 2 (the range's half block) neither erased "
                "nor written", mtd3 == geometry.flash[3] + pattern + erased * 61)
        r.check("mtd4, same version, not forced: never written (its earlier pattern kept)",
                mtd4 == pattern + erased * 15 and not r.logged("part_blocks:16,"))

    def burn_fails(code_text):
        return {"logged": [(f"{code_text} and \"burn flash failed!\" logged", code_text), "burn flash failed!"],
                "locks": ("released: 0xC002 freed (1)", {PROCESS_LOCK: 1}),
                "failure": (0, WATCHDOG_WRITING), "untouched": (3,),
                "extra": lambda r: flash_written_up_to(r, 2, full.flash[2], BLOCKS[2], BAD[2], 2)}

    def stop_fails(notices, watchdog):
        # the process lock comes before both stops, and a failed stop frees it
        return {"logged": ["killapps failed!"], "notices": notices, "locks": ("released: 0xC002 freed (1)",
                                                                              {PROCESS_LOCK: 1}),
                "failure": (-192, watchdog), "untouched": (0, 1, 2, 3)}

    def unmappable(line):
        return {"logged": [line], "locks": ("released: 0xC002 freed (1)", {PROCESS_LOCK: 1}),
                "failure": (0, WATCHDOG_UI_UP), "untouched": (0, 1, 2, 3)}

    def handoff(argv_tail, shm=False):
        facts = {"handoff": argv_tail, "commands_lacks": [("nothing interpreted by a shell", "found")],
                 "logged": ["upgrader_tool_check /tmp/upgrader_tool exist"], "ends": True, "watchdog": WATCHDOG_UI_UP,
                 "untouched": (0, 1, 2, 3), "locks": ("process lock 0xC002 left held (0)", {PROCESS_LOCK: 0})}
        if shm:
            facts["locks"] = ("process lock 0xC002 left held (0), buffer lock freed for the tool (0xA130 1)",
                              {PROCESS_LOCK: 0, BUFFER_LOCK: 1})
            facts["commands_has"] = [("a peer can take the buffer lock after the run", "buffer lock free")]
        return facts

    def mtd2_written(r):
        r.check("mtd2, the partition before, holds the image's data",
                r.flash(2) == expected_flash(full.flash[2], BLOCKS[2], BAD[2]))

    untouched = (0, 1, 2, 3)
    freed = ("released: 0xC002 freed (1)", {PROCESS_LOCK: 1})

    def not_signed(reason, state=0, shm=False):
        """A refusal for the signature: -102 on the display, nothing written: no flash,
        no /config/config_modify (the validation writes it for an accepted image), the
        saved configuration kept, no restart."""
        def nothing_written(r):
            files = r.r["files"]
            r.check("no /config/config_modify written", not (files["/config/config_modify"] or {}).get("present"),
                    json.dumps(files["/config/config_modify"]))
            r.check("/config/etc kept", (files["/config/etc"] or {}).get("present") is True,
                    json.dumps(files["/config/etc"]))
        locks = {PROCESS_LOCK: 1, BUFFER_LOCK: 1 if shm else None}
        return {"notices": [2, 1], "failure": (-102, WATCHDOG_UI_UP, state), "untouched": untouched,
                "locks": ("released: 0xC002 freed (1)" + (", 0xA130 freed (1)" if shm else ", 0xA130 never created"),
                          locks),
                "logged": ["rom pack check failed! ID:-102", "UPD_MSG_IMAGE_NOT_SIGNED", reason],
                "extra": nothing_written}
    both_held = ("nothing released: 0xC002 and 0xA130 held (0)", {PROCESS_LOCK: 0, BUFFER_LOCK: 0})
    full_progress = (full_run_progress([(BLOCKS[2], BAD[2]), (BLOCKS[3], BAD[3])]), "progress frames for mtd2 and mtd3")

    cases = [
        Case("full-file", "full upgrade in file mode", sample_data(**FILE_MODE), full, {
            "full": True, "extra": no_remote_log,
            # The first wait takes the free lock at once; the second finds it taken by the run itself.
            "locks_before": ("0xB012 absent before the run (the probe creates it free)", {CONFIG_SAVE_LOCK: None}),
            "waits": [("first configuration-save wait takes the free lock at once", 1, 0),
                      ("second wait: ten 1-s tries on the lock the run itself holds", 2, 10)],
            "locks": ("file mode: no buffer lock 0xA130", {BUFFER_LOCK: None})}),
        Case("nandwrite-mtd2", "mtd-utils' reference for mtd2", sample_data(start__mode="none"), full,
             {"extra": reference(2)}),
        Case("nandwrite-mtd3", "mtd-utils' reference for mtd3", sample_data(start__mode="none"), full,
             {"extra": reference(3)}),
        Case("full-shm-remote-log", "full upgrade from the shared buffer, remote log on",
             sample_data(**SHM, files__debug_file=DEBUG_ON), full, {
                 "full": {"buffer_lock": 0}, "extra": every_line_remote,
                 "commands_has": [("buffer lock still held after a finished run (a peer waits for it)",
                                   "buffer lock held")]}, after=LOCK_PROBE),
        Case("same-version", "the installed version", sample_data(versions__RomVersion="2.0.0.0"), full, {
            "progress": (SAME_VERSION_PROGRESS, "progress 16, 26 ... 96, then 100"), "rebooted": WATCHDOG_UI_UP,
            "untouched": untouched, "logged": [("UPD_MSG_ROM_VERSION_SAME logged", "UPD_MSG_ROM_VERSION_SAME")]}),
        Case("refused-file", "a refused image, file mode", sample_data(), refused_image, {
            "notices": [2, 1], "locks": ("released: 0xC002 freed (1), 0xA130 never created",
                                         {PROCESS_LOCK: 1, BUFFER_LOCK: None}),
            "extra": refused(0), "untouched": untouched}),
        Case("refused-shm", "a refused image, shared buffer in state 0x2a",
             sample_data(**SHM, standins__producer={"state": 0x2A}), refused_image, {
                 "notices": [2, 1], "locks": ("released: 0xC002 freed (1), 0xA130 freed (1)",
                                              {PROCESS_LOCK: 1, BUFFER_LOCK: 1}),
                 "extra": refused(0x2A), "untouched": untouched}),
        Case("missing-file", "no image file", sample_data(), full, {
            "logged": ["/testQ47.rom isnot exist !\n"], "locks": freed, "failure": (-199, WATCHDOG_BEFORE_STOP),
            "untouched": untouched}, no_image=True),
        Case("buffer-failed", "buffer in state 0xFFFFFFFE", sample_data(**SHM, standins__producer={"state": 0xFFFFFFFE}),
             full, {"logged": ["upgrader_state is failed\n"], "locks": both_held,
                    "failure": (-199, WATCHDOG_UI_UP, 0xFFFFFFFE)}),
        Case("no-buffer", "no shared buffer", sample_data(**SHM, standins__producer=False), full,
             {"locks": both_held, "failure": (-198, WATCHDOG_UI_UP)}),
        Case("handoff-file", "hand-off, file mode, odd image path", sample_data(start__image_path=ODD_PATH), tool,
             handoff([ODD_PATH]), after=PWNED_PROBE),
        Case("handoff-file-dash", "hand-off, file mode, argument starting with '-'",
             sample_data(start__image_path="/" + DASH_ARG, start__args=[DASH_ARG]), tool, handoff([DASH_ARG]),
             after=PWNED_PROBE),
        Case("handoff-shm", "hand-off, shared buffer", sample_data(**SHM), tool, handoff([], shm=True), after=LOCK_PROBE),
        Case("as-tool", "started as /tmp/upgrader_tool", sample_data(start__program="/tmp/upgrader_tool"), full, {
            "full": {"process_lock": TOOL_PROCESS_LOCK}, "handoff": None,
            "logged": [("process lock 0xC003 taken", "locked upgrader_tool_process")],
            "locks": ("process lock 0xC003 taken (0), 0xC002 never created",
                      {TOOL_PROCESS_LOCK: 0, PROCESS_LOCK: None})}),
        # Paths the guest's scripts must quote: the program's own rule refuses the first
        # (not /app/bin/upgrader) and runs the second as a tool (its prefix).
        Case("program-space", "installed as /app/bin/my upgrader (a space)",
             sample_data(start__program="/app/bin/my upgrader"), full, {
                 "logged": ["upgrader path error\n"], "ends": True, "no_failure": True, "nothing_touched": True,
                 "semaphores_untouched": True, "untouched": untouched}),
        Case("program-quote", "started as a tool whose path has quotes and spaces",
             sample_data(start__program="/tmp/upgrader_tool it's \"a\" b"), full, {
                 "full": {"process_lock": TOOL_PROCESS_LOCK}, "handoff": None}),
        Case("config-saver", "the configuration saver holds 0xB012", sample_data(standins__config_saver=True), full, {
            "rebooted": WATCHDOG_WRITING, "stopped_twice": True, "holds": True,
            "waits": [("first wait: the notice's 3 s, then ten 1-s tries while the saver holds 0xB012", 1, 10),
                      ("second wait: the notice's 3 s, then ten 1-s tries while the saver holds 0xB012", 2, 10)],
            "lock_untouched": (CONFIG_SAVE_LOCK, 0, "0xB012 held by the saver (0) before and after, untouched by the run"),
            "commands_has": [("the saver still holds 0xB012 after the run (a peer waits for it)",
                              "configuration-save lock held")]}, after=SAVER_PROBE),
        Case("first-stop-fails", "the first application stop fails", sample_data(scripts__killapps="fail"), full,
             stop_fails([2, 3], WATCHDOG_BEFORE_STOP)),
        Case("second-stop-fails", "the second application stop fails", sample_data(scripts__killapps=["ok", "fail"]),
             full, stop_fails([2, 2, 3], WATCHDOG_UI_UP)),
        Case("write-fails", "a page write fails (nandsim weak page)",
             sample_data(nand__write_failures=[{"mtd": 2, "block": 3, "page": 5, "after": 0}]), full,
             burn_fails("UPD_MSG_FLASH_WRITE_ERR")),
        Case("erase-fails", "an erase fails (nandsim weak block)",
             sample_data(nand__erase_failures=[{"mtd": 2, "block": 3, "after": 0}]), full,
             burn_fails("UPD_MSG_FLASH_ERASE_ERR")),
        Case("too-many-args", "three arguments", sample_data(start__args=["a", "b", "c"]), full, {
            "exit": (-200, 56), "nothing_touched": True, "semaphores_untouched": True,
            "logged": [("usage line with the program path twice",
                        "usage: /app/bin/upgrader  or  /app/bin/upgrader rom_file")],
            "not_logged": [("no configuration-save probe, no process lock logged", ["cfg_semid", "wait lock"])]}),
        Case("two-args", "two arguments", sample_data(start__args=["/tmp/update.rom", "b"]), full, {
            "exit": (-1, 255), "logged": ["arg error please check!"], "extra": arg_error_after_lock,
            "not_logged": [("no configuration-save probe", ["cfg_semid:"])], "nothing_touched": True,
            "only_process_lock": True}),
        Case("path-refused", "installed as /app/bin/upgrader2", sample_data(start__program="/app/bin/upgrader2"), full, {
            "logged": ["upgrader path error\n"], "ends": True, "no_failure": True, "nothing_touched": True,
            "semaphores_untouched": True, "untouched": untouched}),
        Case("second-upgrader", "another upgrader holds 0xC002", sample_data(standins__other_upgrader=True), full, {
            "logged": ["lock upgrader_process failed\n"], "ends": True, "no_failure": True, "nothing_touched": True,
            "lock_untouched": (PROCESS_LOCK, 0,
                               "0xC002 held by the other upgrader (0) before and after, untouched by the run"),
            "untouched": untouched}),
        # Nothing is erased that cannot be written.
        Case("too-few-good-blocks", "bad blocks leave too few good blocks",
             {**sample_data(), "nand": {"partitions": [8, 8, 4, 64], "bad_blocks": [{"mtd": 2, "block": 1},
                                                                                    {"mtd": 2, "block": 2}]}},
             short, {"logged": [("the refusal names /dev/mtd2, the blocks needed and the good ones",
                                 "Data do not fit /dev/mtd2: 0x50000 bytes need 3 good blocks, its range holds 2 of "
                                 "4 blocks: nothing erased or written"), "UPD_MSG_FLASH_WRITE_ERR"],
                     "failure": (0, WATCHDOG_WRITING), "extra": pattern_kept(2, (0, 3), 4)},
             commands=prefill(2, (0, 3))),
        Case("range-past-device", "a range of 6 blocks for a 2-block mtd2, a pattern on it first",
             sample_data(nand__partitions=[8, 8, 2, 64], nand__bad_blocks=[],
                         env__ranges={"mtd2": [0x200000, 0x2C0000], "mtd3": [0x2C0000, 0xA40000]}),
             short, {"logged": [("the range longer than the device told",
                                 "/dev/mtd2: its range holds 6 blocks, the device 2 (0x40000 bytes): the blocks past "
                                 "its end are left out"),
                                ("the refusal before any erase",
                                 "Data do not fit /dev/mtd2: 0x50000 bytes need 3 good blocks, its range holds 2 of "
                                 "2 blocks on the device: nothing erased or written"), "UPD_MSG_FLASH_ERASE_ERR"],
                     "failure": (0, WATCHDOG_WRITING), "extra": pattern_kept(2, (0, 1), 2)},
             commands=prefill(2, (0, 1))),
        # The bytes written are the bytes validated: the second stop script changes or
        # cuts the image after the validation.
        Case("changed-file", "4 bytes of mtd3's data block 2 changed by the second stop script, file mode",
             sample_data(**FILE_MODE), full, {
                 "logged": [("the refused block named with both digests",
                             "partition 1 (/dev/mtd3): block 2 differs from the validated image: digest "),
                            "UPD_MSG_FLASH_WRITE_ERR", "burn flash failed!"],
                 "failure": (0, WATCHDOG_WRITING),
                 "commands_has": [("the second stop script changed the image", "image changed")],
                 "extra": both(mtd2_written, left_before_block(3, full.flash[3], BLOCKS[3], BAD[3], 2, (4, 6)))},
             commands=prefill(3, (4, 6)) + stop_hook(2, (
                 f"printf XXXX | dd of=/tmp/update.rom bs=1 seek={data_offset(full, 3) + 2 * ERASE_BLOCK + 100} "
                 "conv=notrunc 2>/dev/null && echo 'image changed' >> $O/commands.txt\n")),
             changes_image=True),
        Case("changed-shm", "4 bytes of mtd3's data block 2 changed by the second stop script, shared buffer",
             sample_data(**SHM), full, {
                 "logged": [("the refused block named with both digests",
                             "partition 1 (/dev/mtd3): block 2 differs from the validated image: digest "),
                            "UPD_MSG_FLASH_WRITE_ERR", "burn flash failed!"],
                 "failure": (0, WATCHDOG_WRITING),
                 "commands_has": [("the second stop script changed the buffer", "wrote 4 bytes at")],
                 "extra": both(mtd2_written, left_before_block(3, full.flash[3], BLOCKS[3], BAD[3], 2, (4, 6)))},
             commands=prefill(3, (4, 6)) + stop_hook(2, (
                 f"$APPS/image-loader poke {data_offset(full, 3) + 2 * ERASE_BLOCK + 100} XXXX >> $O/commands.txt\n"))),
        Case("shortened-file", "the image file cut inside mtd3's data block 2 by the second stop script",
             sample_data(**FILE_MODE), full, {
                 "logged": [("the short block named",
                             "partition 1 (/dev/mtd3): block 2 of the image ends after 0x64 of 0x20000 bytes: the "
                             "image is shorter than validated; not written"),
                            "UPD_MSG_FLASH_WRITE_ERR", "burn flash failed!"],
                 "not_logged": [("no signal caught", ["Catch a signal"])],
                 "failure": (0, WATCHDOG_WRITING),
                 "commands_has": [("the second stop script cut the image", "image cut")],
                 "extra": both(mtd2_written, left_before_block(3, full.flash[3], BLOCKS[3], BAD[3], 2, (4, 6)))},
             commands=prefill(3, (4, 6)) + stop_hook(2, (
                 f"dd of=/tmp/update.rom bs=1 seek={data_offset(full, 3) + 2 * ERASE_BLOCK + 100} count=0 "
                 "2>/dev/null && echo 'image cut' >> $O/commands.txt\n")),
             changes_image=True),
        # The tool due to take over is gone: a failure, and the partitions before it
        # are not written either (result 11 left those after it unmarked).
        Case("result-11", "an embedded upgrader before mtd3, no tool at the hand-off", sample_data(), tool_first, {
            "commands_has": [("the extracted tool was gone before the hand-off check", "tool removed")],
            "handoff": None, "failure": (0, WATCHDOG_UI_UP), "untouched": untouched,
            "logged": [("\"upgrader_tool_check /tmp/upgrader_tool start failed\" logged",
                        "upgrader_tool_check /tmp/upgrader_tool start failed"),
                       ("the lstat's errno logged", "/tmp/upgrader_tool: lstat failed: No such file or directory (errno 2)")]},
             commands=TOOL_REMOVER),
        Case("cfg-semid-negative", "no semaphore set left for 0xB012", sample_data(), full, {
            "logged": ["SEM_KEY_SAVE_FILE get failed! Is save mode?\n", "cfg_semid:ffffffff\n"],
            "rebooted": WATCHDOG_WRITING, "holds": True,
            "waits": [("first wait skipped: the notice's 3 s only", 1, 0),
                      ("second wait skipped: the notice's 3 s only", 2, 0)],
            "locks_before": ("no set for 0xB012 before the run", {CONFIG_SAVE_LOCK: None}),
            "locks": ("no set for 0xB012 after the run; 0xC002 (the one set there is room for) taken by it",
                      {CONFIG_SAVE_LOCK: None, PROCESS_LOCK: 0})}, commands=NO_ROOM_FOR_SETS),
        Case("empty-image", "an image file of 0 bytes (cannot be mapped)", sample_data(), empty,
             unmappable("memory map failed!\n")),
        Case("image-is-folder", "the argument names a folder (cannot be opened)",
             sample_data(start__args=["/app/scripts"]), full, unmappable("/app/scripts File open failed!\n")),
        Case("sample-demo", "the sample device and the sample image (./dev demo's run)", _sample_device(), example,
             {"rig": False, "extra": sample_run, "rebooted": FULL_RUN_WATCHDOG, "no_failure": True}),
        Case("geometry", "data of whole blocks, a range of 2.5 blocks, a partition not marked for writing",
             sample_data(nand__partitions=[8, 8, 32, 64, 16], nand__bad_blocks=[], nand__readback=[0, 1, 2, 3, 4],
                         env__ranges={"mtd3": [0x600000, 0x650000]}, versions__Mtd4Version="1.0.0.4"),
             geometry, {"rebooted": WATCHDOG_WRITING, "extra": geometry_blocks,
                        "logged": [("\"last size:0\" logged at the first good block after the data", "last size:0\n")],
                        "progress": (full_run_progress([(32, []), (2, [])]),
                                     "progress for two written partitions (n = 2), 100 from the writer, 100")},
             commands=GEOMETRY_PREFILL),
        Case("bin-copy-fails", "the copy of /bin fails five times (/tmp/bin a read-only mount point)",
             sample_data(), full, {
                 "exit": (-189, 67), "logged": ["copy_bins failed!\n", ("the removal's failure logged",
                                                                       "remove /tmp/bin failed")],
                 "extra": bin_removal_gave_up, "only_process_lock": True, "watchdog": WATCHDOG_BEFORE_STOP,
                 "notice_count": 0}, commands=BIN_UNREMOVABLE),
        # Nothing the run writes or runs in /tmp goes through what it finds there.
        Case("env-link", "a link planted at /tmp/corvelle_env_file", sample_data(), full, {
            "full": True, "commands_has": [("the link's target unchanged", "precious_env unchanged")]},
             commands=ENV_LINK + precious_copies("precious_env"), after=precious_kept("precious_env")),
        Case("bin-links", "links planted at /tmp/bin/cat and /tmp/bin/sh", sample_data(), full, {
            "full": True, "commands_has": [("/tmp/bin/cat's target unchanged", "precious_cat unchanged"),
                                           ("/tmp/bin/sh's target unchanged", "precious_sh unchanged")],
            "commands_lacks": [("the planted cat never ran", "planted cat ran")]},
             commands=BIN_LINKS + precious_copies("precious_cat", "precious_sh"),
             after=precious_kept("precious_cat", "precious_sh")),
        # The tool searches the whole tree and writes 65 MiB: the namespace waits for it
        # to end (linger is the most it waits), which on a loaded machine is past 5 s.
        Case("hostile-tool", "an embedded upgrader links the output files to host files and /dev/zero",
             sample_data(start__linger=60), hostile, {"rig": False, "extra": hostile_kept_out(secret)}),
        Case("tool-dir", "a folder at /tmp/upgrader_tool, an image that hands off", sample_data(), tool, {
            "handoff": None, "notices": [2, 1], "failure": (-101, WATCHDOG_UI_UP), "untouched": untouched,
            "locks": freed,
            "logged": [("the folder could not be removed", "unlink /tmp/upgrader_tool failed"),
                       "rom pack check failed! ID:-101", "UPD_MSG_UPGRADER_NOT_EXTRACTED"],
            "commands_has": [("the folder's content kept", "folder kept")]},
             commands="mkdir /tmp/upgrader_tool && echo kept > /tmp/upgrader_tool/inside\n",
             after="grep -qx kept /tmp/upgrader_tool/inside && echo 'folder kept' >> $O/commands.txt; true\n"),
        # The writer: partitions sharing their data, an image on read-only media, a chip
        # of 64 KiB erase blocks.
        Case("shared-data-encrypted", "two partitions sharing their encrypted data", sample_data(), shared, {
            "holds": True, "untouched": (0, 1), "rebooted": WATCHDOG_WRITING, "no_failure": True,
            "progress": full_progress}),
        Case("image-read-only", "the image file on a read-only mount",
             sample_data(start__image_path=f"{RO_DIR}/update.rom"), full, {
                 "full": True, "not_logged": [("no open failure", ["File open failed!"])],
                 "commands_has": [("the image lies on a read-only mount", "mounted read-only")],
                 "commands_lacks": [("the read-only mount worked", "failed"),
                                    ("the image's media not writable", "writable")]}, commands=READ_ONLY_MOUNT),
        Case("many-bad-blocks", "300 bad blocks in a 1000-block mtd3", many_bad_device, full, {
            "rebooted": WATCHDOG_WRITING, "no_failure": True, "extra": many_bad_blocks}),
        Case("erase-block-64k", "a chip of 64 KiB erase blocks, bad ones in either half of a block", small_blocks, full, {
            "full": True, "extra": two_halves,
            "logged": [("each 128 KiB block checked and erased as two erase blocks",
                        "/dev/mtd2: erase size 0x10000: each 0x20000-byte block is checked and erased as 2 erase "
                        "blocks"), ("mtd3 checked and erased by erase blocks", "/dev/mtd3: erase size 0x10000")]
            + [(f"bad erase block at {offset} found", f"found a bad block at {offset}, skip it")
               for offset in ("0x30000", "0x20000", "0x70000")]}, commands=SMALL_PREFILL),
        # Only the upgrader this run extracted is started; a failed start is a failure;
        # a refused upgrader changes nothing.
        Case("planted-tool", "a /tmp/upgrader_tool planted before the run, an image without an upgrader",
             sample_data(files__upgrader_tool="recorder"), full, {
                 "full": True, "handoff": None, "extra": planted_tool_removed,
                 "logged": ["/tmp/upgrader_tool existed before the run, removed"]}),
        Case("broken-tool", "an embedded upgrader the device cannot execute", sample_data(), broken_tool, {
            "logged": [("\"execv /tmp/upgrader_tool failed\" logged with its errno",
                        "execv /tmp/upgrader_tool failed: Exec format error (errno 8)")],
            "handoff": None, "notices": [2, 2], "failure": (0, WATCHDOG_UI_UP), "untouched": untouched}),
        Case("second-during-write", "a second /app/bin/upgrader started while the first writes",
             sample_data(nand__partitions=[8, 8, 32, 256]), long_write, {
                 "holds": {2: 32, 3: 256}, "rebooted": WATCHDOG_WRITING, "extra": one_run_of_two,
                 "commands_has": [("a second /app/bin/upgrader started while the first was writing",
                                   "second upgrader started during the write"),
                                  ("the second returned 0", "second upgrader: exit_code 0\n")],
                 "stopped_twice": True,
                 "no_failure": True}, commands=SECOND_DURING_WRITE, after=SECOND_STATUS),
        # Signed images on a device that holds release keys. The agreement pairs of the
        # group "signed" show the code, the flash and the display's code of each case
        # (and the cases these do not repeat: two keys with the first, changed after
        # signing and no key from the shared buffer); these show the display's frames,
        # the watchdog, the locks, the notices, the files and the log's reason.
        Case("signed-file", "a signed image, its key installed", sample_data(files__release_keys=release_key),
             signed_full, {"full": True}),
        Case("unsigned-file", "an unsigned image, a key installed", sample_data(files__release_keys=release_key),
             full, not_signed("image signature refused: no signature trailer")),
        Case("signed-changed-file", "signed, then one byte of mtd2's data changed with every checksum right",
             sample_data(files__release_keys=release_key), changed_full,
             not_signed(f"image signature refused: the signature by key {key_id('release')} does not match the image")),
        Case("signed-other-file", "signed by a key the device does not hold",
             sample_data(files__release_keys=release_key), other_full,
             not_signed(f"image signature refused: signed by key {key_id('other')}, which is not installed")),
        Case("signed-two-keys", "two keys installed, an image signed by the second",
             sample_data(files__release_keys=["keys/release.pub", "keys/other.pub"]), other_full, {"full": True}),
        Case("signed-no-key", "a signed image on a device without a key (as an unsigned one)", sample_data(),
             signed_full, {"full": True}),
        Case("signed-shm", "a signed image from the shared buffer, its key installed",
             sample_data(**SHM, files__release_keys=release_key), signed_full, {"full": {"buffer_lock": 0}}),
        Case("unsigned-shm", "an unsigned image from the shared buffer, a key installed",
             sample_data(**SHM, files__release_keys=release_key, standins__producer={"state": 0x2A}), full,
             not_signed("image signature refused: no signature trailer", state=0x2A, shm=True)),
    ]
    return cases


def main(argv):
    parser = argparse.ArgumentParser(prog="scenarios")
    parser.add_argument("--out", default=str(PROJECT / "build" / "devsim-scenarios"))
    # four guests on two cores: the runs are mostly the program's pauses (sim/README.md)
    parser.add_argument("--guests", type=int, default=4)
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
            device = Device(work / f"{c.name}.toml", c.device)
            if c.name.startswith("nandwrite-"):
                mtd = int(c.name[-1])
                scenarios.append(runner.nandwrite_reference(device, mtd, c.image.flash[mtd], work / c.name))
                continue
            scenarios.append(runner.Scenario(device=device, image=None if c.no_image else c.image.path,
                                             out=work / c.name, commands=c.commands, after=c.after,
                                             sample_ms=runner.CHECK_SAMPLE_MS))
        # The references and the full run first in one guest, so the comparison finds both.
        runner.run_in_guests(scenarios, guests=args.guests)
    except NotBuilt as e:
        print(f"scenarios: {e}", file=sys.stderr)
        return 2
    except (RigFailure, DescriptionError) as e:
        print(f"scenarios: rig failure: {e}", file=sys.stderr)
        return 3
    failed = 0
    for c in cases:
        try:
            report = Report(work / c.name)
            check_facts(report, c)
            if c.changes_image:
                image = report.r["image"]
                report.check("the image file changed during the run (SHA-256)", image["unchanged"] is False,
                             json.dumps(image))
            else:
                image_unchanged(report)
        except Exception as e:  # a report the checks cannot read is a failed scenario
            print(f"FAIL {c.name}: report unreadable: {e!r}")
            failed += 1
            continue
        bad = report.failed()
        failed += bool(bad)
        wall = (report.r["program"] or {}).get("wall_s")
        print(f"{'ok  ' if not bad else 'FAIL'} {c.name:<22} {c.what}" + (f" ({wall} s)" if wall else ""))
        for name, ok, detail in report.results:
            if not ok:
                print(f"       FAIL {name}: {detail}"[:600])
    # the rig's own memory (its guests not counted): what it read of the guests' output stays bounded
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"scenarios: {len(cases) - failed} of {len(cases)} passed in {time.monotonic() - started:.0f} s; "
          f"the rig's peak RSS {peak_mib:.0f} MiB")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
