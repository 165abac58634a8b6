"""Turns what the guest saw of a scenario (its output folder in the share) into
the scenario's report.json and summary.txt."""

import fnmatch
import hashlib
import json
import re
from pathlib import Path, PurePosixPath

from . import flashcheck
from . import guest_paths as paths
from . import report_html
from . import verdict as verdicts
from .device import CHIP_BYTES, ERASE_BLOCK
from .expectations import PROGRESS
from .guestfiles import GuestFileError, GuestFolder, guest_folder


class _Guest:
    """A scenario's output folder in the share, read through guestfiles (regular
    files only, never through a link, each of at most its cap), and the values
    parsed from it: each file or value that is not what the rig writes is one line
    in failures (a rig failure of the report), never an exception."""

    def __init__(self, out):
        self.folder = guest_folder(out)
        out = Path(out)
        # the scenario's input folder (share_scenario), which argv is read from
        self.scenario = GuestFolder(out.parent.parent, PurePosixPath(paths.SHARE_SCENARIOS) / out.name)
        self.failures = []

    def text(self, name, folder=None):
        try:
            return (folder or self.folder).read_text(name)
        except GuestFileError as e:
            self.failures.append(str(e))
            return None

    def data(self, name, folder=None):
        try:
            return (folder or self.folder).read_bytes(name)
        except GuestFileError as e:
            self.failures.append(str(e))
            return None

    def copy(self, name, target, cap=paths.OUTPUT_CAP):
        """NAME copied to TARGET: (size, sha256), None when not there or refused."""
        try:
            return self.folder.copy(name, target, cap)
        except GuestFileError as e:
            self.failures.append(str(e))
            return None

    def exists(self, name):
        return self.folder.exists(name)

    def names(self, pattern):
        try:
            return [n for n in self.folder.names() if fnmatch.fnmatchcase(n, pattern)]
        except GuestFileError as e:
            self.failures.append(str(e))
            return []

    def bad(self, name, what):
        self.failures.append(f"the guest's {self.folder.name_of(name)}: {what}")

    def number(self, name, text):
        """TEXT (from file NAME) as an int; None when it is None or no number."""
        if text is None:
            return None
        try:
            return int(text)
        except (TypeError, ValueError):
            self.bad(name, f"{str(text)[:40]!r} is no number")
            return None

    def jsonl(self, name):
        """The records of a JSON-lines file; a line that is no JSON object is kept as
        {"unparsed": line}."""
        text = self.text(name)
        if text is None:
            return None
        records = []
        for line in text.splitlines():
            line = line.strip()
            if line:
                try:
                    record = json.loads(line)
                except (json.JSONDecodeError, RecursionError):
                    record = None
                records.append(record if isinstance(record, dict) else {"unparsed": line})
        return records

    def key_values(self, name, numbers=()):
        """Lines "KEY VALUE" as {KEY: VALUE}; a key of NUMBERS whose value is no
        number is named in failures and left out."""
        values = {}
        for line in (self.text(name) or "").splitlines():
            key, _, value = line.partition(" ")
            if key in numbers and self.number(name, value) is None:
                continue
            values[key] = value
        return values


_PRIORITY = re.compile(r"^<(\d+)>")
LEVEL_NAMES = ["emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"]


def _syslog(records, start_ns):
    lines = []
    for r in records or []:
        raw = r.get("raw") if isinstance(r.get("raw"), str) else ""
        match = _PRIORITY.match(raw)
        priority = int(match.group(1)) if match else None
        text = raw[match.end():] if match else raw
        # "<pri>Mmm dd hh:mm:ss ident[pid]: message"
        message = re.sub(r"^[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ", "", text)
        lines.append({
            "t": _relative(r.get("t_ns"), start_ns),
            "priority": priority,
            "level": priority & 7 if priority is not None else None,
            "level_name": LEVEL_NAMES[priority & 7] if priority is not None else None,
            "text": message,
            "raw": raw,
        })
    return lines


# The upgrader's UI notifier logs one of these lines for each frame it sends to the
# UI process (id 210), just before the send; a failed send logs its own line next.
UI_SEND_LINES = {
    "ShowUpgradingFailedInfo", "ShowUpgradingExtInfo count", "ShowUpgradingExtInfo",
    "ShowUpgradingFailedInfoWithID", "ShowUpgradingAutopFailedInfoWithID", "ShowUpgradingAutop2FailedInfoWithID",
    "SetUpgradingProgressBar", "SetDownloadInfo", "ShowDownLoadFailed", "ShowDownLoadSuccessful",
}
_SEND_FAILURES = ("ipc_send g_ipc_data.id=", "memery alloc failed", "socket failed", "ioctl failed",
                  "connect 210 failed", "write failed")
_UPGRADER_LINE = re.compile(r" upgrader pid\d+,tid\d+,l\d: (.*)$", re.S)


def ui_sends(syslog):
    """What the upgrader's log says of its frames to the UI process: sent (one
    notifier line each), progress (those of the bar) and failed (a send whose
    failure line follows its notifier line)."""
    sent = progress = failed = 0
    pending = False
    for line in syslog:
        match = _UPGRADER_LINE.search(line["text"])
        if not match:
            continue
        message = match.group(1).rstrip("\n")
        if message in UI_SEND_LINES:
            sent += 1
            progress += message == "SetUpgradingProgressBar"
            pending = True
        elif message.startswith(_SEND_FAILURES) and (pending or message.startswith("connect 210 failed")):
            failed += 1
            pending = False
    return {"sent": sent, "progress_sent": progress, "failed": failed}


def _relative(t_ns, start_ns):
    if t_ns is None or start_ns is None:
        return None
    try:
        return round((int(t_ns) - start_ns) / 1e9, 3)
    except (TypeError, ValueError):
        return None


def _histories(guest, start_ns):
    watchdog, backlight = [], []
    for line in (guest.text(paths.WATCHDOG_HISTORY) or "").splitlines():
        parts = line.split(" ", 2)
        try:
            if parts[0] == "dropped":
                watchdog.append({"dropped": int(parts[1])})
            elif len(parts) >= 2 and parts[1] == "invalid":
                watchdog.append({"t": _relative(parts[0], start_ns), "text": parts[2] if len(parts) > 2 else ""})
            elif len(parts) == 2:
                watchdog.append({"t": _relative(parts[0], start_ns), "value": int(parts[1])})
        except (IndexError, ValueError):
            guest.bad(paths.WATCHDOG_HISTORY, f"a line not as the SoC stand-in writes: {line[:60]!r}")
    for line in (guest.text(paths.BACKLIGHT_HISTORY) or "").splitlines():
        parts = line.split()
        try:
            if parts[0] == "dropped":
                backlight.append({"dropped": int(parts[1])})
            elif len(parts) == 6:
                count = int(parts[2])
                backlight.append({"t": _relative(parts[0], start_ns), "request": parts[1],
                                  "words": [int(w) for w in parts[3:3 + count]], "result": int(parts[5])})
        except (IndexError, ValueError):
            guest.bad(paths.BACKLIGHT_HISTORY, f"a line not as the SoC stand-in writes: {line[:60]!r}")
    return watchdog, backlight


def _semaphores(guest, name):
    """The guest helper's semdump: [{key (hex text), id, values, pids, otime}], None when
    there is no dump or it cannot be read."""
    text = guest.text(name)
    try:
        sets = json.loads(text) if text else None
    except (json.JSONDecodeError, RecursionError):
        return None
    if not isinstance(sets, list):
        return None
    if not all(isinstance(s, dict) and isinstance(s.get("key"), int) for s in sets):
        guest.bad(name, "not the helper's semdump (a set without its key)")
        return None
    return [{**s, "key": f"0x{s['key']:X}"} for s in sets]


def _shell_commands(text, start_boottime_ns):
    """The recording /bin/sh's lines "UPTIME COMMAND", each with t, its seconds from the
    program's start like the log's (/proc/uptime's clock read at that start); a line that
    does not start with a time continues the command before it (a command with a newline)."""
    try:
        start = int(start_boottime_ns) / 1e9
    except (TypeError, ValueError):
        start = None
    commands = []
    for line in (text or "").splitlines():
        t, _, command = line.partition(" ")
        try:
            up = float(t)
            commands.append({"t": round(up - start, 3) if start is not None else None, "t_uptime": up,
                             "command": command})
        except ValueError:
            if commands:
                commands[-1]["command"] += "\n" + line
    return commands


def _peak(status, key):
    """A sampled peak of program_status (KiB), None when never sampled."""
    value = int(status.get(key, "-1"))  # collect left out values that are no number
    return value if value >= 0 else None


def _sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


# program_status keys whose values are numbers
_STATUS_NUMBERS = ("start_ns", "init_signal", "exit_code", "signal", "end_ns", "init_end_ns", "peak_hwm_kb",
                   "maxrss_kb", "peak_private_dirty_kb", "peak_private_kb", "start_boottime_ns")


def _flash_info(guest, name, text):
    """The helper's mtdinfo of a partition, None when there is none or it is not one."""
    if not text:
        return None
    try:
        info = json.loads(text)
    except (json.JSONDecodeError, RecursionError):
        info = None
    ints = ("erasesize", "writesize", "size")
    if (not isinstance(info, dict) or not all(isinstance(info.get(k), int) for k in ints)
            or not isinstance(info.get("bad_blocks"), list)
            or not all(isinstance(b, int) for b in info["bad_blocks"])):
        guest.bad(name, "not the helper's mtdinfo")
        return None
    return info


def _files_left(guest):
    files = {}
    name = f"{paths.FILES}/{paths.FILES_LEFT}"
    for line in (guest.text(name) or "").splitlines():
        parts = line.split(" ")
        if parts[0] == "file" and len(parts) == 4 and parts[2].isdigit():
            files[parts[1]] = {"present": True, "size": int(parts[2]), "sha256": parts[3]}
        elif parts[0] == "dir" and len(parts) == 2:
            files[parts[1]] = {"present": True}
        elif parts[0] in ("other", "absent") and len(parts) == 2:
            files[parts[1]] = {"present": parts[0] != "absent"}
        else:
            guest.bad(name, f"a line not as device.sh writes: {line[:60]!r}")
    return files


def _handoff_record(record):
    """A start the recording tool wrote: {argv: [text...]}; anything else unparsed."""
    argv = record.get("argv")
    if isinstance(argv, list) and argv and all(isinstance(a, str) for a in argv):
        return record
    return {"unparsed": json.dumps(record)[:300]}


INSTALL_LOG = "install.log"  # devsim-guest install's lines, one a partition the rig installed firmware on


def _install_record(text):
    """What writing the installed firmware cost: per partition its bytes, the blocks
    written and the guest's seconds (the chip's delays included)."""
    found = []
    for line in (text or "").splitlines():
        words = line.split()
        if len(words) == 4 and words[0].startswith("/dev/mtd") and all(w.isdigit() for w in words[1:]):
            found.append({"mtd": words[0].removeprefix("/dev/"), "bytes": int(words[1]),
                          "blocks_written": int(words[2]), "seconds": round(int(words[3]) / 1e9, 3)})
    return found


def collect(out, scenario, boot, apps, work, names=None):
    """Turns the guest's raw output into report.json and summary.txt in the scenario's
    folder. NAMES: the program's code names for the verdict (None: codes unnamed)."""
    target = Path(scenario.out)
    target.mkdir(parents=True, exist_ok=True)
    if not (target / flashcheck.MARKER).exists():
        (target / flashcheck.MARKER).write_text("a devsim run's output folder\n")
    device = scenario.device
    guest = _Guest(out)
    status = guest.key_values(paths.PROGRAM_STATUS, _STATUS_NUMBERS)
    start_ns = int(status["start_ns"]) if "start_ns" in status else None
    rig_failures = [line for line in (guest.text(paths.RIG_FAILURE) or "").splitlines() if line]
    if not guest.exists(paths.DEVICE_STATUS):
        rig_failures.append("the scenario did not run to its end in the guest")

    ran = scenario.guest_program is not None or (scenario.run_program and device.mode != "none")
    program = None
    if ran:
        if not status:
            rig_failures.append("the program was not started")
        init_signal = int(status["init_signal"]) if "init_signal" in status else None
        exit_code = int(status["exit_code"]) if "exit_code" in status else None
        end_ns = status.get("end_ns") or status.get("init_end_ns")
        argv = guest.data(paths.ARGV, guest.scenario)
        program = {
            "path": scenario.guest_program or device.program,
            "argv": [a.decode(errors="replace") for a in argv.split(b"\0")[:-1]] if argv is not None else None,
            "exit_status": exit_code,
            # the status as a signed byte, the way the program's own return value reads
            "exit_status_signed": exit_code - 256 if exit_code is not None and exit_code > 127 else exit_code,
            "killed_by_signal": int(status["signal"]) if "signal" in status else None,
            "reboot_requested": init_signal == 1,  # reboot(RB_AUTOBOOT) ends the namespace's init with SIGHUP
            "namespace_end_signal": init_signal,
            "timed_out": status.get("timed_out") == "1",
            "wall_s": _relative(end_ns, start_ns),
            # the program's VmHWM sampled every 20 ms; when it exited, at least the
            # largest resident set of it and the children it waited for (wait4)
            "peak_rss_kib": max(_peak(status, "peak_hwm_kb") or 0, int(status.get("maxrss_kb") or 0)) or None,
            # sampled every 20 ms from smaps_rollup: written and anonymous pages, and
            # every page of a file on tmpfs it maps privately (the image on the device)
            "peak_private_dirty_kib": _peak(status, "peak_private_dirty_kb"),
            # sampled every 20 ms from smaps: private memory, the mapped image's
            # unmodified pages not counted (its copied pages are)
            "peak_private_kib": _peak(status, "peak_private_kb"),
            "children_left_at_end": status.get("children_left") == "1",
            "pid_namespace": {"outer": status.get("outer_pid_ns"), "program": status.get("inner_pid_ns")},
            "output": guest.text(paths.PROGRAM_OUT),
        }
        if "exec_failed" in status:
            # its exit status 127 is the helper's, not the program's
            rig_failures.append(f"the program {program['path']} could not be executed: {status['exec_failed']}")
        elif status.get("nsrun_exit") == "3":
            rig_failures.append("the program could not be started in a child PID namespace: "
                                + (program["output"] or "").strip()[-300:])

    semaphores = {}
    for moment in ("before", "after"):
        semaphores[moment] = _semaphores(guest, paths.semaphores_dump(moment))
        if ran and semaphores[moment] is None:
            rig_failures.append(f"no dump of the semaphores {moment} the program")

    watchdog, backlight = _histories(guest, start_ns)
    flash = {}
    (target / paths.FLASH).mkdir(exist_ok=True)
    for n in device.readback:
        info = _flash_info(guest, paths.flash_info(n), guest.text(paths.flash_info(n)))
        copied = guest.copy(paths.flash_dump(n), target / paths.flash_dump(n), CHIP_BYTES)
        entry = {"file": paths.flash_dump(n) if copied else None, "configured_bad_blocks": device.bad_blocks_of(n)}
        if copied:
            entry["size"], entry["sha256"] = copied
        # what the partition held before the run, from its start (erased past it); null: erased
        entry["installed"] = paths.installed_file(n) if (target / paths.installed_file(n)).is_file() else None
        if info:
            entry.update({"bad_blocks": info["bad_blocks"], "erasesize": info["erasesize"],
                          "writesize": info["writesize"], "mtd_size": info["size"],
                          "bad_block_query_failed": info.get("query_failed"), "read_failed": info.get("read_failed")})
        flash[f"mtd{n}"] = entry
    files = _files_left(guest)
    for name in paths.FILE_COPIES:
        if guest.exists(f"{paths.FILES}/{name}"):
            (target / paths.FILES).mkdir(exist_ok=True)
            guest.copy(f"{paths.FILES}/{name}", target / paths.FILES / name)

    image_sha_input = _sha256(scenario.image) if scenario.image is not None else None
    before = (guest.text(paths.IMAGE_SHA_BEFORE) or "").strip() or None
    after = (guest.text(paths.IMAGE_SHA_AFTER) or "").strip() or None

    records = {}
    for key, file in (("ui_frames", paths.UI_RECORD), ("notices", paths.NOTICES_RECORD),
                      ("remote_log", paths.MACLOG_RECORD), ("handoff", paths.HANDOFF_RECORD)):
        records[key] = guest.jsonl(file)
        if records[key] is not None:
            guest.copy(file, target / file)
    if records["handoff"] is not None:
        records["handoff"] = [_handoff_record(r) for r in records["handoff"]]
    # each start of the recording tool with the exit status it recorded, in order
    exits = (guest.text(paths.HANDOFF_EXIT_RECORD) or "").split()
    for i, start in enumerate(records["handoff"] or []):
        start["exit"] = int(exits[i]) if i < len(exits) and exits[i].lstrip("-").isdigit() else None
    syslog = _syslog(guest.jsonl(paths.SYSLOG_RECORD), start_ns)
    # Each partition against what the image should leave (nothing without an image);
    # null when the image's partitions are not known (romtool not built).
    if scenario.image is None or scenario.image_parts is not None:
        checked = flashcheck.states(device, scenario.image_parts, target, strict=False,
                                    reached=flashcheck.writer_reached([line["text"] for line in syslog]))
        for name, entry in flash.items():
            entry["check"] = checked.get(name)
    else:
        checked = None
        for entry in flash.values():
            entry["check"] = None
    (target / paths.SYSLOG_RECORD).write_text("".join(json.dumps(line) + "\n" for line in syslog))
    missing = sorted(set((guest.text(paths.STANDINS_MISSING) or "").split()))
    # A stand-in the description asks for changes what the device does: without it
    # the run is no verdict on the image.
    rig_failures += [f"stand-in {name} is asked for by the description but not built (build/armhf)"
                     for name in missing]
    started = [line.split()[0] for line in (guest.text(paths.STANDINS_STARTED) or "").splitlines() if line.strip()]
    for log in guest.names(paths.STANDIN_LOGS):
        guest.copy(log, target / log)
    for log in paths.COPIED_LOGS:
        guest.copy(log, target / log)
    # the host's own copies (runner.py copies the guest's log through guestfiles)
    for log in (work / paths.GUEST_LOG, work / paths.CONSOLE_LOG):
        if log.is_file() and not log.is_symlink():
            (target / log.name).write_bytes(log.read_bytes())
    standins_killed = (guest.text(paths.STANDINS_KILLED) or "").splitlines()
    producer_status = guest.text(paths.PRODUCER_STATUS)
    producer_exit = guest.number(paths.PRODUCER_STATUS, producer_status.strip()) if producer_status else None
    scripts = (guest.text(paths.SCRIPTS_RECORD) or "").splitlines()
    shell_commands = _shell_commands(guest.text(paths.SHELL_RECORD), status.get("start_boottime_ns"))
    # what the guest left that is not what the rig writes
    rig_failures += guest.failures

    report = {
        "verdict": None,
        "rig": {
            "ok": not rig_failures,
            "failures": rig_failures,
            "kernel": boot["kernel"],
            "boot_to_program_s": boot["boot_to_program_s"],
            "guest_wall_s": boot["wall_s"],
            "apps": {name: str(path) for name, path in apps.items()},
            "standins_started": started,
            "standins_missing": missing,
            "standins_killed": standins_killed,
            "producer_exit_status": producer_exit,
            "install": _install_record(guest.text(INSTALL_LOG)),
        },
        "device": device.summary(),
        "program": program,
        "reboot_requested": program["reboot_requested"] if program else False,
        "watchdog": watchdog,
        "backlight": backlight,
        "ui_frames": records["ui_frames"],
        # the frames to the UI process: sent and failed as the upgrader's log has them,
        # received as the display recorded them (null when it did not run)
        "ui": {**ui_sends(syslog),
               "received": len(records["ui_frames"]) if records["ui_frames"] is not None else None,
               "progress_received": sum(f.get("code") == PROGRESS for f in records["ui_frames"])
               if records["ui_frames"] is not None else None},
        "notices": records["notices"],
        "syslog": syslog,
        "remote_log": records["remote_log"],
        "flash": flash,
        "files": {
            **{path: files.get(path) for path in paths.LEFT_FILES},
            "handoff": records["handoff"],
        },
        "scripts": scripts,
        # each "sh -c" the program ran (system, popen), in order, by the guest's uptime
        "shell_commands": shell_commands,
        # every System V semaphore set right before the program started and right after it ended
        "semaphores": semaphores,
        "image": {
            "sha256_input": image_sha_input,
            "sha256_before": before,
            "sha256_after": after,
            "unchanged": before is not None and before == after,
        },
    }
    report["verdict"] = verdicts.judge(report, names)
    report["verdict"]["line"] = verdicts.line(report["verdict"])
    (target / paths.REPORT).write_text(json.dumps(report, indent=2) + "\n")
    (target / report_html.REPORT_HTML).write_text(report_html.run_page(report))
    (target / paths.SUMMARY).write_text(summary_text(report, checked))
    return report


def share_scenario(out):
    """The scenario's input folder beside its output folder in the share."""
    return Path(out).parent.parent / paths.SHARE_SCENARIOS / Path(out).name


def summary_text(report, checked=None):
    """summary.txt: the verdict first, then a line or a table per concern. CHECKED:
    the flash states (flashcheck.states), or None when not compared."""
    verdict = report["verdict"]
    lines = [verdict["line"]]
    if verdict["cause"]:
        lines.append(f"cause     {verdict['cause']}")
    if verdict.get("reason"):
        lines.append(f"reason    {verdict['reason']}")
    rig = report["rig"]
    if not rig["ok"]:
        lines.append("rig failure: " + "; ".join(rig["failures"]))
    program = report["program"]
    if program:
        if program["timed_out"]:
            outcome = "timed out (killed by the rig)"
        elif program["reboot_requested"]:
            outcome = "reboot requested"
        elif program["exit_status"] is not None:
            outcome = f"exit status {program['exit_status']}"
            if program["exit_status_signed"] != program["exit_status"]:
                outcome += f" ({program['exit_status_signed']})"
        elif program["killed_by_signal"] is not None:
            outcome = f"killed by signal {program['killed_by_signal']}"
        else:
            outcome = "no outcome recorded"
        lines.append(f"program   {program['path']}: {outcome}; {program['wall_s']} s, peak RSS "
                     f"{program['peak_rss_kib']} KiB, peak private {program['peak_private_kib']} KiB (Private_Dirty "
                     f"{program['peak_private_dirty_kib']} KiB)")
    lines.append(f"guest     {rig['kernel']}, boot to program {rig['boot_to_program_s']} s")
    if rig["standins_missing"]:
        lines.append("not available: " + ", ".join(rig["standins_missing"]))
    lines.append("watchdog  " + (", ".join(str(w.get("value", w.get("text"))) for w in report["watchdog"]) or "-"))
    lines.append("backlight " + (", ".join(str(b["words"]) for b in report["backlight"]) or "-"))
    ui = report["ui_frames"]
    sends = report["ui"]
    lines.append(f"ui frames sent {sends['sent']} ({sends['progress_sent']} progress, {sends['failed']} failed), "
                 f"received {sends['received'] if ui is not None else 'not recorded'}"
                 + (f" ({sends['progress_received']} progress)" if ui is not None else "") + "; notices "
                 f"{len(report['notices']) if report['notices'] is not None else 'not recorded'}; remote log "
                 f"{len(report['remote_log']) if report['remote_log'] is not None else 'not recorded'}; "
                 f"syslog {len(report['syslog'])} lines")
    if checked is not None:
        lines += flashcheck.table(checked).rstrip("\n").splitlines()
    for name, entry in report["flash"].items():
        blocks = entry.get('size', 0) // (entry.get('erasesize') or ERASE_BLOCK)
        lines.append(f"flash     {name}: {blocks} blocks, bad {entry.get('bad_blocks')}, "
                     f"sha256 {str(entry.get('sha256'))[:16]}")
    files = report["files"]
    lines.append("files     " + ", ".join(
        f"{path} {'present' if (files[path] or {}).get('present') else 'absent'}"
        for path in paths.LEFT_FILES))
    if verdict["kind"] == verdicts.HANDED_OFF or files["handoff"]:
        for start in files["handoff"] or []:
            ended = start.get("exit")
            argv = start.get("argv") or ["(a start not recorded as the tool writes)"]
            lines.append(f"hand-off  started {argv[0]}, arguments {argv[1:]}, "
                         + (f"exit status {ended}" if ended is not None else "exit not recorded"))
        if not files["handoff"]:
            lines.append("hand-off  started /tmp/upgrader_tool (the image's own: its start and exit not recorded)")
    image = report["image"]
    if image["sha256_input"]:
        lines.append(f"image     sha256 {image['sha256_input'][:16]}, "
                     f"{'unchanged' if image['unchanged'] else 'CHANGED or not checked'} after the run")
    return "\n".join(lines) + "\n"
