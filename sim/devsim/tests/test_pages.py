"""The pages (report.html, a matrix's index.html, a power-cut page) built from
fabricated reports and looked at in headless Chromium: every block a cell in
its state, the log as text, a screenshot that is not blank. Without Chromium
these fail and say what to install."""

import copy
import json
import tempfile
import unittest
from pathlib import Path

from devsimlib import matrix, report_html
from tests import browser

STATES = list(report_html.BLOCK_COLOURS)
FULL_SWEEP = Path(__file__).resolve().parent / "fixtures" / "powercut-full.json"


def fabricated_report():
    """A run that met every block state: mtd2 of 12 blocks, mtd3 of 6, mtd0 not compared."""
    syslog = [{"t": 0.1, "level_name": "info", "text": ": upgrader pid2,tid2,l6: Init upgrader"},
              {"t": 0.2, "level_name": "err", "text": "<script>document.title='owned'</script> & <b>bold</b>"}]
    frames = []
    for i, (t, pct) in enumerate([(1.0, 10), (2.5, 40), (4.0, 100)]):
        syslog.append({"t": t, "level_name": "info", "text": ": upgrader pid2,tid2,l6: SetUpgradingProgressBar"})
        frames.append({"time": f"2026-12-25T10:00:0{i}.000000Z", "code": report_html.PROGRESS_CODE,
                       "param1": pct})
    frames.append({"time": "2026-12-25T10:00:05.000000Z", "code": report_html.FAILURE_CODE, "param1": -91})

    def check(block_map):
        return {"state": "partly written", "content": "mixed", "blocks": len(block_map),
                "bad_blocks": block_map.count("bad"), "data_blocks": 3, "as_image": 2, "block_map": block_map}

    return {
        "verdict": {"kind": "FAILED", "code": -91, "name": "UPD_<MSG>_ERR", "cause": "a <cause>",
                    "line": "FAILED -91 UPD_<MSG>_ERR"},
        "rig": {"ok": True, "failures": [], "kernel": "k", "boot_to_program_s": 1.0},
        "device": {"path": "devices/<odd> name.toml"},
        "program": {"wall_s": 5.0},
        "watchdog": [{"t": 0.2, "value": 120}, {"t": 4.5, "value": 0}, {"t": 4.8, "text": "x<y"}],
        "ui_frames": frames,
        "syslog": syslog,
        "image": {"sha256_input": "ab" * 32},
        "flash": {"mtd0": {"check": None},
                  "mtd2": {"check": check(STATES + ["new", "new", "erased", "old"])},
                  "mtd3": {"check": check(["padded", "bad", "erased", "erased", "torn", "differs"])}},
    }


def fabricated_powercut():
    def after(block_map, state, torn):
        content = {"whole": "new", "untouched": "old"}.get(state, "mixed")
        return {"state": state, "torn_block": torn, "content": content,
                "check": {"state": "partly written", "blocks": len(block_map), "block_map": block_map}}

    good = ["new"] * 3 + ["erased"] * 5
    return {
        "device": "/d/<sample>.toml", "image": "/i/sample.rom", "operations": 57, "tear": "pages 4",
        "partitions": {"mtd1": {"name": "mtd1", "image_partition": None, "blocks": 2, "boot": False},
                       "mtd2": {"name": "partition 0 (mtd2)", "image_partition": 0, "blocks": 8, "boot": True},
                       "mtd3": {"name": "partition 1 (mtd3)", "image_partition": 1, "blocks": 4, "boot": True}},
        "points": [
            {"point": 3, "operation": {"kind": "erase", "mtd": "mtd2", "block": 1}, "rig_error": None,
             "after_cut": {"mtd2": after(["new", "erased"] + ["old"] * 6, "torn", None),
                           "mtd3": after(["old"] * 4, "untouched", None)},
             "boot_torn": ["mtd2"],
             "second_run": {"verdict": "UPGRADED", "code": None, "flash_equals_image": True,
                            "flash": {"mtd2": {"state": "image", "block_map": good}}}},
            {"point": 7, "operation": {"kind": "write", "mtd": "mtd2", "block": 2}, "rig_error": None,
             "after_cut": {"mtd2": after(["new", "new", "torn"] + ["erased"] * 5, "torn", 2),
                           "mtd3": after(["old", "bad", "old", "old"], "untouched", None)},
             "boot_torn": [],
             "second_run": {"verdict": "FAILED", "code": -83, "flash_equals_image": False, "flash": {}}},
            {"point": 9, "operation": {"kind": "write", "mtd": "mtd3", "block": 0},
             "rig_error": "the guest <did not> boot", "after_cut": {}, "boot_torn": [], "second_run": None},
            {"point": 57, "operation": None, "rig_error": None,
             "after_cut": {"mtd1": after(["old"] * 2, "untouched", None),
                           "mtd2": after(good, "whole", None),
                           "mtd3": after(["padded"] + ["erased"] * 3, "whole", None)},
             "boot_torn": [],
             "second_run": {"verdict": "UPGRADED", "code": None, "flash_equals_image": True, "flash": {}}},
        ],
        "summary": {"points": 4, "recover": 2, "boot_torn": 1, "rig_errors": 1,
                    "line": "4 cut points: 2 points recover on the second run, 1 point leaves a boot partition torn"},
    }


def upgrader_line(t, text, level="debug"):
    return {"t": t, "level_name": level, "text": f": upgrader pid2,tid2,l7: {text}\n"}


def refused_report():
    """A refusal as the device logs it (the sample with no mtd2 line in /tmp/env.conf,
    times from a run): no progress frame; four failure frames 1 s apart, each after its
    notifier line, the first arriving 1 s after its line."""
    line = upgrader_line
    syslog = [line(0.051, "locked upgrader_process"), line(1.086, "CloseWatchDog echo 120", "err"),
              line(1.132, "cfg_semid:1"), line(4.181, "kill all app", "err"), line(7.182, "Init basicUI", "info"),
              line(8.185, "CloseWatchDog echo 0", "err"), line(8.241, "mtd2 isnot exist!", "err"),
              line(8.241, "UPD_MSG_MTD_ENV_LOSED", "err"), line(8.241, "rom pack check failed! ID:-85", "err"),
              line(11.256, "upgrader_state:0")]
    syslog += [line(t, "ShowUpgradingFailedInfoWithID") for t in (11.256, 13.291, 14.292, 15.293)]
    syslog.append(line(17.296, "CloseWatchDog echo 2", "err"))
    frames = [{"time": f"2027-01-05T01:49:4{6 + i}.53{2 + i}000Z", "code": report_html.FAILURE_CODE, "param1": -85,
               "param2": 3 - i} for i in range(4)]
    return {
        "verdict": {"kind": "REFUSED", "code": -85, "name": "UPD_MSG_MTD_ENV_LOSED",
                    "cause": "the validation refused the image", "reason": "mtd2 isnot exist!",
                    "line": "REFUSED -85 UPD_MSG_MTD_ENV_LOSED"},
        "rig": {"ok": True, "failures": [], "kernel": "k", "boot_to_program_s": 6.0},
        "device": {"path": "sim/devices/no-env.toml"}, "program": {"wall_s": 27.302},
        "watchdog": [{"t": 0.102, "value": 120}, {"t": 7.197, "value": 0}, {"t": 16.305, "value": 2}],
        "ui_frames": frames, "syslog": syslog, "image": {"sha256_input": "cd" * 32},
        "flash": {"mtd2": {"check": {"state": "untouched", "blocks": 4, "bad_blocks": 0, "data_blocks": 1,
                                     "as_image": 0, "block_map": ["old"] * 4}}},
    }


# The refused run's failure frames on the log's clock: the first 1 s after its line.
REFUSED_FRAME_TIMES = [12.29, 13.291, 14.292, 15.293]


def upgraded_report():
    """A whole upgrade as the device logs it (times from a run of the sample): the
    mandated pauses, then the writing of mtd2 and mtd3 in 0.08 s of a 27 s run; the
    watchdog written twice within 0.1 s, twice."""
    line = upgrader_line
    syslog = [line(0.043, "locked upgrader_process"), line(1.083, "CloseWatchDog echo 120", "err"),
              line(1.129, "cfg_semid:1"), line(4.176, "kill all app", "err"), line(7.182, "Init basicUI", "info"),
              line(8.186, "CloseWatchDog echo 0", "err"), line(8.284, "rom_version_cmp:2.0.0.0 rom_version:1.0.0.0"),
              line(22.327, "CloseWatchDog echo 120", "err"), line(22.328, "SetUpgradingProgressBar"),
              line(23.366, "mtd2 start_addr:200000 end_addr:600000", "info"),
              line(23.375, "part_blocks:32, data_blocks:0 size:bb8")]
    frames = [(22.328, 30)]
    for i in range(10):
        frames.append((round(23.376 + i * 0.0017, 3), 37 + 2 * i))
    syslog += [line(t, "SetUpgradingProgressBar") for t, _ in frames[1:]]
    syslog += [line(23.392, "write done", "err"), line(23.393, "mtd3 start_addr:600000 end_addr:e00000", "info"),
               line(23.393, "part_blocks:64, data_blocks:0 size:5dc")]
    for i in range(20):
        frames.append((round(23.394 + i * 0.0025, 3), 80 + i))
        syslog.append(line(frames[-1][0], "SetUpgradingProgressBar"))
    frames.append((23.442, 100))
    syslog += [line(23.442, "SetUpgradingProgressBar"), line(23.443, "rom upgrader completed5!", "info"),
               line(26.448, "set_bklight level:0")]
    ui = [{"time": f"2027-01-05T01:49:{50 + t:06.3f}000Z", "code": report_html.PROGRESS_CODE, "param1": pct}
          for t, pct in frames]
    return {
        "verdict": {"kind": "UPGRADED", "code": None, "name": None, "cause": "reboot requested", "reason": None,
                    "line": "UPGRADED"},
        "rig": {"ok": True, "failures": [], "kernel": "k", "boot_to_program_s": 6.0},
        "device": {"path": "sim/devices/sample.toml"}, "program": {"wall_s": 27.456},
        "watchdog": [{"t": 0.101, "value": 120}, {"t": 0.18, "value": 0}, {"t": 7.197, "value": 0},
                     {"t": 21.335, "value": 120}, {"t": 21.39, "value": 120}],
        "ui_frames": ui, "syslog": syslog, "image": {"sha256_input": "ef" * 32},
        "flash": {"mtd2": {"check": {"state": "image", "blocks": 4, "bad_blocks": 0, "data_blocks": 1,
                                     "as_image": 1, "block_map": ["padded"] + ["erased"] * 3}}},
    }


def failed_write_report():
    """A write that fails at mtd2's first page (times from a run of the sample with
    nand.write_failures on mtd2): one progress frame, then the display's 0 and its
    count-down, four failure frames 1 s apart."""
    line = upgrader_line
    syslog = [line(0.05, "locked upgrader_process"), line(8.3, "rom_upgrade_check start"),
              line(22.362, "CloseWatchDog echo 120", "err"), line(22.363, "SetUpgradingProgressBar"),
              line(23.417, "mtd2 start_addr:200000 end_addr:600000", "info"),
              line(23.418, "part_blocks:32, data_blocks:0 size:bb8"),
              line(23.422, "[write_mtd_flash_with_progress-1326] errno=5, strerror = Input/output error", "err"),
              line(23.423, "UPD_MSG_FLASH_WRITE_ERR", "err"), line(23.423, "burn flash failed!", "err"),
              line(23.424, "upgrader_state:0")]
    syslog += [line(t, "ShowUpgradingFailedInfoWithID") for t in (23.425, 24.426, 25.427, 26.429)]
    syslog.append(line(28.433, "CloseWatchDog echo 2", "err"))
    times = ["11.394788", "11.409049", "12.410706", "13.411535", "14.412810"]
    frames = [{"time": f"2027-01-05T02:06:{t}Z", "code": report_html.FAILURE_CODE if i else report_html.PROGRESS_CODE,
               "param1": 0 if i else 30, "param2": 4 - i} for i, t in enumerate(times)]
    report = refused_report()
    report.update({"verdict": {"kind": "FAILED", "code": -81, "name": "UPD_MSG_FLASH_WRITE_ERR",
                               "cause": "writing the flash failed (the display shows 0)", "reason": None,
                               "line": "FAILED -81 UPD_MSG_FLASH_WRITE_ERR"},
                   "program": {"wall_s": 38.454}, "syslog": syslog, "ui_frames": frames,
                   "watchdog": [{"t": 0.106, "value": 120}, {"t": 7.221, "value": 0}, {"t": 21.372, "value": 120},
                                {"t": 27.455, "value": 2}]})
    return report


def write_run(folder, report):
    folder.mkdir(parents=True)
    (folder / "report.json").write_text(json.dumps(report))
    (folder / report_html.REPORT_HTML).write_text(report_html.run_page(report))


class Pages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.driver = browser.open_browser()
        cls.tmp = tempfile.TemporaryDirectory(prefix="devsim-pages-")
        cls.dir = Path(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.tmp.cleanup()

    def test_run_page_shows_each_block_in_its_state_and_the_log_as_text(self):
        report = fabricated_report()
        write_run(self.dir / "run", report)
        browser.check_run_page(self.driver, self.dir / "run" / report_html.REPORT_HTML, report)
        # the log line's markup stayed text: no element of it, the title untouched
        self.assertEqual(self.driver.title, "devsim run: FAILED -91 UPD_<MSG>_ERR")
        self.assertEqual(self.driver.execute_script("return document.querySelectorAll('pre.log b').length"), 0)
        # each state is drawn in its own colour, and the legend names them all
        colours = browser.background_colours(self.driver, ".map .cell")
        self.assertEqual(sorted(colours), sorted(STATES))
        self.assertEqual(len(set(colours.values())), len(STATES))
        legend = self.driver.execute_script("return document.querySelector('.legend').textContent")
        for state in STATES:
            self.assertIn(state + ":", legend)
        # the time line: a point per progress frame, a mark per watchdog write
        self.assertEqual(self.driver.execute_script("return document.querySelectorAll('svg circle.frame').length"), 3)
        self.assertEqual(self.driver.execute_script("return document.querySelectorAll('svg circle.watchdog').length"), 3)
        self.assertEqual(self.driver.execute_script("return document.querySelectorAll('svg line.failure').length"), 1)

    def test_a_page_with_a_wrong_cell_count_is_caught(self):
        # the checker itself: a page missing a block, or with one in another state, fails
        report = fabricated_report()
        wrong = copy.deepcopy(report)
        wrong["flash"]["mtd3"]["check"]["block_map"] = wrong["flash"]["mtd3"]["check"]["block_map"][:-1]
        write_run(self.dir / "short", wrong)
        with self.assertRaisesRegex(AssertionError, "mtd3"):
            browser.check_run_page(self.driver, self.dir / "short" / report_html.REPORT_HTML, report)
        wrong = copy.deepcopy(report)
        wrong["flash"]["mtd2"]["check"]["block_map"][0] = "bad"
        write_run(self.dir / "swapped", wrong)
        with self.assertRaisesRegex(AssertionError, "mtd2"):
            browser.check_run_page(self.driver, self.dir / "swapped" / report_html.REPORT_HTML, report)

    def test_matrix_index_links_each_run_and_shows_its_maps(self):
        top = self.dir / "matrix"
        report = fabricated_report()
        write_run(top / "sample", report)
        write_run(top / "sample-2", refused_report())
        write_run(top / "sample-3", refused_report())
        (top / "broken").mkdir()
        preflights = {"/d/sample.toml": {"kind": "FAILED", "code": -91, "name": "X", "line": "FAILED -91 X",
                                         "reason": None},
                      "/e/sample.toml": {"kind": "UPGRADED", "code": None, "name": None, "line": "UPGRADED",
                                         "reason": None},
                      "/g/sample.toml": {"kind": "REFUSED", "code": -85, "name": "UPD_MSG_MTD_ENV_LOSED",
                                         "line": "REFUSED -85 UPD_MSG_MTD_ENV_LOSED",
                                         "reason": "partition 0 (mtd2): refused (no mtd2 entry in /tmp/env.conf)"},
                      "/f/broken.toml": {"failure": "romtool is not built"}}
        m = matrix.build_matrix("/i/<img>.rom", [("sample", top / "sample", "/d/sample.toml"),
                                                 ("sample-2", top / "sample-2", "/e/sample.toml"),
                                                 ("sample-3", top / "sample-3", "/g/sample.toml"),
                                                 ("broken", top / "broken", "/f/broken.toml")], top,
                                preflight_of=lambda image, device: preflights[device])
        self.assertEqual([d["preflight_agrees"] for d in m["devices"]], [True, False, True, None])
        matrix.write(m, top)
        browser.check_matrix_page(self.driver, top / report_html.INDEX_HTML, m)
        kinds = self.driver.execute_script(
            "return [...document.querySelectorAll('tr[data-device] [data-verdict]')].map(e => e.dataset.verdict)")
        self.assertEqual(kinds, ["FAILED", "REFUSED", "REFUSED", "RIG ERROR"])
        # the refusal's reason beside its verdict, in the verdict's cell, right of the badge or under it
        badge, = browser.boxes(self.driver, 'tr[data-device="sample-2"] .verdict-cell [data-verdict]')
        reason, = browser.boxes(self.driver, 'tr[data-device="sample-2"] .verdict-cell .reason')
        self.assertEqual(reason["text"], "mtd2 isnot exist!")
        self.assertTrue(reason["x"] >= badge["x"] + badge["w"] or reason["y"] >= badge["y"] + badge["h"])
        self.assertIn("the preflight differs on 1 device (sample-2)", m["summary"]["line"])

    def test_powercut_page_has_a_row_per_point_and_partition(self):
        top = self.dir / "powercut"
        powercut = fabricated_powercut()
        for p in powercut["points"]:
            p["folder"] = str(top / f"point-{p['point']}")
        for n in (3, 57):  # point 7's runs left no page, point 9 ran none
            write_run(top / f"point-{n}", fabricated_report())
        page = top / report_html.REPORT_HTML
        page.write_text(report_html.powercut_page(powercut, top))
        browser.check_powercut_page(self.driver, page, powercut)
        # the rig error is no verdict
        self.assertEqual(self.driver.execute_script(
            "return document.querySelectorAll('.point[data-point=\"9\"] [data-verdict]').length"), 0)
        second = self.driver.execute_script(
            "return [...document.querySelectorAll('.point [data-verdict]')].map(e => e.textContent)")
        self.assertEqual(second, ["UPGRADED", "FAILED -83", "UPGRADED"])
        heads = {b["text"].split(":")[0]: b for b in browser.boxes(self.driver, ".point-head")}
        self.assertEqual(heads["point 57"]["text"],
                         "point 57: cut after the last operation; next operation: none (the last was done)")
        self.assertEqual(heads["point 3"]["text"], "point 3: cut at erase of partition 0 (mtd2) block 1")
        # each partition by its MTD number, the image's index where the image carries it
        labels = self.driver.execute_script(
            "return [...document.querySelectorAll('.point[data-point=\"57\"] .small')].map(e => e.innerText)")
        self.assertEqual(labels, ["mtd1: untouched, old", "partition 0 (mtd2): whole, new",
                                  "partition 1 (mtd3): whole, new"])
        # point 3 cut mtd2 in the middle: old, new and erased blocks told apart, its content mixed
        cut = self.driver.execute_script("""const m = document.querySelector(
            '.point[data-point="3"] .map[data-mtd="mtd2"][data-phase="cut"]');
            return [[...m.querySelectorAll('.cell')].map(c => c.dataset.state),
                    m.parentElement.querySelector('.content').dataset.content];""")
        self.assertEqual(cut, [["new", "erased"] + ["old"] * 6, "mixed"])
        self.assertIn("boot partition torn: partition 0 (mtd2)", self.driver.execute_script(
            "return document.querySelector('.point[data-point=\"3\"]').innerText"))
        # each point that has a run page links it, shown, and the link leads to that page
        links = self.driver.execute_script("""return [...document.querySelectorAll('.point')].map(p => {
            const a = p.querySelector('a.run-page');
            return [p.dataset.point, a && a.href, a && a.getBoundingClientRect().width > 0]; });""")
        self.assertEqual(links, [["3", (top / "point-3" / "report.html").as_uri(), True], ["7", None, None],
                                 ["9", None, None], ["57", (top / "point-57" / "report.html").as_uri(), True]])
        self.driver.find_element("css selector", ".point[data-point=\"57\"] a.run-page").click()
        self.assertEqual(self.driver.title, "devsim run: FAILED -91 UPD_<MSG>_ERR")
        self.assertEqual(self.driver.current_url, (top / "point-57" / "report.html").as_uri())

    def test_the_powercut_time_line_marks_the_points_and_the_brick_stretches_at_their_times(self):
        from devsimlib import brick
        sweep = json.loads(FULL_SWEEP.read_text())
        # point 8 recovers, point 9's second run fails, point 12 is a rig error: no window, the marks still drawn
        sweep["points"][7]["second_run"].update(kind="UPGRADED", verdict="UPGRADED", flash_equals_image=True)
        sweep["points"][8]["second_run"].update(kind="FAILED", verdict="FAILED -83", flash_equals_image=False)
        sweep["points"][11].update(rig_error="the guest did not boot", second_run=None)
        cases = [("the full sweep", json.loads(FULL_SWEEP.read_text()), True),
                 ("a failed second run, a rig error", sweep, False)]
        for what, data, bricks in cases:
            with self.subTest(what):
                data["brick_window"] = brick.window(data)
                self.assertEqual(bool(data["brick_window"]["stretches"]), bricks)  # the full sweep's are drawn
                page = self.dir / f"timeline-{bricks}.html"
                page.write_text(report_html.powercut_page(data, self.dir))
                self.driver.get(page.as_uri())
                browser.check_powercut_timeline(self.driver, page, data)
        outcomes = self.driver.execute_script(
            "return [...document.querySelectorAll('circle.cut-mark.zoom')].map(c => [Number(c.dataset.point), "
            "getComputedStyle(c).fill])")
        self.assertEqual({n: browser.rgb(fill) for n, fill in outcomes if n in (8, 9, 12)},
                         {8: (46, 125, 50), 9: (198, 40, 40), 12: (109, 76, 65)})
        self.assertEqual(self.driver.execute_script("return document.querySelector('.brick-line').textContent"),
                         "no brick window: point 12 has a rig error: the window needs every point")
        # a mark leads to its point's row
        self.driver.execute_script("document.querySelector('circle.cut-mark.zoom[data-point=\"17\"]')"
                                   ".dispatchEvent(new MouseEvent('click', {bubbles: true}))")
        self.assertTrue(self.driver.current_url.endswith("#point-17"))

    def test_a_sweep_without_times_says_so_instead_of_a_time_line(self):
        page = self.dir / "no-times.html"
        page.write_text(report_html.powercut_page(fabricated_powercut()))
        self.driver.get(page.as_uri())
        self.assertEqual(self.driver.execute_script(
            "return [document.querySelector('.no-timeline').textContent, document.querySelector('.brick-line')"
            ".textContent, document.querySelectorAll('svg.powercut-timeline').length]"),
            ["no time line: no times: made by an older devsim", "no brick window: no times: made by an older devsim",
             0])

    def test_a_refused_run_draws_its_failure_frames_at_their_times(self):
        report = refused_report()
        write_run(self.dir / "refused", report)
        browser.check_run_page(self.driver, self.dir / "refused" / report_html.REPORT_HTML, report)
        x_of = browser.axis(self.driver, "svg.timeline text.tick.main")
        dots = [b for b in browser.boxes(self.driver, "svg.timeline circle.failure-frame") if b["shown"]]
        self.assertEqual(len(dots), 4)
        for dot, t in zip(sorted(dots, key=browser.centre_x), REFUSED_FRAME_TIMES):
            self.assertAlmostEqual(browser.centre_x(dot), x_of(t), delta=1.5)
        lines = browser.boxes(self.driver, "svg.timeline line.failure")
        self.assertEqual(len(lines), 4)
        self.assertEqual([b["text"] for b in browser.boxes(self.driver, "svg.timeline text.failure-frame-label")],
                         ["-85"] * 4)

    def test_the_refusal_reason_stands_beside_the_verdict(self):
        report = refused_report()
        write_run(self.dir / "reason", report)
        self.driver.get((self.dir / "reason" / report_html.REPORT_HTML).as_uri())
        badge, = browser.boxes(self.driver, ".verdict-line [data-verdict]")
        reason, = browser.boxes(self.driver, ".verdict-line .reason")
        self.assertTrue(reason["shown"])
        self.assertEqual(reason["text"], "mtd2 isnot exist!")
        self.assertGreaterEqual(reason["x"], badge["x"] + badge["w"])  # to its right, on its line
        self.assertTrue(badge["y"] < reason["y"] + reason["h"] / 2 < badge["y"] + badge["h"])

    def test_the_phases_are_marked_and_the_writing_has_an_axis_of_its_own(self):
        report = upgraded_report()
        write_run(self.dir / "upgraded", report)
        browser.check_run_page(self.driver, self.dir / "upgraded" / report_html.REPORT_HTML, report)
        x_of = browser.axis(self.driver, "svg.timeline text.tick.main")
        pauses = browser.boxes(self.driver, "svg.timeline rect.pause")
        labels = browser.boxes(self.driver, "svg.timeline text.phase-label")
        # the 3-s pause before the stop scripts and the 14-s one before the writing, each labelled inside its mark
        for start, end, text in ((1.129, 4.176, "pause 3.0 s"), (8.284, 22.327, "pause 14.0 s")):
            mark = next(b for b in pauses if abs(b["x"] - x_of(start)) < 1.5)
            self.assertAlmostEqual(mark["x"] + mark["w"], x_of(end), delta=1.5)
            label = next(b for b in labels if b["text"] == text)
            self.assertTrue(mark["x"] <= label["x"] and label["x"] + label["w"] <= mark["x"] + mark["w"], text)
        writing, = browser.boxes(self.driver, "svg.timeline rect.writing")
        self.assertLess(writing["w"], 10)  # the whole write, hardly a line on the run's axis
        self.assertAlmostEqual(writing["x"], x_of(23.366), delta=1.5)
        # on its own axis the write spans the lane: its 31 frames of the writing spread over it
        lane, = [b for b in browser.boxes(self.driver, "g.writing-axis rect")]
        frames = sorted(browser.boxes(self.driver, "circle.frame-writing"), key=browser.centre_x)
        self.assertEqual(len(frames), 31)
        self.assertGreater(browser.centre_x(frames[-1]) - browser.centre_x(frames[0]), 0.75 * lane["w"])
        self.assertTrue(all(b["shown"] for b in frames))
        zoom = browser.axis(self.driver, "svg.timeline text.tick.writing")
        for frame, t in zip(frames, [t for t, f in report_html.frame_times(report)][1:]):
            self.assertAlmostEqual(browser.centre_x(frame), zoom(t), delta=1.5)
        marks = {b["text"]: b for b in browser.boxes(self.driver, "text.partition-label")}
        self.assertEqual(sorted(marks), ["mtd2", "mtd3"])
        self.assertAlmostEqual(browser.centre_x(marks["mtd3"]), zoom(23.393), delta=1.5)
        self.assertAlmostEqual(browser.centre_x(browser.boxes(self.driver, "line.partition-mark")[1]), zoom(23.393),
                               delta=1.5)

    def test_a_failed_write_shows_its_frames_and_where_the_writer_stopped(self):
        report = failed_write_report()
        write_run(self.dir / "failed", report)
        browser.check_run_page(self.driver, self.dir / "failed" / report_html.REPORT_HTML, report)
        x_of = browser.axis(self.driver, "svg.timeline text.tick.main")
        # with a progress frame before them, the failure frames still at their own times
        dots = sorted(browser.boxes(self.driver, "svg.timeline circle.failure-frame"), key=browser.centre_x)
        self.assertEqual(len(dots), 4)
        for dot, t in zip(dots, (23.425, 24.427, 25.428, 26.429)):
            self.assertAlmostEqual(browser.centre_x(dot), x_of(t), delta=1.5)
        self.assertEqual(len(browser.boxes(self.driver, "svg.timeline circle.frame")), 1)
        # the writing's own axis: the display's 30 % held across it, the failure marked where the writer logged it
        zoom = browser.axis(self.driver, "svg.timeline text.tick.writing")
        lane, = browser.boxes(self.driver, "g.writing-axis rect")
        held, = browser.boxes(self.driver, "polyline.progress-writing")
        self.assertGreater(held["w"], 0.95 * lane["w"])
        mark, = browser.boxes(self.driver, "line.writer-failed-mark")
        self.assertAlmostEqual(browser.centre_x(mark), zoom(23.423), delta=1.5)
        failed, = browser.boxes(self.driver, "text.writer-failed-label")
        svg, = browser.boxes(self.driver, "svg.timeline")
        self.assertEqual(failed["text"], "the write failed")
        self.assertTrue(svg["x"] <= failed["x"] and failed["x"] + failed["w"] <= svg["x"] + svg["w"], (failed, svg))
        self.assertTrue(failed["x"] <= browser.centre_x(mark) <= failed["x"] + failed["w"])  # the label over its mark

    def test_no_label_of_a_time_line_covers_a_dot_or_another_label(self):
        for name, report in (("upgraded", upgraded_report()), ("refused", refused_report()),
                             ("failed write", failed_write_report()), ("fabricated", fabricated_report())):
            with self.subTest(name):
                write_run(self.dir / f"labels-{name}", report)
                self.driver.get((self.dir / f"labels-{name}" / report_html.REPORT_HTML).as_uri())
                texts, dots = browser.check_no_overlaps(self.driver, name)
                self.assertGreater(dots, 2)
                watchdog = [b for b in browser.boxes(self.driver, "text.watchdog-label") if b["shown"]]
                self.assertEqual(len(watchdog), len(report["watchdog"]))


class PageText(unittest.TestCase):
    def test_text_from_the_run_is_escaped(self):
        page = report_html.run_page(fabricated_report())
        self.assertNotIn("<script", page)
        self.assertIn("&lt;script&gt;document.title=&#x27;owned&#x27;&lt;/script&gt; &amp; &lt;b&gt;", page)
        self.assertIn("devices/&lt;odd&gt; name.toml", page)
        for text in (report_html.powercut_page(fabricated_powercut()),
                     report_html.matrix_page({"image": "<i>", "devices": [
                         {"name": "<n>", "device": "<d>", "page": "a\"b.html", "verdict": {"kind": "RIG ERROR"},
                          "partitions": {}}], "summary": {"line": "<s>"}})):
            self.assertNotIn("<i>", text)
            self.assertNotIn("<n>", text)
            self.assertNotIn("<did not>", text)
            self.assertNotIn('a"b', text)

    def test_a_report_with_little_in_it_still_makes_a_page(self):
        # the rig's own scenarios and failed runs: no program, no frames, nothing read back or compared
        sparse = [{"verdict": {"kind": "NO PROGRAM", "line": "NO PROGRAM", "cause": "none"}, "rig": {"ok": True},
                   "program": None, "ui_frames": None, "watchdog": [{"dropped": 3}], "syslog": [], "flash": {}},
                  {"verdict": {"kind": "RIG ERROR", "line": "RIG ERROR"}, "rig": {"ok": False, "failures": ["<x>"]},
                   "flash": {"mtd2": {"check": {"state": "not read back", "blocks": 4, "block_map": None}}},
                   "ui_frames": [{"code": report_html.PROGRESS_CODE, "time": "junk", "param1": None}]}]
        for report in sparse:
            with self.subTest(report["verdict"]["kind"]):
                page = report_html.run_page(report)
                self.assertIn(f'data-verdict="{report["verdict"]["kind"]}"', page)
                self.assertNotIn("data-block", page)
        self.assertIn("rig failure: &lt;x&gt;", report_html.run_page(sparse[1]))

    def test_pages_are_self_contained(self):
        for page in (report_html.run_page(fabricated_report()), report_html.powercut_page(fabricated_powercut())):
            for fetch in ("<script", "<link", "src=", "@import", "url(", "http:", "https:"):
                self.assertNotIn(fetch, page.replace('xmlns="http://www.w3.org/2000/svg"', ""))

    def test_frames_are_placed_on_the_log_clock(self):
        # progress frames at their SetUpgradingProgressBar lines; the failure frame by
        # its own clock, offset by the pair of a frame and its line that lie closest
        # (a frame arrives at or after its line): the third, 2 s apart, so 5 + 2
        placed = report_html.frame_times(fabricated_report())
        self.assertEqual([(t, f["param1"]) for t, f in placed], [(1.0, 10), (2.5, 40), (4.0, 100), (7.0, -91)])
        # a refusal's failure frames with no progress frame at all, by their own lines' clock
        self.assertEqual([t for t, _ in report_html.frame_times(refused_report())], REFUSED_FRAME_TIMES)
        # a frame with no line of its kind or any other to go by cannot be placed
        lone = refused_report()
        lone["syslog"] = [line for line in lone["syslog"] if "ShowUpgrading" not in line["text"]]
        self.assertEqual(report_html.frame_times(lone), [])


if __name__ == "__main__":
    unittest.main()
