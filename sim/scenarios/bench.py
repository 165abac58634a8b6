#!/usr/bin/env python3
"""The upgrader's figures on the simulated device, in one guest boot:

- the flash writer's throughput: the same 16 MiB to the same partition (filled by
  the data, so every tool erases the same blocks), with no bad blocks and with four,
  written by the upgrader (from its "start_addr" line to "rom upgrader completed5!",
  progress frames included), by devsim's plain block loop and by flash_erase +
  nandwrite -p;
- a whole run's wall time less the pauses the run makes by design;
- the peak private memory of the program writing a 24 MiB image in file mode
  (Private_Dirty: the clean pages of the mapped image are not counted).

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
# Pauses of a finished file-mode run: notice 3 s, stop 3 s, notice 3 s, the second
# configuration-save wait (ten 1-second tries: the first wait took the lock), 2 s
# before the reboot.
RUN_PAUSES_S = 3 + 3 + 3 + 10 + 2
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


def t_of(report, text):
    for line in report["syslog"]:
        if " upgrader pid" in line["text"] and text in line["text"]:
            return line["t"]
    return None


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
        start, end = t_of(report, f"mtd{mtd} start_addr"), t_of(report, "rom upgrader completed5!")
        if start is None or end is None or not report["reboot_requested"]:
            print(f"bench: {name}: the upgrader did not write and finish ({(out / name / 'summary.txt').read_text()})",
                  file=sys.stderr)
            return 3
        writer[mtd].append(end - start)
        whole.append(report["program"]["wall_s"] - RUN_PAUSES_S)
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
    figures["whole_run_less_pauses_s"] = round(statistics.median(whole), 3)
    figures["whole_run_less_pauses_samples_s"] = whole
    print(f"  whole file-mode run less its {RUN_PAUSES_S} s of pauses: {figures['whole_run_less_pauses_s']:.2f} s "
          f"(16 MiB written; goal <= 0.5 s)")
    memory = json.loads((out / "memory" / "report.json").read_text())["program"]
    figures["memory_24mib"] = {k: memory[k] for k in ("peak_private_dirty_kib", "peak_rss_kib", "wall_s")}
    limit = (ERASE_BLOCK + MIB) // 1024
    print(f"  24 MiB image, file mode: peak private written {memory['peak_private_dirty_kib']} KiB "
          f"(goal <= {limit} KiB), peak RSS {memory['peak_rss_kib']} KiB")
    (out / "bench.json").write_text(json.dumps(figures, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
