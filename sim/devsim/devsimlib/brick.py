"""The brick window of a power-cut sweep: the seconds of the run during which a
power cut leaves some boot partition neither whole old nor whole new, read from
powercut.json's points (their `time` and `after_cut[mtdN].content`).

Point k's flash (the cut after operation k) holds from the entry of operation k
to the entry of operation k+1, the point's own `time` (the run's `elapsed` at
the last point). Before operation 1 (from 0) the flash is the installed
firmware, whole old. A stretch is a run of consecutive points leaving some boot
partition mixed, named by the partitions it leaves so. Every point is needed:
with one missing or failed the window is not guessed, its line says why."""

from . import words

MIXED = "mixed"
NO_TIMES = "no times: made by an older devsim"


def spans(data):
    """([{point, from, to}] for points 1..N in order, None) or (None, the reason
    there are none)."""
    points = {p.get("point"): p for p in data.get("points") or []}
    count = data.get("operations")
    op_times = data.get("op_times")
    if data.get("elapsed") is None or not op_times or op_times[0] is None:
        return None, NO_TIMES
    if not isinstance(count, int) or count < 1:
        return None, "the sweep has no count of operations"
    missing = [k for k in range(1, count + 1) if k not in points]
    if missing:
        return None, (f"{words.count(len(missing), 'point', 'points')} of {count} not run "
                      f"({_listed(missing)}): the window needs every point")
    failed = [k for k in range(1, count + 1) if points[k].get("rig_error")]
    if failed:
        return None, (f"{_listed(failed, 'point', 'points')} "
                      f"{'has a rig error' if len(failed) == 1 else 'have rig errors'}: the window needs every point")
    if any(points[k].get("time") is None for k in points):
        return None, NO_TIMES
    found, start = [], op_times[0]
    for k in range(1, count + 1):
        end = points[k]["time"]
        if end < start:
            return None, f"point {k}'s time {end} s is before the entry of its operation, {start} s"
        found.append({"point": k, "from": start, "to": end})
        start = end
    return found, None


def mixed_boot(data, point):
    """(the boot partitions POINT leaves mixed, sorted by number, None) or (None, why not known)."""
    boot = [m for m, p in (data.get("partitions") or {}).items() if (p or {}).get("boot")]
    mixed = []
    for mtd in sorted(boot, key=_mtd_number):
        content = ((point.get("after_cut") or {}).get(mtd) or {}).get("content")
        if content is None:
            return None, f"point {point['point']} has no content for {mtd}: made by an older devsim"
        if content == MIXED:
            mixed.append(mtd)
    return mixed, None


def window(data):
    """powercut.json's brick_window: {seconds, run_seconds, percent, stretches:
    [{mtd, from, to, points}], line}; seconds and percent None when not known."""
    run = data.get("elapsed")
    found = {"seconds": None, "run_seconds": run, "percent": None, "stretches": []}
    if not any((p or {}).get("boot") for p in (data.get("partitions") or {}).values()):
        return {**found, "line": "no brick window: the device marks no partition boot = true"}
    timed, reason = spans(data)
    if reason is None:
        points = {p["point"]: p for p in data["points"]}
        stretches = []
        for span in timed:
            mixed, reason = mixed_boot(data, points[span["point"]])
            if reason is not None:
                break
            if not mixed:
                continue
            last = stretches[-1] if stretches else None
            if last is not None and last["points"][1] == span["point"] - 1:
                last["to"], last["points"][1] = span["to"], span["point"]
                last["mtds"].update(mixed)
            else:
                stretches.append({"from": span["from"], "to": span["to"], "points": [span["point"]] * 2,
                                  "mtds": set(mixed)})
    if reason is not None:
        return {**found, "line": f"no brick window: {reason}"}
    stretches = [{"mtd": "+".join(sorted(s["mtds"], key=_mtd_number)), "from": round(s["from"], 6),
                  "to": round(s["to"], 6), "points": s["points"]} for s in stretches]
    seconds = round(sum(s["to"] - s["from"] for s in stretches), 6)
    percent = round(100 * seconds / run, 3) if run > 0 else 0.0
    found.update(seconds=seconds, percent=percent, stretches=stretches)
    return {**found, "line": line(found)}


def line(found):
    """"a power cut bricks this device during 9.8 s of the 41.2 s run (24 %), in two
    stretches: mtd2 0.0–2.1 s, mtd3 2.4–9.9 s", its figures as precise as the
    shortest stretch needs to show."""
    run = found["run_seconds"]
    if not found["stretches"]:
        return f"a power cut never bricks this device: no point of the {run:.1f} s run leaves a boot partition mixed"
    digits = seconds_digits(found["stretches"])
    stretches = ", ".join(f"{s['mtd']} {s['from']:.{digits}f}–{s['to']:.{digits}f} s" for s in found["stretches"])
    return (f"a power cut bricks this device during {found['seconds']:.{digits}f} s of the {run:.1f} s run "
            f"({percent_text(found['percent'])} %), in {words.spelled(len(found['stretches']), 'stretch', 'stretches')}"
            f": {stretches}")


def seconds_digits(stretches):
    """The decimals (1 to 3) that show each stretch's length with two digits at least."""
    for digits in (1, 2):
        if all(s["to"] - s["from"] >= 10 ** (1 - digits) for s in stretches):
            return digits
    return 3


def percent_text(percent):
    return f"{percent:.0f}" if percent >= 1 or percent == 0 else f"{percent:.2g}"


def _listed(numbers, one=None, many=None):
    head = "" if one is None else (one if len(numbers) == 1 else many) + " "
    shown = ", ".join(str(n) for n in numbers[:8]) + (", ..." if len(numbers) > 8 else "")
    return head + shown


def _mtd_number(mtd):
    digits = "".join(c for c in str(mtd) if c.isdigit())
    return (int(digits) if digits else -1, str(mtd))
