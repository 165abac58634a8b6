"""How far a long command is (devsim matrix, devsim powercut): a line on
standard error as each device or point ends, with the time so far and an
estimate of the rest; on a terminal a bar below them, redrawn in place."""

import sys
import threading
import time

BAR_WIDTH = 24


def duration(seconds):
    """41 s, 3 min 05 s."""
    return _duration(seconds)


def _duration(seconds):
    seconds = int(round(seconds))
    return f"{seconds // 60} min {seconds % 60:02d} s" if seconds >= 60 else f"{seconds} s"


class Progress:
    def __init__(self, total, noun, stream=None, clock=time.monotonic, parallel=1):
        self.total = total
        self.parallel = max(1, parallel)  # how many run at once (guests)
        self.noun = noun  # "devices", "points"
        self.stream = stream if stream is not None else sys.stderr
        self.terminal = self.stream.isatty()
        self.clock = clock
        self.started = clock()
        self.done = 0
        self.lock = threading.Lock()
        self.bar_shown = False

    def line(self, what):
        """The line of the DONE-th end: "device 2 of 3 done (sample): 41 s so far, about 20 s to go"."""
        elapsed = self.clock() - self.started
        left = self.total - self.done
        # PARALLEL at once: the time of a round of them, times the rounds there are
        rounds = -(-self.total // self.parallel)
        each = elapsed / -(-self.done // self.parallel)
        rest = "the last" if left == 0 else f"about {_duration(max(0.0, each * rounds - elapsed))} to go"
        return (f"devsim: {self.noun[:-1]} {self.done} of {self.total} done ({what}): {_duration(elapsed)} so far, "
                f"{rest}")

    def bar(self):
        filled = BAR_WIDTH * self.done // self.total if self.total else BAR_WIDTH
        return f"[{'#' * filled}{'.' * (BAR_WIDTH - filled)}] {self.done}/{self.total} {self.noun}"

    def start(self):
        """On a terminal, the empty bar."""
        with self.lock:
            if self.terminal and self.total:
                self.stream.write(self.bar())
                self.bar_shown = True
                self.stream.flush()

    def finished(self, what):
        with self.lock:
            self.done += 1
            text = self.line(what)
            if self.terminal:
                self.stream.write("\r\x1b[K" + text + "\n" + (self.bar() if self.done < self.total else ""))
                self.bar_shown = self.done < self.total
            else:
                self.stream.write(text + "\n")
            self.stream.flush()

    def close(self):
        """Takes the bar away (an interrupted command's last line is its own)."""
        with self.lock:
            if self.bar_shown:
                self.stream.write("\r\x1b[K")
                self.stream.flush()
                self.bar_shown = False
