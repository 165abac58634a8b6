"""The facts the power-cut step checks on the power-cut device's matrix: each point
named below, from the merged powercut.json, and its report.html beside it in
headless Chromium (a row of blocks per point and partition, as the JSON has
them). Exit 0 when every fact holds, 1 with a line for each that does not.

  powercut_facts.py POWERCUT_JSON
  powercut_facts.py --tear-erase POWERCUT_JSON   # point 2 of a sweep made with --tear-erase
"""

import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from devsimlib import powercut  # noqa: E402
from tests import browser  # noqa: E402

WHOLE = {"state": "whole", "torn_block": None}
# nandsim's default timing (sim/devices/powercut.toml: delays = true) and the block's pages
ERASE_S, PROGRAM_S, PAGES = 0.002, 0.0002, 64
UNTOUCHED = {"state": "untouched", "torn_block": None}


def own_time(point):
    """Point's time as its own traced run's trace.log gives it (a job makes its own; None: no trace)."""
    trace_log = Path(point["folder"]).parent / powercut.TRACED / powercut.CUT / powercut.TRACE
    if not trace_log.is_file():
        return None
    trace = powercut.parse_trace(trace_log.read_text())
    k = point["point"]
    return trace["ops"][k]["time"] if k < len(trace["ops"]) else trace["elapsed"]


def facts(data):
    """(what, holds) pairs."""
    points = {p["point"]: p for p in data["points"]}
    last = data["operations"]
    found = []

    def fact(what, holds):
        found.append((what, bool(holds)))

    def state(p, mtd):
        entry = p["after_cut"].get(mtd) or {}
        return {"state": entry.get("state"), "torn_block": entry.get("torn_block")}

    fact("the points 1, 10 and the last were run", {1, 10, last} <= set(points))
    fact("no rig error", all(p["rig_error"] is None for p in points.values()))
    if not all(holds for _, holds in found):
        return found
    one, ten, end = points[1], points[10], points[last]
    tear = data["tear"] != "block"
    # Cut after the first erase: the kernel's block 0 erased, nothing written.
    fact("point 1: the next operation is the write of mtd2 block 0",
         one["operation"] == {"kind": "write", "mtd": "mtd2", "block": 0})
    fact("point 1: mtd2 torn at block 0, mtd3 and mtd4 untouched",
         (state(one, "mtd2"), state(one, "mtd3"), state(one, "mtd4"))
         == ({"state": "torn", "torn_block": 0}, UNTOUCHED, UNTOUCHED))
    fact("point 1: the kernel (boot) is torn", one["boot_torn"] == ["mtd2"])
    # Cut inside the root file system's write of its block 2 (block 1 is bad), its first pages done.
    fact("point 10: the next operation is the write of mtd3 block 2",
         ten["operation"] == {"kind": "write", "mtd": "mtd3", "block": 2})
    fact("point 10: mtd2 whole, mtd3 torn at block 2, mtd4 untouched",
         (state(ten, "mtd2"), state(ten, "mtd3"), state(ten, "mtd4"))
         == (WHOLE, {"state": "torn", "torn_block": 2}, UNTOUCHED))
    fact("point 10: mtd3's block map shows " + ("the page tear" if tear else "the block erased"),
         ten["after_cut"]["mtd3"]["check"]["block_map"][:3] == ["new", "skipped", "torn" if tear else "erased"])
    # The firmware installed before the run tells the blocks no operation reached from erased ones.
    fact("point 1: mtd2 mixed, mtd3 and mtd4 whole old (as installed)",
         [one["after_cut"][m].get("content") for m in ("mtd2", "mtd3", "mtd4")] == ["mixed", "old", "old"])
    fact("point 1: mtd2's block 0 " + ("torn by the write's first pages" if tear else "erased") +
         ", the block after it old",
         one["after_cut"]["mtd2"]["check"]["block_map"][:2] == ["torn" if tear else "erased", "old"])
    fact("point 10: mtd2 whole new, mtd3 mixed, mtd4 whole old",
         [ten["after_cut"][m].get("content") for m in ("mtd2", "mtd3", "mtd4")] == ["new", "mixed", "old"])
    fact(f"point {last}: every partition whole new",
         all(end["after_cut"][m].get("content") == "new" for m in ("mtd2", "mtd3", "mtd4")))
    fact("point 10: the root file system (boot) is torn", ten["boot_torn"] == ["mtd3"])
    fact(f"point {last}: every partition whole, no next operation",
         end["operation"] is None and all(state(end, m) == WHOLE for m in ("mtd2", "mtd3", "mtd4")))
    fact(f"point {last}: no boot partition torn", end["boot_torn"] == [])
    for k, p in sorted(points.items()):
        fact(f"point {k}: the second run upgrades and leaves the image's flash",
             p["second_run"]["kind"] == "UPGRADED" and p["second_run"]["flash_equals_image"])
    times = data.get("op_times") or []
    fact("the run's entry time of each operation, rising, then its end",
         len(times) == last and all(a < b for a, b in zip(times, times[1:])) and data.get("elapsed") is not None
         and times[-1] < data["elapsed"])
    # Busy-waited by the chip (nandsim's delays, its defaults): the operation after
    # the next cannot begin sooner. A floor the chip sets, not a speed goal.
    floors = {"erase": ERASE_S, "write": PAGES * PROGRAM_S}
    undone = [(k, p["operation"]["kind"]) for k, p in points.items() if p["operation"] and k + 1 < last]
    fact(f"with the chip's delays on, the next operation after points {', '.join(str(k) for k, _ in undone)} takes "
         f"at least the chip's time (erase {ERASE_S * 1000:g} ms, a block's {PAGES} page programs "
         f"{PAGES * PROGRAM_S * 1000:g} ms)",
         bool(undone) and len(times) == last and all(times[k + 1] - times[k] >= floors[kind] for k, kind in undone))
    fact("each point's time is the entry of the operation it leaves undone in its own traced run (the last "
         "point's: that run's end)", all(p["time"] == own_time(p) for p in points.values()))
    s = data["summary"]
    fact("the summary line counts the points, each count with its noun's number",
         s["line"] == f"{len(points)} cut points: {len(points)} points recover on the second run, 2 points leave a "
                      "boot partition torn")
    fact("each partition is named by its MTD number with the image's index: partition 0 (mtd2) ... 2 (mtd4)",
         {m: p["name"] for m, p in data["partitions"].items()}
         == {"mtd2": "partition 0 (mtd2)", "mtd3": "partition 1 (mtd3)", "mtd4": "partition 2 (mtd4)"})
    fact("each point names its own folder, which holds its run page",
         all(p.get("folder") and (Path(p["folder"]) / "report.html").is_file() for p in points.values()))
    return found


def erase_facts(data):
    """(what, holds) pairs of point 2 cut with --tear-erase: the erase of mtd2's block 1,
    which holds the installed firmware, stopped half way."""
    points = {p["point"]: p for p in data["points"]}
    two = points.get(2)
    found = [("the sweep was made with --tear-erase", data.get("tear") == "erase"),
             ("point 2 was run, without a rig error", two is not None and two["rig_error"] is None)]
    if not all(holds for _, holds in found):
        return found
    mtd2 = two["after_cut"].get("mtd2") or {}
    found += [
        ("point 2: the next operation is the erase of mtd2 block 1",
         two["operation"] == {"kind": "erase", "mtd": "mtd2", "block": 1}),
        ("point 2: mtd2's block 1 half erased is torn, neither old nor erased: new, torn, old, erased",
         (mtd2.get("check") or {}).get("block_map") == ["new", "torn", "old", "erased"]),
        ("point 2: mtd2 (boot) mixed, mtd3 and mtd4 whole old",
         (mtd2.get("content"), two["after_cut"]["mtd3"].get("content"), two["after_cut"]["mtd4"].get("content"))
         == ("mixed", "old", "old")),
        ("point 2: the second run upgrades to the image's flash",
         two["second_run"] is not None and two["second_run"]["kind"] == "UPGRADED"
         and two["second_run"]["flash_equals_image"]),
    ]
    return found


def main(argv):
    erase = argv[:1] == ["--tear-erase"]
    argv = argv[1:] if erase else argv
    if len(argv) != 1:
        print("usage: powercut_facts.py [--tear-erase] POWERCUT_JSON", file=sys.stderr)
        return 2
    try:
        data = json.loads(open(argv[0]).read())
    except (OSError, ValueError) as e:
        print(f"powercut_facts.py: {argv[0]}: {e}", file=sys.stderr)
        return 2
    failed = 0
    checked = erase_facts(data) if erase else facts(data) + [page_fact(Path(argv[0]).with_name("report.html"), data)]
    for what, holds in checked:
        print(f"{'ok  ' if holds else 'FAIL'} {what}")
        failed += not holds
    return 1 if failed else 0


def page_fact(page, data):
    """The page in headless Chromium against DATA: (what, holds)."""
    what = (f"{page.name} shows each point's blocks as powercut.json has them, its partitions by name, a link to "
            "each point's run page and the last point's next operation as none")
    if not page.is_file():
        return what + f" ({page} is missing)", False
    driver = None
    try:
        driver = browser.open_browser()
        browser.check_powercut_page(driver, page, data)
    except AssertionError as e:
        return f"{what} ({e})", False
    finally:
        if driver is not None:
            driver.quit()
    return what, True


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
