"""Runs scenarios on the simulated device: one guest boot, any number of
(device, image, output folder) scenarios, each on a fresh NAND and SoC stand-in.

The host share (9p, tag host0) holds guest/ (the guest scripts of this
folder), apps/ (the project's armhf programs), lib/ (their libraries),
scenarios/NN/ (what each scenario needs) and out/NN/ (what the guest saw).
"""

import hashlib
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

from . import guest as guest_image
from .device import ERASE_BLOCK, Device
from .errors import RigFailure

ARMHF_BUILD = guest_image.PROJECT / "build" / "armhf"

# The project's armhf programs the guest may run, by name in the guest, and where
# the armhf build puts them. A program that is not built is "not available".
APP_PROGRAMS = {
    "upgrader": "upgrader/upgrader",
    "ui-display": "sim/ui-display/ui-display",
    "notice-listener": "sim/notice-listener/notice-listener",
    "lock-holder": "sim/lock-holder/lock-holder",
    "maclog-listen": "sim/maclog-listen/maclog-listen",
    "image-loader": "sim/producer/image-loader",
    "ui-send": "sim/ui-send/ui-send",  # sends one IPC frame; the rig's own checks use it
}

CONFIG_SAVE_KEY = "0xB012"
PROCESS_LOCK_KEY = "0xC002"
BR0_MAC = "02:6b:3e:00:00:01"

QEMU_BASE = [
    "qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-accel", "tcg,thread=multi", "-m", "1024",
    "-smp", "2", "-nodefaults", "-display", "none", "-serial", "stdio", "-no-reboot",
]


def find_app(name, build_dir=ARMHF_BUILD):
    """Path of an armhf program of the project, or None when it is not built."""
    relative = APP_PROGRAMS[name]
    direct = Path(build_dir) / relative
    if direct.is_file() and os.access(direct, os.X_OK):
        return direct
    base = Path(relative).name
    sim = Path(build_dir) / "sim"
    if sim.is_dir():
        for candidate in sorted(sim.rglob(base)):
            if candidate.is_file() and os.access(candidate, os.X_OK) and "CMakeFiles" not in candidate.parts:
                return candidate
    return None


def _needed_libs(program):
    out = subprocess.run(["arm-linux-gnueabihf-readelf", "-d", str(program)], capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def _library_closure(programs):
    """The cross toolchain's libraries the programs need, with their own needs."""
    found, todo = {}, []
    for program in programs:
        todo += _needed_libs(program)
    while todo:
        name = todo.pop()
        if name in found or name == "ld-linux-armhf.so.3":
            continue
        path = guest_image.CROSS_LIB / name
        if not path.exists():
            raise RigFailure(f"{name} (needed by the project's armhf programs) is not in {guest_image.CROSS_LIB}")
        found[name] = path.resolve()
        todo += _needed_libs(path.resolve())
    return found


@dataclass
class Scenario:
    device: Device
    image: Path | None
    out: Path
    name: str = ""
    commands: str | None = None  # guest shell run before the program (selftest, bench)
    after: str | None = None  # guest shell run after the program
    run_program: bool = True
    live_ui: bool = False
    extra_files: dict = field(default_factory=dict)  # scenario folder path -> bytes
    # None: the project's upgrader, installed at the device's program path; a text: a
    # program of the guest itself, started by that path (the rig's own checks)
    guest_program: str | None = None


def nandwrite_commands(mtd, data_path, record="$O/commands.txt"):
    """Guest shell that erases /dev/mtdN whole and writes a file with mtd-utils'
    nandwrite -p, recording both exit statuses."""
    return (f"flash_erase -q /dev/mtd{mtd} 0 0; echo \"flash_erase $?\" >> {record}\n"
            f"nandwrite -q -p /dev/mtd{mtd} {data_path}; echo \"nandwrite $?\" >> {record}\n")


def nandwrite_reference(device, mtd, data, out):
    """A scenario that writes DATA to partition MTD of DEVICE (same chip, same bad
    blocks) with flash_erase + nandwrite -p instead of running the program; its
    report's flash/mtdN.bin is what mtd-utils leaves, to compare a writer with."""
    return Scenario(device=device, image=None, out=Path(out), run_program=False,
                    commands=nandwrite_commands(mtd, "$S/reference.bin"), extra_files={"reference.bin": bytes(data)})


def _script_text(name, steps):
    """A stop script whose n-th run behaves as steps[n-1]; the last step repeats."""
    cases = "".join(
        f"    {i + 1}) {'exit 0' if s == 'ok' else 'exit 1' if s == 'fail' else 'exec sleep 2147483647'} ;;\n"
        for i, s in enumerate(steps))
    last = steps[-1]
    last_action = "exit 0" if last == "ok" else "exit 1" if last == "fail" else "exec sleep 2147483647"
    return (
        "#!/bin/sh\n"
        f"# {name}.sh of the simulated device: records each run, then behaves as described\n"
        f"count=/run/devsim/count.{name}\n"
        "n=$(($(cat $count 2>/dev/null || echo 0) + 1))\n"
        "echo $n > $count\n"
        f"echo \"$(cut -d' ' -f1 /proc/uptime) {name}.sh $n\" >> /run/devsim/scripts.log\n"
        "case $n in\n"
        f"{cases}"
        f"    *) {last_action} ;;\n"
        "esac\n"
    )


HANDOFF_RECORDER = (
    "#!/bin/sh\n"
    "# Stand-in for a handed-off upgrader: records how it was started.\n"
    "exec /usr/lib/devsim/devsim-guest record-args /run/devsim/handoff.jsonl \"$0\" \"$@\"\n"
)


def _shell_quote(text):
    return "'" + str(text).replace("'", "'\\''") + "'"


def _write_scenario(share, index, scenario, apps):
    device = scenario.device
    name = f"{index:02d}"
    scenario.name = name
    folder = share / "scenarios" / name
    root = folder / "root"
    for d in ("app/scripts", "data", "config", "tmp"):
        (root / d).mkdir(parents=True, exist_ok=True)
    (root / "tmp" / "env.conf").write_text(device.env_conf())
    version_conf = device.version_conf()
    if version_conf is not None:
        (root / "app" / "version.conf").write_text(version_conf)
    if device.debug_file is not None:
        (root / "data" / "debug_file").write_text(device.debug_file)
    if device.config_etc:
        (root / "config" / "etc").mkdir(parents=True, exist_ok=True)
        (root / "config" / "etc" / "saved.conf").write_text("saved=1\n")
    for script, steps in device.scripts.items():
        path = root / "app" / "scripts" / f"{script}.sh"
        path.write_text(_script_text(script, steps))
        path.chmod(0o755)
    for target, text in device.extra_files.items():
        (root / target[1:]).parent.mkdir(parents=True, exist_ok=True)
        (root / target[1:]).write_text(text)
    if device.upgrader_tool == "recorder":
        tool = root / "tmp" / "upgrader_tool"
        tool.write_text(HANDOFF_RECORDER)
        tool.chmod(0o755)

    image_path = ""
    if scenario.image is not None:
        shutil.copyfile(scenario.image, folder / "image.rom")
        image_path = device.image_path if device.mode == "file" else "/tmp/devsim-producer.rom"

    program_path = ""
    program_source = ""
    if scenario.guest_program is not None:
        program_path = scenario.guest_program
        argv0 = scenario.guest_program
        (folder / "argv").write_bytes(b"".join(a.encode() + b"\0" for a in [argv0, *(device.args or [])]))
    elif scenario.run_program and device.mode != "none":
        if "upgrader" not in apps:
            raise RigFailure("the armhf upgrader is not built (build/armhf/upgrader/upgrader)")
        program_path = device.program
        program_source = "/mnt/host/apps/upgrader"
        argv0 = device.program
        if device.args is not None:
            args = device.args
        elif device.mode == "file":
            args = [device.image_path]
        else:
            args = []
        (folder / "argv").write_bytes(b"".join(a.encode() + b"\0" for a in [argv0, *args]))

    # Stand-ins, started in this order, each waited for until it is ready (its socket
    # bound, its lock taken); records go straight to the output folder.
    out = f"/mnt/host/out/{name}"
    standins = []

    def log_says(tag, text):
        return f"'grep -q \"{text}\" $O/standin-{tag}.log 2>/dev/null'"

    if device.ui_display:
        line = f"standin ui-display ui-display --record {out}/ui.jsonl && ready ui-display '[ -S /var/ipc/210 ]'"
        if scenario.live_ui:
            line = f"STANDIN_OUTPUT=/dev/console; {line}; STANDIN_OUTPUT="
        standins.append(line)
    if device.notice_listeners:
        ids = " ".join(str(i) for i in device.notice_listeners)
        sockets = " && ".join(f"[ -S /var/ipc/{i} ]" for i in device.notice_listeners)
        standins.append(f"standin notice-listener notice-listener --record {out}/notices.jsonl {ids}"
                        f" && ready notice-listener '{sockets}'")
    if device.maclog_listener:
        standins.append(f"standin maclog-listen maclog-listen veth0 --record {out}/maclog.jsonl"
                        f" && ready maclog-listen {log_says('maclog-listen', 'listening on')}")
    if device.config_saver is not None:
        seconds = device.config_saver.get("hold_seconds")
        standins.append(f"standin config-saver lock-holder {CONFIG_SAVE_KEY}" + (f" --seconds {seconds}" if seconds else "")
                        + f" && ready config-saver {log_says('config-saver', 'holding lock')}")
    if device.other_upgrader:
        standins.append(f"standin other-upgrader lock-holder {PROCESS_LOCK_KEY}"
                        f" && ready other-upgrader {log_says('other-upgrader', 'holding lock')}")
    (folder / "standins.sh").write_text("".join(line + "\n" for line in standins))

    if device.mode == "shared-buffer" and device.producer is not False and scenario.image is not None:
        producer = device.producer if isinstance(device.producer, dict) else {}
        state = producer.get("state", 0)
        line = f"$APPS/image-loader load {image_path} --state {state}"
        if producer.get("keep_lock"):
            line += " --keep-lock"
        (folder / "producer.sh").write_text(
            "if [ -x $APPS/image-loader ]; then\n"
            f"    {line} > $O/standin-image-loader.log 2>&1\n"
            "    echo $? > $O/producer_status\n"
            "    echo image-loader >> $O/standins_started\n"
            "else\n"
            "    echo image-loader >> $O/standins_missing\n"
            "fi\n")
    if scenario.commands:
        (folder / "commands.sh").write_text(scenario.commands)
    if scenario.after:
        (folder / "after.sh").write_text(scenario.after)
    for relative, data in scenario.extra_files.items():
        target = folder / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)

    params = {
        "NANDSIM_ARGS": device.nandsim_args(),
        "SOC_HWID": device.hwid,
        "SOC_MCU_VER": device.mcu_ver,
        "MTD_PARTS": " ".join(str(n) for n in range(len(device.partitions))),
        "READBACK": " ".join(str(n) for n in device.readback),
        "PROGRAM_PATH": program_path,
        "PROGRAM_SOURCE": program_source,
        "IMAGE_PATH": image_path,
        "LINGER": str(device.linger),
        "TIMEOUT": str(device.timeout),
        "BR0_MAC": BR0_MAC,
        "LIVE_UI": "1" if scenario.live_ui else "",
    }
    (folder / "params.sh").write_text("".join(f"{k}={_shell_quote(v)}\n" for k, v in params.items()))
    (share / "out" / name).mkdir(parents=True, exist_ok=True)


def _prepare_share(share, scenarios, build_dir):
    (share / "guest").mkdir(parents=True)
    for script in ("main.sh", "scenario.sh", "device.sh"):
        shutil.copy2(guest_image.GUEST_SOURCE / script, share / "guest" / script)
    (share / "out").mkdir()
    (share / "apps").mkdir()
    (share / "lib").mkdir()
    apps = {}
    for name in APP_PROGRAMS:
        path = find_app(name, build_dir)
        if path is not None:
            shutil.copy2(path, share / "apps" / name)
            apps[name] = path
    for name, path in _library_closure(apps.values()).items():
        if name not in guest_image.BASE_LIBS:
            shutil.copy2(path, share / "lib" / name)
    for i, scenario in enumerate(scenarios):
        _write_scenario(share, i, scenario, apps)
    return apps


class _Console:
    """The guest's serial console: 'devsim:' lines with the host time they arrived."""

    def __init__(self, process, log_path, live):
        self.process = process
        self.log = open(log_path, "wb")
        self.live = live
        self.events = []
        self.buffer = b""
        self.started = time.monotonic()

    def pump(self, deadline):
        fd = self.process.stdout.fileno()
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([fd], [], [], min(left, 0.5))
            if not ready:
                if self.process.poll() is not None:
                    return True
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                self.process.wait()
                return True
            now = time.monotonic() - self.started
            self.log.write(chunk)
            self.log.flush()
            self.buffer += chunk
            *lines, self.buffer = re.split(rb"\r?\n", self.buffer)
            for raw in lines:
                line = raw.decode(errors="replace")
                if line.startswith("devsim: "):
                    self.events.append((now, line[len("devsim: "):]))
                elif self.live and line.strip() and not re.match(r"^\[\s*\d+\.\d+\]", line):
                    sys.stdout.write(line + "\n")
                    sys.stdout.flush()
            if self.live and self.buffer and b"\r" in self.buffer:
                # A progress bar redraws its line with carriage returns.
                sys.stdout.write(self.buffer.decode(errors="replace").split("\r")[-1] + "\r")
                sys.stdout.flush()

    def close(self):
        self.log.close()


def run_scenarios(scenarios, build_dir=ARMHF_BUILD, cache_dir=None, live=False, keep_share=None, quiet=False):
    """Boots the guest once and runs every scenario; returns the boot record.

    Each scenario's folder gets report.json and summary.txt. Raises RigFailure
    when the rig itself failed (no guest, no boot, no output)."""
    guest = guest_image.ensure_guest(cache_dir, quiet=quiet)
    work = Path(tempfile.mkdtemp(prefix="devsim-"))
    share = work / "share"
    try:
        apps = _prepare_share(share, scenarios, build_dir)
        timeout = 120 + sum(s.device.timeout + s.device.linger + 60 for s in scenarios)
        cmd = QEMU_BASE + [
            "-kernel", guest["kernel_path"], "-initrd", guest["initramfs_path"],
            "-append", "console=ttyAMA0 quiet panic=-1",
            "-virtfs", f"local,path={share},mount_tag=host0,security_model=none,id=host0",
        ]
        started = time.monotonic()
        process = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        console = _Console(process, work / "console.log", live)
        try:
            finished = console.pump(started + timeout)
        finally:
            if process.poll() is None:
                process.kill()  # qemu is ours: its pid, never a name
                process.wait()
            console.close()
        wall = time.monotonic() - started
        boot = _boot_record(console.events, wall, guest, finished, process.returncode)
        for scenario in scenarios:
            _collect(share / "out" / scenario.name, scenario, boot, apps, work)
        if not finished:
            raise RigFailure(f"the guest did not finish within {timeout} s (console: {_console_tail(work)})")
        if not any(e == "all scenarios done" for _, e in console.events):
            raise RigFailure(f"the guest ended before its scenarios were done (console: {_console_tail(work)})")
        return boot
    finally:
        if keep_share:
            shutil.copytree(work, keep_share, dirs_exist_ok=True)
        shutil.rmtree(work, ignore_errors=True)


def run_in_guests(scenarios, guests=2, **kwargs):
    """Spreads the scenarios over GUESTS boots running at once (round robin, so
    long and short ones mix) and returns their boot records. The upgrader's runs
    are mostly pauses, so two guests share two cores well. Raises the first
    RigFailure once every guest has ended."""
    from concurrent.futures import ThreadPoolExecutor

    groups = [scenarios[i::guests] for i in range(max(1, guests))]
    groups = [g for g in groups if g]
    with ThreadPoolExecutor(max_workers=len(groups)) as pool:
        futures = [pool.submit(run_scenarios, group, **kwargs) for group in groups]
    boots, failures = [], []
    for future in futures:
        try:
            boots.append(future.result())
        except RigFailure as e:
            failures.append(e)
    if failures:
        raise failures[0]
    return boots


def _console_tail(work):
    try:
        text = (work / "console.log").read_bytes().decode(errors="replace")
    except OSError:
        return "none"
    return " | ".join(text.strip().splitlines()[-8:])


def _boot_record(events, wall, guest, finished, returncode):
    first = {}
    for t, e in events:
        key = e.split(" ")[0] if not e.startswith("scenario") else " ".join(e.split(" ")[:3:2])
        first.setdefault(key, t)
        first.setdefault(e, t)
    return {
        "kernel": guest["release"],
        "packages": guest["packages"],
        "wall_s": round(wall, 3),
        "kernel_up_s": round(first["kernel"], 3) if "kernel" in first else None,
        "boot_to_program_s": round(first["program start"], 3) if "program start" in first else None,
        "qemu_exit": returncode,
        "finished": finished,
        "events": [[round(t, 3), e] for t, e in events],
    }


# Collection -----------------------------------------------------------------------------

def _read_text(path):
    try:
        return Path(path).read_text(errors="replace")
    except OSError:
        return None


def _read_jsonl(path):
    text = _read_text(path)
    if text is None:
        return None
    records = []
    for line in text.splitlines():
        line = line.strip()
        if line:
            try:
                records.append(json.loads(line))
            except json.JSONDecodeError:
                records.append({"unparsed": line})
    return records


def _key_values(path):
    values = {}
    for line in (_read_text(path) or "").splitlines():
        key, _, value = line.partition(" ")
        values[key] = value
    return values


_PRIORITY = re.compile(r"^<(\d+)>")
LEVEL_NAMES = ["emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"]


def _syslog(records, start_ns):
    lines = []
    for r in records or []:
        raw = r.get("raw", "")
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


def _relative(t_ns, start_ns):
    if t_ns is None or start_ns is None:
        return None
    return round((int(t_ns) - start_ns) / 1e9, 3)


def _histories(out, start_ns):
    watchdog, backlight = [], []
    for line in (_read_text(out / "watchdog_history") or "").splitlines():
        parts = line.split(" ", 2)
        if parts[0] == "dropped":
            watchdog.append({"dropped": int(parts[1])})
        elif len(parts) >= 2 and parts[1] == "invalid":
            watchdog.append({"t": _relative(parts[0], start_ns), "text": parts[2] if len(parts) > 2 else ""})
        elif len(parts) == 2:
            watchdog.append({"t": _relative(parts[0], start_ns), "value": int(parts[1])})
    for line in (_read_text(out / "backlight_history") or "").splitlines():
        parts = line.split()
        if parts[0] == "dropped":
            backlight.append({"dropped": int(parts[1])})
        elif len(parts) == 6:
            count = int(parts[2])
            backlight.append({"t": _relative(parts[0], start_ns), "request": parts[1],
                              "words": [int(w) for w in parts[3:3 + count]], "result": int(parts[5])})
    return watchdog, backlight


def _peak(status, key):
    """A sampled peak of program_status (KiB), None when never sampled."""
    value = int(status.get(key, "-1"))
    return value if value >= 0 else None


def _sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def _collect(out, scenario, boot, apps, work):
    """Turns the guest's raw output into report.json and summary.txt in the scenario's folder."""
    target = Path(scenario.out)
    target.mkdir(parents=True, exist_ok=True)
    device = scenario.device
    status = _key_values(out / "program_status")
    start_ns = int(status["start_ns"]) if "start_ns" in status else None
    rig_failures = [line for line in (_read_text(out / "rig_failure") or "").splitlines() if line]
    if not (out / "device_status").exists():
        rig_failures.append("the scenario did not run to its end in the guest")

    ran = scenario.guest_program is not None or (scenario.run_program and device.mode != "none")
    program = None
    if ran:
        if not status:
            rig_failures.append("the program was not started")
        init_signal = int(status["init_signal"]) if "init_signal" in status else None
        exit_code = int(status["exit_code"]) if "exit_code" in status else None
        end_ns = status.get("end_ns") or status.get("init_end_ns")
        program = {
            "path": scenario.guest_program or device.program,
            "argv": [a.decode(errors="replace") for a in
                     (Path(share_scenario(out)) / "argv").read_bytes().split(b"\0")[:-1]]
            if (Path(share_scenario(out)) / "argv").exists() else None,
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
            "output": _read_text(out / "program.out"),
        }
        if "exec_failed" in status:
            # its exit status 127 is the helper's, not the program's
            rig_failures.append(f"the program {program['path']} could not be executed: {status['exec_failed']}")
        elif status.get("nsrun_exit") == "3":
            rig_failures.append("the program could not be started in a child PID namespace: "
                                + (program["output"] or "").strip()[-300:])

    watchdog, backlight = _histories(out, start_ns)
    flash = {}
    (target / "flash").mkdir(exist_ok=True)
    for n in device.readback:
        info_text = _read_text(out / "flash" / f"mtd{n}.json")
        info = json.loads(info_text) if info_text else None
        dump = out / "flash" / f"mtd{n}.bin"
        entry = {"file": f"flash/mtd{n}.bin" if dump.exists() else None, "configured_bad_blocks": device.bad_blocks_of(n)}
        if dump.exists():
            shutil.move(dump, target / "flash" / f"mtd{n}.bin")
            entry["sha256"] = _sha256(target / "flash" / f"mtd{n}.bin")
            entry["size"] = (target / "flash" / f"mtd{n}.bin").stat().st_size
        if info:
            entry.update({"bad_blocks": info["bad_blocks"], "erasesize": info["erasesize"],
                          "writesize": info["writesize"], "mtd_size": info["size"],
                          "bad_block_query_failed": info["query_failed"], "read_failed": info.get("read_failed")})
        flash[f"mtd{n}"] = entry

    files = {}
    for line in (_read_text(out / "files" / "left") or "").splitlines():
        parts = line.split(" ")
        kind, path = parts[0], parts[1]
        if kind == "file":
            files[path] = {"present": True, "size": int(parts[2]), "sha256": parts[3]}
        elif kind == "dir":
            files[path] = {"present": True}
        else:
            files[path] = {"present": kind != "absent"}
    for name in ("config_modify", "upgrader_tool"):
        if (out / "files" / name).exists():
            (target / "files").mkdir(exist_ok=True)
            shutil.copy2(out / "files" / name, target / "files" / name)

    image_sha_input = _sha256(scenario.image) if scenario.image is not None else None
    before = (_read_text(out / "image_sha256_before") or "").strip() or None
    after = (_read_text(out / "image_sha256_after") or "").strip() or None

    records = {}
    for key, file in (("ui_frames", "ui.jsonl"), ("notices", "notices.jsonl"), ("remote_log", "maclog.jsonl"),
                      ("handoff", "handoff.jsonl")):
        records[key] = _read_jsonl(out / file)
        if (out / file).exists():
            shutil.copy2(out / file, target / file)
    syslog = _syslog(_read_jsonl(out / "syslog.jsonl"), start_ns)
    (target / "syslog.jsonl").write_text("".join(json.dumps(line) + "\n" for line in syslog))
    missing = sorted(set((_read_text(out / "standins_missing") or "").split()))
    # A stand-in the description asks for changes what the device does: without it
    # the run is no verdict on the image.
    rig_failures += [f"stand-in {name} is asked for by the description but not built (build/armhf)"
                     for name in missing]
    started = [line.split()[0] for line in (_read_text(out / "standins_started") or "").splitlines() if line]
    for log in out.glob("standin-*.log"):
        shutil.copy2(log, target / log.name)
    for log in ("scenario.log", "commands.txt", "kernel.log"):
        if (out / log).exists():
            shutil.copy2(out / log, target / log)
    if (work / "share" / "out" / "guest.log").exists():
        shutil.copy2(work / "share" / "out" / "guest.log", target / "guest.log")
    if (work / "console.log").exists():
        shutil.copy2(work / "console.log", target / "console.log")

    report = {
        "rig": {
            "ok": not rig_failures,
            "failures": rig_failures,
            "kernel": boot["kernel"],
            "boot_to_program_s": boot["boot_to_program_s"],
            "guest_wall_s": boot["wall_s"],
            "apps": {name: str(path) for name, path in apps.items()},
            "standins_started": started,
            "standins_missing": missing,
            "standins_killed": (_read_text(out / "standins_killed") or "").splitlines(),
            "producer_exit_status": int(_read_text(out / "producer_status")) if _read_text(out / "producer_status") else None,
        },
        "device": device.summary(),
        "program": program,
        "reboot_requested": program["reboot_requested"] if program else False,
        "watchdog": watchdog,
        "backlight": backlight,
        "ui_frames": records["ui_frames"],
        "notices": records["notices"],
        "syslog": syslog,
        "remote_log": records["remote_log"],
        "flash": flash,
        "files": {
            "/tmp/upgrader_tool": files.get("/tmp/upgrader_tool"),
            "/config/config_modify": files.get("/config/config_modify"),
            "/config/etc": files.get("/config/etc"),
            "handoff": records["handoff"],
        },
        "scripts": (_read_text(out / "scripts.log") or "").splitlines(),
        "image": {
            "sha256_input": image_sha_input,
            "sha256_before": before,
            "sha256_after": after,
            "unchanged": before is not None and before == after,
        },
    }
    (target / "report.json").write_text(json.dumps(report, indent=2) + "\n")
    (target / "summary.txt").write_text(summary_text(report))
    return report


def share_scenario(out):
    """The scenario's input folder beside its output folder in the share."""
    return Path(out).parent.parent / "scenarios" / Path(out).name


def summary_text(report):
    lines = []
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
    lines.append(f"ui frames {len(ui) if ui is not None else 'not recorded'}; notices "
                 f"{len(report['notices']) if report['notices'] is not None else 'not recorded'}; remote log "
                 f"{len(report['remote_log']) if report['remote_log'] is not None else 'not recorded'}; "
                 f"syslog {len(report['syslog'])} lines")
    for name, entry in report["flash"].items():
        lines.append(f"flash     {name}: {entry.get('size', 0) // ERASE_BLOCK} blocks, bad {entry.get('bad_blocks')}, "
                     f"sha256 {str(entry.get('sha256'))[:16]}")
    files = report["files"]
    lines.append("files     " + ", ".join(
        f"{path} {'present' if (files[path] or {}).get('present') else 'absent'}"
        for path in ("/tmp/upgrader_tool", "/config/config_modify", "/config/etc")))
    if files["handoff"]:
        lines.append(f"hand-off  {files['handoff'][-1]['argv']}")
    image = report["image"]
    if image["sha256_input"]:
        lines.append(f"image     sha256 {image['sha256_input'][:16]}, "
                     f"{'unchanged' if image['unchanged'] else 'CHANGED or not checked'} after the run")
    return "\n".join(lines) + "\n"
