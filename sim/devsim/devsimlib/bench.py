"""Benchmark of the simulated device, in one guest boot: the time from qemu's
start to the first program, and the same 16 MiB written to the same partition
by the plain erase-and-write-each-good-block loop (devsim-guest blockloop) and
by mtd-utils' flash_erase + nandwrite -p: the anchors the flash writer is
measured against. The same again on a partition with bad blocks. Figures
only; nothing here passes or fails on time."""

import json
import random
import statistics
import sys
from pathlib import Path

from . import guest_paths as paths
from . import runner
from .device import ERASE_BLOCK, Device
from .errors import DescriptionError, RigFailure

DATA_BYTES = 16 * 1024 * 1024
ROUNDS = 5
PARTITION_BLOCKS = 160
BAD_BLOCKS = [5, 40, 77, 100]  # of mtd3, within the 16 MiB's reach
MTD = paths.mtd_device("$mtd")  # the shell loop's partition


def main(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    blocks = DATA_BYTES // ERASE_BLOCK
    device = Device(out / "bench.toml", {
        "nand": {"partitions": [8, 8, PARTITION_BLOCKS, PARTITION_BLOCKS], "readback": [],
                 "bad_blocks": [{"mtd": 3, "block": b} for b in BAD_BLOCKS]},
        "standins": {"ui_display": False, "notice_listeners": [], "maclog_listener": False, "producer": False},
        "start": {"mode": "none", "timeout": 30, "linger": 1},
    })
    lines = [
        f"R=$O/{paths.COMMANDS_RECORD}",
        f"cp $S/data.bin {paths.BENCH_DATA}",
        f"for round in {' '.join(str(i) for i in range(ROUNDS))}; do",
        # flash_erase counts bad blocks among the blocks it is given: each tool gets the
        # blocks the loop reaches, the data's good blocks and the bad ones among them
        f"    for partition in 2:{blocks} 3:{blocks + len(BAD_BLOCKS)}; do",
        "        mtd=${partition%:*}",
        "        count=${partition#*:}",
        f"        echo \"blockloop$mtd $($HELPER time $HELPER blockloop {MTD} {paths.BENCH_DATA} | tail -n1)\" >> $R",
        f"        echo \"flash_erase$mtd $($HELPER time flash_erase -q {MTD} 0 $count)\" >> $R",
        f"        echo \"nandwrite$mtd $($HELPER time nandwrite -q -p {MTD} {paths.BENCH_DATA})\" >> $R",
        "    done",
        "done",
        "",
    ]
    scenario = runner.Scenario(device=device, image=None, out=out / "flash", after="\n".join(lines),
                               guest_program="/bin/true",
                               extra_files={"data.bin": random.Random(16).randbytes(DATA_BYTES)})
    try:
        boot = runner.run_scenarios([scenario])
    except (RigFailure, DescriptionError) as e:
        print(f"devsim bench: rig failure: {e}", file=sys.stderr)
        return 3
    samples = {f"{name}{mtd}": [] for name in ("blockloop", "flash_erase", "nandwrite") for mtd in (2, 3)}
    for line in (out / "flash" / paths.COMMANDS_RECORD).read_text().splitlines():
        name, _, value = line.partition(" ")
        try:
            samples[name].append(int(value) / 1e9)
        except (KeyError, ValueError):
            print(f"devsim bench: rig failure: unexpected line {line!r}", file=sys.stderr)
            return 3
    if any(len(v) != ROUNDS for v in samples.values()):
        print(f"devsim bench: rig failure: incomplete samples {samples}", file=sys.stderr)
        return 3
    mib = DATA_BYTES / (1024 * 1024)
    figures = {
        "kernel": boot["kernel"],
        "boot_to_program_s": boot["boot_to_program_s"],
        "kernel_first_line_s": boot["kernel_up_s"],
        "guest_wall_s": boot["wall_s"],
        "data_mib": mib,
        "rounds": ROUNDS,
        "samples_s": samples,
    }
    print(f"devsim bench ({boot['kernel']}, qemu TCG, -smp 2):")
    print(f"  boot to first program          {figures['boot_to_program_s']:.2f} s "
          f"(kernel's first line at {figures['kernel_first_line_s']:.2f} s)")
    for mtd, what in ((2, "no bad blocks"), (3, f"{len(BAD_BLOCKS)} bad blocks")):
        loop_s = statistics.median(samples[f"blockloop{mtd}"])
        erase_s = statistics.median(samples[f"flash_erase{mtd}"])
        write_s = statistics.median(samples[f"nandwrite{mtd}"])
        mtd_s = statistics.median([e + w for e, w in zip(samples[f"flash_erase{mtd}"], samples[f"nandwrite{mtd}"])])
        figures[f"mtd{mtd}"] = {
            "bad_blocks": 0 if mtd == 2 else len(BAD_BLOCKS),
            "blockloop_mib_s": round(mib / loop_s, 1),
            "flash_erase_nandwrite_mib_s": round(mib / mtd_s, 1),
            "flash_erase_s": round(erase_s, 3),
            "nandwrite_s": round(write_s, 3),
            "blockloop_over_flash_erase_nandwrite": round(mtd_s / loop_s, 2),
        }
        f = figures[f"mtd{mtd}"]
        print(f"  {mib:.0f} MiB to mtd{mtd}, {what}:")
        print(f"    block loop                   {f['blockloop_mib_s']:6.1f} MiB/s  (median of {ROUNDS}: {loop_s:.3f} s)")
        print(f"    flash_erase + nandwrite -p   {f['flash_erase_nandwrite_mib_s']:6.1f} MiB/s  "
              f"(median of {ROUNDS}: {mtd_s:.3f} s; erase {erase_s:.3f} s, write {write_s:.3f} s)")
        print(f"    block loop / mtd-utils       {f['blockloop_over_flash_erase_nandwrite']:6.2f} x")
    (out / "bench.json").write_text(json.dumps(figures, indent=2) + "\n")
    return 0
