"""One run's report.json with the questions the checks ask of it, and the checks'
findings (name, ok, detail) in the order they were made."""

import json
from pathlib import Path

from devsimlib.expectations import FAILURE, PROGRESS


class Report:
    def __init__(self, folder, data=None):
        """The report of the run in FOLDER, or DATA as a report already read."""
        self.folder = Path(folder)
        self.r = data if data is not None else json.loads((self.folder / "report.json").read_text())
        self.results = []

    def check(self, name, ok, detail=""):
        self.results.append((name, bool(ok), detail))

    def failed(self):
        return [x for x in self.results if not x[1]]

    def lines(self):
        return [line["text"] for line in self.r["syslog"] if " upgrader pid" in line["text"]]

    def logged(self, text):
        return any(text in line for line in self.lines())

    def first_t(self, text):
        for line in self.r["syslog"]:
            if " upgrader pid" in line["text"] and text in line["text"]:
                return line["t"]
        return None

    def shell_runs(self, command):
        """When (seconds from the start) each "sh -c COMMAND" of the program began."""
        return [c["t"] for c in self.r.get("shell_commands") or [] if c["command"] == command]

    def wait_before_stop_s(self, stop, command):
        """Seconds from the program's last log line before its STOP-th (1, 2) run of the
        stop script COMMAND to that run."""
        runs = self.shell_runs(command)
        if len(runs) < stop or runs[stop - 1] is None:
            return None
        before = [line["t"] for line in self.r["syslog"] if " upgrader pid" in line["text"] and
                  line["t"] is not None and line["t"] < runs[stop - 1]]
        return round(runs[stop - 1] - before[-1], 3) if before else None

    def semaphore_sets(self, moment):
        """Every System V semaphore set "before" the program started or "after" it ended;
        None without a dump."""
        return (self.r.get("semaphores") or {}).get(moment)

    def locks(self, moment):
        """{key: value} of every semaphore set at MOMENT (a lock: 1 free, 0 held)."""
        sets = self.semaphore_sets(moment)
        if sets is None:
            return None
        return {s["key"]: s["values"][0] if len(s["values"]) == 1 else s["values"] for s in sets}

    def watchdog(self):
        return [w.get("value", w.get("text")) for w in self.r["watchdog"]]

    def progress(self):
        return [f["param1"] for f in self.r["ui_frames"] or [] if f["code"] == PROGRESS]

    def failures(self):
        return [(f["param1"], f["param2"]) for f in self.r["ui_frames"] or [] if f["code"] == FAILURE]

    def notices(self):
        """param1 of each round of notices (one round reaches ids 1 to 11)."""
        rounds = []
        for n in self.r["notices"] or []:
            if n["code"] == 4 and n["receiver_id"] == 1:
                rounds.append(n["param1"])
        return rounds

    def notice_count(self):
        return len(self.r["notices"] or [])

    def flash(self, mtd):
        entry = self.r["flash"].get(f"mtd{mtd}") or {}
        return (self.folder / entry["file"]).read_bytes() if entry.get("file") else None

    def installed(self, mtd):
        """Partition MTD as installed before the run (the rig's installed/ copy, erased
        past it; all erased without one), as long as its read-back; None without one."""
        got = self.flash(mtd)
        if got is None:
            return None
        entry = self.r["flash"].get(f"mtd{mtd}") or {}
        data = (self.folder / entry["installed"]).read_bytes()[:len(got)] if entry.get("installed") else b""
        return data + b"\xff" * (len(got) - len(data))

    def commands(self):
        path = self.folder / "commands.txt"
        return path.read_text() if path.exists() else ""

    def status(self):
        program = self.r["program"] or {}
        return program.get("exit_status_signed")

    def exit_status(self):
        return (self.r["program"] or {}).get("exit_status")
