"""Runs scenarios on the simulated device: one guest boot, any number of
(device, image, output folder) scenarios, each on a fresh NAND and SoC stand-in.

A run prepares the host share (prepare.py), boots the guest on it (boot.py) and
turns each scenario's output into its report (collect.py); where things are in
the guest and the share is in guest_paths.py.
"""

import shutil
import tempfile
from pathlib import Path

from . import flashcheck
from . import guest as guest_image
from . import guest_paths as paths
from . import names as code_names
from .boot import boot as boot_guest
from .boot import console_tail
from .collect import collect
from .errors import RigFailure
from .prepare import ARMHF_BUILD, prepare_share
# What the scenarios, the selftest and the benchmarks describe a run with.
from .prepare import CHECK_SAMPLE_MS, HANDOFF_RECORDER, Scenario, nandwrite_commands, nandwrite_reference  # noqa: F401


def read_image_parts(scenarios):
    """The image's partitions of each scenario that has an image, for its flash
    states; left unknown when romtool is not built."""
    for scenario in scenarios:
        if scenario.image is not None and scenario.image_parts is None and flashcheck.ROMTOOL.is_file():
            scenario.image_parts = flashcheck.image_partitions_or_none(scenario.image)


def load_names():
    """The program's code names, None when result-names is not built (verdicts then
    carry codes without names)."""
    try:
        return code_names.load()
    except RigFailure:
        return None


def run_scenarios(scenarios, build_dir=ARMHF_BUILD, cache_dir=None, live=False, keep_share=None, quiet=False,
                  names=None):
    """Boots the guest once and runs every scenario; returns the boot record.

    Each scenario's folder gets report.json and summary.txt. Raises RigFailure
    when the rig itself failed (no guest, no boot, no output)."""
    read_image_parts(scenarios)
    names = names if names is not None else load_names()
    guest = guest_image.ensure_guest(cache_dir, quiet=quiet)
    work = Path(tempfile.mkdtemp(prefix="devsim-"))
    share = work / "share"
    try:
        apps = prepare_share(share, scenarios, build_dir)
        timeout = 120 + sum(s.device.timeout + s.device.linger + 60 for s in scenarios)
        boot = boot_guest(guest, share, work, timeout, live,
                          next((s.live_output for s in scenarios if s.live_ui), "terminal"))
        for scenario in scenarios:
            collect(share / paths.SHARE_OUT / scenario.name, scenario, boot, apps, work, names)
        if not boot["finished"]:
            raise RigFailure(f"the guest did not finish within {timeout} s (console: {console_tail(work)})")
        if not any(e == "all scenarios done" for _, e in boot["events"]):
            raise RigFailure(f"the guest ended before its scenarios were done (console: {console_tail(work)})")
        return boot
    finally:
        if keep_share:
            shutil.copytree(work, keep_share, dirs_exist_ok=True)
        shutil.rmtree(work, ignore_errors=True)


def run_in_guests(scenarios, guests=2, **kwargs):
    """Spreads the scenarios over GUESTS boots running at once (round robin, so
    long and short ones mix) and returns their boot records. The upgrader's runs
    are mostly pauses, so two guests share two cores well. Raises the first
    RigFailure once every guest has ended."""
    from concurrent.futures import ThreadPoolExecutor

    groups = [scenarios[i::guests] for i in range(max(1, guests))]
    groups = [g for g in groups if g]
    with ThreadPoolExecutor(max_workers=len(groups)) as pool:
        futures = [pool.submit(run_scenarios, group, **kwargs) for group in groups]
    boots, failures = [], []
    for future in futures:
        try:
            boots.append(future.result())
        except RigFailure as e:
            failures.append(e)
    if failures:
        raise failures[0]
    return boots

