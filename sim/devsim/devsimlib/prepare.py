"""Prepares the host share a guest boot runs from: the guest scripts, the
project's armhf programs with their libraries, and for each scenario its input
folder (the device's files, stand-ins, parameters) and an empty output folder.
"""

import os
import re
import shlex
import shutil
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

from . import guest as guest_image
from . import guest_paths as paths
from . import installed as installed_firmware
from .device import RELEASE_KEYS_DIR, Device
from .errors import NotBuilt, RigFailure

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

# The memory sampling of runs whose checks read no memory figure (the peaks still
# reach the report, from fewer samples).
CHECK_SAMPLE_MS = 250

CONFIG_SAVE_KEY = "0xB012"
PROCESS_LOCK_KEY = "0xC002"
BR0_MAC = "02:6b:3e:00:00:01"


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
    # how the live display is drawn: "terminal" (the bar redrawn in place) or "plain"
    # (whole lines, no control characters): the console is a terminal whatever the
    # host's own output is
    live_output: str = "terminal"
    extra_files: dict = field(default_factory=dict)  # scenario folder path -> bytes
    # {mtd: data} of the image's flash partitions as romtool reads them, the report's
    # flash states compare with; None: not known (the runner reads them when it can)
    image_parts: dict | None = None
    # {mtd: bytes} the chip holds before the run (installed.layout), written by the
    # guest's install_firmware; None: computed from the device and image_parts
    # when the scenario is prepared
    installed: dict | None = None
    # None: the project's upgrader, installed at the device's program path; a text: a
    # program of the guest itself, started by that path (the rig's own checks)
    guest_program: str | None = None
    # How often the program's memory is sampled, in ms. Each sample reads its smaps
    # twice, which at 20 ms keeps about 0.4 of a host core busy for the whole run:
    # runs that check nothing of the memory take CHECK_SAMPLE_MS.
    sample_ms: int = 20


def nandwrite_commands(mtd, data_path, record=f"$O/{paths.COMMANDS_RECORD}"):
    """Guest shell that erases /dev/mtdN whole and writes a file with mtd-utils'
    nandwrite -p, recording both exit statuses."""
    device = paths.mtd_device(mtd)
    return (f"flash_erase -q {device} 0 0; echo \"flash_erase $?\" >> {record}\n"
            f"nandwrite -q -p {device} {data_path}; echo \"nandwrite $?\" >> {record}\n")


def nandwrite_reference(device, mtd, data, out):
    """A scenario that writes DATA to partition MTD of DEVICE (same chip, same bad
    blocks) with flash_erase + nandwrite -p instead of running the program; its
    report's flash/mtdN.bin is what mtd-utils leaves, to compare a writer with."""
    return Scenario(device=device, image=None, out=Path(out), run_program=False,
                    commands=nandwrite_commands(mtd, "$S/reference.bin"), extra_files={"reference.bin": bytes(data)})


def script_text(name, steps):
    """A stop script whose n-th run behaves as steps[n-1]; the last step repeats. The
    n-th run first runs the lines a scenario left in script_hook(name, n)."""
    cases = "".join(
        f"    {i + 1}) {'exit 0' if s == 'ok' else 'exit 1' if s == 'fail' else 'exec sleep 2147483647'} ;;\n"
        for i, s in enumerate(steps))
    last = steps[-1]
    last_action = "exit 0" if last == "ok" else "exit 1" if last == "fail" else "exec sleep 2147483647"
    return (
        "#!/bin/sh\n"
        f"# {name}.sh of the simulated device: records each run, then behaves as described\n"
        f"count={paths.script_count(name)}\n"
        "n=$(($(cat $count 2>/dev/null || echo 0) + 1))\n"
        "echo $n > $count\n"
        f"echo \"$(cut -d' ' -f1 /proc/uptime) {name}.sh $n\" >> {paths.SCRIPTS_LOG}\n"
        f"hook={paths.script_hook(name, '$n')}\n"
        "[ -r $hook ] && . $hook\n"
        "case $n in\n"
        f"{cases}"
        f"    *) {last_action} ;;\n"
        "esac\n"
    )


HANDOFF_RECORDER = (
    "#!/bin/sh\n"
    "# Stand-in for a handed-off upgrader: records how it was started and how it ended.\n"
    f"{paths.HELPER} record-args {paths.HANDOFF_LOG} \"$0\" \"$@\"\n"
    "status=$?\n"
    f"echo $status >> {paths.HANDOFF_EXITS}\n"
    "exit $status\n"
)


def shell_quote(text):
    return shlex.quote(str(text))


def _argv_bytes(argv):
    return b"".join(a.encode() + b"\0" for a in argv)


def _write_scenario(share, index, scenario, apps):
    device = scenario.device
    name = f"{index:02d}"
    scenario.name = name
    folder = share / paths.SHARE_SCENARIOS / name
    root = folder / paths.ROOT
    for d in paths.ROOT_DIRS:
        (root / d).mkdir(parents=True, exist_ok=True)
    (root / paths.ENV_CONF).write_text(device.env_conf())
    version_conf = device.version_conf()
    if version_conf is not None:
        (root / paths.VERSION_CONF).write_text(version_conf, errors="surrogateescape")
    if device.debug_file is not None:
        (root / paths.DEBUG_FILE).write_text(device.debug_file)
    if device.config_etc:
        (root / paths.SAVED_CONF).parent.mkdir(parents=True, exist_ok=True)
        (root / paths.SAVED_CONF).write_text("saved=1\n")
    for script, steps in device.scripts.items():
        path = root / paths.stop_script(script)
        path.write_text(script_text(script, steps))
        path.chmod(0o755)
    for target, text in device.extra_files.items():
        (root / target[1:]).parent.mkdir(parents=True, exist_ok=True)
        (root / target[1:]).write_text(text)
    if device.release_keys:
        keys = root / RELEASE_KEYS_DIR[1:]
        keys.mkdir(parents=True, exist_ok=True)
        for key_name, data in device.release_keys:
            (keys / key_name).write_bytes(data)
    if device.upgrader_tool == "recorder":
        tool = root / paths.UPGRADER_TOOL[1:]
        tool.write_text(HANDOFF_RECORDER)
        tool.chmod(0o755)
    elif device.upgrader_tool == "directory":
        (root / paths.UPGRADER_TOOL[1:]).mkdir(parents=True)

    image_path = ""
    if scenario.image is not None:
        shutil.copyfile(scenario.image, folder / paths.IMAGE)
        image_path = device.image_path if device.mode == "file" else paths.PRODUCER_IMAGE

    program_path = ""
    program_source = ""
    if scenario.guest_program is not None:
        program_path = scenario.guest_program
        argv0 = scenario.guest_program
        (folder / paths.ARGV).write_bytes(_argv_bytes([argv0, *(device.args or [])]))
    elif scenario.run_program and device.mode != "none":
        if "upgrader" not in apps:
            raise NotBuilt(f"the armhf upgrader (build/armhf/{APP_PROGRAMS['upgrader']})",
                           "cmake --build --preset armhf --target upgrader")
        program_path = device.program
        program_source = f"{paths.APPS}/upgrader"
        argv0 = device.program
        if device.args is not None:
            args = device.args
        elif device.mode == "file":
            args = [device.image_path]
        else:
            args = []
        (folder / paths.ARGV).write_bytes(_argv_bytes([argv0, *args]))

    # Stand-ins, started in this order, each waited for until it is ready (its socket
    # bound, its lock taken); records go to the world's output folder ($O).
    out = '"$O"'
    standins = []

    def log_says(tag, text):
        return f"'grep -q \"{text}\" $O/{paths.standin_log(tag)} 2>/dev/null'"

    if device.ui_display:
        mode = f" --output {scenario.live_output}" if scenario.live_ui else ""
        line = (f"standin ui-display ui-display{mode} --record {out}/{paths.UI_RECORD}"
                f" && ready ui-display '[ -S {paths.UI_SOCKET} ]'")
        if scenario.live_ui:
            line = f"STANDIN_OUTPUT={paths.CONSOLE}; {line}; STANDIN_OUTPUT="
        standins.append(line)
    if device.notice_listeners:
        ids = " ".join(str(i) for i in device.notice_listeners)
        sockets = " && ".join(f"[ -S {paths.ipc_socket(i)} ]" for i in device.notice_listeners)
        standins.append(f"standin notice-listener notice-listener --record {out}/{paths.NOTICES_RECORD} {ids}"
                        f" && ready notice-listener '{sockets}'")
    if device.maclog_listener:
        standins.append(f"standin maclog-listen maclog-listen veth0 --record {out}/{paths.MACLOG_RECORD}"
                        f" && ready maclog-listen {log_says('maclog-listen', 'listening on')}")
    if device.config_saver is not None:
        seconds = device.config_saver.get("hold_seconds")
        standins.append(f"standin config-saver lock-holder {CONFIG_SAVE_KEY}" + (f" --seconds {seconds}" if seconds else "")
                        + f" && ready config-saver {log_says('config-saver', 'holding lock')}")
    if device.other_upgrader:
        standins.append(f"standin other-upgrader lock-holder {PROCESS_LOCK_KEY}"
                        f" && ready other-upgrader {log_says('other-upgrader', 'holding lock')}")
    (folder / paths.STANDINS).write_text("".join(line + "\n" for line in standins))

    if device.mode == "shared-buffer" and device.producer is not False and scenario.image is not None:
        producer = device.producer if isinstance(device.producer, dict) else {}
        state = producer.get("state", 0)
        line = f"\"$APPS/image-loader\" load {shell_quote(image_path)} --state {state}"
        if producer.get("keep_lock"):
            line += " --keep-lock"
        (folder / paths.PRODUCER).write_text(
            "if [ -x \"$APPS/image-loader\" ]; then\n"
            f"    {line} > \"$O/{paths.standin_log('image-loader')}\" 2>&1\n"
            f"    echo $? > \"$O/{paths.PRODUCER_STATUS}\"\n"
            f"    echo image-loader >> \"$O/{paths.STANDINS_STARTED}\"\n"
            "else\n"
            f"    echo image-loader >> \"$O/{paths.STANDINS_MISSING}\"\n"
            "fi\n")
    if scenario.commands:
        (folder / paths.COMMANDS).write_text(scenario.commands)
    if scenario.after:
        (folder / paths.AFTER).write_text(scenario.after)
    for relative, data in scenario.extra_files.items():
        target = folder / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)

    params = {
        "NANDSIM_ARGS": device.nandsim_args(),
        "BAD_BLOCKS": device.bad_block_marks(),  # marked by the helper once nandsim is loaded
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
        "SAMPLE_MS": str(scenario.sample_ms),
        # where the guest scripts find the rig's helper and module, the project's programs, the records
        "HELPER": paths.HELPER,
        "SOCDRV_MODULE": paths.SOCDRV_MODULE,
        "APPS_SHARE": paths.APPS_SHARE,
        "APPS": paths.APPS,
        "RUN": paths.RUN,
        "SHARE": paths.SHARE_MOUNT,
        # the world's guest-local output folder, its size, and the most of one file copied out
        "WORLD": paths.WORLD,
        "WORLD_BYTES": str(paths.WORLD_BYTES),
        "OUTPUT_CAP": str(paths.OUTPUT_CAP),
    }
    if scenario.installed is None:
        scenario.installed = installed_firmware.for_scenario(device, scenario.image_parts)
    installed_firmware.write(folder, scenario.installed)
    installed_firmware.write(scenario.out, scenario.installed)  # what the run's flash checks compare with
    (folder / paths.PARAMS).write_text("".join(f"{k}={shell_quote(v)}\n" for k, v in params.items()))
    (share / paths.SHARE_OUT / name).mkdir(parents=True, exist_ok=True)


def prepare_share(share, scenarios, build_dir):
    """Writes the share of one boot running SCENARIOS (each gets its name, its
    folder's number); returns the project's programs found, by name."""
    (share / paths.SHARE_GUEST).mkdir(parents=True)
    for script in paths.GUEST_SCRIPTS:
        shutil.copy2(guest_image.GUEST_SOURCE / script, share / paths.SHARE_GUEST / script)
    (share / paths.SHARE_OUT).mkdir()
    (share / paths.SHARE_CLAIMS).mkdir()
    (share / paths.SHARE_APPS).mkdir()
    (share / paths.SHARE_LIB).mkdir()
    apps = {}
    for name in APP_PROGRAMS:
        path = find_app(name, build_dir)
        if path is not None:
            shutil.copy2(path, share / paths.SHARE_APPS / name)
            apps[name] = path
    for name, path in _library_closure(apps.values()).items():
        if name not in guest_image.BASE_LIBS:
            shutil.copy2(path, share / paths.SHARE_LIB / name)
    for i, scenario in enumerate(scenarios):
        _write_scenario(share, i, scenario, apps)
    return apps
