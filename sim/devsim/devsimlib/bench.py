"""Benchmark of the simulated device, in one guest boot: the time from qemu's
start to the first program, and the same 16 MiB written to the same partition
by the plain erase-and-write-each-good-block loop (devsim-guest blockloop) and
by mtd-utils' flash_erase + nandwrite -p: the anchors the flash writer is
measured against. Figures only; nothing here passes or fails on time."""

import json
import random
import statistics
import sys
from pathlib import Path

from . import runner
from .device import ERASE_BLOCK, Device
from .errors import DescriptionError, RigFailure

DATA_BYTES = 16 * 1024 * 1024
ROUNDS = 5
PARTITION_BLOCKS = 160


def main(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    blocks = DATA_BYTES // ERASE_BLOCK
    device = Device(out / "bench.toml", {
        "nand": {"partitions": [8, 8, PARTITION_BLOCKS], "readback": []},
        "standins": {"ui_display": False, "notice_listeners": [], "maclog_listener": False, "producer": False},
        "start": {"mode": "none", "timeout": 30, "linger": 1},
    })
    lines = [
        "R=$O/commands.txt",
        "cp $S/data.bin /tmp/bench.bin",
        f"for round in {' '.join(str(i) for i in range(ROUNDS))}; do",
        "    echo \"blockloop $($HELPER time $HELPER blockloop /dev/mtd2 /tmp/bench.bin | tail -n1)\" >> $R",
        f"    echo \"flash_erase $($HELPER time flash_erase -q /dev/mtd2 0 {blocks})\" >> $R",
        "    echo \"nandwrite $($HELPER time nandwrite -q -p /dev/mtd2 /tmp/bench.bin)\" >> $R",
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
    samples = {"blockloop": [], "flash_erase": [], "nandwrite": []}
    for line in (out / "flash" / "commands.txt").read_text().splitlines():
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
    loop_s = statistics.median(samples["blockloop"])
    mtd_utils = [e + w for e, w in zip(samples["flash_erase"], samples["nandwrite"])]
    mtd_s = statistics.median(mtd_utils)
    figures = {
        "kernel": boot["kernel"],
        "boot_to_program_s": boot["boot_to_program_s"],
        "kernel_first_line_s": boot["kernel_up_s"],
        "guest_wall_s": boot["wall_s"],
        "data_mib": mib,
        "rounds": ROUNDS,
        "blockloop_s": samples["blockloop"],
        "flash_erase_nandwrite_s": mtd_utils,
        "blockloop_mib_s": round(mib / loop_s, 1),
        "flash_erase_nandwrite_mib_s": round(mib / mtd_s, 1),
        "blockloop_over_nandwrite": round(mtd_s / loop_s, 2),
    }
    (out / "bench.json").write_text(json.dumps(figures, indent=2) + "\n")
    print(f"devsim bench ({boot['kernel']}, qemu TCG, -smp 2):")
    print(f"  boot to first program        {figures['boot_to_program_s']:.2f} s "
          f"(kernel's first line at {figures['kernel_first_line_s']:.2f} s)")
    print(f"  block loop, {mib:.0f} MiB to mtd2     {figures['blockloop_mib_s']:6.1f} MiB/s  "
          f"(median of {ROUNDS}: {loop_s:.3f} s)")
    print(f"  flash_erase + nandwrite -p   {figures['flash_erase_nandwrite_mib_s']:6.1f} MiB/s  "
          f"(median of {ROUNDS}: {mtd_s:.3f} s)")
    print(f"  block loop / nandwrite       {figures['blockloop_over_nandwrite']:6.2f} x")
    return 0
