"""Where things are in the guest, in the host share and in a scenario's report
folder: the one place the rig's Python names them.

The guest scripts get the guest's own paths from each scenario's params.sh
(HELPER, SOCDRV_MODULE, APPS_SHARE, APPS, RUN, SHARE, WORLD). What they still spell themselves:
- guest/init mounts the share at SHARE_MOUNT and runs main.sh from it before any
  params.sh exists; main.sh and scenario.sh name SHARE_MOUNT for the same reason;
- guest/main.sh, scenario.sh and device.sh read the files of a scenario's input
  folder and write those of its output folder (the names below);
- device.sh copies RUN's handoff.jsonl, handoff_exit.log, scripts.log and shell.log to the
  output folder.

The device's world (device.sh, run by world.sh) never sees the share: it copies what
it needs of the share in, unmounts it in its mount namespace and writes into WORLD,
a guest-local tmpfs; world.sh, outside that namespace, copies WORLD's regular files
of at most OUTPUT_CAP bytes to the share's output folder.
"""

# The guest -----------------------------------------------------------------------------

# The host share (9p, tag host0) as the guest mounts it.
SHARE_MOUNT = "/mnt/host"
# The rig's helper and the SoC stand-in module, in the initramfs.
HELPER = "/usr/lib/devsim/devsim-guest"
SOCDRV_MODULE = "/lib/devsim/socdrv.ko"
# The rig's own records inside a scenario's device world (a tmpfs of its own).
RUN = "/run/devsim"
# Where the project's armhf programs are in the share (APPS_SHARE), and in the device's
# world (APPS), where device.sh copies them before the share goes.
APPS_SHARE = f"{SHARE_MOUNT}/apps"
APPS = f"{RUN}/apps"
# The device world's output folder, a tmpfs of WORLD_BYTES outside the world's own
# mounts; OUTPUT_CAP: the most of one output file copied to the share (and read by
# the collector).
WORLD = "/mnt/world"
WORLD_BYTES = 256 << 20
OUTPUT_CAP = 64 << 20
HANDOFF_LOG = f"{RUN}/handoff.jsonl"
HANDOFF_EXITS = f"{RUN}/handoff_exit.log"  # the recording tool's exit status, one line a start
SCRIPTS_LOG = f"{RUN}/scripts.log"


def script_count(name):
    """How many times the stop script NAME ran."""
    return f"{RUN}/count.{name}"


def script_hook(name, n):
    """Shell lines the N-th run of the stop script NAME runs before it ends, when a
    scenario's commands put them there (what an application's stop may do)."""
    return f"{RUN}/do.{name}.{n}"


# Where a shared-buffer scenario's image is before the producer loads it.
PRODUCER_IMAGE = "/tmp/devsim-producer.rom"
# The device's IPC sockets: the UI process is 210.
IPC_DIR = "/var/ipc"
UI_SOCKET = f"{IPC_DIR}/210"


def ipc_socket(ipc_id):
    return f"{IPC_DIR}/{ipc_id}"


CONSOLE = "/dev/console"
# The SoC stand-in's files (hwid, mcu_ver, watchdog_time, its histories).
SOC_PROC = "/proc/misc_ak0"
# A scratch copy of the benchmark's data, on the device's /tmp.
BENCH_DATA = "/tmp/bench.bin"


def mtd_device(n):
    return f"/dev/mtd{n}"


# What the run leaves on the device, as the report names it.
UPGRADER_TOOL = "/tmp/upgrader_tool"
CONFIG_MODIFY = "/config/config_modify"
CONFIG_ETC = "/config/etc"
LEFT_FILES = (UPGRADER_TOOL, CONFIG_MODIFY, CONFIG_ETC)

# The share (on the host: a temporary folder; in the guest: SHARE_MOUNT) --------------

SHARE_GUEST = "guest"  # the guest scripts
GUEST_SCRIPTS = ("main.sh", "scenario.sh", "firmware.sh", "world.sh", "device.sh", "powercut.sh")
SHARE_APPS = "apps"
SHARE_LIB = "lib"  # libraries of the programs beyond the initramfs'
SHARE_SCENARIOS = "scenarios"
SHARE_OUT = "out"
GUEST_LOG = "guest.log"  # main.sh's output, in out/ as guest_log(N) for the share's guest N
SHARE_CLAIMS = "claims"  # a folder per scenario a guest has taken


def guest_log(n):
    return f"guest{n}.log"


CONSOLE_LOG = "console.log"  # beside the share, on the host only

# A scenario's input folder (scenarios/NN/).
PARAMS = "params.sh"
ROOT = "root"  # copied over the device's file system
ARGV = "argv"
IMAGE = "image.rom"
STANDINS = "standins.sh"
PRODUCER = "producer.sh"
COMMANDS = "commands.sh"
AFTER = "after.sh"

# Files of the device under root/ (relative to /).
ROOT_DIRS = ("app/scripts", "data", "config", "tmp")
ENV_CONF = "tmp/env.conf"
VERSION_CONF = "app/version.conf"
DEBUG_FILE = "data/debug_file"
SAVED_CONF = "config/etc/saved.conf"


def stop_script(name):
    return f"app/scripts/{name}.sh"


# A scenario's output folder (out/NN/).
PROGRAM_STATUS = "program_status"
PROGRAM_OUT = "program.out"
RIG_FAILURE = "rig_failure"
DEVICE_STATUS = "device_status"
WATCHDOG_HISTORY = "watchdog_history"
BACKLIGHT_HISTORY = "backlight_history"
FLASH = "flash"  # mtdN.json and mtdN.bin
FILES = "files"  # left, and copies of what was left
FILES_LEFT = "left"
FILE_COPIES = ("config_modify", "upgrader_tool")
IMAGE_SHA_BEFORE = "image_sha256_before"
IMAGE_SHA_AFTER = "image_sha256_after"
UI_RECORD = "ui.jsonl"
NOTICES_RECORD = "notices.jsonl"
MACLOG_RECORD = "maclog.jsonl"
HANDOFF_RECORD = "handoff.jsonl"
HANDOFF_EXIT_RECORD = "handoff_exit.log"
SYSLOG_RECORD = "syslog.jsonl"
STANDINS_MISSING = "standins_missing"
STANDINS_STARTED = "standins_started"
STANDINS_KILLED = "standins_killed"
PRODUCER_STATUS = "producer_status"
SCRIPTS_RECORD = "scripts.log"
SHELL_RECORD = "shell.log"
SCENARIO_LOG = "scenario.log"
COMMANDS_RECORD = "commands.txt"
KERNEL_LOG = "kernel.log"
COPIED_LOGS = (SCENARIO_LOG, COMMANDS_RECORD, KERNEL_LOG)


def semaphores_dump(moment):
    return f"semaphores_{moment}.json"


def standin_log(tag):
    return f"standin-{tag}.log"


STANDIN_LOGS = "standin-*.log"


def flash_info(n):
    return f"{FLASH}/mtd{n}.json"


def flash_dump(n):
    """The read-back of mtdN, in out/NN/ and in the report folder alike."""
    return f"{FLASH}/mtd{n}.bin"


# A scenario's report folder -----------------------------------------------------------

REPORT = "report.json"
SUMMARY = "summary.txt"


# The firmware installed before the run (installed.py): in a scenario's share
# folder, what install_firmware writes; in a run's folder, what the checks compare with.
INSTALLED = "installed"


def installed_file(mtd):
    return f"{INSTALLED}/mtd{mtd}.bin"
