"""The guest helper's sources: every one is compiled and goes into the cache's digest."""

import shutil
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from devsimlib import guest


class HelperSourcesTest(unittest.TestCase):
    def test_every_source_of_the_folder_is_listed(self):
        on_disk = {p.name for p in guest.GUEST_SOURCE.iterdir() if p.suffix in (".c", ".h")}
        self.assertEqual(on_disk, set(guest.GUEST_HELPER_SOURCES + guest.GUEST_HELPER_HEADERS))

    def test_a_change_to_any_source_changes_the_digest(self):
        if shutil.which(guest.CROSS_GCC) is None:
            self.fail(f"{guest.CROSS_GCC} is not installed (the digest covers its version)")
        with tempfile.TemporaryDirectory() as folder:
            copy = Path(folder) / "guest"
            shutil.copytree(guest.GUEST_SOURCE, copy)
            with mock.patch.object(guest, "GUEST_SOURCE", copy):
                before = guest._source_digest()
                for name in ["init", *guest.GUEST_HELPER_SOURCES, *guest.GUEST_HELPER_HEADERS]:
                    with self.subTest(name=name):
                        original = (copy / name).read_bytes()
                        (copy / name).write_bytes(original + b"\n")
                        self.assertNotEqual(guest._source_digest(), before)
                        (copy / name).write_bytes(original)
                self.assertEqual(guest._source_digest(), before)


if __name__ == "__main__":
    unittest.main()
