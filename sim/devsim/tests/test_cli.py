"""devsim's command line: the exit statuses as one table (a case per command and
situation), the table romtool prints alike, --version and --help, the argument
order, the wrong image of a check, a refused command leaving nothing behind,
the progress lines, and SIGINT/SIGTERM ending every guest (a stand-in qemu
that says when it has started)."""

import contextlib
import ctypes
import io
import importlib.machinery
import importlib.util
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from devsimlib import boot, flashcheck, names, outdir, progress, runner, statuses

DEVSIM = Path(__file__).resolve().parent.parent / "devsim"
PROJECT = Path(__file__).resolve().parents[3]
SAMPLE = PROJECT / "sim" / "devices" / "sample.toml"
EXAMPLE = PROJECT / "tools" / "romtool" / "examples" / "example.toml"
ROMTOOL = flashcheck.ROMTOOL
TABLE_HEAD = "exit statuses (romtool and devsim alike):"


def devsim(*args, env=None, timeout=120):
    done = subprocess.run([sys.executable, str(DEVSIM), *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=env)
    return done.returncode, done.stdout, done.stderr


def devsim_module():
    loader = importlib.machinery.SourceFileLoader("devsim_cli", str(DEVSIM))
    spec = importlib.util.spec_from_loader("devsim_cli", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def printed_table(help_text):
    """The exit-status table's lines as a --help prints them: the head line and
    the status lines after it."""
    lines = help_text.splitlines()
    if TABLE_HEAD not in lines:
        return None
    start = lines.index(TABLE_HEAD)
    table = [lines[start]]
    for line in lines[start + 1:]:
        if not line.startswith("  ") or not line.strip():
            break
        table.append(line)
    return table


def need(program, hint):
    if not Path(program).is_file():
        raise AssertionError(f"{program} is not built ({hint})")


def example_image(folder):
    need(ROMTOOL, flashcheck.ROMTOOL_HINT)
    image = Path(folder) / "sample.rom"
    done = subprocess.run([str(ROMTOOL), "pack", str(EXAMPLE), "-o", str(image)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return image


class ExitTable(unittest.TestCase):
    """Each command in each situation that needs no guest, and the status the
    table gives it (the interrupted ones: Interrupt below; a run's recorded
    outcome: the scenarios)."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="devsim-cli-")
        self.dir = Path(self.tmp.name)
        self.not_image = self.dir / "x.rom"
        self.not_image.write_bytes(b"\x00not an image")
        self.plan = self.dir / "plan.json"
        self.plan.write_text(json.dumps([{"device": str(SAMPLE), "image": str(self.dir / "gone.rom"),
                                          "out": str(self.dir / "p")}]))
        self.flash_dir = self.dir / "run"
        (self.flash_dir / "flash").mkdir(parents=True)
        (self.flash_dir / flashcheck.MARKER).write_text("")

    def tearDown(self):
        self.tmp.cleanup()

    def test_each_command_and_situation(self):
        d = self.dir
        missing = d / "gone.rom"
        cases = [
            # (command line, status, situation)
            (["--version"], statuses.EXIT_DONE, "done"),
            (["describe", SAMPLE], statuses.EXIT_DONE, "done"),
            (["frobnicate"], statuses.EXIT_USAGE, "usage: no such command"),
            ([], statuses.EXIT_USAGE, "usage: no command"),
            (["run", SAMPLE], statuses.EXIT_USAGE, "usage: no image"),
            (["run", SAMPLE, missing, "--out", d / "a"], statuses.EXIT_USAGE, "missing image"),
            (["run", d / "gone.toml", self.not_image, "--out", d / "a"], statuses.EXIT_USAGE, "missing device"),
            (["run", self.not_image, SAMPLE, "--out", d / "a"], statuses.EXIT_USAGE, "arguments the wrong way round"),
            (["batch", d / "gone.json"], statuses.EXIT_USAGE, "missing plan"),
            (["batch", self.plan], statuses.EXIT_USAGE, "a plan's missing image"),
            (["batch", self.plan, "--guests", "x"], statuses.EXIT_USAGE, "usage: a bad number"),
            (["matrix", missing, SAMPLE, "--out", d / "m"], statuses.EXIT_USAGE, "missing image"),
            (["matrix", self.not_image, d / "gone.toml", "--out", d / "m"], statuses.EXIT_USAGE, "missing device"),
            (["matrix", self.not_image, SAMPLE, "--out", d / "m", "--jobs", "0"], statuses.EXIT_USAGE, "bad --jobs"),
            (["matrix", "--merge", d / "nowhere"], statuses.EXIT_USAGE, "missing folder"),
            (["powercut", SAMPLE, missing, "--out", d / "c"], statuses.EXIT_USAGE, "missing image"),
            (["powercut", SAMPLE, self.not_image, "--out", d / "c", "--points", "x"], statuses.EXIT_USAGE,
             "bad --points"),
            (["powercut", SAMPLE, self.not_image, "--out", d / "c", "--points", "9", "--operations", "3"],
             statuses.EXIT_USAGE, "a point past the operations"),
            (["powercut", "--merge", d / "nowhere", "--out", d / "c"], statuses.EXIT_USAGE, "missing folder"),
            (["check", SAMPLE, missing, self.flash_dir], statuses.EXIT_USAGE, "missing image"),
            (["check", SAMPLE, self.not_image, d / "nowhere"], statuses.EXIT_USAGE, "missing folder"),
            (["check", d / "gone.toml", self.not_image, self.flash_dir], statuses.EXIT_USAGE, "missing device"),
            (["describe", d / "gone.toml"], statuses.EXIT_USAGE, "missing device"),
            (["describe", SAMPLE, "--set", "nand"], statuses.EXIT_USAGE, "a bad --set"),
        ]
        for argv, status, situation in cases:
            with self.subTest(argv=argv, situation=situation):
                code, out, err = devsim(*argv)
                self.assertEqual(code, status, err)
                if status == statuses.EXIT_USAGE:
                    self.assertNotIn("Traceback", err)
                    self.assertEqual(len(err.strip().splitlines()) if "usage:" not in err else 1, 1, err)

    def flash_of(self, image, folder):
        """A run's folder whose flash holds what IMAGE leaves on the sample device."""
        from devsimlib import device, expectations, guest_paths
        d = device.load(SAMPLE)
        parts = flashcheck.image_partitions(image)
        (folder / "flash").mkdir(parents=True)
        (folder / flashcheck.MARKER).write_text("")
        for mtd in d.readback:
            size = flashcheck.partition_bytes(d, mtd)
            dump = folder / guest_paths.flash_dump(mtd)
            dump.parent.mkdir(parents=True, exist_ok=True)
            dump.write_bytes(expectations.expected_flash(parts.get(mtd, b""), size // device.ERASE_BLOCK,
                                                         flashcheck.writer_bad_blocks(d, mtd)))
        return folder

    def test_check_is_0_when_equal_and_1_when_a_partition_differs(self):
        image = example_image(self.dir)
        folder = self.flash_of(image, self.dir / "written")
        code, out, err = devsim("check", SAMPLE, image, folder)
        self.assertEqual(code, statuses.EXIT_DONE, out + err)
        dump = sorted((folder / "flash").glob("*.bin"))[-1]
        data = bytearray(dump.read_bytes())
        data[0] ^= 0xFF
        dump.write_bytes(bytes(data))
        code, out, err = devsim("check", SAMPLE, image, folder)
        self.assertEqual(code, statuses.EXIT_REFUSED, out + err)

    def test_a_rig_failure_is_3(self):
        need(names.PROGRAM, names.BUILD_HINT)
        module = devsim_module()
        original = runner.guest_image.ensure_guest
        runner.guest_image.ensure_guest = lambda *a, **k: (_ for _ in ()).throw(runner.RigFailure("no guest here"))
        handlers = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)}
        said = io.StringIO()
        try:
            with contextlib.redirect_stderr(said):
                status = module.main(["run", str(SAMPLE), "-", "--out", str(self.dir / "r"), "--quiet"])
        finally:
            runner.guest_image.ensure_guest = original
            for s, handler in handlers.items():
                signal.signal(s, handler)
        self.assertEqual((status, said.getvalue()), (statuses.EXIT_RIG_FAILURE, "devsim: rig failure: no guest here\n"))

    def test_check_of_another_image_says_both_digests(self):
        (self.flash_dir / "report.json").write_text(json.dumps({"image": {"sha256_input": "ab" * 32}}))
        code, _, err = devsim("check", SAMPLE, self.not_image, self.flash_dir)
        import hashlib
        mine = hashlib.sha256(self.not_image.read_bytes()).hexdigest()
        self.assertEqual(code, statuses.EXIT_USAGE)
        self.assertEqual(err, f"devsim: {self.not_image}: not the image the run in {self.flash_dir} wrote: the run "
                         f"recorded SHA-256 {'ab' * 32}, {self.not_image} has {mine}\n")

    def test_the_wrong_order_is_named(self):
        cases = [
            (["run", self.not_image, SAMPLE, "--out", self.dir / "a"],
             f"{self.not_image} is not a device description and {SAMPLE} is one: the description comes first "
             "(devsim run DEVICE IMAGE)"),
            (["check", self.not_image, SAMPLE, self.flash_dir],
             f"{self.not_image} is not a device description and {SAMPLE} is one: the description comes first "
             "(devsim check DEVICE IMAGE FLASH_DIR)"),
            (["powercut", self.not_image, SAMPLE, "--out", self.dir / "c"],
             f"{self.not_image} is not a device description and {SAMPLE} is one: the description comes first "
             "(devsim powercut DEVICE IMAGE)"),
            (["matrix", SAMPLE, self.not_image, "--out", self.dir / "m"],
             f"{SAMPLE} is a device description, not an image: the image comes first "
             "(devsim matrix IMAGE DEVICE... --out DIR)"),
        ]
        for argv, line in cases:
            with self.subTest(argv=argv):
                code, _, err = devsim(*argv)
                self.assertEqual((code, err), (statuses.EXIT_USAGE, f"devsim: {line}\n"))
                self.assertFalse((self.dir / "a").exists() or (self.dir / "c").exists() or
                                 (self.dir / "m").exists())


class Tables(unittest.TestCase):
    def test_devsim_help_prints_the_table(self):
        code, out, _ = devsim("--help")
        self.assertEqual(code, 0)
        self.assertEqual(printed_table(out), statuses.EXIT_TABLE.splitlines())
        # the table's statuses are devsim's constants
        codes = [int(line.split()[0]) for line in statuses.EXIT_TABLE.splitlines()[1:]]
        self.assertEqual(codes, [statuses.EXIT_DONE, statuses.EXIT_REFUSED, statuses.EXIT_USAGE,
                                 statuses.EXIT_RIG_FAILURE, statuses.EXIT_DEVICE_FAILURE, statuses.EXIT_INTERRUPTED])

    def test_romtool_prints_the_same_table(self):
        """The twin (docs/twins.md): romtool's table of tools/romtool/command.h, line for line."""
        need(ROMTOOL, flashcheck.ROMTOOL_HINT)
        romtool = subprocess.run([str(ROMTOOL), "--help"], capture_output=True, text=True)
        self.assertEqual(romtool.returncode, 0, romtool.stderr)
        _, out, _ = devsim("--help")
        theirs = printed_table(romtool.stdout)
        self.assertIsNotNone(theirs, f"romtool --help prints no line {TABLE_HEAD!r}")
        self.assertEqual(theirs, printed_table(out))


class VersionAndHelp(unittest.TestCase):
    def test_version_is_the_projects(self):
        header = (PROJECT / "image" / "upgrader_tool.h").read_text()
        line = next(x for x in header.splitlines() if x.startswith("constexpr const char *UPGRADER_VERSION = "))
        code, out, err = devsim("--version")
        self.assertEqual((code, out, err), (0, f"devsim {line.split(chr(34))[1]}\n", ""))

    def test_version_of_a_header_without_the_line_is_none(self):
        with tempfile.NamedTemporaryFile("w", suffix=".h") as f:
            f.write('constexpr const char *UPGRADER_VERSION = "1.2.3";\n')
            f.flush()
            self.assertIsNone(statuses.version(f.name))

    def test_every_argument_of_every_command_has_a_sentence(self):
        parser = devsim_module()._parser()
        commands = next(a for a in parser._actions if a.dest == "command").choices
        self.assertGreaterEqual(set(commands), {"run", "batch", "check", "matrix", "powercut", "describe",
                                                "selftest", "bench", "guest"})
        for name, sub in commands.items():
            for action in sub._actions:
                if action.dest == "help":
                    continue
                with self.subTest(command=name, argument=action.dest):
                    self.assertTrue(action.help and len(action.help) > 10, action.help)
            code, out, _ = devsim(name, "--help")
            self.assertEqual(code, 0)


class RefusedLeavesNothing(unittest.TestCase):
    def test_undo_takes_away_what_the_command_made(self):
        with tempfile.TemporaryDirectory() as folder:
            made, found, forced = Path(folder) / "new" / "out", Path(folder) / "empty", Path(folder) / "forced"
            found.mkdir()
            forced.mkdir()
            (forced / flashcheck.MARKER).write_text("")
            (forced / "old").write_text("")
            outdir.PREPARED.clear()
            for out in (made, found, forced):
                outdir.prepare(out, force=True)
                (out / "count").mkdir()
            outdir.undo()
            self.assertFalse(made.exists())
            self.assertTrue(made.parent.is_dir())
            self.assertEqual((list(found.iterdir()), list(forced.iterdir())), ([], []))
            self.assertEqual(outdir.PREPARED, [])


class Progress(unittest.TestCase):
    class Stream:
        def __init__(self, tty):
            self.tty, self.text = tty, ""

        def isatty(self):
            return self.tty

        def write(self, text):
            self.text += text

        def flush(self):
            pass

    def test_a_line_an_end_with_the_time_and_the_rest(self):
        now = [100.0]
        stream = self.Stream(False)
        shown = progress.Progress(3, "devices", stream, clock=lambda: now[0])
        shown.start()
        for seconds, name in ((14, "a"), (13, "b"), (70, "c")):
            now[0] += seconds
            shown.finished(name)
        shown.close()
        self.assertEqual(stream.text.splitlines(), [
            "devsim: device 1 of 3 done (a): 14 s so far, about 28 s to go",
            "devsim: device 2 of 3 done (b): 27 s so far, about 14 s to go",
            "devsim: device 3 of 3 done (c): 1 min 37 s so far, the last",
        ])

    def test_the_estimate_counts_the_guests_at_once(self):
        now = [0.0]
        stream = self.Stream(False)
        shown = progress.Progress(3, "devices", stream, clock=lambda: now[0], parallel=2)
        for t, name in ((35, "a"), (36, "b")):
            now[0] = t
            shown.finished(name)
        self.assertEqual(stream.text.splitlines(), [
            "devsim: device 1 of 3 done (a): 35 s so far, about 35 s to go",
            "devsim: device 2 of 3 done (b): 36 s so far, about 36 s to go",
        ])

    def test_a_terminal_gets_a_bar_redrawn_below_the_lines(self):
        now = [0.0]
        stream = self.Stream(True)
        shown = progress.Progress(2, "points", stream, clock=lambda: now[0])
        shown.start()
        now[0] = 30
        shown.finished("point 1")
        self.assertTrue(stream.text.startswith("[" + "." * progress.BAR_WIDTH + "] 0/2 points\r\x1b[K"))
        self.assertTrue(stream.text.endswith("devsim: point 1 of 2 done (point 1): 30 s so far, about 30 s to go\n"
                                             "[" + "#" * 12 + "." * 12 + "] 1/2 points"), repr(stream.text))
        shown.close()
        self.assertTrue(stream.text.endswith("\r\x1b[K"))

    def test_the_scenario_end_events_name_the_scenario(self):
        a, b = runner.Scenario(device=None, image=None, out=Path("a")), runner.Scenario(device=None, image=None,
                                                                                         out=Path("b"))
        a.name, b.name = "00", "01"
        ended = []
        heard = runner.scenario_ended([a, b], ended.append)
        for event in ("scenario 01 begin", "scenario 01 end 0", "program end", "scenario 00 end 1",
                      "scenario 07 end 0"):
            heard(event)
        self.assertEqual(ended, [b, a])


# A stand-in for qemu: says its pid on the FIFO, then waits to be ended. A
# helper of its own keeps its console open after it ends (as a dying qemu's
# console does for a while), so devsim sees the end only by polling the pid.
FAKE_QEMU = """#!/bin/sh
echo "devsim: kernel up 0.5"
sleep 600 >/dev/null 2>&1 &
echo $! >> "{helpers}"
echo $$ > "{fifo}"
exec sleep 600
"""


class Interrupt(unittest.TestCase):
    """SIGINT and SIGTERM once the guests are known to be started (the stand-in
    says so on a FIFO): every guest ended, one line, INTERRUPTED reports, 130/143,
    and --force reuses the folder."""

    @classmethod
    def setUpClass(cls):
        # PR_SET_CHILD_SUBREAPER: orphans come to this process, not to init
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(36, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")

    @classmethod
    def tearDownClass(cls):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(36, 0, 0, 0, 0)

    def setUp(self):
        need(names.PROGRAM, names.BUILD_HINT)
        self.tmp = tempfile.TemporaryDirectory(prefix="devsim-interrupt-")
        self.dir = Path(self.tmp.name)
        self.fifo = self.dir / "started"
        os.mkfifo(self.fifo)
        bin_dir = self.dir / "bin"
        bin_dir.mkdir()
        fake = bin_dir / "qemu-system-arm"
        self.helpers = self.dir / "helpers"
        fake.write_text(FAKE_QEMU.format(fifo=self.fifo, helpers=self.helpers))
        fake.chmod(0o755)
        self.env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
        # The stand-in guests take no slot of a shared pool: in ./dev test the
        # pool's slots are the real guests' of the steps running beside these.
        for name in (boot.POOL_ENV, boot.SLOTS_ENV):
            self.env.pop(name, None)
        # read and write: opening never blocks, and the stand-ins' lines wait in it
        self.reader = os.open(self.fifo, os.O_RDWR | os.O_NONBLOCK)

    def tearDown(self):
        os.close(self.reader)
        if self.helpers.is_file():
            for pid in map(int, self.helpers.read_text().split()):
                try:
                    os.kill(pid, signal.SIGKILL)  # the stand-ins' own helpers, by pid
                except ProcessLookupError:
                    pass
        self.tmp.cleanup()

    def started(self, count, process):
        """The pids of COUNT stand-ins, once each has said it started."""
        pids, buffer = [], b""
        deadline = time.monotonic() + 120
        while len(pids) < count:
            ready, _, _ = select.select([self.reader], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                process.kill()
                self.fail(f"{len(pids)} of {count} guests started: {process.communicate()}")
            buffer += os.read(self.reader, 4096)
            *lines, buffer = buffer.split(b"\n")
            pids += [int(x) for x in lines if x.strip()]
        return pids

    def interrupt(self, argv, signum, guests):
        process = subprocess.Popen([sys.executable, str(DEVSIM), *map(str, argv)], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, env=self.env)
        pids = self.started(guests, process)
        process.send_signal(signum)
        out, err = process.communicate(timeout=120)
        for pid in pids:
            # this process is the subreaper: a guest devsim left unreaped would stay here as a zombie
            self.assertFalse(Path(f"/proc/{pid}").exists(), f"guest {pid} outlived devsim or was not reaped by it")
        return process.returncode, out, err

    def assert_interrupted_run(self, folder, name):
        report = json.loads((folder / "report.json").read_text())
        self.assertEqual(report["verdict"]["kind"], "INTERRUPTED")
        self.assertEqual(report["interrupted"], {"signal": name})
        self.assertEqual((folder / "summary.txt").read_text().splitlines()[0], "INTERRUPTED")

    def test_run_then_again_with_force(self):
        out = self.dir / "run"
        for signum, status, force in ((signal.SIGINT, 130, []), (signal.SIGTERM, 143, ["--force"])):
            with self.subTest(signal=signum.name):
                code, _, err = self.interrupt(["run", SAMPLE, "-", "--out", out, "--quiet", *force], signum, 1)
                self.assertEqual(code, status, err)
                self.assertEqual(err, f"devsim: interrupted by {signum.name}: the guests ended; verdict "
                                 f"INTERRUPTED in {out} (--force reuses it)\n")
                self.assert_interrupted_run(out, signum.name)

    def test_batch_in_two_guests(self):
        plan = self.dir / "plan.json"
        outs = [self.dir / "b1", self.dir / "b2"]
        plan.write_text(json.dumps([{"device": str(SAMPLE), "image": None, "out": str(o)} for o in outs]))
        code, _, err = self.interrupt(["batch", plan, "--guests", "2"], signal.SIGINT, 2)
        self.assertEqual(code, 130, err)
        self.assertEqual(len(err.splitlines()), 1, err)
        for out in outs:
            self.assert_interrupted_run(out, "SIGINT")

    def test_matrix_in_two_guests(self):
        image = example_image(self.dir)
        out = self.dir / "m"
        code, stdout, err = self.interrupt(["matrix", image, SAMPLE, SAMPLE, "--out", out, "--jobs", "2"],
                                           signal.SIGTERM, 2)
        self.assertEqual(code, 143, err)
        self.assertEqual(len([x for x in err.splitlines() if not x.startswith("[")]), 1, err)
        data = json.loads((out / "matrix.json").read_text())
        self.assertEqual([d["verdict"]["kind"] for d in data["devices"]], ["INTERRUPTED", "INTERRUPTED"])
        # the preflight is not run after the signal: it would hold the exit back
        self.assertEqual([d["preflight"] for d in data["devices"]], [{"failure": "interrupted by SIGTERM"}] * 2)
        self.assertIn("INTERRUPTED", stdout)

    def test_powercut_in_its_counting_boot(self):
        image = example_image(self.dir)
        out = self.dir / "c"
        code, _, err = self.interrupt(["powercut", SAMPLE, image, "--out", out, "--points", "first"],
                                      signal.SIGINT, 1)
        self.assertEqual(code, 130, err)
        self.assertTrue(err.endswith(f"devsim: interrupted by SIGINT: the guests ended; verdict INTERRUPTED in "
                                     f"{out} (--force reuses it)\n"), err)
        self.assertEqual(json.loads((out / "powercut.json").read_text())["verdict"], "INTERRUPTED")
        code, _, err = self.interrupt(["powercut", SAMPLE, image, "--out", out, "--points", "first", "--force"],
                                      signal.SIGTERM, 1)
        self.assertEqual(code, 143, err)


if __name__ == "__main__":
    unittest.main()
