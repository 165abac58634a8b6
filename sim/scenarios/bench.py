#!/usr/bin/env python3
"""The upgrader's figures on the simulated device, in one guest boot:

- the flash writer's throughput: the same 16 MiB to the same partition (filled by
  the data, so every tool erases the same blocks), with no bad blocks and with four,
  written by the upgrader (from the writer's own "mtdN start_addr" line, the last
  one before "rom upgrader completed5!", to that line: progress frames included),
  by devsim's plain block loop and by flash_erase + nandwrite -p;
- a whole run's wall time less the pauses and polls the run makes by design, each
  counted from what the run itself logged and sent (see pauses_and_polls);
- the peak private memory of the program writing a 24 MiB image in file mode, the
  mapped image's unmodified pages not counted (the image lies on tmpfs, whose pages
  smaps shows as Private_Dirty of a private mapping: that figure is printed too).

Figures only, printed and kept in OUT/bench.json; nothing passes or fails on time.

  sim/scenarios/bench.py [--out DIR] [--rounds N]
"""

import argparse
import json
import statistics
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "devsim"))
sys.path.insert(0, str(HERE))

from devsimlib import runner  # noqa: E402
from devsimlib.device import ERASE_BLOCK, Device  # noqa: E402
from devsimlib.errors import DescriptionError, RigFailure  # noqa: E402
import images  # noqa: E402
from scenarios import PROJECT, ROMTOOL  # noqa: E402

MIB = 1024 * 1024
DATA_BYTES = 16 * MIB
DATA_BLOCKS = DATA_BYTES // ERASE_BLOCK
BAD_BLOCKS = [5, 40, 77, 100]  # of mtd3, within the data's reach
BIG_BYTES = 24 * MIB
# Seconds of the run's pauses: after each stop notice, after the stop, each failed
# try of the configuration-save wait, the UI notifier's one pause after its own stop
# script, before the reboot and in reboot_device before its reboot() call.
NOTICE_PAUSE_S = 3
AFTER_STOP_PAUSE_S = 3
CONFIG_SAVE_TRIES = 10
UI_STOP_PAUSE_S = 1
BEFORE_REBOOT_PAUSE_S = 2
REBOOT_DEVICE_PAUSE_S = 1
# system_ex polls its child at once and then after each one-second pause: a command
# that has not ended by the first poll costs one second.
SYSTEM_EX_POLL_S = 1
QUIET = {"ui_display": True, "notice_listeners": list(range(1, 12)), "maclog_listener": False, "producer": False}


def device(path, partitions, bad=(), readback=()):
    return Device(path, {
        "soc": {"hwid": "version=3", "mcu_ver": "65536"},
        "nand": {"partitions": partitions, "bad_blocks": [{"mtd": 3, "block": b} for b in bad],
                 "readback": list(readback)},
        "env": {"lines": ["HWA_0 02:6B:3E:12:34:56", "MID_VERSION 0", "SW_OEM 0", "SW_protect 0"]},
        "versions": {"RomVersion": "1.0.0.0"},
        "standins": QUIET,
        "start": {"mode": "file", "timeout": 200},
    })


def upgrader_lines(report):
    return [line for line in report["syslog"] if " upgrader pid" in line["text"]]


def t_of(report, text):
    """Time of the first upgrader line holding TEXT."""
    return next((line["t"] for line in upgrader_lines(report) if text in line["text"]), None)


def writer_span(report, mtd):
    """The writer's own time for partition MTD: from its "mtdN start_addr" line (the
    partition plan logs one too, during the validation) to "rom upgrader completed5!"."""
    lines = upgrader_lines(report)
    end = next((i for i, line in enumerate(lines) if "rom upgrader completed5!" in line["text"]), None)
    if end is None:
        return None
    starts = [line["t"] for line in lines[:end] if f"mtd{mtd} start_addr" in line["text"]]
    return lines[end]["t"] - starts[-1] if starts else None


def pauses_and_polls(report):
    """The seconds a finished file-mode run spends in pauses and polls it makes by
    design, each counted from the run's own log lines and frames."""
    lines = upgrader_lines(report)
    texts = [line["text"] for line in lines]
    has = lambda text: any(text in t for t in texts)  # noqa: E731
    stop_rounds = sum(1 for n in report["notices"] or [] if n["code"] == 4 and n["param1"] == 2 and
                      n["receiver_id"] == 1)
    watchdog_calls = sum("CloseWatchDog 223:system_ex(" in t for t in texts)
    retries = sum("system_ex:" in t and "retry" in t for t in texts)
    finished = has("set_bklight level:0")
    # The first configuration-save wait takes the lock when it is free (the bench's
    # device has no saver); every later one finds it held by the run itself.
    lock_had = has("cfg_semid:") and not has("cfg_semid:ffffffff")
    items = {
        "notice_pauses": NOTICE_PAUSE_S * stop_rounds,
        "after_stop_pause": AFTER_STOP_PAUSE_S if has("############# kill all app") else 0,
        "config_save_waits": CONFIG_SAVE_TRIES * max(0, stop_rounds - 1) if lock_had else 0,
        "ui_stop_script_pause": UI_STOP_PAUSE_S if has("SetUpgradingProgressBar") or
        has("ShowUpgradingFailedInfoWithID") else 0,
        "system_ex_polls": SYSTEM_EX_POLL_S * (watchdog_calls + (1 if finished else 0)),
        "before_reboot_pause": BEFORE_REBOOT_PAUSE_S if finished else 0,
        "reboot_device_pause": REBOOT_DEVICE_PAUSE_S if finished else 0,
    }
    counts = {"stop_notice_rounds": stop_rounds, "close_watchdog_calls": watchdog_calls,
              "clear_config_calls": 1 if finished else 0, "system_ex_retries": retries}
    return items, counts


def main(argv):
    parser = argparse.ArgumentParser(prog="bench")
    parser.add_argument("--out", default=str(PROJECT / "build" / "devsim-upgrader-bench"))
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args(argv)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    data = images.data(16, DATA_BYTES)
    img = {}
    for mtd in (2, 3):
        img[mtd] = images.pack(ROMTOOL, out / "images", f"mtd{mtd}",
                               [{"id": mtd, "version": "1.0.0.9", "process_type": 1, "data": data}])
    big = images.pack(ROMTOOL, out / "images", "big",
                      [{"id": 2, "version": "1.0.0.9", "process_type": 1, "data": images.data(24, BIG_BYTES)}])
    parts = [8, 8, DATA_BLOCKS, DATA_BLOCKS + len(BAD_BLOCKS)]
    scenarios, runs = [], []
    for r in range(args.rounds):
        for mtd in (2, 3):
            name = f"writer-mtd{mtd}-{r}"
            scenarios.append(runner.Scenario(device=device(out / f"{name}.toml", parts, BAD_BLOCKS), image=img[mtd].path,
                                             out=out / name))
            runs.append((mtd, name))
    scenarios.append(runner.Scenario(device=device(out / "memory.toml", [8, 8, BIG_BYTES // ERASE_BLOCK + 8, 8]),
                                     image=big.path, out=out / "memory"))
    lines = ["R=$O/commands.txt", "cp $S/data.bin /tmp/bench.bin", f"for round in $(seq {args.rounds}); do",
             "    for mtd in 2 3; do",
             "        echo \"blockloop$mtd $($HELPER time $HELPER blockloop /dev/mtd$mtd /tmp/bench.bin | tail -n1)\" >> $R",
             "        echo \"flash_erase$mtd $($HELPER time flash_erase -q /dev/mtd$mtd 0 0)\" >> $R",
             "        echo \"nandwrite$mtd $($HELPER time nandwrite -q -p /dev/mtd$mtd /tmp/bench.bin)\" >> $R",
             "    done", "done", ""]
    bench_device = device(out / "anchors.toml", parts, BAD_BLOCKS)
    bench_device.mode = "none"
    scenarios.append(runner.Scenario(device=bench_device, image=None, out=out / "anchors", after="\n".join(lines),
                                     guest_program="/bin/true", extra_files={"data.bin": data}))
    try:
        boot = runner.run_scenarios(scenarios)
    except (RigFailure, DescriptionError) as e:
        print(f"bench: rig failure: {e}", file=sys.stderr)
        return 3

    samples = {}
    for line in (out / "anchors" / "commands.txt").read_text().splitlines():
        name, _, value = line.partition(" ")
        samples.setdefault(name, []).append(int(value) / 1e9)
    figures = {"kernel": boot["kernel"], "rounds": args.rounds, "data_mib": DATA_BYTES / MIB}
    writer, whole = {2: [], 3: []}, []
    for mtd, name in runs:
        report = json.loads((out / name / "report.json").read_text())
        span = writer_span(report, mtd)
        if span is None or not report["reboot_requested"]:
            print(f"bench: {name}: the upgrader did not write and finish ({(out / name / 'summary.txt').read_text()})",
                  file=sys.stderr)
            return 3
        writer[mtd].append(round(span, 3))
        items, counts = pauses_and_polls(report)
        if counts["system_ex_retries"]:
            print(f"bench: {name}: a system_ex command was retried; its time-out is not a mandated pause",
                  file=sys.stderr)
        wall = report["program"]["wall_s"]
        whole.append({"wall_s": wall, "pauses_and_polls_s": sum(items.values()),
                      "remainder_s": round(wall - sum(items.values()), 3), "items_s": items, "counts": counts})
    print(f"upgrader on the simulated device ({boot['kernel']}, qemu TCG, -smp 2), median of {args.rounds}:")
    for mtd, what in ((2, "no bad blocks"), (3, f"{len(BAD_BLOCKS)} bad blocks")):
        w = statistics.median(writer[mtd])
        loop = statistics.median(samples[f"blockloop{mtd}"])
        mtd_utils = statistics.median([e + n for e, n in zip(samples[f"flash_erase{mtd}"], samples[f"nandwrite{mtd}"])])
        mib = DATA_BYTES / MIB
        f = figures[f"mtd{mtd}"] = {
            "writer_s": round(w, 3), "writer_mib_s": round(mib / w, 1),
            "blockloop_mib_s": round(mib / loop, 1), "flash_erase_nandwrite_mib_s": round(mib / mtd_utils, 1),
            "writer_over_mtd_utils": round(mtd_utils / w, 2), "writer_over_blockloop": round(loop / w, 2),
            "samples_s": {"writer": writer[mtd], "blockloop": samples[f"blockloop{mtd}"],
                          "flash_erase": samples[f"flash_erase{mtd}"], "nandwrite": samples[f"nandwrite{mtd}"]},
        }
        print(f"  16 MiB to mtd{mtd} ({DATA_BLOCKS + (len(BAD_BLOCKS) if mtd == 3 else 0)} blocks), {what}:")
        print(f"    upgrader's writer            {f['writer_mib_s']:6.1f} MiB/s ({w:.3f} s)")
        print(f"    flash_erase + nandwrite -p   {f['flash_erase_nandwrite_mib_s']:6.1f} MiB/s   "
              f"writer / mtd-utils  {f['writer_over_mtd_utils']:.2f} x (goal >= 1.4)")
        print(f"    plain block loop             {f['blockloop_mib_s']:6.1f} MiB/s   "
              f"writer / block loop {f['writer_over_blockloop']:.2f} x (goal >= 0.95)")
    median_run = sorted(whole, key=lambda w: w["remainder_s"])[len(whole) // 2]
    figures["whole_run"] = {"median": median_run, "samples": whole}
    print(f"  whole file-mode run (16 MiB written), median of {len(whole)}: wall {median_run['wall_s']:.2f} s, "
          f"pauses and polls {median_run['pauses_and_polls_s']} s, remainder {median_run['remainder_s']:.2f} s "
          f"(goal <= 0.5 s)")
    print("    pauses and polls: " + ", ".join(f"{k.replace('_', ' ')} {v}" for k, v in median_run["items_s"].items())
          + "  (" + ", ".join(f"{k.replace('_', ' ')} {v}" for k, v in median_run["counts"].items()) + ")")
    memory = json.loads((out / "memory" / "report.json").read_text())["program"]
    figures["memory_24mib"] = {k: memory[k] for k in ("peak_private_kib", "peak_private_dirty_kib", "peak_rss_kib",
                                                      "wall_s")}
    limit = (ERASE_BLOCK + MIB) // 1024
    private = memory["peak_private_kib"]
    figures["memory_24mib"]["goal_kib"] = limit
    print(f"  24 MiB image, file mode: peak private memory {private} KiB, the mapped image's unmodified pages "
          f"not counted (goal <= one block + 1 MiB = {limit} KiB"
          + (f", {'met' if private <= limit else 'NOT met'})" if private is not None else ", not sampled)"))
    print(f"    peak RSS {memory['peak_rss_kib']} KiB; Private_Dirty {memory['peak_private_dirty_kib']} KiB "
          f"(counts the image's tmpfs pages)")
    (out / "bench.json").write_text(json.dumps(figures, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
