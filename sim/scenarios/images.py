"""The images the device scenarios use, packed with romtool from manifests written
here, with their partition data kept so that the flash can be compared with it."""

import random
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

from devsimlib.device import ERASE_BLOCK

HEADER = {
    "device_id": 213,
    "rom_version": "2.0.0.0",
    "process_type": 0,
    "mcu_flags": 0,
    "flags2": 0,
    "encrypt_type": 1,
    "scrambled": True,
    "header_rotate": 17,
}


@dataclass
class Image:
    path: Path
    flash: dict = field(default_factory=dict)  # mtd number -> the data the partition must hold
    config: bytes | None = None
    tool: bytes | None = None


def _toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    return '"' + str(value).replace("\\", "\\\\").replace('"', '\\"') + '"'


def pack(romtool, folder, name, partitions, header=None):
    """Packs an image. PARTITIONS: dicts with the manifest's keys and "data" (bytes)."""
    folder = Path(folder) / name
    folder.mkdir(parents=True, exist_ok=True)
    lines = ["[header]"] + [f"{k} = {_toml_value(v)}" for k, v in {**HEADER, **(header or {})}.items()]
    image = Image(path=folder / f"{name}.rom")
    for i, part in enumerate(partitions):
        data_file = folder / f"part{i}.bin"
        data_file.write_bytes(part["data"])
        lines += ["", "[[partition]]"]
        lines += [f"{k} = {_toml_value(v)}" for k, v in part.items() if k != "data"]
        lines.append(f"file = {_toml_value(data_file.name)}")
        if part["id"] < 14:
            image.flash[part["id"]] = part["data"]
        elif part.get("type") == 3:
            image.config = part["data"]
        elif part.get("type") == 1:
            image.tool = part["data"]
    manifest = folder / "manifest.toml"
    manifest.write_text("\n".join(lines) + "\n")
    allow = ["--allow-encrypted-upgrader"] if any(p.get("type") == 1 and len(p["data"]) >= 1024 for p in partitions) else []
    subprocess.run([str(romtool), "pack", str(manifest), "-o", str(image.path), *allow], check=True,
                   capture_output=True, text=True)
    return image


def data(seed, size):
    return random.Random(seed).randbytes(size)


# Partition data sizes of the main image: 2.5 blocks on mtd2, 5.5 blocks and a page on
# mtd3, so that both have a padded last block and mtd3 crosses two bad blocks.
KERNEL_BYTES = 2 * ERASE_BLOCK + ERASE_BLOCK // 2
ROOTFS_BYTES = 5 * ERASE_BLOCK + ERASE_BLOCK // 2 + 2048
CONFIG = b"[config]\nmodified=1\n" + bytes(range(256)) * 4


def kernel(version="1.0.0.2"):
    return {"id": 2, "version": version, "data": data(2, KERNEL_BYTES)}


def rootfs():
    return {"id": 3, "version": "1.0.0.3", "process_type": 1, "data": data(3, ROOTFS_BYTES)}


def config():
    return {"id": 255, "type": 3, "version": "1.0.0.0", "data": CONFIG}


def upgrader(text, version):
    return {"id": 255, "type": 1, "version": version, "data": text.encode()}
