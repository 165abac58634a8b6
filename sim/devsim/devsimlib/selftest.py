"""The rig's checks of itself, in one guest boot.

1. A reboot() in the child PID namespace is recorded as a reboot request, the
   namespace is not the guest's initial one, and the guest goes on to run the
   next scenario to its end.
2. Data written with mtd-utils' flash_erase + nandwrite -p reads back
   identical through the rig's read-back, bad blocks skipped.
3. MEMGETBADBLOCK answers exactly the configured bad blocks, in every partition
   of the chip (the listed ones and the unnamed rest, which has none).
4. A configured erase failure fails the erase after the allowed ones; a
   configured write failure fails the next write; their neighbours work.
5. The SoC stand-in serves hwid and mcu_ver as described (empty texts too) and records what
   the shell's "echo 120 > /proc/misc_ak0/watchdog_time" and the backlight
   request did.
6. The device's own world: /dev/log lines are recorded with their priority, a
   frame sent from br0 reaches the remote-log listener (when maclog-listen is
   built), the stop scripts behave as described run by run, and the hand-off
   stand-in records its arguments byte for byte.
7. A program that cannot be executed is told as a rig failure.
8. The power-cut rig's kept flash: a partition saved with its OOB (nand-save),
   kept blocks laid over it, the later over the earlier, and one block's first
   half of pages erased (nand-compose, as a cut erase leaves it), written back to
   an erased partition (nand-restore), reads back as that.
9. The semaphore dumps before and after the program hold exactly the sets there
   are, with their values (a lock taken before the program, one the program
   creates and frees), and each "/bin/sh -c" the program runs is recorded in order.
"""

import json
import random
import sys
import time
from pathlib import Path

from . import guest_paths as paths
from . import runner
from .device import CHIP_BLOCKS, ERASE_BLOCK, PAGE_SIZE, Device
from .errors import DescriptionError, RigFailure
from .expectations import PROGRESS, expected_flash
from .prepare import shell_quote

EIO = 5
# The program of the locks scenario: creates and frees 0xA130, then has the shell run two commands.
LOCKS_SHELL = (f"{paths.APPS}/lock-holder 0xA130 --seconds 0 --release-on-exit > /dev/null; "
               "/bin/sh -c 'echo one'; /bin/sh -c 'echo two'")
MTD3 = paths.mtd_device(3)
HANDOFF_ARGS = ["/tmp/a b.rom", "it's; $(reboot) `id` \\ \"q\"", "-x", ""]


def _device(path, data):
    return Device(path, data)


def _kept(block, record):
    """One kept block as the power-cut tracer saves it: its number (4 bytes, little-endian), then its record."""
    return block.to_bytes(4, "little") + record


def _quiet_standins():
    return {"ui_display": False, "notice_listeners": [], "maclog_listener": False, "producer": False}


class Checks:
    def __init__(self):
        self.results = []

    def check(self, name, ok, detail=""):
        self.results.append((name, bool(ok), detail))
        print(f"  {'ok  ' if ok else 'FAIL'} {name}" + (f": {detail}" if detail and not ok else ""), flush=True)

    @property
    def failed(self):
        return [r for r in self.results if not r[1]]


def main(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    try:
        reboot = runner.Scenario(
            device=_device(out / "reboot.toml", {
                "nand": {"partitions": [8, 8]},
                "standins": _quiet_standins(),
                "start": {"mode": "none", "args": ["-f"], "timeout": 60, "linger": 1},
            }),
            image=None, out=out / "reboot", guest_program="/sbin/reboot")

        flash_data = random.Random(8).randbytes(12 * ERASE_BLOCK + 3 * PAGE_SIZE + 1000)
        mtd2_blocks, mtd2_bad = 40, [3, 7]
        flash_device = _device(out / "flash.toml", {
            "soc": {"hwid": "version=19", "mcu_ver": "16777215"},
            "nand": {
                # mtd4: mtd2's size, erased, for mtd2's flash composed and written back
                "partitions": [8, 8, mtd2_blocks, 40, mtd2_blocks],
                "bad_blocks": [{"mtd": 0, "block": 0}, {"mtd": 2, "block": 3}, {"mtd": 2, "block": 7},
                               {"mtd": 3, "block": 39}],
                "erase_failures": [{"mtd": 3, "block": 10, "after": 1}],
                "write_failures": [{"mtd": 3, "block": 12, "page": 0, "after": 0}],
            },
            "standins": _quiet_standins(),
            "start": {"mode": "none"},
        })
        commands = "\n".join([
            f"R=$O/{paths.COMMANDS_RECORD}",
            runner.nandwrite_commands(2, "$S/data.bin", "$R"),
            "for step in " + " ".join(f"'{step} {MTD3} {block}'" for step, block in (
                ("erase-block", 10), ("erase-block", 10), ("erase-block", 11), ("erase-block", 12),
                ("write-block", 12), ("write-block", 11))) + "; do",
            "    echo \"$step $($HELPER $step)\" >> $R",
            "done",
            # mtd2 saved, kept blocks over it (2 erased, then bad; 5 bad), block 1 half erased, onto mtd4
            f"$HELPER nand-save {paths.mtd_device(2)} /tmp/base.nand; echo \"nand-save $?\" >> $R",
            f"$HELPER nand-compose {paths.mtd_device(2)} /tmp/composed.nand /tmp/base.nand --erase-half "
            f"{ERASE_BLOCK + 5} $S/kept-1.delta $S/kept-2.delta; echo \"nand-compose $?\" >> $R",
            # nand-restore writes onto a fresh chip's erased blocks: mtd4 holds the installed firmware
            f"flash_erase -q {paths.mtd_device(4)} 0 0; echo \"flash_erase-mtd4 $?\" >> $R",
            f"$HELPER nand-restore {paths.mtd_device(4)} /tmp/composed.nand; echo \"nand-restore $?\" >> $R",
            # the chip's blocks after the listed partitions: the unnamed last partition
            f"echo \"mtdinfo-rest $($HELPER mtdinfo {paths.mtd_device(5)})\" >> $R",
            f"echo 120 > {paths.SOC_PROC}/watchdog_time",
            f"echo 0 > {paths.SOC_PROC}/watchdog_time",
            f"echo \"hwid $(cat {paths.SOC_PROC}/hwid)\" >> $R",
            f"echo \"mcu_ver $(cat {paths.SOC_PROC}/mcu_ver)\" >> $R",
            f"echo \"watchdog_time $(cat {paths.SOC_PROC}/watchdog_time)\" >> $R",
            "echo \"backlight $($HELPER backlight)\" >> $R",
            "",
        ])
        erased = b"G" + bytes(ERASE_BLOCK // PAGE_SIZE)  # a block record of unwritten pages
        flash = runner.Scenario(device=flash_device, image=None, out=out / "flash", commands=commands,
                                run_program=False, extra_files={
                                    "data.bin": flash_data,
                                    "kept-1.delta": _kept(5, b"B") + _kept(2, erased),
                                    "kept-2.delta": _kept(2, b"B")})
        world_device = _device(out / "world.toml", {
            # empty texts, after the previous scenario's: each entry reads as an empty line
            "soc": {"hwid": "", "mcu_ver": ""},
            "nand": {"partitions": [8]},
            "scripts": {"killapps": ["ok", "fail"]},
            "files": {"upgrader_tool": "recorder"},
            "standins": {**_quiet_standins(), "maclog_listener": True, "ui_display": True, "notice_listeners": [3]},
            "start": {"mode": "none"},
        })
        world_commands = "\n".join([
            f"R=$O/{paths.COMMANDS_RECORD}",
            "logger -p user.err 'devsim selftest line'",
            f"for f in hwid mcu_ver; do echo \"$f $(wc -c < {paths.SOC_PROC}/$f | tr -d ' ') bytes:$(cat {paths.SOC_PROC}/$f)\" >> $R; done",
            "$HELPER send-frame br0 'devsim selftest frame'",
            f"/{paths.stop_script('killapps')}; echo \"killapps $?\" >> $R",
            f"/{paths.stop_script('killapps')}; echo \"killapps $?\" >> $R",
            f"{paths.UPGRADER_TOOL} " + " ".join(shell_quote(a) for a in HANDOFF_ARGS),
            "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do",
            "    $APPS/ui-send progress 30 && break",
            "    sleep 0.1",
            "done",
            "$APPS/ui-send --to 3 4 2",
            # until the listeners have recorded what was sent (at most 5 s; the checks name what is missing)
            "for i in $(seq 100); do",
            f"    grep -q 'devsim selftest frame' $O/{paths.MACLOG_RECORD} 2>/dev/null && "
            f"[ -s $O/{paths.NOTICES_RECORD} ] && [ -s $O/{paths.UI_RECORD} ] && break",
            "    sleep 0.05",
            "done",
            "",
        ])
        world = runner.Scenario(device=world_device, image=None, out=out / "world", commands=world_commands,
                                run_program=False)
        unexecutable = runner.Scenario(
            device=_device(out / "exec.toml", {"nand": {"partitions": [8]}, "standins": _quiet_standins(),
                                               "start": {"mode": "none", "timeout": 60, "linger": 1}}),
            image=None, out=out / "exec", guest_program="/app/bin/no-such-program")
        locks = runner.Scenario(
            device=_device(out / "locks.toml", {"nand": {"partitions": [8]}, "standins": _quiet_standins(),
                                                "start": {"mode": "none", "args": ["-c", LOCKS_SHELL], "timeout": 60,
                                                          "linger": 1}}),
            image=None, out=out / "locks", guest_program="/bin/sh",
            commands=f"$APPS/lock-holder 0xB012 --seconds 0 > $O/{paths.standin_log('lock-holder')} 2>&1\n")
        boot = runner.run_scenarios([reboot, flash, world, unexecutable, locks])
    except (RigFailure, DescriptionError) as e:
        print(f"devsim selftest: rig failure: {e}", file=sys.stderr)
        return 3

    checks = Checks()
    print("devsim selftest:", flush=True)
    reboot_report = json.loads((out / "reboot" / paths.REPORT).read_text())
    program = reboot_report["program"]
    checks.check("reboot in the child PID namespace is recorded", program and program["reboot_requested"],
                 json.dumps(program and {k: program[k] for k in ("exit_status", "namespace_end_signal")}))
    ns = program["pid_namespace"] if program else {}
    checks.check("the program ran in a PID namespace other than the guest's initial one",
                 ns.get("program") and ns.get("program") != ns.get("outer") and ns.get("program") != "pid:[4026531836]",
                 json.dumps(ns))

    # The host writes every scenario's report; that the guest went on shows in its
    # console lines and in the next scenario's end in the guest.
    events = [e for _, e in boot["events"]]
    report = json.loads((out / "flash" / paths.REPORT).read_text())
    checks.check("the guest went on after the reboot and ran the next scenario to its end",
                 any(e.startswith("scenario 01 end") for e in events) and
                 "the scenario did not run to its end in the guest" not in report["rig"]["failures"],
                 json.dumps(events))
    checks.check("no rig failure", report["rig"]["ok"], "; ".join(report["rig"]["failures"]))
    lines = {}
    share_result = out / "flash" / paths.COMMANDS_RECORD
    for line in (share_result.read_text() if share_result.exists() else "").splitlines():
        key, _, value = line.rpartition(" ")
        lines[key] = value
    checks.check("flash_erase and nandwrite -p succeed", lines.get("flash_erase") == "0" and lines.get("nandwrite") == "0",
                 json.dumps(lines))
    dump = out / "flash" / "flash" / "mtd2.bin"
    expected = expected_flash(flash_data, mtd2_blocks, set(mtd2_bad))
    got = dump.read_bytes() if dump.exists() else b""
    first_difference = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), None)
    checks.check("nandwrite -p data reads back identical (bad blocks 3 and 7 skipped, 0xFF padding)",
                 got == expected, f"size {len(got)} vs {len(expected)}, first difference at {first_difference}")
    checks.check("nand-save, nand-compose, an erase of mtd4 and nand-restore succeed",
                 [lines.get(k) for k in ("nand-save", "nand-compose", "flash_erase-mtd4", "nand-restore")]
                 == ["0", "0", "0", "0"],
                 json.dumps(lines))
    kept_dump = out / "flash" / "flash" / "mtd4.bin"
    kept_want = bytearray(expected)
    for b in (2, 5):
        kept_want[b * ERASE_BLOCK:(b + 1) * ERASE_BLOCK] = b"\xff" * ERASE_BLOCK
    kept_want[ERASE_BLOCK:ERASE_BLOCK + ERASE_BLOCK // 2] = b"\xff" * (ERASE_BLOCK // 2)
    kept_got = kept_dump.read_bytes() if kept_dump.exists() else b""
    kept_bad = report["flash"].get("mtd4", {}).get("bad_blocks")
    checks.check("mtd2 composed and written back to mtd4 reads back as laid: block 1's first half erased, "
                 "blocks 2 and 5 bad (the later kept record over the earlier), the rest mtd2's",
                 kept_got == bytes(kept_want) and kept_bad == [2, 3, 5, 7],
                 f"bad blocks {kept_bad}, first difference at "
                 f"{next((i for i, (a, b) in enumerate(zip(kept_got, kept_want)) if a != b), None)}")
    for name, entry in report["flash"].items():
        if name == "mtd4":
            continue  # its bad blocks are mtd2's and the kept ones, checked above
        checks.check(f"MEMGETBADBLOCK of {name} answers exactly {entry['configured_bad_blocks']}",
                     entry.get("bad_blocks") == entry["configured_bad_blocks"] and not entry.get("bad_block_query_failed"),
                     f"answered {entry.get('bad_blocks')}")
    try:
        rest = json.loads(lines.get("mtdinfo-rest", ""))
    except json.JSONDecodeError:
        rest = {}
    rest_blocks = CHIP_BLOCKS - sum(flash_device.partitions)
    checks.check(f"MEMGETBADBLOCK of the unnamed rest (mtd5, {rest_blocks} blocks) answers no bad block",
                 rest.get("bad_blocks") == [] and rest.get("query_failed") is False
                 and rest.get("size") == rest_blocks * ERASE_BLOCK, json.dumps(rest)[:300])
    erase_results = [line.rpartition(" ")[2] for line in
                     (share_result.read_text() if share_result.exists() else "").splitlines()
                     if line.startswith(f"erase-block {MTD3} 10 ")]
    checks.check("the configured erase failure fails the erase after the allowed one (EIO)",
                 erase_results == ["0", str(EIO)], f"results {erase_results}")
    checks.check("a neighbouring block erases", lines.get(f"erase-block {MTD3} 11") == "0")
    checks.check("the configured write failure fails the next write (EIO)",
                 lines.get(f"erase-block {MTD3} 12") == "0" and lines.get(f"write-block {MTD3} 12") == str(EIO),
                 json.dumps({k: v for k, v in lines.items() if "mtd3 12" in k}))
    checks.check("a neighbouring block writes", lines.get(f"write-block {MTD3} 11") == "0")
    checks.check("hwid and mcu_ver are the described ones",
                 lines.get("hwid") == "version=19" and lines.get("mcu_ver") == "16777215", json.dumps(lines))
    values = [w.get("value") for w in report["watchdog"]]
    checks.check("watchdog history holds the shell's 120 then 0", values == [120, 0], f"history {values}")
    checks.check("watchdog_time reads the last value", lines.get("watchdog_time") == "0")
    backlight = report["backlight"]
    checks.check("the backlight request is recorded with 55000, 0",
                 lines.get("backlight") == "0" and len(backlight) == 1 and backlight[0]["request"] == "0x40046704"
                 and backlight[0]["words"] == [55000, 0], json.dumps(backlight))

    world_report = json.loads((out / "world" / paths.REPORT).read_text())
    syslog = [line for line in world_report["syslog"] if "devsim selftest line" in line["text"]]
    checks.check("a /dev/log line is recorded with its priority (user.err = 11)",
                 len(syslog) == 1 and syslog[0]["priority"] == 11, json.dumps(syslog))
    frames = [f for f in world_report["remote_log"] or [] if "devsim selftest frame" in f.get("text", "")]
    checks.check("a frame from br0 reaches the remote-log listener", len(frames) == 1 and
                 "maclog-listen" not in world_report["rig"]["standins_missing"],
                 "maclog-listen is not built" if "maclog-listen" in world_report["rig"]["standins_missing"]
                 else json.dumps(world_report["remote_log"]))
    checks.check("the next scenario starts with empty SoC histories", world_report["watchdog"] == []
                 and world_report["backlight"] == [], json.dumps([world_report["watchdog"], world_report["backlight"]]))
    # A program these checks need that is not built fails them, naming it.
    missing = sorted(({"ui-display", "notice-listener"} & set(world_report["rig"]["standins_missing"])) |
                     ({"ui-send"} - set(world_report["rig"]["apps"])))
    frames = [(f.get("code"), f.get("sender_id"), f.get("param1")) for f in world_report["ui_frames"] or []]
    checks.check("a UI frame sent to 210 is recorded (progress 30 from 65)", not missing and
                 frames == [(PROGRESS, 65, 30)],
                 f"not built: {', '.join(missing)}" if missing else json.dumps(world_report["ui_frames"]))
    notices = [(n.get("receiver_id"), n.get("code"), n.get("param1")) for n in world_report["notices"] or []]
    checks.check("a notice sent to 3 is recorded (code 4, 2)", not missing and notices == [(3, 4, 2)],
                 f"not built: {', '.join(missing)}" if missing else json.dumps(world_report["notices"]))
    world_lines = (out / "world" / paths.COMMANDS_RECORD).read_text().splitlines() \
        if (out / "world" / paths.COMMANDS_RECORD).exists() else []
    checks.check("empty hwid and mcu_ver reach the SoC stand-in (each reads as a bare newline)",
                 world_lines[:2] == ["hwid 1 bytes:", "mcu_ver 1 bytes:"], json.dumps(world_lines))
    checks.check("the stop script succeeds, then fails, as described", world_lines[2:] == ["killapps 0", "killapps 1"],
                 json.dumps(world_lines))
    checks.check("each stop-script run is recorded", len(world_report["scripts"]) == 2, json.dumps(world_report["scripts"]))
    handoff = world_report["files"]["handoff"] or []
    checks.check("the hand-off stand-in records its arguments byte for byte",
                 len(handoff) == 1 and handoff[0]["argv"] == [paths.UPGRADER_TOOL, *HANDOFF_ARGS], json.dumps(handoff))

    exec_report = json.loads((out / "exec" / paths.REPORT).read_text())
    checks.check("a program that cannot be executed is a rig failure, not its exit status 127",
                 not exec_report["rig"]["ok"] and any("could not be executed" in f for f in exec_report["rig"]["failures"]),
                 json.dumps(exec_report["rig"]["failures"]))

    locks_report = json.loads((out / "locks" / paths.REPORT).read_text())
    checks.check("the lock taken before the program was held (lock-holder said so)",
                 "holding lock 0xB012" in ((out / "locks" / paths.standin_log("lock-holder")).read_text()
                                           if (out / "locks" / paths.standin_log("lock-holder")).exists() else ""))
    dumps = locks_report.get("semaphores") or {}
    shown = {m: [(s["key"], s["values"]) for s in dumps.get(m) or []] for m in ("before", "after")}
    checks.check("the dump before the program holds exactly 0xB012, held (0)",
                 dumps.get("before") is not None and shown["before"] == [("0xB012", [0])], json.dumps(shown))
    before = {s["key"]: s for s in dumps.get("before") or []}
    after = {s["key"]: s for s in dumps.get("after") or []}
    checks.check("the dump after it: 0xB012 as it was, 0xA130 created and freed by the program (1)",
                 dumps.get("after") is not None and sorted(after) == ["0xA130", "0xB012"]
                 and after["0xB012"] == before.get("0xB012") and after["0xA130"]["values"] == [1]
                 and after["0xA130"]["otime"] > 0, json.dumps(dumps))
    commands = [c["command"] for c in locks_report.get("shell_commands") or []]
    checks.check("each \"/bin/sh -c\" of the program is recorded, in order", commands == [LOCKS_SHELL, "echo one", "echo two"],
                 json.dumps(commands))
    checks.check("no rig failure in the locks scenario", locks_report["rig"]["ok"], "; ".join(locks_report["rig"]["failures"]))

    took = time.monotonic() - started
    boot_s = boot.get("boot_to_program_s")
    print(f"devsim selftest: {len(checks.results) - len(checks.failed)} of {len(checks.results)} checks passed in "
          f"{took:.1f} s (guest {boot['wall_s']} s, kernel {boot['kernel']}, boot to first program {boot_s} s)")
    return 1 if checks.failed else 0

