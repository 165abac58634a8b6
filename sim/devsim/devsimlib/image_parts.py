"""An image taken apart by the host's romtool: each flash partition's data as
the device writes it. The flash checks compare with it, the description's
reader takes an installed image apart with it."""

import subprocess
import tempfile
from pathlib import Path

from . import guest as guest_image
from .errors import DescriptionError, NotBuilt

ROMTOOL = guest_image.PROJECT / "build" / "host" / "tools" / "romtool" / "romtool"
ROMTOOL_HINT = "cmake --build --preset host --target romtool"


def _extracted(image, romtool):
    """[(the image's partition index, mtd, data)] of each flash partition of IMAGE as
    romtool extracts it (its files are named INDEX-mtdN.bin)."""
    image = Path(image)
    if not image.is_file():
        raise DescriptionError(f"{image}: no such image file")
    if not Path(romtool).is_file():
        raise NotBuilt(romtool, ROMTOOL_HINT)
    with tempfile.TemporaryDirectory(prefix="devsim-parts-") as parts:
        done = subprocess.run([str(romtool), "extract", str(image), "-o", parts, "--force"],
                              capture_output=True, text=True)
        if done.returncode != 0:
            why = next((line for line in (done.stderr + done.stdout).splitlines() if line.strip()),
                       f"status {done.returncode}")
            raise DescriptionError(f"{image}: romtool cannot take it apart: {why}")
        found = []
        for f in sorted(Path(parts).glob("*-mtd*.bin")):
            index, _, mtd = f.stem.partition("-mtd")
            found.append((int(index), int(mtd), f.read_bytes()))
        return found


def image_partitions(image, romtool=ROMTOOL):
    """{mtd: data} of each flash partition of IMAGE as romtool extracts it (the data
    the device writes, prefixes decrypted). DescriptionError with romtool's own line
    when the image is not one romtool can take apart."""
    return {mtd: data for _, mtd, data in _extracted(image, romtool)}


def image_partition_indexes(image, romtool=ROMTOOL):
    """{mtd: the image's index of the partition written there} (0 is the image's
    first partition, whichever MTD partition it goes to)."""
    return {mtd: index for index, mtd, _ in _extracted(image, romtool)}


def image_partitions_or_none(image, romtool=ROMTOOL):
    """image_partitions for a run: an image romtool cannot take apart (a run may try
    the device on a broken one) has no partition to leave; romtool not built raises."""
    if not Path(romtool).is_file():
        raise NotBuilt(romtool, ROMTOOL_HINT)
    try:
        return image_partitions(image, romtool)
    except DescriptionError:
        return {}
