"""The checks of a run's expectations on fabricated reports: each fails on the fault it names."""

import json
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from devsimlib import collect, expectations

PROJECT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(PROJECT / "sim" / "scenarios"))
import scenarios  # noqa: E402
from report import Report  # noqa: E402


def lock(key, value, otime=0, pid=0, id_=0):
    return {"key": key, "id": id_, "otime": otime, "values": [value], "pids": [pid]}


class Fabricated:
    """A report folder holding REPORT (a dict) as report.json."""

    def __init__(self, **report):
        self.folder = tempfile.TemporaryDirectory()
        base = {"syslog": [], "scripts": [], "shell_commands": [], "semaphores": {"before": [], "after": []},
                "watchdog": [], "ui_frames": [], "notices": [], "program": None, "reboot_requested": False}
        Path(self.folder.name, "report.json").write_text(json.dumps({**base, **report}))
        self.report = Report(self.folder.name)

    def __enter__(self):
        return self.report

    def __exit__(self, *exc):
        self.folder.cleanup()


def verdicts(report):
    return [ok for _, ok, _ in report.results]


class Semaphores(unittest.TestCase):
    BEFORE = [lock("0xB012", 0, otime=100, pid=7), lock("0xC002", 1, id_=1)]

    def untouched(self, after, before=BEFORE):
        with Fabricated(semaphores={"before": before, "after": after}) as r:
            expectations.semaphores_untouched(r)
            return verdicts(r)

    def test_untouched_only_when_every_set_is_as_before(self):
        cases = [
            ("the same", self.BEFORE, True),
            ("a value changed", [lock("0xB012", 1, otime=100, pid=7), lock("0xC002", 1, id_=1)], False),
            ("taken and freed again: the last operation moved", [lock("0xB012", 0, otime=130, pid=9),
                                                                 lock("0xC002", 1, id_=1)], False),
            ("a set created", self.BEFORE + [lock("0xA130", 1, id_=2)], False),
            ("a set gone", self.BEFORE[:1], False),
            ("no dump after", None, False),
        ]
        for name, after, ok in cases:
            with self.subTest(name):
                self.assertEqual(self.untouched(after), [ok])

    def test_no_dump_before_is_no_verdict(self):
        self.assertEqual(self.untouched([], before=None), [False])

    def test_locks_are_checks_values_and_absence(self):
        cases = [
            ({"0xB012": 0, "0xC002": 1}, True),
            ({"0xB012": 0, "0xA130": None}, True),
            ({"0xB012": 1}, False),  # held, not free
            ({"0xC002": None}, False),  # there, not absent
            ({"0xA130": 0}, False),  # absent, not held
        ]
        for expected, ok in cases:
            with self.subTest(expected), Fabricated(semaphores={"before": [], "after": self.BEFORE}) as r:
                expectations.locks_are(r, "locks", expected)
                self.assertEqual(verdicts(r), [ok])
        with Fabricated(semaphores={"before": [], "after": None}) as r:
            expectations.locks_are(r, "locks", {"0xA130": None})
            self.assertEqual(verdicts(r), [False])

    def test_a_lock_untouched_is_held_before_and_the_same_after(self):
        cases = [
            ("held and left alone", self.BEFORE, "0xB012", 0, True),
            ("free before, not held", self.BEFORE, "0xC002", 0, False),
            ("taken again by the run", [lock("0xB012", 0, otime=140, pid=12), self.BEFORE[1]], "0xB012", 0, False),
            ("freed by the run", [lock("0xB012", 1, otime=140, pid=12), self.BEFORE[1]], "0xB012", 0, False),
            ("never there", self.BEFORE, "0xA130", 0, False),
        ]
        for name, after, key, value, ok in cases:
            with self.subTest(name), Fabricated(semaphores={"before": self.BEFORE, "after": after}) as r:
                expectations.lock_untouched(r, key, value, name)
                self.assertEqual(verdicts(r), [ok])


class ShellTries(unittest.TestCase):
    def runs(self, times, command=expectations.BIN_COPY):
        return [{"t": t, "t_uptime": 100 + t, "command": command} for t in times]

    def test_tries_counts_exactly_and_their_spacing(self):
        cases = [
            ("five, a second apart", [0.1, 1.15, 2.2, 3.25, 4.3], 5, 1, True),
            ("four", [0.1, 1.15, 2.2, 3.25], 5, 1, False),
            ("six", [0.1, 1.15, 2.2, 3.25, 4.3, 5.35], 5, 1, False),
            ("five without the pauses", [0.1, 0.2, 0.3, 0.4, 0.5], 5, 1, False),
            ("five, two seconds apart", [0.1, 2.2, 4.3, 6.4, 8.5], 5, 1, False),
            ("one try", [0.1], 1, None, True),
            ("a second try where one was enough", [0.1, 1.2], 1, None, False),
            ("none", [], 1, None, False),
        ]
        for name, times, count, pause, ok in cases:
            with self.subTest(name), Fabricated(shell_commands=self.runs(times)) as r:
                expectations.tries(r, name, expectations.BIN_COPY, count, pause)
                self.assertEqual(verdicts(r), [ok])

    def test_other_commands_do_not_count(self):
        commands = self.runs([0.1]) + self.runs([0.5, 0.9], "echo 120 > /proc/misc_ak0/watchdog_time")
        with Fabricated(shell_commands=commands) as r:
            expectations.tries(r, "one", expectations.BIN_COPY, 1)
            self.assertEqual(verdicts(r), [True])

    def test_configuration_save_wait_tells_ten_tries_from_nine_or_eleven(self):
        # the last log line before the stop script, then the stop script
        cases = [(13.05, 10, True), (12.05, 10, False), (14.05, 10, False), (3.05, 0, True), (4.05, 0, False)]
        for waited, failed, ok in cases:
            syslog = [{"t": 1.0, "text": "Dec 25 upgrader pid5,tid5,l7: cfg_semid:1\n"}]
            stop = {"t": 1.0 + waited, "t_uptime": 0, "command": expectations.STOP_SCRIPT}
            with self.subTest(waited=waited, failed=failed), Fabricated(syslog=syslog, shell_commands=[stop]) as r:
                expectations.config_save_wait(r, "wait", 1, failed)
                self.assertEqual(verdicts(r), [ok])

    def test_no_stop_script_run_is_no_wait(self):
        with Fabricated(syslog=[{"t": 1.0, "text": "x upgrader pid5,tid5,l7: cfg_semid:1\n"}]) as r:
            expectations.config_save_wait(r, "wait", 1, 0)
            self.assertEqual(verdicts(r), [False])


class CountDown(unittest.TestCase):
    def frames(self, seconds):
        return [{"code": expectations.FAILURE, "param1": -192, "param2": n, "time": f"2026-12-25T10:00:{s:06.3f}Z"}
                for n, s in zip((3, 2, 1, 0), seconds)]

    def test_one_a_second_is_each_step_not_the_total(self):
        cases = [("a second apart", [1.0, 2.02, 3.04, 4.06], True),
                 ("three at once, then the last", [1.0, 1.01, 1.02, 4.5], False),
                 ("two seconds apart", [1.0, 3.0, 5.0, 7.0], False),
                 ("three frames", [1.0, 2.0, 3.0], False)]
        for name, seconds, ok in cases:
            with self.subTest(name), Fabricated(ui_frames=self.frames(seconds)) as r:
                expectations.failure_report(r, -192, [])
                self.assertEqual(dict((n, v) for n, v, _ in r.results)["count-down one a second"], ok)


class Facts(unittest.TestCase):
    RIG = {"ok": True, "failures": [], "standins_missing": []}

    def verdicts(self, facts, **report):
        case = scenarios.Case("case", "a case", {}, None, facts)
        with Fabricated(rig=self.RIG, **report) as r:
            scenarios.check_facts(r, case)
            return {name: ok for name, ok, _ in r.results}

    def test_a_misspelt_fact_is_refused_not_skipped(self):
        with self.assertRaisesRegex(ValueError, "unknown facts lock"):
            scenarios.Case("case", "a case", {}, None, {"lock": ("freed", {"0xC002": 1})})

    def test_no_hand_off_is_a_fact_of_its_own(self):
        started = {"handoff": [{"argv": ["/tmp/upgrader_tool"]}]}
        cases = [("none expected, none made", {"handoff": None}, {"handoff": []}, False, True),
                 ("none expected, one made", {"handoff": None}, started, False, False),
                 ("one expected, one made", {"handoff": []}, started, True, True),
                 ("one expected, none made", {"handoff": []}, {"handoff": []}, True, False)]
        for name, facts, files, started_name, ok in cases:
            with self.subTest(name):
                got = self.verdicts(facts, files=files)
                key = "the tool started once with the argument unchanged" if started_name else "no hand-off"
                self.assertEqual(got, {"rig worked": True, key: ok})

    def test_logged_and_not_logged(self):
        syslog = [{"t": 1.0, "text": "Dec 25 upgrader pid5,tid5,l3: copy_bins failed!\n"},
                  {"t": 1.0, "text": "Dec 25 other pid6: cfg_semid:1\n"}]
        got = self.verdicts({"logged": ["copy_bins failed!\n", ("the probe logged", "cfg_semid")],
                             "not_logged": [("no probe", ["cfg_semid"]), ("no usage", ["usage:"])]}, syslog=syslog)
        # only the upgrader's own lines count
        self.assertEqual(got, {"rig worked": True, '"copy_bins failed!" logged': True, "the probe logged": False,
                               "no probe": True, "no usage": True})


class LockProbe(unittest.TestCase):
    """The probe run by a shell against a stand-in lock-holder that says one thing."""

    def probe(self, says):
        with tempfile.TemporaryDirectory() as folder:
            apps, out = Path(folder, "apps"), Path(folder, "out")
            apps.mkdir()
            out.mkdir()
            holder = apps / "lock-holder"
            holder.write_text(f"#!/bin/sh\nprintf '%s' '{says}'\n")
            holder.chmod(0o755)
            script = ("rig_failure() { echo \"$*\" >> $O/rig_failure; }\n"
                      + scenarios.lock_probe("0xA130", "buffer").replace("/tmp/lock-probe", f"{folder}/probe"))
            subprocess.run(["sh", "-c", script], check=True, env={**os.environ, "APPS": str(apps), "O": str(out)})
            read = lambda name: (out / name).read_text() if (out / name).exists() else ""  # noqa: E731
            return read("commands.txt"), read("rig_failure")

    def test_held_free_or_no_answer(self):
        self.assertEqual(self.probe("lock-holder: holding lock 0xA130\n"), ("buffer lock free\n", ""))
        self.assertEqual(self.probe("lock-holder: lock 0xA130 is held elsewhere, waiting\n"), ("buffer lock held\n", ""))
        commands, failure = self.probe("")
        self.assertEqual(commands, "")
        self.assertIn("the buffer lock probe did not run", failure)


class Collection(unittest.TestCase):
    def test_semaphore_dump_keys_in_hex_and_unreadable_dumps_are_none(self):
        with tempfile.TemporaryDirectory() as folder:
            out = Path(folder, "out", "00")
            out.mkdir(parents=True)
            guest = collect._Guest(out)
            path = out / "dump.json"
            path.write_text('[{"key":45074,"id":0,"otime":5,"values":[0],"pids":[3]}]\n')
            self.assertEqual(collect._semaphores(guest, "dump.json"), [{"key": "0xB012", "id": 0, "otime": 5,
                                                                        "values": [0], "pids": [3]}])
            path.write_text('[{"key":45074,')
            self.assertIsNone(collect._semaphores(guest, "dump.json"))
            self.assertIsNone(collect._semaphores(guest, "none.json"))
            self.assertEqual(guest.failures, [])

    def test_shell_commands_are_timed_from_the_start_and_keep_their_newlines(self):
        self.assertEqual(collect._shell_commands("10.50 cp /bin/ /tmp/ -rf\n11.75 printf a\nb\n", "10000000000"), [
            {"t": 0.5, "t_uptime": 10.5, "command": "cp /bin/ /tmp/ -rf"},
            {"t": 1.75, "t_uptime": 11.75, "command": "printf a\nb"}])

if __name__ == "__main__":
    unittest.main()
