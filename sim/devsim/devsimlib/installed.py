"""What the flash holds before the upgrade: the device's installed firmware.

A description's `[nand] installed = "old.rom"` names an older image: each flash
partition it carries is on the chip as the device's writer leaves it
(expectations.expected_flash: data block k in the k-th good block, the last one
padded with 0xFF). Every listed partition it does not carry, and every one when
the key is absent, holds a pattern no image holds: each page begins with the
line "devsim installed mtdN block B page P" and is filled with 0xA5 after it.
The pattern spans the blocks the new image's data spans in that partition, so
that the blocks past that span are erased as the writer leaves them; a listed
partition the new image does not carry gets the pattern over its whole size, so
that "untouched" there means "as before the run", which an erase would change
(an erased partition would read the same before and after). A partition the
new image does not carry and the rig does not read back (nand.readback), and
the chip's rest (the partition after the listed ones), stay erased: nothing
reads them back, and writing them would only cost time. A block of
nand.erase_failures or nand.write_failures stays erased too: its erases and
writes are counted for the run.

The rig writes each partition's layout (the bytes up to its last block holding
anything) into the scenario's folder on the share, the guest's install_firmware
writes it onto the chip right after loading nandsim, and the run's folder keeps
a copy in installed/mtdN.bin that the flash checks compare with."""

from pathlib import Path

from . import guest_paths as paths
from .device import ERASE_BLOCK, PAGE_SIZE
from .expectations import expected_flash
from .flashcheck import partition_bytes, writer_bad_blocks
from .image_parts import ROMTOOL, image_partitions

FILL = 0xA5
_ERASED = b"\xff" * ERASE_BLOCK


def pattern(mtd, blocks):
    """BLOCKS 128-KiB blocks of the default pattern of partition MTD (data block
    numbers: the layout steps over bad blocks as the writer does). Made anew each
    time: a cache of whole partitions held a run of many devices at a gigabyte."""
    out = bytearray()
    for b in range(blocks):
        for p in range(ERASE_BLOCK // PAGE_SIZE):
            head = f"devsim installed mtd{mtd} block {b} page {p}\n".encode()
            out += head + bytes([FILL]) * (PAGE_SIZE - len(head))
    return bytes(out)


def _data_blocks(size):
    return -(-size // ERASE_BLOCK)


def installed_data(device, new_parts, old_parts):
    """{mtd: data} the installed firmware gives each listed partition before the
    layout: the old image's data, or the pattern (see the module's text)."""
    found = {}
    for mtd in range(len(device.partitions)):
        if old_parts is not None and mtd in old_parts:
            found[mtd] = old_parts[mtd]
            continue
        blocks = partition_bytes(device, mtd) // ERASE_BLOCK
        good = blocks - len([b for b in writer_bad_blocks(device, mtd) if b < blocks])
        new = (new_parts or {}).get(mtd)
        if new is None and mtd not in device.readback:
            continue  # nothing reads it back: left erased, as writing it would only cost time
        found[mtd] = pattern(mtd, good if new is None else min(good, _data_blocks(len(new))))
    return found


def layout(device, new_parts, old_parts):
    """{mtd: the installed bytes of each listed partition, from its start up to
    its last block holding anything} as the writer lays data out."""
    found = {}
    for mtd, data in installed_data(device, new_parts, old_parts).items():
        blocks = partition_bytes(device, mtd) // ERASE_BLOCK
        laid = bytearray(expected_flash(data, blocks, writer_bad_blocks(device, mtd)))
        for b in weak_blocks(device, mtd):
            laid[b * ERASE_BLOCK:(b + 1) * ERASE_BLOCK] = _ERASED
        found[mtd] = trimmed(bytes(laid))
    return found


def weak_blocks(device, mtd):
    """The 128-KiB blocks of MTD holding a block of nand.erase_failures or
    nand.write_failures: left erased, as writing them would spend the erases or
    writes the description counts for the run."""
    eb = device.erase_block
    return sorted({k for b in device.erase_failures + device.write_failures if b["mtd"] == mtd
                   for k in range(b["block"] * eb // ERASE_BLOCK,
                                  max(b["block"] * eb // ERASE_BLOCK + 1, (b["block"] + 1) * eb // ERASE_BLOCK))})


def trimmed(flash):
    """FLASH without its erased blocks at the end."""
    end = len(flash) // ERASE_BLOCK
    while end > 0 and flash[(end - 1) * ERASE_BLOCK:end * ERASE_BLOCK] == _ERASED:
        end -= 1
    return flash[:end * ERASE_BLOCK]


def old_parts(device, romtool=None):
    """{mtd: data} of the description's installed image, None without one."""
    if device.installed is None:
        return None
    return image_partitions(device.installed, romtool or ROMTOOL)


def for_scenario(device, new_parts, romtool=None):
    """layout() for a run of DEVICE with an image of NEW_PARTS."""
    return layout(device, new_parts, old_parts(device, romtool))


def write(folder, laid):
    """The layout's files (guest_paths.installed_file) into FOLDER."""
    (Path(folder) / paths.INSTALLED).mkdir(parents=True, exist_ok=True)
    for mtd, data in laid.items():
        (Path(folder) / paths.installed_file(mtd)).write_bytes(data)
