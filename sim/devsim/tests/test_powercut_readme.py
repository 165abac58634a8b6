"""sim/README's reading of the full power-cut matrix: made from a powercut.json,
never by hand. The README's block is what the generator makes of the stored
sweep; the generator's table and its command line."""

import json
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from devsimlib import powercut_readme
from devsimlib.errors import DescriptionError

HERE = Path(__file__).resolve().parent
DEVSIM = HERE.parent / "devsim"
README = HERE.parents[1] / "README.md"
FIXTURE = HERE / "fixtures" / "powercut-full.json"


def fixture():
    return json.loads(FIXTURE.read_text())


class ReadmeBlock(unittest.TestCase):
    def test_the_readme_holds_what_the_generator_makes_of_the_stored_sweep(self):
        block = powercut_readme.block_of(README.read_text(), README)
        self.assertEqual(block, powercut_readme.markdown(fixture()),
                         "regenerate: sim/devsim/devsim powercut --readme DIR --into sim/README.md, "
                         "DIR holding the fixture as powercut.json")

    def test_one_row_per_point_with_its_contents_and_the_lines_after(self):
        data = fixture()
        text = powercut_readme.markdown(data)
        rows = [line for line in text.splitlines() if line.startswith("| ") and line[2].isdigit()]
        self.assertEqual([int(r.split("|")[1]) for r in rows], [p["point"] for p in data["points"]])
        self.assertIn(data["summary"]["line"], text.splitlines())
        self.assertIn(data["brick_window"]["line"], text.splitlines())

    def test_cells(self):
        data = fixture()
        data["points"] = data["points"][:1] + [
            {"point": 2, "operation": None, "rig_error": "the guest | did not boot", "after_cut": {},
             "second_run": None, "time": None}]
        data["points"][0]["after_cut"]["mtd4"] = {"state": "torn", "torn_block": 0}  # no content: an older sweep
        first, second = [line for line in powercut_readme.markdown(data).splitlines() if line.startswith("| ")][1:]
        self.assertEqual(first, "| 1 | 23.575 | write mtd2 block 0 | mixed (erased, old ×2, erased) | old | torn "
                                "| UPGRADED, flash = image |")
        self.assertEqual(second, "| 2 | - | none (the last was done) | - | - | - "
                                 "| RIG ERROR: the guest \\| did not boot |")

    def test_markers_missing_are_refused_with_one_line(self):
        for text in ("no markers", powercut_readme.END + "\n" + powercut_readme.BEGIN):
            with self.subTest(text=text), self.assertRaises(DescriptionError) as caught:
                powercut_readme.replace_block(text, "x", "README.md")
            self.assertIn("README.md: no power-cut matrix between the markers", str(caught.exception))


class CommandLine(unittest.TestCase):
    def devsim(self, *args):
        return subprocess.run([sys.executable, str(DEVSIM), "powercut", *map(str, args)], capture_output=True,
                              text=True)

    def test_prints_the_block_and_puts_it_between_a_files_markers(self):
        with tempfile.TemporaryDirectory() as d:
            (Path(d) / "powercut.json").write_text(FIXTURE.read_text())
            done = self.devsim("--readme", d)
            self.assertEqual((done.returncode, done.stdout), (0, powercut_readme.markdown(fixture()) + "\n"))
            target = Path(d) / "README.md"
            target.write_text(f"before\n{powercut_readme.BEGIN}\nold\n{powercut_readme.END}\nafter\n")
            done = self.devsim("--readme", d, "--into", target)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(target.read_text(), f"before\n{powercut_readme.markdown(fixture())}\nafter\n")

    def test_refusals(self):
        with tempfile.TemporaryDirectory() as d:
            cases = [(["--readme", d], f"{d}/powercut.json: No such file or directory"),
                     (["--readme", d, "--out", d], "--readme takes a power-cut folder only, no DEVICE, IMAGE, --merge or --out"),
                     (["--into", "README.md"], "--into goes with --readme DIR"),
                     ([], "powercut needs --out DIR (or --readme DIR)")]
            for args, message in cases:
                with self.subTest(args=args):
                    done = self.devsim(*args)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertEqual(done.stderr.splitlines(), [f"devsim: {message}"])


if __name__ == "__main__":
    unittest.main()
