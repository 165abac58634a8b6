"""The device description: one TOML file saying what the simulated device is.

Every key, its default and its meaning is in docs/formats.md ("The device
description"); sim/devices/sample.toml is a complete example. Unknown keys,
wrong types and layouts the chip cannot have are refused with "<file>: <key>:
<what is wrong>", a path that is no description with "<file>: <what it is>",
word for word as romtool's reader (tools/romtool/device.cpp) refuses them: both
are held to tools/romtool/testing/refused_descriptions.toml, whose [[warning]]
cases are the descriptions both take with a warning (Device.warnings): a
[versions] key the upgrader never reads.

The NAND and environment dump rules are those of docs/formats.md ("The NAND and
the environment dump"); partition_ranges, env_conf and nandsim_args below are
their one implementation, and `devsim describe DEVICE` prints what they give.
"""

import os
import re
import stat
import tomllib
from pathlib import Path

from . import guest_paths as paths
from .errors import DescriptionError

ERASE_BLOCK = 0x20000
PAGE_SIZE = 2048
CHIP_BYTES = 256 << 20
CHIP_BLOCKS = CHIP_BYTES // ERASE_BLOCK
# nandsim's id bytes for the device's chip: 256 MiB, 2 KiB pages, 128 KiB erase blocks.
CHIP_ID_ARGS = "first_id_byte=0x20 second_id_byte=0xaa third_id_byte=0x00 fourth_id_byte=0x15"
# The erase block sizes a chip may have: the fourth id byte's bits 4-5 choose
# 64 KiB << n (bits 0-1: 2 KiB pages, bit 2: 64 bytes of spare area a page).
ERASE_BLOCK_SIZES = {0x10000: 0x05, 0x20000: 0x15, 0x40000: 0x25, 0x80000: 0x35}

SCRIPT_NAMES = ["killapps", "killapps_nofcgi", "killapps_nodclient", "killapps_noautop"]
SCRIPT_BEHAVIOURS = ["ok", "fail", "hang"]
START_MODES = ["file", "shared-buffer", "none"]
# What is at /tmp/upgrader_tool before the run: nothing, the recording tool, a
# folder (which the run's unlink refuses).
UPGRADER_TOOL_KINDS = ["none", "recorder", "directory"]
# nandsim's timing parameters (do_delays=1 busy-waits them): page read µs, page
# program µs, block erase ms, and the bus's ns per byte out of and into the chip.
NAND_DELAY_KEYS = ["access_delay", "programm_delay", "erase_delay", "output_cycle", "input_cycle"]
EXTRA_FILE_ROOTS = ["tmp", "app", "data", "config", "var"]
# Where the device keeps the public keys it accepts signed images of, and the
# largest key file a description may name (a PEM public key is some 113 bytes).
RELEASE_KEYS_DIR = "/app/etc/release-keys"
KEY_FILE_MAX = 4096
# The largest version file (versions.file) a description may name.
VERSION_FILE_MAX = 1 << 20
# The largest older image (nand.installed) a description may name: the chip's size.
IMAGE_FILE_MAX = 256 << 20
# Where the program may be installed: the device's own folders, each a fresh
# tmpfs of the scenario (a path elsewhere would land in the guest's shared root).
PROGRAM_ROOTS = ["app", "tmp", "data", "config"]

_SCHEMA = {
    "device": {"name": str, "description": str},
    "soc": {"hwid": str, "mcu_ver": str},
    "nand": {"erase_block": int, "partitions": list, "bad_blocks": list, "erase_failures": list, "write_failures": list,
             "readback": list, "delays": (bool, dict), "installed": str},
    "env": {"generate": bool, "ranges": dict, "lines": list},
    "versions": {"file": str, "*": str},
    "files": {"debug_file": str, "config_etc": bool, "upgrader_tool": str, "extra": dict, "release_keys": list},
    "scripts": {name: (str, list) for name in SCRIPT_NAMES},
    "standins": {
        "ui_display": bool,
        "notice_listeners": list,
        "config_saver": (bool, dict),
        "other_upgrader": bool,
        "maclog_listener": bool,
        "producer": (bool, dict),
    },
    "start": {
        "mode": str,
        "program": str,
        "image_path": str,
        "args": list,
        "linger": int,
        "timeout": int,
    },
}


def _fail(path, key, what):
    raise DescriptionError(f"{path}: {key}: {what}")


def _distance(a, b):
    """Levenshtein's distance: the inserts, deletes and replacements from A to B."""
    row = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        prev, row[0] = row[0], i
        for j, cb in enumerate(b, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (ca != cb))
    return row[-1]


def _number(word):
    digits = re.findall(r"\d+", word)
    return int(digits[0]) if digits else None


def nearest(word, candidates):
    """The candidate nearest WORD: the fewest edits ignoring case, then counting it,
    then the nearest number in it (Mtd9Version: Mtd4Version of mtd0 to mtd4), then
    the first by name. romtool's reader (device.cpp) chooses alike."""
    def cost(c):
        a, b = _number(word), _number(c)
        return (_distance(word.lower(), c.lower()), _distance(word, c),
                abs(a - b) if a is not None and b is not None else 0, c)
    return min(candidates, key=cost) if candidates else None


def _unknown(word, candidates, what="unknown key"):
    """WHAT, and the candidate that WORD is likely a slip of: 2 edits or fewer, case aside."""
    near = nearest(word, [c for c in candidates if c != "*"])
    if near is not None and _distance(word.lower(), near.lower()) <= 2:
        return f"{what} (did you mean {near}?)"
    return what


def version_keys(mtd_count):
    """The keys of /app/version.conf the upgrader reads on a device of MTD_COUNT partitions."""
    return ["RomVersion"] + [f"Mtd{n}Version" for n in range(mtd_count)]


def _check_schema(path, data):
    for section, value in data.items():
        if section not in _SCHEMA:
            _fail(path, section, _unknown(section, list(_SCHEMA), "unknown section"))
        if not isinstance(value, dict):
            _fail(path, section, "must be a table")
        keys = _SCHEMA[section]
        for key, item in value.items():
            expected = keys.get(key, keys.get("*"))
            if expected is None:
                _fail(path, f"{section}.{key}", _unknown(key, list(keys)))
            if not isinstance(item, expected) or (isinstance(item, bool) and bool not in _kinds(expected)):
                _fail(path, f"{section}.{key}", f"must be {_kind_words(expected)}")


def _kinds(expected):
    return expected if isinstance(expected, tuple) else (expected,)


# A value's kinds in TOML's words, in this order.
_KIND_WORDS = ((str, ("text",)), (int, ("a whole number",)), (bool, ("true", "false")), (list, ("a list",)),
               (dict, ("a table",)))


def _kind_words(expected):
    """The kinds EXPECTED allows as a person reads them: "text", "true, false or a table"."""
    words = [w for kind, names in _KIND_WORDS if kind in _kinds(expected) for w in names]
    return words[0] if len(words) == 1 else ", ".join(words[:-1]) + " or " + words[-1]


def _one_of(values):
    """VALUES quoted as TOML writes them, the last after "or": "ok", "fail" or "hang"."""
    quoted = [f'"{v}"' for v in values]
    return ", ".join(quoted[:-1]) + " or " + quoted[-1]


def _is_int(value):
    """An integer of the file; TOML's true and false are no integers."""
    return isinstance(value, int) and not isinstance(value, bool)


def _device_path_ok(target, roots):
    """A file path below one of ROOTS, without empty, "." or ".." parts."""
    parts = target.split("/")
    return target.startswith("/") and len(parts) >= 3 and parts[1] in roots and \
        not any(p in ("", ".", "..") for p in parts[1:])


def _description_path(path, key, name, limit, limit_owner):
    """The resolved path of a host file the description names (NAME at KEY): a
    regular file below the description's folder once every link is resolved, of at
    most LIMIT bytes (LIMIT_OWNER: "a key file's"), so that a description from
    elsewhere reads nothing else of the host and no endless file (/dev/zero, a FIFO)."""
    if not name or "\0" in name:
        _fail(path, key, "must name a file beside the description")
    given = Path(path).parent / name
    try:
        st = os.stat(given)
    except OSError as e:
        _fail(path, key, f"{_quoted(name)} cannot be read: {e.strerror}")
    resolved = os.path.realpath(given)
    if not resolved.startswith(os.path.realpath(Path(path).parent) + "/"):
        _fail(path, key, f"{_quoted(name)} is outside the description's folder")
    for test, what in _NOT_FILES:
        if test(st.st_mode):
            _fail(path, key, f"{_quoted(name)} is {what}, not a file")
    if st.st_size > limit:
        _fail(path, key, f"{_quoted(name)} is {st.st_size} bytes, more than {limit_owner} {limit}")
    return resolved


def _description_file(path, key, name, limit, limit_owner):
    """The bytes of the host file _description_path checks."""
    resolved = _description_path(path, key, name, limit, limit_owner)
    # What was looked at may be replaced before it is opened: the opened file is
    # checked again, and never more than the limit read.
    try:
        fd = os.open(resolved, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as e:
        _fail(path, key, f"{_quoted(name)} cannot be read: {e.strerror}")
    with os.fdopen(fd, "rb") as f:
        opened = os.fstat(f.fileno()).st_mode
        if not stat.S_ISREG(opened):
            what = next((what for test, what in _NOT_FILES if test(opened)), None)
            _fail(path, key, f"{_quoted(name)} is {what}, not a file" if what else f"{_quoted(name)} cannot be read")
        # one byte past what fstat says tells a file that grew since
        expected = min(limit, os.fstat(f.fileno()).st_size)
        try:
            data = f.read(expected + 1)
        except OSError as e:
            _fail(path, key, f"{_quoted(name)} cannot be read: {e.strerror}")
    if len(data) > expected:
        _fail(path, key, f"{_quoted(name)} changed while it was read")
    return data


def _release_keys(path, names):
    """files.release_keys: [(file name on the device, bytes)], each a .pub file below
    the description's folder (links resolved), a regular file of a public key's size."""
    keys = {}
    for i, name in enumerate(names):
        key = f"files.release_keys[{i}]"
        base = name.rsplit("/", 1)[-1] if isinstance(name, str) else ""
        # the device's *.pub matches no name starting with a dot
        if not base.endswith(".pub") or base.startswith(".") or "\0" in name:
            _fail(path, key, f"must name a .pub file beside the description (the device reads "
                  f"{RELEASE_KEYS_DIR}/*.pub)")
        data = _description_file(path, key, name, KEY_FILE_MAX, "a key file's")
        if b"PRIVATE KEY-----" in data:
            _fail(path, key, f"{_quoted(name)} holds a private key; a device holds public keys only")
        if b"-----BEGIN PUBLIC KEY-----" not in data:
            _fail(path, key, f"{_quoted(name)} holds no public key (-----BEGIN PUBLIC KEY-----)")
        if base in keys:
            _fail(path, key, f"{_quoted(name)} has the file name of files.release_keys[{keys[base][0]}]; "
                  f"{RELEASE_KEYS_DIR} holds one file of each name")
        keys[base] = (i, data)
    return [(base, data) for base, (_, data) in keys.items()]


def _image_refusal(image):
    """Why romtool cannot take IMAGE apart, None when it can."""
    from .image_parts import image_partitions
    try:
        image_partitions(image)
    except DescriptionError as e:
        # romtool's own line, as romtool's reader words it
        why = str(e).split(": romtool cannot take it apart: ", 1)[-1]
        return why.removeprefix("romtool: ").removesuffix("; nothing extracted")
    return None


def _installed(path, name):
    """nand.installed: the older image the flash holds before the run."""
    if name is None:
        return None
    image = Path(_description_path(path, "nand.installed", name, IMAGE_FILE_MAX, "an image file's"))
    why = _image_refusal(image)
    if why is not None:
        _fail(path, "nand.installed", f"{_quoted(name)} is not an image romtool can take apart: {why}")
    return image


def _quoted(text):
    """TEXT in double quotes, as the refusals quote a path."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _partitions(path, items):
    """[blocks or { blocks = N, boot = true }] -> ([blocks], [boot])."""
    what = "must list one or more block counts above 0"
    if not items:
        _fail(path, "nand.partitions", what)
    blocks, boot = [], []
    for i, item in enumerate(items):
        if isinstance(item, dict):
            where = f"nand.partitions[{i}]"
            for k in item:
                if k not in ("blocks", "boot"):
                    _fail(path, f"{where}.{k}", _unknown(k, ["blocks", "boot"]))
            if not _is_int(item.get("blocks")) or item["blocks"] <= 0:
                _fail(path, f"{where}.blocks", "must be a block count above 0")
            if not isinstance(item.get("boot", False), bool):
                _fail(path, f"{where}.boot", "must be true or false")
            blocks.append(item["blocks"])
            boot.append(item.get("boot", False))
        elif _is_int(item) and item > 0:
            blocks.append(item)
            boot.append(False)
        else:
            _fail(path, "nand.partitions", what)
    return blocks, boot


def _block_list(path, key, items, partitions, pages_per_block, with_page=False):
    """[{mtd, block[, page][, after]}] -> chip-absolute numbers, checked against the partitions."""
    out = []
    seen = set()
    for i, item in enumerate(items):
        where = f"{key}[{i}]"
        if not isinstance(item, dict):
            _fail(path, where, "must be a table like { mtd = 2, block = 5 }")
        allowed = {"mtd", "block", "after"} | ({"page"} if with_page else set())
        for k in item:
            if k not in allowed:
                _fail(path, f"{where}.{k}", _unknown(k, sorted(allowed)))
        mtd, block = item.get("mtd"), item.get("block")
        if not _is_int(mtd) or not 0 <= mtd < len(partitions):
            _fail(path, f"{where}.mtd", f"must name a listed partition (0 to {len(partitions) - 1})")
        if not _is_int(block) or not 0 <= block < partitions[mtd]:
            _fail(path, f"{where}.block", f"must be a block of mtd{mtd} (0 to {partitions[mtd] - 1})")
        page = item.get("page", 0)
        if not _is_int(page) or not 0 <= page < pages_per_block:
            _fail(path, f"{where}.page", f"must be 0 to {pages_per_block - 1}")
        after = item.get("after", 0)
        if not _is_int(after) or after < 0:
            _fail(path, f"{where}.after", "must be a count of 0 or more")
        place = (mtd, block, page) if with_page else (mtd, block)
        if place in seen:
            _fail(path, where, f"mtd{mtd} block {block}{f' page {page}' if with_page else ''} is listed twice")
        seen.add(place)
        chip_block = sum(partitions[:mtd]) + block
        out.append({"mtd": mtd, "block": block, "page": page, "after": after, "chip_block": chip_block})
    return out


class Device:
    """A loaded description with everything the rig derives from it."""

    def __init__(self, path, data):
        self.path = Path(path)
        self.data = data
        section = lambda name: data.get(name, {})  # noqa: E731
        nand = section("nand")
        self.erase_block = nand.get("erase_block", ERASE_BLOCK)
        if self.erase_block not in ERASE_BLOCK_SIZES:
            _fail(path, "nand.erase_block", "must be one of " + ", ".join(f"{b:#x}" for b in ERASE_BLOCK_SIZES))
        self.chip_blocks = CHIP_BYTES // self.erase_block
        self.pages_per_block = self.erase_block // PAGE_SIZE
        self.partitions, self.boot = _partitions(path, nand.get("partitions", [8, 8, 32, 64]))
        if len(self.partitions) > 14:
            _fail(path, "nand.partitions", "at most 14 partitions (mtd0 to mtd13)")
        if sum(self.partitions) > self.chip_blocks:
            _fail(path, "nand.partitions", f"{sum(self.partitions)} blocks do not fit the chip's {self.chip_blocks}")
        ppb = self.pages_per_block
        self.bad_blocks = _block_list(path, "nand.bad_blocks", nand.get("bad_blocks", []), self.partitions, ppb)
        self.erase_failures = _block_list(path, "nand.erase_failures", nand.get("erase_failures", []),
                                          self.partitions, ppb)
        self.write_failures = _block_list(path, "nand.write_failures", nand.get("write_failures", []),
                                          self.partitions, ppb, with_page=True)
        delays = nand.get("delays", False)
        if isinstance(delays, dict):
            for key, value in delays.items():
                if key not in NAND_DELAY_KEYS:
                    _fail(path, f"nand.delays.{key}", f"unknown key (one of {', '.join(NAND_DELAY_KEYS)})")
                if not _is_int(value) or value < 0:
                    _fail(path, f"nand.delays.{key}", "must be an integer of 0 or more")
        # None: no delays; a table (empty for nandsim's own defaults): the chip's timing
        self.delays = None if delays is False else ({} if delays is True else dict(delays))
        self.installed = _installed(path, nand.get("installed"))
        self.readback = nand.get("readback", list(range(len(self.partitions))))
        for i, n in enumerate(self.readback):
            if not _is_int(n) or not 0 <= n < len(self.partitions):
                _fail(path, f"nand.readback[{i}]", f"must name a listed partition (0 to {len(self.partitions) - 1})")

        soc = section("soc")
        self.hwid = soc.get("hwid", "version=3")
        self.mcu_ver = soc.get("mcu_ver", "0")
        for key, value in (("soc.hwid", self.hwid), ("soc.mcu_ver", self.mcu_ver)):
            if "\n" in value or "\0" in value:
                _fail(path, key, "must be one line of text")

        env = section("env")
        self.env_generate = env.get("generate", True)
        self.env_ranges = {}
        for name, value in env.get("ranges", {}).items():
            if not (isinstance(value, list) and len(value) == 2 and all(_is_int(v) for v in value)):
                _fail(path, f"env.ranges.{name}", "must be [start, end]")
            if name not in [f"mtd{n}" for n in range(len(self.partitions))]:
                _fail(path, f"env.ranges.{name}", f"names no listed partition (mtd0 to mtd{len(self.partitions) - 1})")
            if not 0 <= value[0] < value[1]:
                _fail(path, f"env.ranges.{name}", "must be [start, end] with 0 <= start < end")
            if value[1] > CHIP_BYTES:
                _fail(path, f"env.ranges.{name}", f"ends at {value[1]:#x}, past the chip's end {CHIP_BYTES:#x}")
            self.env_ranges[name] = value
        self._check_overlaps(path)
        self.env_lines = env.get("lines", [])
        for i, line in enumerate(self.env_lines):
            if not isinstance(line, str) or "\n" in line:
                _fail(path, f"env.lines[{i}]", "must be one line of text")

        versions = dict(section("versions"))
        self.version_file = versions.pop("file", None)
        # read now: what a run or the preflight installs is what was checked
        self.version_file_bytes = None if self.version_file is None else \
            _description_file(path, "versions.file", self.version_file, VERSION_FILE_MAX, "a version file's")
        self.versions = versions
        self.warnings = []
        reads = version_keys(self.mtd_count())
        for key in versions:
            if key not in reads:
                self.warnings.append(f"{path}: versions.{key}: the upgrader never reads this key (did you mean "
                                     f"{nearest(key, reads)}?)")

        files = section("files")
        self.debug_file = files.get("debug_file")
        self.config_etc = files.get("config_etc", True)
        self.extra_files = {}
        for target, text in files.get("extra", {}).items():
            if not _device_path_ok(target, EXTRA_FILE_ROOTS):
                _fail(path, f"files.extra.\"{target}\"", f"must be a file path below /{', /'.join(EXTRA_FILE_ROOTS)}")
            if not isinstance(text, str):
                _fail(path, f"files.extra.\"{target}\"", "must be the file's text")
            self.extra_files[target] = text
        self.upgrader_tool = files.get("upgrader_tool", "none")
        if self.upgrader_tool not in UPGRADER_TOOL_KINDS:
            _fail(path, "files.upgrader_tool", f"must be {_one_of(UPGRADER_TOOL_KINDS)}")
        # one of the two would overwrite the other's /tmp/upgrader_tool
        if self.upgrader_tool != "none":
            for target in self.extra_files:
                if target == paths.UPGRADER_TOOL or target.startswith(paths.UPGRADER_TOOL + "/"):
                    _fail(path, f"files.extra.\"{target}\"", f"must not be at or below {paths.UPGRADER_TOOL}, "
                          f"which files.upgrader_tool = \"{self.upgrader_tool}\" makes")

        self.release_keys = _release_keys(path, files.get("release_keys", []))

        self.scripts = {}
        for name in SCRIPT_NAMES:
            value = section("scripts").get(name, "ok")
            steps = value if isinstance(value, list) else [value]
            if not steps or any(s not in SCRIPT_BEHAVIOURS for s in steps):
                _fail(path, f"scripts.{name}", f"must be {_one_of(SCRIPT_BEHAVIOURS)}, or a list of them")
            self.scripts[name] = steps

        standins = section("standins")
        self.ui_display = standins.get("ui_display", True)
        self.notice_listeners = standins.get("notice_listeners", list(range(1, 12)))
        if any(not _is_int(i) or not 1 <= i <= 11 for i in self.notice_listeners):
            _fail(path, "standins.notice_listeners", "ids from 1 to 11")
        self.config_saver = self._holder(path, "standins.config_saver", standins.get("config_saver", False))
        self.other_upgrader = standins.get("other_upgrader", False)
        self.maclog_listener = standins.get("maclog_listener", True)
        producer = standins.get("producer", True)
        if isinstance(producer, dict):
            for k in producer:
                if k not in ("state", "keep_lock"):
                    _fail(path, f"standins.producer.{k}", _unknown(k, ["state", "keep_lock"]))
        if isinstance(producer, dict):
            state = producer.get("state", 0)
            if not _is_int(state) or not 0 <= state <= 0xFFFFFFFF:
                _fail(path, "standins.producer.state", "must be a 32-bit number")
            if not isinstance(producer.get("keep_lock", False), bool):
                _fail(path, "standins.producer.keep_lock", "must be true or false")
        self.producer = producer

        start = section("start")
        self.mode = start.get("mode", "file")
        if self.mode not in START_MODES:
            _fail(path, "start.mode", f"must be {_one_of(START_MODES)}")
        self.program = start.get("program", "/app/bin/upgrader")
        if not _device_path_ok(self.program, PROGRAM_ROOTS):
            _fail(path, "start.program", f"must be a file path below /{', /'.join(PROGRAM_ROOTS)}")
        if self.upgrader_tool == "directory" and self.program == paths.UPGRADER_TOOL:
            _fail(path, "start.program", f"cannot be {paths.UPGRADER_TOOL}, the folder files.upgrader_tool = "
                  "\"directory\" makes")
        self.image_path = start.get("image_path", "/tmp/update.rom")
        self.args = start.get("args", None)
        if self.args is not None and any(not isinstance(a, str) or "\0" in a for a in self.args):
            _fail(path, "start.args", "texts without NUL")
        self.linger = start.get("linger", 5)
        if self.linger < 0:
            _fail(path, "start.linger", "must be a number of seconds of 0 or more")
        self.timeout = start.get("timeout", 300)
        if self.timeout <= 0:
            _fail(path, "start.timeout", "must be a number of seconds above 0")

    @staticmethod
    def _holder(path, key, value):
        if value is False:
            return None
        if value is True:
            return {}
        for k in value:
            if k != "hold_seconds":
                _fail(path, f"{key}.{k}", _unknown(k, ["hold_seconds"]))
        seconds = value.get("hold_seconds", 1)
        if not _is_int(seconds) or seconds <= 0:
            _fail(path, f"{key}.hold_seconds", "must be a number of seconds above 0")
        return dict(value)

    def _check_overlaps(self, path):
        """Two partitions of the dump may not share a byte; the key is the replaced range of the pair."""
        ranges = self.partition_ranges()
        for i, (name_a, start_a, end_a) in enumerate(ranges):
            for name_b, start_b, end_b in ranges[i + 1:]:
                if start_a < end_b and start_b < end_a:
                    named = name_a if name_a in self.env_ranges else name_b
                    _fail(path, f"env.ranges.{named}", f"{name_a} {start_a:#x},{end_a:#x} overlaps "
                          f"{name_b} {start_b:#x},{end_b:#x}")

    # What the rig derives ---------------------------------------------------------------

    def partition_ranges(self):
        """(name, start, end) of each listed partition, as the generated dump states them."""
        ranges = []
        start = 0
        for n, blocks in enumerate(self.partitions):
            end = start + blocks * self.erase_block
            name = f"mtd{n}"
            ranges.append((name, *self.env_ranges.get(name, (start, end))))
            start = end
        return ranges

    def env_conf(self):
        lines = []
        if self.env_generate:
            lines += [f"{name} {start:#x},{end:#x}" for name, start, end in self.partition_ranges()]
        lines += self.env_lines
        return "".join(line + "\n" for line in lines)

    def version_conf(self):
        if self.version_file is not None:
            # the file as it stands, whatever its bytes (prepare writes them back alike)
            return self.version_file_bytes.decode("utf-8", "surrogateescape")
        if not self.versions:
            return None
        return "[Version]\n" + "".join(f"{k}={v}\n" for k, v in self.versions.items())

    def nandsim_args(self):
        """nandsim's parameters: the chip, the partitions and the weak blocks. The bad
        blocks are marked once it is loaded (bad_block_marks): its badblocks= is one
        string of at most 1023 characters, about 250 blocks."""
        args = [CHIP_ID_ARGS.replace("fourth_id_byte=0x15", f"fourth_id_byte={ERASE_BLOCK_SIZES[self.erase_block]:#04x}"),
                "parts=" + ",".join(str(p) for p in self.partitions)]
        if self.erase_failures:
            # weakblocks=EB:N: erase block EB takes N erases, then every erase fails
            args.append("weakblocks=" + ",".join(f"{b['chip_block']}:{b['after']}" for b in self.erase_failures))
        if self.write_failures:
            # weakpages=PAGE:N: page PAGE takes N writes, then every write fails
            args.append("weakpages=" + ",".join(
                f"{b['chip_block'] * self.pages_per_block + b['page']}:{b['after']}" for b in self.write_failures))
        if self.delays is not None:
            args.append("do_delays=1")
            args += [f"{key}={self.delays[key]}" for key in NAND_DELAY_KEYS if key in self.delays]
        return " ".join(args)

    def bad_block_marks(self):
        """The bad blocks as the guest helper's mark-bad takes them: MTD:BLOCK words."""
        return " ".join(f"{b['mtd']}:{b['block']}" for b in self.bad_blocks)

    def mtd_count(self):
        """The chip's MTD partitions: the listed ones, and one more for the blocks they leave."""
        return len(self.partitions) + (1 if sum(self.partitions) < self.chip_blocks else 0)

    def boot_partitions(self):
        """The mtd numbers of the partitions marked boot = true: those the device needs to come up."""
        return [n for n, boot in enumerate(self.boot) if boot]

    def bad_blocks_of(self, mtd):
        return sorted(b["block"] for b in self.bad_blocks if b["mtd"] == mtd)

    def summary(self):
        return {
            "path": str(self.path),
            "erase_block": self.erase_block,
            "partitions": [{"mtd": n, "blocks": b, "start": s, "end": e}
                           for n, (b, (_, s, e)) in enumerate(zip(self.partitions, self.partition_ranges()))],
            "bad_blocks": [{"mtd": b["mtd"], "block": b["block"]} for b in self.bad_blocks],
            "erase_failures": [{k: b[k] for k in ("mtd", "block", "after")} for b in self.erase_failures],
            "write_failures": [{k: b[k] for k in ("mtd", "block", "page", "after")} for b in self.write_failures],
            "nandsim": self.nandsim_args(),
            "nandsim_bad_blocks": self.bad_block_marks(),
            "nand_delays": self.delays,
            "installed": str(self.installed) if self.installed is not None else None,
            "mode": self.mode,
            "program": self.program,
            "release_keys": [f"{RELEASE_KEYS_DIR}/{name}" for name, _ in self.release_keys],
        }


def _override(path, data, setting):
    """Applies one "section.key=VALUE" (VALUE in TOML; a bare word is a text)."""
    where, sep, text = setting.partition("=")
    section, dot, key = where.strip().partition(".")
    if not sep or not dot or not section or not key:
        raise DescriptionError(f"{path}: --set {setting}: must be section.key=VALUE")
    try:
        value = tomllib.loads(f"value = {text}")["value"]
    except tomllib.TOMLDecodeError:
        value = text
    table = data.setdefault(section, {})
    if not isinstance(table, dict):
        _fail(path, section, "must be a table")
    table[key] = value


_NOT_FILES = ((stat.S_ISDIR, "a folder"), (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
              (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"))


def _read(path):
    """The file's table; what it is instead when it is no description."""
    try:
        mode = os.stat(path).st_mode
    except OSError as e:
        raise DescriptionError(f"{path}: cannot be read: {e.strerror}") from None
    for test, what in _NOT_FILES:
        if test(mode):
            raise DescriptionError(f"{path}: is {what}, not a file")
    try:
        with open(path, "rb") as f:
            data = tomllib.load(f)
    except OSError as e:
        raise DescriptionError(f"{path}: cannot be read: {e.strerror}") from None
    except UnicodeDecodeError:
        raise DescriptionError(f"{path}: is not TOML: not UTF-8 text") from None
    except tomllib.TOMLDecodeError as e:
        raise DescriptionError(f"{path}: is not TOML: {e}") from None
    if not data:
        raise DescriptionError(f"{path}: is empty: a description holds at least one section")
    return data


# Where a command says a description's warnings (devsim: standard error), each
# once however often the description is read; None: kept in Device.warnings only.
WARN = None
_SAID = set()


def load(path, overrides=()):
    """Loads a description; OVERRIDES ("section.key=VALUE") replace keys of the file."""
    path = Path(path)
    data = _read(path)
    for setting in overrides:
        _override(path, data, setting)
    _check_schema(path, data)
    device = Device(path, data)
    if WARN is not None:
        for warning in device.warnings:
            if warning not in _SAID:
                _SAID.add(warning)
                WARN(warning)
    return device
