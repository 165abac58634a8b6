"""The flash a run left, partition by partition, against what the image should
leave there (expectations.expected_flash, with the image's partitions as
romtool reads them) and what was installed before the run (installed.py):
each block old, new, padded, erased, torn, skipped, bad or different, each
partition's content whole old, whole new or mixed, with block counts.
devsim check prints it for a run's folder; devsim run puts it in each report."""

import json
import re
from pathlib import Path

from . import guest_paths as paths
from .device import CHIP_BYTES, ERASE_BLOCK, PAGE_SIZE
from .errors import DescriptionError
from .expectations import expected_flash
# romtool's taking an image apart, as the flash checks' callers have named it
from .image_parts import (ROMTOOL, ROMTOOL_HINT, image_partition_indexes, image_partitions,  # noqa: F401
                          image_partitions_or_none)

# Left in every output folder devsim makes; only such a folder may be emptied (--force).
MARKER = ".devsim-run"

IMAGE = "image"  # as the image should leave it
ERASED = "erased"  # erased where the image has data or something was installed, none of its data there
UNTOUCHED = "untouched"  # as installed before the run: the writer never changed it
PARTLY = "partly written"  # some of the image's data there (whole blocks or a block's first pages), the rest erased or old
DIFFERS = "differs"  # anything else
NOT_READ = "not read back"

# Each 128-KiB block of a partition read back, as the block map shows it.
BLOCK_OLD = "old"  # as installed before the run (installed.py), or erased where nothing was and the writer never began
BLOCK_NEW = "new"  # the image's data, a whole block of it
BLOCK_PADDED = "padded"  # the image's last data, then 0xFF to the block's end
BLOCK_ERASED = "erased"  # all 0xFF where something was installed or the writer began
BLOCK_TORN = "torn"  # a write that stopped in the block (the image's first pages, 0xFF after them) or an erase
#                      that did (0xFF pages first, the installed bytes after them)
BLOCK_SKIPPED = "skipped"  # bad, among the blocks the data spans of a partition the writer began: stepped over
BLOCK_BAD = "bad"  # any other bad block
BLOCK_DIFFERS = "differs"  # anything else
BLOCK_CLASSES = (BLOCK_OLD, BLOCK_NEW, BLOCK_PADDED, BLOCK_ERASED, BLOCK_TORN, BLOCK_SKIPPED, BLOCK_BAD, BLOCK_DIFFERS)

# A partition's content: whole old (the installed data's span as installed), whole
# new (the image's data span as the image leaves it), anything else mixed. Blocks
# past the span never decide: the writer erases them, the boot never reads them.
CONTENT_OLD = "old"
CONTENT_NEW = "new"
CONTENT_MIXED = "mixed"

_ERASED_BLOCK = b"\xff" * ERASE_BLOCK
_PART_BLOCKS_LINE = re.compile(r"part_blocks:\d+, data_blocks:\d+ size:([0-9a-f]+)")


def installed_bytes(data, size):
    """An installed file's DATA as the SIZE bytes of its partition: erased past it."""
    data = data[:size]
    return data + b"\xff" * (size - len(data))


def installed_before(folder, mtd, size):
    """Partition MTD of SIZE bytes as installed before the run in FOLDER (its
    installed/ copy, installed.py); None when the folder has none (a run made
    before the rig installed anything, on an erased chip)."""
    path = Path(folder) / paths.installed_file(mtd)
    return installed_bytes(path.read_bytes(), size) if path.is_file() else None


def partition_bytes(device, mtd):
    if mtd < len(device.partitions):
        return device.partitions[mtd] * device.erase_block
    return CHIP_BYTES - sum(device.partitions) * device.erase_block


def writer_reached(texts):
    """The data sizes of the partitions the writer began to write, from the log
    lines TEXTS: it logs "part_blocks:N, data_blocks:N size:HEX" for each before
    its first erase. None when there is no log to tell (anything may have been)."""
    if texts is None:
        return None
    return [int(m.group(1), 16) for m in map(_PART_BLOCKS_LINE.search, texts) if m]


def run_log(folder):
    """The log lines of the run in FOLDER (its syslog.jsonl), None without one."""
    try:
        return [json.loads(line)["text"] for line in (Path(folder) / paths.SYSLOG_RECORD).read_text().splitlines()
                if line.strip()]
    except (OSError, ValueError, KeyError, TypeError):
        return None


def partition_state(flash, data, blocks, bad, reached=True, installed=None):
    """The state of one partition of BLOCKS 128-KiB blocks (BAD: its bad ones) holding
    FLASH, where the image puts DATA (None: nothing) and INSTALLED is what it held
    before the run (None: erased, as a chip is made). REACHED: whether the writer
    began on it; an erased block it never began on where nothing was installed
    reads old."""
    want = expected_flash(data or b"", blocks, bad)
    old_flash = installed if installed is not None else b"\xff" * (blocks * ERASE_BLOCK)
    data_blocks = as_image = partial = erased = differ = olds = 0
    block_map = []
    last_data_block = _last_data_block(want, blocks, bad)
    last_old_block = _last_data_block(old_flash, blocks, bad)
    for b in range(blocks):
        got_block = flash[b * ERASE_BLOCK:(b + 1) * ERASE_BLOCK]
        if b in bad:
            # a bad block reads back erased: anything else there is no writer's
            differ += got_block != _ERASED_BLOCK
            block_map.append(BLOCK_SKIPPED if reached and b < last_data_block else BLOCK_BAD)
            continue
        want_block = want[b * ERASE_BLOCK:(b + 1) * ERASE_BLOCK]
        old_block = old_flash[b * ERASE_BLOCK:(b + 1) * ERASE_BLOCK]
        carries = want_block != _ERASED_BLOCK
        data_blocks += carries
        if carries and got_block == want_block:
            as_image += 1
            block_map.append(BLOCK_PADDED if want_block.endswith(b"\xff") and b == last_data_block else BLOCK_NEW)
        elif old_block != _ERASED_BLOCK and got_block == old_block:
            olds += 1
            block_map.append(BLOCK_OLD)
        elif got_block == _ERASED_BLOCK:
            if old_block == _ERASED_BLOCK and not (reached and data):
                olds += 1
                block_map.append(BLOCK_OLD)
            else:
                erased += carries or old_block != _ERASED_BLOCK
                block_map.append(BLOCK_ERASED)
        elif (carries and _written_in_part(got_block, want_block)) or \
                (old_block != _ERASED_BLOCK and _erased_in_part(got_block, old_block)):
            partial += 1
            block_map.append(BLOCK_TORN)
        else:
            differ += 1
            block_map.append(BLOCK_DIFFERS)
    content = partition_content(block_map, data is not None, last_data_block, last_old_block)
    if differ:
        state = DIFFERS
    elif content == CONTENT_NEW:
        state = IMAGE
    elif as_image == 0 and partial == 0 and erased == 0 and content == CONTENT_OLD:
        state = UNTOUCHED
    elif as_image == 0 and partial == 0:
        state = ERASED
    else:
        state = PARTLY
    return {"state": state, "content": content, "blocks": blocks, "bad_blocks": len(bad), "data_blocks": data_blocks,
            "as_image": as_image, "old": olds, "partial": partial, "erased": erased, "differ": differ,
            "block_map": block_map}


def partition_content(block_map, carried, last_data_block, last_old_block):
    """Whole new: every block of the image's data span (up to LAST_DATA_BLOCK) new
    or padded, the image CARRIED the partition. Whole old: every block of the
    installed data's span (up to LAST_OLD_BLOCK) old; with nothing installed, every
    block of the image's span, or of the partition. Bad blocks are stepped over; blocks past the span
    never decide. Anything else is mixed."""
    def whole(last, classes):
        return all(c in classes or c in (BLOCK_SKIPPED, BLOCK_BAD) for c in block_map[:last + 1])
    if carried and last_data_block >= 0 and whole(last_data_block, (BLOCK_NEW, BLOCK_PADDED)):
        return CONTENT_NEW
    span = last_old_block if last_old_block >= 0 else last_data_block if last_data_block >= 0 else len(block_map) - 1
    if whole(span, (BLOCK_OLD,)):
        return CONTENT_OLD
    return CONTENT_MIXED


def _last_data_block(want, blocks, bad):
    """The last block the image's data reaches in WANT (-1: none)."""
    return max((b for b in range(blocks)
                if b not in bad and want[b * ERASE_BLOCK:(b + 1) * ERASE_BLOCK] != _ERASED_BLOCK), default=-1)


def _written_in_part(got, want):
    """GOT holds WANT's first pages and is erased after them (a write that stopped in the block)."""
    pages = range(0, len(got), PAGE_SIZE)
    first = next(p for p in pages if got[p:p + PAGE_SIZE] != want[p:p + PAGE_SIZE])
    return first > 0 and got[first:] == b"\xff" * (len(got) - first)


def _erased_in_part(got, old):
    """GOT is erased in its first pages and holds OLD's bytes after them (an erase that stopped in the block)."""
    pages = range(0, len(got), PAGE_SIZE)
    first = next((p for p in pages if got[p:p + PAGE_SIZE] != b"\xff" * PAGE_SIZE), len(got))
    return 0 < first < len(got) and got[first:] == old[first:]


def writer_bad_blocks(device, mtd):
    """The partition's bad blocks in the writer's 128-KiB blocks: one holding a bad
    erase block of a smaller chip's is bad as a whole."""
    eb = device.erase_block
    return sorted({k for b in device.bad_blocks_of(mtd)
                   for k in range(b * eb // ERASE_BLOCK, max(b * eb // ERASE_BLOCK + 1, (b + 1) * eb // ERASE_BLOCK))})


def _not_read(size, bad):
    return {"state": NOT_READ, "content": None, "blocks": size // ERASE_BLOCK, "bad_blocks": len(bad),
            "data_blocks": None, "as_image": None, "old": None, "partial": None, "erased": None, "differ": None}


def states(device, parts, folder, strict=True, reached=None):
    """{mtdN: state} of each partition DEVICE reads back, the dumps in FOLDER/flash/,
    PARTS as image_partitions gives them (None: no image). A dump missing or of
    another size than its partition: DescriptionError, or when not STRICT (a run's
    own report, whose read-back failed) that partition not read back. REACHED: the
    data sizes writer_reached gives (None: every partition may have been written).
    What each partition held before the run: FOLDER/installed/ (installed.py), or
    erased in a folder without it."""
    found = {}
    for mtd in sorted(set(device.readback) | set(parts or {})):
        name = f"mtd{mtd}"
        size = partition_bytes(device, mtd)
        if mtd not in device.readback:
            found[name] = _not_read(size, writer_bad_blocks(device, mtd))
            continue
        dump = Path(folder) / paths.flash_dump(mtd)
        got = dump.stat().st_size if dump.is_file() else None
        if got != size and not strict:
            found[name] = _not_read(size, writer_bad_blocks(device, mtd))
            continue
        if got is None:
            raise DescriptionError(f"{dump}: missing (the device reads {name} back)")
        if got != size:
            raise DescriptionError(f"{dump}: {got} bytes, but {name} of {device.path} has {size} "
                                   f"({size // device.erase_block} erase blocks of {device.erase_block:#x})")
        data = (parts or {}).get(mtd)
        found[name] = partition_state(dump.read_bytes(), data, size // ERASE_BLOCK, writer_bad_blocks(device, mtd),
                                      reached is None or (data is not None and len(data) in reached),
                                      installed_before(folder, mtd, size))
    return found


def table(found):
    """The states as lines for a person: one a partition, block counts in 128-KiB blocks."""
    lines = [f"{'flash':<8}{'state':<16}{'content':<9}{'blocks':>7}{'bad':>5}{'data':>6}{'as image':>10}{'old':>5}"
             f"{'partial':>9}{'erased':>8}{'differ':>8}"]
    for name, s in found.items():
        if s["state"] == NOT_READ:
            lines.append(f"{name:<8}{s['state']:<16}{'':<9}{s['blocks']:>7}{s['bad_blocks']:>5}")
            continue
        lines.append(f"{name:<8}{s['state']:<16}{s['content']:<9}{s['blocks']:>7}{s['bad_blocks']:>5}"
                     f"{s['data_blocks']:>6}{s['as_image']:>10}{s['old']:>5}{s['partial']:>9}{s['erased']:>8}"
                     f"{s['differ']:>8}")
    return "\n".join(lines) + "\n"


def run_folder(folder):
    """FOLDER as a run's output folder: DescriptionError when it is not one."""
    folder = Path(folder)
    if not folder.is_dir():
        raise DescriptionError(f"{folder}: no such folder (a run's --out folder)")
    if not (folder / MARKER).is_file() or not (folder / paths.FLASH).is_dir():
        raise DescriptionError(f"{folder}: not a run's output folder (no {MARKER} and {paths.FLASH}/ in it)")
    return folder
