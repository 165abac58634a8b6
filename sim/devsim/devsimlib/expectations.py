"""What a run of the upgrader on the simulated device must show, as functions of
the run's data: the flash a write leaves, the progress frames, the watchdog
values, the failure report, the reboot, and what "nothing touched" means.

The check functions take a report R (sim/scenarios/report.py: accessors over one
run's report.json) and record each finding with R.check(name, ok, detail).
"""

import hashlib
import json
import subprocess
import tempfile
from datetime import datetime
from pathlib import Path

from .device import ERASE_BLOCK

# Frame codes of the display: param1 the value (or the failure code), param2 the count-down.
PROGRESS = 0x360002
FAILURE = 0x360001

# The configuration-save lock, the process lock of /app/bin/upgrader and of
# /tmp/upgrader_tool, the shared buffer's lock (1 free, 0 held).
CONFIG_SAVE_LOCK = "0xB012"
PROCESS_LOCK = "0xC002"
TOOL_PROCESS_LOCK = "0xC003"
BUFFER_LOCK = "0xA130"

BIN_COPY = "cp /bin/ /tmp/ -rf"
STOP_SCRIPT = "/app/scripts/killapps.sh"
# The pause after each upgrade notice, before a configuration-save wait.
NOTICE_PAUSE = 3

# The watchdog values written as the device sees them: 120 before the stop, 0 once
# the UI is up, 120 before writing. The final 1 of a finished run is never written
# on the rig: the program's reboot() ends its PID namespace first. A failure report
# ends with 2.
WATCHDOG_BEFORE_STOP = [120]
WATCHDOG_UI_UP = [120, 0]
WATCHDOG_WRITING = [120, 0, 120]
FULL_RUN_WATCHDOG = WATCHDOG_WRITING
FAILURE_WATCHDOG = 2

# The backlight request before the reboot: _IOW('g', 4, int) on the SoC driver, 55000 then 0.
BACKLIGHT_REQUEST = "0x40046704"
BACKLIGHT_WORDS = [55000, 0]

# The upgrader's log line for each bad block its writer steps over.
BAD_BLOCK_LINE = "MEMGETBADBLOCK found a bad block"


# The run's data ---------------------------------------------------------------------------

def expected_flash(data, blocks, bad):
    """A partition of BLOCKS erase blocks once DATA is written to it (by the upgrader's
    writer or by flash_erase + nandwrite -p): the data in the good blocks in order,
    the last block padded with 0xFF, every other block erased. BAD: its bad blocks."""
    out = bytearray(b"\xff" * (blocks * ERASE_BLOCK))
    offset = 0
    for block in range(blocks):
        if offset >= len(data):
            break
        if block in bad:
            continue
        chunk = data[offset:offset + ERASE_BLOCK]
        out[block * ERASE_BLOCK:block * ERASE_BLOCK + len(chunk)] = chunk
        offset += len(chunk)
    return bytes(out)


def writer_progress(partitions):
    """The writer's progress frames for (blocks, bad blocks) of each written
    partition, its own 100 last."""
    step = 84 // (2 * len(partitions))
    values, progress = [], 16
    for blocks, bad in partitions:
        base = progress + step
        j = 0
        for block in range(blocks):
            if block in bad:
                continue
            j += 1
            values.append(base + j * step // blocks)
        progress += 2 * step
    return values + [100]


def full_run_progress(partitions):
    """Every progress frame of a run that writes PARTITIONS: 30 once the image is
    checked, the writer's, then 100."""
    return [30] + writer_progress(partitions) + [100]


# A run whose partitions are all of the installed version writes nothing: 16, 26 ... 96, 100.
SAME_VERSION_PROGRESS = list(range(16, 97, 10)) + [100]


def failure_frames(code):
    """The failure display: CODE counting down 3, 2, 1, 0."""
    return [(code, n) for n in (3, 2, 1, 0)]


def image_partitions(image, romtool):
    """(mtd, data) of each flash partition of IMAGE, in the image's order."""
    with tempfile.TemporaryDirectory() as parts:
        subprocess.run([str(romtool), "extract", str(image), "-o", parts, "--force"], check=True, capture_output=True)
        found = []
        for data_file in sorted(Path(parts).glob("*-mtd*.bin")):
            found.append((int(data_file.stem.split("-mtd")[1]), data_file.read_bytes()))
        return found


# Checks of a report ------------------------------------------------------------------------

def rig_ok(r):
    rig = r.r["rig"]
    r.check("rig worked", rig["ok"] and not rig["standins_missing"],
            "; ".join(rig["failures"]) + " missing: " + ",".join(rig["standins_missing"]))


def image_unchanged(r):
    """Every run given an image file (in file mode the program's, in shared-buffer mode
    the producer's) leaves it as it was."""
    image = r.r["image"]
    if image["sha256_input"] is not None:
        r.check("image file unchanged (SHA-256)", image["unchanged"] and image["sha256_before"] == image["sha256_input"],
                json.dumps(image))


def frames_received(r, want, name=None):
    """Every frame the program sent reached the display (its sender never waits, so a
    slow display would lose some, each loss logged), and the progress frames are WANT."""
    got = r.progress()
    ui = r.r["ui"]
    r.check(f"UI frames: {ui['sent']} sent by the program (its log), {ui['received']} received by the display, "
            f"{ui['failed']} sends failed", ui["received"] == ui["sent"] and ui["failed"] == 0,
            "the display did not receive every frame the program sent")
    detail = (f"{ui['progress_sent']} sent, {ui['failed']} sends failed, {len(got)} received, "
              f"{len(want)} expected: {got}")
    r.check(name or (f"progress frames as the writer's table gives them, every one received ({len(want)} expected, "
                     f"{ui['progress_sent']} sent, {len(got)} received, the bar's last value "
                     f"{got[-1] if got else 'none'})"),
            got == want and ui["progress_sent"] == len(want), detail if name else str(got))


def written_over(data, blocks, bad, installed, range_blocks=None):
    """A partition once the writer has written DATA over the first RANGE_BLOCKS of
    its BLOCKS (its range; None: all of them): expected_flash there, every block
    past the range as INSTALLED before the run (None: erased)."""
    span = blocks if range_blocks is None else min(range_blocks, blocks)
    want = expected_flash(data, span, [b for b in bad if b < span])
    return want + (installed or b"\xff" * (blocks * ERASE_BLOCK))[span * ERASE_BLOCK:blocks * ERASE_BLOCK]


def flash_untouched(r, mtds=(0, 1, 2, 3)):
    """Each of MTDS as before the run: what the rig installed there, byte for byte."""
    for mtd in mtds:
        data = r.flash(mtd)
        r.check(f"mtd{mtd} untouched (as installed before the run)", data is not None and data == r.installed(mtd))


def flash_holds(r, image, blocks, bad):
    """Each partition of IMAGE holds its data. BLOCKS, BAD: {mtd: the partition's erase
    blocks, its bad blocks}."""
    for mtd, data in image.flash.items():
        got = r.flash(mtd)
        want = written_over(data, blocks[mtd], bad.get(mtd, []), r.installed(mtd))
        first = next((i for i in range(min(len(got or b""), len(want))) if got[i] != want[i]), None) if got else None
        r.check(f"mtd{mtd} holds the image's data (bad blocks skipped, 0xFF padding)", got == want,
                f"first difference at {first:#x}" if first is not None else f"size {len(got or b'')} vs {len(want)}")


def flash_written_up_to(r, mtd, data, blocks, bad, written_blocks):
    """A write that failed at block WRITTEN_BLOCKS of MTD left the blocks before it written."""
    got = r.flash(mtd) or b""
    want = expected_flash(data[:written_blocks * ERASE_BLOCK], blocks, bad)
    span = (written_blocks + 1) * ERASE_BLOCK
    r.check(f"mtd{mtd} written up to the failing block ({written_blocks} blocks)", got[:span] == want[:span])


def semaphores_untouched(r, name="no semaphore touched (the same sets, values and last operations before and after)"):
    before, after = r.semaphore_sets("before"), r.semaphore_sets("after")
    r.check(name, before is not None and before == after, f"before {before}, after {after}")


def locks_are(r, name, expected, moment="after"):
    """EXPECTED: {key: value, or None for no such set} at MOMENT."""
    got = r.locks(moment)
    r.check(name, got is not None and all(got.get(k) == v for k, v in expected.items()), f"{moment}: {got}")


def lock_untouched(r, key, value, name):
    """KEY's set was there with VALUE before the program and is the same after it:
    value, last operation's time and pid."""
    before = {s["key"]: s for s in r.semaphore_sets("before") or []}.get(key)
    after = {s["key"]: s for s in r.semaphore_sets("after") or []}.get(key)
    r.check(name, before is not None and before["values"] == [value] and before == after,
            f"before {before}, after {after}")


def only_process_lock_touched(r):
    """The process lock created and freed (1) by the run, no other semaphore changed."""
    before, after = r.locks("before"), r.locks("after")
    r.check(f"only the process lock touched: {PROCESS_LOCK} created and freed (1), no other semaphore",
            before is not None and after == {**before, PROCESS_LOCK: 1} and PROCESS_LOCK not in before,
            f"before {before}, after {after}")


def tries(r, name, command, count, pause=None):
    """COMMAND run through the shell exactly COUNT times, with PAUSE seconds (give or
    take a little) from each start to the next."""
    times = r.shell_runs(command)
    gaps = [round(b - a, 3) for a, b in zip(times, times[1:])] if None not in times else None
    spaced = pause is None or (gaps is not None and all(pause - 0.05 <= g < pause + 0.9 for g in gaps))
    r.check(name, len(times) == count and spaced, f"{len(times)} runs at {times}, gaps {gaps}")


def stopped_twice(r):
    stops = [s for s in r.r["scripts"] if "killapps.sh" in s]
    r.check("the stop script ran twice", len(stops) == 2 and len(r.shell_runs(STOP_SCRIPT)) == 2, str(stops))


def config_save_wait(r, name, stop, failed):
    """The time before the STOP-th stop script is the notice's pause and FAILED tries of
    the configuration-save lock, each followed by a 1-s pause: 0 when the first try
    takes it (or the wait is skipped), 10 when it stays held."""
    waited = r.wait_before_stop_s(stop, STOP_SCRIPT)
    want = NOTICE_PAUSE + failed
    r.check(name, waited is not None and want - 0.1 <= waited < want + 0.9, f"{waited} s, {want} s expected")


def notices_full_round(r, name="notices 4/2 twice to ids 1-11"):
    """Two rounds of notice 4 with 2 (upgrading), each to every receiver 1 to 11."""
    receivers = sorted(n["receiver_id"] for n in r.r["notices"] or [])
    r.check(name, r.notices() == [2, 2] and receivers == sorted(list(range(1, 12)) * 2)
            and all(n["code"] == 4 and n["param1"] == 2 for n in r.r["notices"]), str(r.notices()))


def rebooted(r, watchdog):
    """The end of a run that finished: /config/etc/ removed, the backlight off, a reboot."""
    r.check("reboot requested", r.r["reboot_requested"])
    r.check("watchdog " + ", ".join(map(str, watchdog)), r.watchdog() == watchdog, str(r.watchdog()))
    r.check("/config/etc/ removed", r.r["files"]["/config/etc"] == {"present": False})
    backlight = r.r["backlight"]
    r.check(f"backlight switched off before the reboot (one request {BACKLIGHT_REQUEST} with "
            + ", ".join(map(str, BACKLIGHT_WORDS)) + ")",
            len(backlight) == 1 and backlight[0]["result"] == 0 and backlight[0]["request"] == BACKLIGHT_REQUEST
            and backlight[0]["words"] == BACKLIGHT_WORDS, json.dumps(backlight))


def _seconds(a, b):
    def parse(s):
        return datetime.fromisoformat(s.replace("Z", "+00:00"))
    return (parse(b) - parse(a)).total_seconds()


def failure_report(r, code, watchdog_before, state=0):
    """The end of a failed run: CODE counting down on the display a second apart, the
    watchdog given 2, the buffer's state logged, status 0 and no reboot."""
    r.check(f"display shows {code} counting down 3, 2, 1, 0", r.failures() == failure_frames(code), str(r.failures()))
    watchdog = watchdog_before + [FAILURE_WATCHDOG]
    r.check("watchdog " + ", ".join(map(str, watchdog)), r.watchdog() == watchdog, str(r.watchdog()))
    r.check(f"\"upgrader_state:{state:x}\" logged", r.logged(f"upgrader_state:{state:x}\n"))
    r.check("status 0, no reboot", r.status() == 0 and not r.r["reboot_requested"], f"{r.status()}")
    frames = [f for f in r.r["ui_frames"] or [] if f["code"] == FAILURE]
    gaps = [round(_seconds(a["time"], b["time"]), 3) for a, b in zip(frames, frames[1:])]
    r.check("count-down one a second", len(frames) == 4 and all(0.9 <= g < 1.9 for g in gaps), f"gaps {gaps}")


def nothing_touched(r):
    """A run refused before its first side effect: no watchdog value, no notice, no stop
    script, nothing on the display."""
    r.check("no watchdog value, no notice, no stop script, nothing on the display",
            r.watchdog() == [] and r.notice_count() == 0 and not r.r["scripts"] and not r.r["ui_frames"],
            f"{r.watchdog()} {r.notice_count()} {r.r['scripts']}")


def returned_quietly(r):
    """Status 0 without a reboot or a failure on the display."""
    r.check("status 0, no reboot, no failure shown", r.status() == 0 and not r.r["reboot_requested"] and
            r.failures() == [], f"{r.status()}")


def full_run(r, image, blocks, bad, config, watchdog=FULL_RUN_WATCHDOG, process_lock=PROCESS_LOCK,
             buffer_lock=None):
    """A finished full upgrade of IMAGE in the main geometry (BLOCKS, BAD as for
    flash_holds) with CONFIG its configuration blob."""
    rig_ok(r)
    tries(r, "/bin copied in one try", BIN_COPY, 1)
    stopped_twice(r)
    held = {CONFIG_SAVE_LOCK: 0, process_lock: 0, **({BUFFER_LOCK: buffer_lock} if buffer_lock is not None else {})}
    locks_are(r, "left held after the run (the restart frees them): " + ", ".join(held), held)
    flash_holds(r, image, blocks, bad)
    flash_untouched(r, (0, 1))
    rebooted(r, list(watchdog))
    frames_received(r, full_run_progress([(blocks[m], bad.get(m, [])) for m in sorted(image.flash)]),
                    "progress frames: 30, the writer's per good block, 100 from the writer, 100")
    notices_full_round(r)
    got = r.r["files"]["/config/config_modify"] or {}
    r.check("/config/config_modify holds the configuration blob",
            got.get("sha256") == hashlib.sha256(config).hexdigest(), json.dumps(got))
    r.check("no failure shown", r.failures() == [])
    r.check("bad blocks stepped over with the writer's message",
            sum(BAD_BLOCK_LINE in line for line in r.lines()) == sum(len(bad.get(m, [])) for m in image.flash))


def full_upgrade(r, image, romtool):
    """A finished full upgrade of the image file IMAGE on a device as its report
    describes it (each partition's size and bad blocks as read back)."""
    r.check("rig worked", r.r["rig"]["ok"], "; ".join(r.r["rig"]["failures"]))
    written = []
    for mtd, data in image_partitions(image, romtool):
        entry = r.r["flash"].get(f"mtd{mtd}") or {}
        if not entry.get("file"):
            r.check(f"mtd{mtd} read back", False, "not read back")
            continue
        flash = r.flash(mtd)
        bad = entry.get("bad_blocks") or []
        blocks = len(flash) // ERASE_BLOCK
        r.check(f"mtd{mtd}: {len(data)} bytes in {-(-len(data) // ERASE_BLOCK)} block(s), bad blocks "
                f"{bad or 'none'}, on flash as the image has them (bad blocks skipped, 0xFF padding)",
                flash == expected_flash(data, blocks, bad), "differs from the image")
        written.append((blocks, bad))
    frames_received(r, full_run_progress(written))
    watchdog = r.watchdog()
    r.check("watchdog " + ", ".join(map(str, FULL_RUN_WATCHDOG)), watchdog == FULL_RUN_WATCHDOG, str(watchdog))
    program = r.r["program"] or {}
    r.check("reboot requested (the run's successful end: the program never returns)",
            r.r["reboot_requested"] and not program.get("timed_out") and program.get("killed_by_signal") is None,
            f"status {program.get('exit_status_signed')}")
    image_state = r.r["image"]
    r.check("image file unchanged (SHA-256)", image_state["unchanged"], json.dumps(image_state))
