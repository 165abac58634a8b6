"""The live console: the display's lines as this process shows them, and the rig's
own lines found whatever the display left on the line before them."""

import contextlib
import io
import os
import tempfile
import unittest
from pathlib import Path

from devsimlib.boot import Console
from devsimlib.collect import ui_sends

BAR_30 = "upgrading [############............................]  30%"
BAR_58 = "upgrading [#######################.................]  58%"
BAR_100 = "upgrading [########################################] 100%"


def shown(chunks, live_output):
    """(what the console printed, its events) for the console bytes CHUNKS."""
    with tempfile.TemporaryDirectory() as folder:
        console = Console(None, Path(folder) / "console.log", True, live_output)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            for chunk in chunks:
                console.feed(chunk, 1.0)
            console.close()
    return out.getvalue(), [e for _, e in console.events]


# What ui-display writes to the guest's console (a terminal: "\n" reaches the host
# as "\r\n"), cut at awkward places, a kernel line and the rig's lines between.
PLAIN = [b"ui-display: listening on /var/ipc/210\r\ndevsim: program start\r\n",
         f"{BAR_30}\r\n{BAR_58}\r".encode(), f"\n[   12.5] nand: a kernel line\r\n{BAR_100}".encode(),
         b"\r\ndevsim: program end\r", b"\nui-display: ended by signal 15\r\n"]
TERMINAL = [b"ui-display: listening on /var/ipc/210\r\ndevsim: program start\r\n",
            f"{BAR_30}\r\x1b[K{BAR_58[:20]}".encode(), f"{BAR_58[20:]}\r\x1b[K{BAR_100}".encode(),
            b"devsim: program end\r\n", b"\r\nui-display: ended by signal 15\r\n"]


class LiveConsole(unittest.TestCase):
    def test_plain_output_is_whole_lines_and_the_bar_once(self):
        out, events = shown(PLAIN, "plain")
        self.assertEqual(out, f"ui-display: listening on /var/ipc/210\n{BAR_100}\nui-display: ended by signal 15\n")
        self.assertEqual(events, ["program start", "program end"])

    def test_terminal_output_redraws_the_bar_and_keeps_the_rigs_lines(self):
        out, events = shown(TERMINAL, "terminal")
        self.assertEqual(events, ["program start", "program end"])
        self.assertEqual(out, f"ui-display: listening on /var/ipc/210\n\r\x1b[K{BAR_30}\r\x1b[K{BAR_58}\r\x1b[K{BAR_100}"
                              "\nui-display: ended by signal 15\n")

    def test_a_rig_line_after_an_open_bar_is_still_an_event(self):
        for mode in ("plain", "terminal"):
            with self.subTest(mode):
                out, events = shown([f"\r\x1b[K{BAR_100}devsim: program end\r\n".encode()], mode)
                self.assertEqual(events, ["program end"])
                self.assertIn(BAR_100, out)
                self.assertNotIn("devsim", out)


def upgrader(text):
    return {"text": f": upgrader pid2,tid2,l7: {text}\n"}


class UiSends(unittest.TestCase):
    def test_counts_each_notifier_line_and_the_failure_that_follows_it(self):
        cases = [
            ("none", [], (0, 0, 0)),
            ("delivered", [upgrader("SetUpgradingProgressBar")] * 3, (3, 3, 0)),
            ("refused", [upgrader("SetUpgradingProgressBar"), upgrader("connect 210 failed: Resource temporarily "
                                                                        "unavailable"), upgrader("SetUpgradingProgressBar")],
             (2, 2, 1)),
            ("failure count-down", [upgrader("ShowUpgradingFailedInfoWithID"), upgrader("write failed: Broken pipe\n")],
             (1, 0, 1)),
            # a notice's failure, and a line of another process, are not the UI's
            ("others", [upgrader("SetUpgradingProgressBar"), upgrader("info line"), upgrader("connect 3 failed: x"),
                        {"text": ": ui-display pid9,tid9,l7: SetUpgradingProgressBar\n"}], (1, 1, 0)),
        ]
        for name, syslog, (sent, progress, failed) in cases:
            with self.subTest(name):
                self.assertEqual(ui_sends(syslog), {"sent": sent, "progress_sent": progress, "failed": failed})


if __name__ == "__main__":
    os.sys.exit(unittest.main())
