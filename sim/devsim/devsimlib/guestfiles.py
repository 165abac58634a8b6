"""Reading what a guest wrote into the host share. The guest may have made any
name there a link (9p passes links through as real links on the host), a FIFO or a
file without end: every folder and file below the share's own folder is opened
without following a link, only a regular file is read, and at most a cap of it.
Anything else is a GuestFileError naming the file, which the caller reports as a
rig failure."""

import hashlib
import os
import stat
from pathlib import Path, PurePosixPath

from .guest_paths import OUTPUT_CAP


class GuestFileError(Exception):
    pass


_DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# O_NONBLOCK: opening a FIFO the guest left must not wait for a writer
_FILE_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC


class GuestFolder:
    """A folder the guest wrote: RELATIVE (a posix path) below ROOT, a folder of the
    host's own (the share), which is trusted; nothing below it is."""

    def __init__(self, root, relative):
        self.root = Path(root)
        self.relative = PurePosixPath(relative)

    def name_of(self, relative):
        return str(self.relative / relative)

    def _open_dir(self, parts, what):
        fd = os.open(self.root, _DIR_FLAGS)
        try:
            for part in parts:
                try:
                    next_fd = os.open(part, _DIR_FLAGS, dir_fd=fd)
                except FileNotFoundError:
                    raise
                except OSError as e:
                    raise GuestFileError(f"the guest's {what}: {part} is no folder of its own "
                                         f"(a link or a file): {e.strerror}") from None
                os.close(fd)
                fd = next_fd
        except BaseException:
            os.close(fd)
            raise
        return fd

    def _open(self, relative):
        """An fd of the regular file RELATIVE, or None when it is not there."""
        path = self.relative / relative
        what = str(path)
        try:
            dir_fd = self._open_dir(path.parts[:-1], what)
        except FileNotFoundError:
            return None
        try:
            fd = os.open(path.name, _FILE_FLAGS, dir_fd=dir_fd)
        except FileNotFoundError:
            return None
        except OSError as e:
            raise GuestFileError(f"the guest's {what} is no regular file (a link?): {e.strerror}") from None
        finally:
            os.close(dir_fd)
        kind = os.fstat(fd).st_mode
        if not stat.S_ISREG(kind):
            os.close(fd)
            raise GuestFileError(f"the guest's {what} is no regular file ({_kind(kind)})")
        return fd

    def exists(self, relative):
        """Whether RELATIVE is there as a regular file (False for anything else)."""
        try:
            fd = self._open(relative)
        except GuestFileError:
            return False
        if fd is None:
            return False
        os.close(fd)
        return True

    def read_bytes(self, relative, cap=OUTPUT_CAP):
        """The bytes of RELATIVE, None when it is not there; more than CAP bytes is a
        GuestFileError."""
        fd = self._open(relative)
        if fd is None:
            return None
        with os.fdopen(fd, "rb") as f:
            data = f.read(cap + 1)
        if len(data) > cap:
            raise GuestFileError(f"the guest's {self.name_of(relative)} is over the cap of {cap} bytes")
        return data

    def read_text(self, relative, cap=OUTPUT_CAP):
        data = self.read_bytes(relative, cap)
        return data.decode(errors="replace") if data is not None else None

    def copy(self, relative, target, cap=OUTPUT_CAP):
        """RELATIVE copied to TARGET (a new file of the host, written in place of
        anything there); returns (size, sha256 hex), None when it is not there."""
        fd = self._open(relative)
        if fd is None:
            return None
        digest, size = hashlib.sha256(), 0
        target = Path(target)
        if target.is_symlink():
            target.unlink()
        with os.fdopen(fd, "rb") as f, open(target, "wb") as out:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                size += len(chunk)
                if size > cap:
                    out.close()
                    target.unlink()
                    raise GuestFileError(f"the guest's {self.name_of(relative)} is over the cap of {cap} bytes")
                digest.update(chunk)
                out.write(chunk)
        return size, digest.hexdigest()

    def names(self, relative="."):
        """The names in the folder RELATIVE ([] when it is not there)."""
        path = self.relative / relative
        try:
            fd = self._open_dir(path.parts, str(path))
        except FileNotFoundError:
            return []
        try:
            return sorted(os.listdir(fd))
        finally:
            os.close(fd)

    def copy_tree(self, relative, target, cap=OUTPUT_CAP):
        """Every regular file below the folder RELATIVE copied below TARGET (a folder
        of the host's own); returns a line for each name not copied (anything but a
        folder or a regular file, a file over CAP)."""
        refused = []
        base = PurePosixPath(relative)
        for name in self.names(relative):
            path = base / name
            target_path = Path(target) / name
            kind = self._kind_of(path)
            if kind is not None and stat.S_ISDIR(kind):
                target_path.mkdir(parents=True, exist_ok=True)
                refused += self.copy_tree(path, target_path, cap)
                continue
            try:
                Path(target).mkdir(parents=True, exist_ok=True)
                self.copy(path, target_path, cap)
            except GuestFileError as e:
                refused.append(str(e))
        return refused

    def _kind_of(self, relative):
        path = self.relative / relative
        try:
            fd = self._open_dir(path.parts[:-1], str(path))
        except (FileNotFoundError, GuestFileError):
            return None
        try:
            return os.stat(path.name, dir_fd=fd, follow_symlinks=False).st_mode
        except OSError:
            return None
        finally:
            os.close(fd)


def _kind(mode):
    for test, name in ((stat.S_ISDIR, "a folder"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return name
    return "not a file"


def guest_folder(out):
    """The share's output folder OUT (SHARE/out/NN) as a GuestFolder below SHARE."""
    out = Path(out)
    return GuestFolder(out.parent.parent, PurePosixPath(out.parent.name) / out.name)
