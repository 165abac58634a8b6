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
        return {"state": "partly written", "blocks": len(block_map), "bad_blocks": block_map.count("bad"),
                "data_blocks": 3, "as_image": 2, "block_map": block_map}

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
                  "mtd2": {"check": check(STATES + ["written", "written", "erased", "untouched"])},
                  "mtd3": {"check": check(["padded", "bad", "erased", "erased", "torn", "differs"])}},
    }


def fabricated_powercut():
    def after(block_map, state, torn):
        return {"state": state, "torn_block": torn,
                "check": {"state": "partly written", "blocks": len(block_map), "block_map": block_map}}

    good = ["written"] * 3 + ["erased"] * 5
    return {
        "device": "/d/<sample>.toml", "image": "/i/sample.rom", "operations": 57, "tear": "pages 4",
        "partitions": {"mtd2": {"name": "partition 1 (mtd2)", "blocks": 8, "boot": True},
                       "mtd3": {"name": "partition 2 (mtd3)", "blocks": 4, "boot": True}},
        "points": [
            {"point": 3, "operation": {"kind": "erase", "mtd": "mtd2", "block": 1}, "rig_error": None,
             "after_cut": {"mtd2": after(["written", "erased"] + ["untouched"] * 6, "torn", None),
                           "mtd3": after(["untouched"] * 4, "untouched", None)},
             "boot_torn": ["mtd2"],
             "second_run": {"verdict": "UPGRADED", "code": None, "flash_equals_image": True,
                            "flash": {"mtd2": {"state": "image", "block_map": good}}}},
            {"point": 7, "operation": {"kind": "write", "mtd": "mtd2", "block": 2}, "rig_error": None,
             "after_cut": {"mtd2": after(["written", "written", "torn"] + ["erased"] * 5, "torn", 2),
                           "mtd3": after(["untouched", "bad", "untouched", "untouched"], "untouched", None)},
             "boot_torn": [],
             "second_run": {"verdict": "FAILED", "code": -83, "flash_equals_image": False, "flash": {}}},
            {"point": 9, "operation": {"kind": "write", "mtd": "mtd3", "block": 0},
             "rig_error": "the guest <did not> boot", "after_cut": {}, "boot_torn": [], "second_run": None},
        ],
        "summary": {"points": 3, "recover": 1, "boot_torn": 1, "rig_errors": 1,
                    "line": "3 cut points: 1 recover on the second run, 1 leave a boot partition torn"},
    }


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
        refused = copy.deepcopy(report)
        refused["verdict"] = {"kind": "REFUSED", "code": -91, "name": "N", "cause": "", "line": "REFUSED -91 N"}
        refused["flash"]["mtd2"]["check"]["block_map"] = ["untouched"] * 12
        write_run(top / "sample", report)
        write_run(top / "sample-2", refused)
        (top / "broken").mkdir()
        m = matrix.build_matrix("/i/<img>.rom", [("sample", top / "sample", "/d/sample.toml"),
                                                 ("sample-2", top / "sample-2", "/e/sample.toml"),
                                                 ("broken", top / "broken", "/f/broken.toml")], top)
        matrix.write(m, top)
        browser.check_matrix_page(self.driver, top / report_html.INDEX_HTML, m)
        kinds = self.driver.execute_script(
            "return [...document.querySelectorAll('tr[data-device] [data-verdict]')].map(e => e.dataset.verdict)")
        self.assertEqual(kinds, ["FAILED", "REFUSED", "RIG ERROR"])

    def test_powercut_page_has_a_row_per_point_and_partition(self):
        powercut = fabricated_powercut()
        page = self.dir / "powercut.html"
        page.write_text(report_html.powercut_page(powercut))
        browser.check_powercut_page(self.driver, page, powercut)
        # the rig error is no verdict
        self.assertEqual(self.driver.execute_script(
            "return document.querySelectorAll('.point[data-point=\"9\"] [data-verdict]').length"), 0)
        second = self.driver.execute_script(
            "return [...document.querySelectorAll('.point [data-verdict]')].map(e => e.textContent)")
        self.assertEqual(second, ["UPGRADED", "FAILED -83"])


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

    def test_progress_frames_are_placed_at_the_log_lines_that_sent_them(self):
        placed = report_html.frame_times(fabricated_report())
        # three progress frames at their SetUpgradingProgressBar lines; the failure
        # frame by its own clock, 5 s after the first frame's 1.0
        self.assertEqual([(t, f["param1"]) for t, f in placed], [(1.0, 10), (2.5, 40), (4.0, 100), (6.0, -91)])


if __name__ == "__main__":
    unittest.main()
