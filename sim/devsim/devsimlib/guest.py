"""The guest image: Debian's armmp kernel, busybox, nandsim, mtd-utils, the SoC
stand-in module and the rig's guest helper, cached under build/devsim-cache.

The kernel's version is read from the Depends of the linux-image-armmp:armhf
metapackage when the cache is made; it is never written into the project.
The cache is rebuilt only when the digest of our inputs changes (guest/init,
the guest helper's sources, sim/socdrv/, this file, the cross compiler's libraries
and its version). guest.json names the packages it was made from, but they are
not compared: the packages are resolved again only when the cache is rebuilt,
so a newer kernel on the mirror never replaces a cache that works.
"""

import fcntl
import gzip
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
from pathlib import Path

from . import guest_paths as paths
from .errors import RigFailure

HERE = Path(__file__).resolve().parent.parent  # sim/devsim
PROJECT = HERE.parent.parent
SOCDRV_SOURCE = PROJECT / "sim" / "socdrv"
GUEST_SOURCE = HERE / "guest"
CROSS_LIB = Path("/usr/arm-linux-gnueabihf/lib")
CROSS_GCC = "arm-linux-gnueabihf-gcc"

# Kernel modules the guest loads (their dependencies come along).
GUEST_MODULES = ["nandsim", "mtdblock", "9p", "9pnet_virtio", "virtio_pci", "bridge", "veth"]
# mtd-utils programs used for cross-checks and the read-back.
MTD_UTILS = ["flash_erase", "nandwrite", "nanddump", "mtdinfo", "nandtest"]
# Libraries of the initramfs; the project's programs may bring more (runner.py).
BASE_LIBS = ["libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libpthread.so.0", "libdl.so.2", "librt.so.1"]
# Host packages the rig needs.
HOST_PACKAGES = ["qemu-system-arm", "kmod", "gcc-arm-linux-gnueabihf", "make", "libelf1"]

GUEST_HELPER_FLAGS = ["-static", "-O2", "-Wall", "-Wextra", "-Werror"]
# The guest helper: main dispatches to the command of each concern.
GUEST_HELPER_SOURCES = ["devsim-guest.c", "guest_util.c", "guest_ns.c", "guest_syslog.c", "guest_mtd.c",
                        "guest_timing.c", "guest_reqcost.c", "guest_ipc.c", "guest_record.c", "guest_powercut.c"]
GUEST_HELPER_HEADERS = ["guest.h"]


def default_cache_dir():
    return PROJECT / "build" / "devsim-cache"


def _run(cmd, **kwargs):
    result = subprocess.run(cmd, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise RigFailure(f"{' '.join(map(str, cmd))} failed ({result.returncode}): {result.stderr.strip()[-2000:]}")
    return result.stdout


def _say(text):
    print(f"devsim: {text}", flush=True)


def _file_digest(path, digest):
    digest.update(str(path).encode())
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)


def _source_digest():
    """Hash of everything of ours that goes into the guest image."""
    digest = hashlib.sha256()
    helper = [GUEST_SOURCE / name for name in GUEST_HELPER_SOURCES + GUEST_HELPER_HEADERS]
    for path in [GUEST_SOURCE / "init", *helper, *sorted(SOCDRV_SOURCE.rglob("*"))]:
        if path.is_file():
            _file_digest(path, digest)
    _file_digest(Path(__file__), digest)
    for lib in ["ld-linux-armhf.so.3"] + BASE_LIBS:
        _file_digest((CROSS_LIB / lib).resolve(), digest)
    digest.update(_run([CROSS_GCC, "--version"]).encode())
    return digest.hexdigest()


def _ensure_armhf_index():
    archs = _run(["dpkg", "--print-foreign-architectures"]).split()
    if "armhf" not in archs:
        _say("adding the armhf architecture to apt (packages are downloaded, never installed)")
        _run(["dpkg", "--add-architecture", "armhf"])
        _run(["apt-get", "update"])


def _candidate_version(package):
    out = _run(["apt-cache", "policy", package])
    match = re.search(r"Candidate:\s*(\S+)", out)
    if not match or match.group(1) == "(none)":
        return None
    return match.group(1)


def _resolve_packages():
    """Package names and versions, the kernel's read from its metapackage."""
    _ensure_armhf_index()
    meta_version = _candidate_version("linux-image-armmp:armhf")
    if meta_version is None:
        _run(["apt-get", "update"])
        meta_version = _candidate_version("linux-image-armmp:armhf")
    if meta_version is None:
        raise RigFailure("apt knows no linux-image-armmp:armhf (is the armhf architecture enabled?)")
    depends = _run(["apt-cache", "show", f"linux-image-armmp:armhf={meta_version}"])
    match = re.search(r"^Depends:.*?\blinux-image-(\S+?)-armmp\b\s*\(=\s*([^)\s]+)\)", depends, re.M)
    if not match:
        raise RigFailure(f"no kernel in the Depends of linux-image-armmp:armhf {meta_version}")
    abi, kernel_version = match.group(1), match.group(2)
    release = f"{abi}-armmp"
    series = ".".join(abi.split(".")[:2])
    packages = {
        "kernel": (f"linux-image-{release}:armhf", kernel_version),
        "headers": (f"linux-headers-{release}:armhf", kernel_version),
        "headers-common": (f"linux-headers-{abi}-common", kernel_version),
        "kbuild": (f"linux-kbuild-{series}", kernel_version),
        "busybox": ("busybox-static:armhf", _candidate_version("busybox-static:armhf")),
        "mtd-utils": ("mtd-utils:armhf", _candidate_version("mtd-utils:armhf")),
    }
    for key, (name, version) in packages.items():
        if version is None:
            raise RigFailure(f"apt knows no {name}")
    return release, packages


def _download(packages, debs):
    debs.mkdir(parents=True, exist_ok=True)
    missing = []
    for name, version in packages.values():
        base = name.split(":")[0]
        if not list(debs.glob(f"{base}_*{version.split(':')[-1]}_*.deb")):
            missing.append(f"{name}={version}")
    if missing:
        _say(f"downloading {' '.join(missing)}")
        os.chmod(debs, 0o777)  # apt's sandbox user writes here
        _run(["apt-get", "download", *missing], cwd=debs)
    files = {}
    for key, (name, version) in packages.items():
        base = name.split(":")[0]
        found = sorted(debs.glob(f"{base}_*{version.split(':')[-1]}_*.deb"))
        if not found:
            raise RigFailure(f"{name}={version} was not downloaded")
        files[key] = found[-1]
    return files


class _Cpio:
    """A newc cpio archive, written without the cpio program."""

    def __init__(self):
        self.parts = []
        self.inode = 1000

    def _entry(self, name, mode, data=b"", rdev=(0, 0)):
        self.inode += 1
        name_bytes = name.encode() + b"\0"
        header = "070701" + "".join(
            f"{v:08x}"
            for v in (self.inode, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_bytes), 0)
        )
        blob = header.encode() + name_bytes
        blob += b"\0" * (-len(blob) % 4)
        blob += data + b"\0" * (-len(data) % 4)
        self.parts.append(blob)

    def directory(self, name):
        self._entry(name, stat.S_IFDIR | 0o755)

    def file(self, name, data, mode=0o644):
        self._entry(name, stat.S_IFREG | mode, data)

    def symlink(self, name, target):
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def chardev(self, name, major, minor):
        self._entry(name, stat.S_IFCHR | 0o600, rdev=(major, minor))

    def tree(self, prefix, source):
        """Adds SOURCE as PREFIX and the files below it, links kept as links."""
        self.directory(prefix)
        for path in sorted(source.rglob("*")):
            name = f"{prefix}/{path.relative_to(source)}"
            if path.is_symlink():
                self.symlink(name, os.readlink(path))
            elif path.is_dir():
                self.directory(name)
            else:
                self.file(name, path.read_bytes(), path.stat().st_mode & 0o777)

    def bytes(self):
        self._entry("TRAILER!!!", 0)
        return b"".join(self.parts)


def _modules_tree(unpacked, release, staging):
    """Copies the guest's modules with their dependencies and writes modules.dep."""
    subprocess.run(["depmod", "-b", str(unpacked), release], check=True)
    modules = set()
    for module in GUEST_MODULES:
        out = _run(["modprobe", "-d", str(unpacked), "-S", release, "--show-depends", module])
        for line in out.splitlines():
            parts = line.split()
            if parts and parts[0] == "insmod":
                modules.add(parts[1])
    target = staging / "lib" / "modules" / release
    for path in modules:
        relative = Path(path).relative_to(unpacked / "lib" / "modules" / release)
        (target / relative).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(path, target / relative)
    for extra in ("modules.order", "modules.builtin", "modules.builtin.modinfo"):
        source = unpacked / "lib" / "modules" / release / extra
        if source.exists():
            shutil.copy2(source, target / extra)
    subprocess.run(["depmod", "-b", str(staging), release], check=True)


def _build_socdrv(unpacked, release, out_dir):
    headers = unpacked / "usr" / "src" / f"linux-headers-{release}"
    makefile = headers / "Makefile"
    text = makefile.read_text()
    # The arch headers include the common ones by their installed path.
    text = re.sub(r"^include /usr/src/", f"include {unpacked}/usr/src/", text, flags=re.M)
    makefile.write_text(text)
    build = out_dir / "socdrv-build"
    shutil.rmtree(build, ignore_errors=True)
    shutil.copytree(SOCDRV_SOURCE, build)
    _run(["make", "-s", "ARCH=arm", "CROSS_COMPILE=arm-linux-gnueabihf-", "-C", str(headers), f"M={build}", "modules"])
    module = build / "socdrv.ko"
    modinfo = _run(["modinfo", "-F", "vermagic", str(module)]).strip()
    if not modinfo.startswith(release + " "):
        raise RigFailure(f"socdrv.ko built for '{modinfo}', the guest runs {release}")
    return module


def build_guest_helper(out_path):
    sources = [str(GUEST_SOURCE / name) for name in GUEST_HELPER_SOURCES]
    _run([CROSS_GCC, *GUEST_HELPER_FLAGS, "-o", str(out_path), *sources])
    return out_path


def ensure_guest(cache_dir=None, quiet=False):
    """Returns the cached guest (kernel, initramfs, release), building it when an input changed."""
    cache = Path(cache_dir or default_cache_dir())
    cache.mkdir(parents=True, exist_ok=True)
    # One builder at a time; a second run waits and then finds the cache made.
    with open(cache / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _ensure_guest_locked(cache, quiet)


def _ensure_guest_locked(cache, quiet):
    stamp_path = cache / "guest.json"
    source_digest = _source_digest()
    if stamp_path.exists():
        stamp = json.loads(stamp_path.read_text())
        kernel = cache / stamp.get("kernel", "-")
        initramfs = cache / stamp.get("initramfs", "-")
        if stamp.get("source_digest") == source_digest and kernel.exists() and initramfs.exists():
            stamp["kernel_path"] = str(kernel)
            stamp["initramfs_path"] = str(initramfs)
            stamp["helper_path"] = str(cache / "devsim-guest")
            return stamp
    if not quiet:
        _say(f"building the guest in {cache}")
    for tool in ("qemu-system-arm", "depmod", "modprobe", CROSS_GCC, "make", "apt-get"):
        if shutil.which(tool) is None:
            raise RigFailure(f"{tool} is not installed (host packages: {' '.join(HOST_PACKAGES)})")
    cache.mkdir(parents=True, exist_ok=True)
    release, packages = _resolve_packages()
    try:
        debs = _download(packages, cache / "debs")
    except RigFailure:
        # A stale package index names files the mirror no longer has.
        _say("download failed; updating the package index once")
        _run(["apt-get", "update"])
        release, packages = _resolve_packages()
        debs = _download(packages, cache / "debs")
    unpacked = cache / "unpacked"
    shutil.rmtree(unpacked, ignore_errors=True)
    unpacked.mkdir()
    for deb in debs.values():
        _run(["dpkg-deb", "-x", str(deb), str(unpacked)])
    kernel_src = unpacked / "boot" / f"vmlinuz-{release}"
    if not kernel_src.exists():
        raise RigFailure(f"{kernel_src.name} not in the kernel package")
    kernel = cache / f"vmlinuz-{release}"
    shutil.copy2(kernel_src, kernel)

    socdrv = _build_socdrv(unpacked, release, cache)
    helper = build_guest_helper(cache / "devsim-guest")

    staging = cache / "staging"
    shutil.rmtree(staging, ignore_errors=True)
    staging.mkdir()
    _modules_tree(unpacked, release, staging)

    archive = _Cpio()
    helper_dir = os.path.dirname(paths.HELPER)[1:]
    module_dir = os.path.dirname(paths.SOCDRV_MODULE)[1:]
    for d in ("bin", "sbin", "usr", "usr/bin", "usr/sbin", "usr/lib", helper_dir, "lib", module_dir,
              "lib/arm-linux-gnueabihf", "dev", "proc", "sys", "tmp", "run", "var", "app", "data", "config", "mnt",
              paths.SHARE_MOUNT[1:], "etc", "root"):
        archive.directory(d)
    archive.chardev("dev/console", 5, 1)
    archive.chardev("dev/null", 1, 3)
    archive.file("init", (GUEST_SOURCE / "init").read_bytes(), 0o755)
    archive.file("bin/busybox", (unpacked / "bin" / "busybox").read_bytes(), 0o755)
    archive.file("etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n")
    archive.file("etc/group", b"root:x:0:\n")
    archive.tree("lib/modules", staging / "lib" / "modules")
    archive.file(paths.SOCDRV_MODULE[1:], socdrv.read_bytes())
    archive.file(paths.HELPER[1:], helper.read_bytes(), 0o755)
    for program in MTD_UTILS:
        archive.file(f"usr/sbin/{program}", (unpacked / "usr" / "sbin" / program).read_bytes(), 0o755)
    archive.file("lib/ld-linux-armhf.so.3", (CROSS_LIB / "ld-linux-armhf.so.3").read_bytes(), 0o755)
    for lib in BASE_LIBS:
        archive.file(f"lib/arm-linux-gnueabihf/{lib}", (CROSS_LIB / lib).resolve().read_bytes(), 0o755)
    initramfs = cache / "initramfs.cpio.gz"
    with open(initramfs, "wb") as f:
        f.write(gzip.compress(archive.bytes(), compresslevel=1))

    stamp = {
        "release": release,
        "packages": {key: f"{name}={version}" for key, (name, version) in packages.items()},
        "kernel": kernel.name,
        "initramfs": initramfs.name,
        "source_digest": source_digest,
    }
    stamp_path.write_text(json.dumps(stamp, indent=2) + "\n")
    shutil.rmtree(staging, ignore_errors=True)
    stamp["kernel_path"] = str(kernel)
    stamp["initramfs_path"] = str(initramfs)
    stamp["helper_path"] = str(helper)
    if not quiet:
        _say(f"guest ready: kernel {release}, initramfs {initramfs.stat().st_size // 1024} KiB")
    return stamp
