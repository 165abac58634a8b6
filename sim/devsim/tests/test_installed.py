"""The firmware installed before a run: the default pattern, an older image laid
out as the writer lays it, and both description readers taking nand.installed."""

import shutil
import subprocess
import tempfile
import textwrap
import unittest
from pathlib import Path

from devsimlib import device, flashcheck, installed
from devsimlib.device import ERASE_BLOCK, PAGE_SIZE
from devsimlib.expectations import expected_flash

PROJECT = Path(__file__).resolve().parents[3]
EXAMPLE_MANIFEST = PROJECT / "tools" / "romtool" / "examples" / "example.toml"
ERASED = b"\xff" * ERASE_BLOCK


def blocks_of(data):
    return [data[b * ERASE_BLOCK:(b + 1) * ERASE_BLOCK] for b in range(len(data) // ERASE_BLOCK)]


class Folder(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def describe(self, text, name="device.toml"):
        path = self.dir / name
        path.write_text(textwrap.dedent(text))
        return device.load(path)


class Pattern(Folder):
    def test_every_page_names_its_partition_block_and_page(self):
        data = installed.pattern(3, 2)
        self.assertEqual(len(data), 2 * ERASE_BLOCK)
        pages = [data[p:p + PAGE_SIZE] for p in range(0, len(data), PAGE_SIZE)]
        self.assertEqual(pages[0][:35], b"devsim installed mtd3 block 0 page ")
        self.assertTrue(pages[65].startswith(b"devsim installed mtd3 block 1 page 1\n"))
        self.assertEqual(set(pages[65][len(b"devsim installed mtd3 block 1 page 1\n"):]), {installed.FILL})
        self.assertEqual(len(set(pages)), len(pages))  # no two pages alike: a block moved or torn shows

    def test_the_default_spans_the_image_data_or_a_partition_the_image_does_not_carry(self):
        d = self.describe("""
            [nand]
            partitions = [2, 4, 6, 3, 5]
            bad_blocks = [{ mtd = 2, block = 1 }, { mtd = 1, block = 3 }]
            erase_failures = [{ mtd = 2, block = 3, after = 1 }]
            readback = [1, 2, 3]
            """)
        new = {2: b"\x11" * (2 * ERASE_BLOCK + 5), 4: b"\x22" * 10}
        laid = installed.layout(d, new, None)
        # mtd0 neither carried nor read back: erased, nothing written; mtd4 carried: its data's one block
        self.assertEqual(sorted(laid), [1, 2, 3, 4])
        # mtd1 read back, not carried: the pattern over its good blocks 0-2, bad block 3 left out
        self.assertEqual(laid[1], installed.pattern(1, 3))
        # mtd2: the image's three blocks of data, laid over good blocks 0, 2 and (erase failure) 3 left erased
        self.assertEqual(blocks_of(laid[2]), [installed.pattern(2, 1)] + [ERASED] + [
            installed.pattern(2, 2)[ERASE_BLOCK:]])
        want = expected_flash(installed.pattern(2, 3), 6, [1])
        self.assertEqual(laid[2], want[:3 * ERASE_BLOCK])
        self.assertEqual(laid[3], installed.pattern(3, 3))
        self.assertEqual(laid[4], installed.pattern(4, 1))
        # the rig's copy reads back as the partition, erased past it
        installed.write(self.dir / "run", laid)
        self.assertEqual(flashcheck.installed_before(self.dir / "run", 2, 6 * ERASE_BLOCK), want[:3 * ERASE_BLOCK]
                         + ERASED * 3)
        self.assertIsNone(flashcheck.installed_before(self.dir / "run", 0, 2 * ERASE_BLOCK))


@unittest.skipUnless(flashcheck.ROMTOOL.is_file(), f"romtool is not built ({flashcheck.ROMTOOL_HINT})")
class OlderImage(Folder):
    def setUp(self):
        super().setUp()
        shutil.copytree(EXAMPLE_MANIFEST.parent, self.dir / "examples")
        self.old = self.dir / "old.rom"
        subprocess.run([str(flashcheck.ROMTOOL), "pack", str(self.dir / "examples" / "example.toml"), "-o",
                        str(self.old)], check=True, capture_output=True)
        self.parts = flashcheck.image_partitions(self.old)

    def test_each_partition_it_carries_as_the_writer_leaves_it_the_others_the_pattern(self):
        d = self.describe("""
            [nand]
            partitions = [8, 8, 32, 64]
            bad_blocks = [{ mtd = 3, block = 0 }]
            installed = "old.rom"
            """)
        self.assertEqual(d.installed, self.old.resolve())
        self.assertEqual(d.summary()["installed"], str(self.old.resolve()))
        laid = installed.for_scenario(d, {2: b"\x11" * 5})
        self.assertEqual(sorted(self.parts), [2, 3])
        for mtd in self.parts:
            self.assertEqual(laid[mtd], installed.trimmed(expected_flash(self.parts[mtd], d.partitions[mtd],
                                                                           flashcheck.writer_bad_blocks(d, mtd))))
        self.assertTrue(laid[3].startswith(ERASED))  # its bad block 0 stepped over
        self.assertEqual(laid[0], installed.pattern(0, 8))
        self.assertEqual(laid[1], installed.pattern(1, 8))

    def test_romtool_takes_the_description_alike(self):
        path = self.dir / "device.toml"
        path.write_text('[nand]\ninstalled = "old.rom"\n')
        done = subprocess.run([str(flashcheck.ROMTOOL), "verify", "--device", str(path), str(self.old)],
                              capture_output=True, text=True)
        self.assertNotIn("nand.installed", done.stdout + done.stderr)
        self.assertIn(done.returncode, (0, 1), done.stdout + done.stderr)  # a verdict, not a refused description
        path.write_text('[nand]\ninstalled = "examples/example.toml"\n')
        done = subprocess.run([str(flashcheck.ROMTOOL), "verify", "--device", str(path), str(self.old)],
                              capture_output=True, text=True)
        self.assertIn('nand.installed: "examples/example.toml" is not an image romtool can take apart: ',
                      done.stderr)


if __name__ == "__main__":
    unittest.main()
