"""Runs scenarios on the simulated device: one guest boot, any number of
(device, image, output folder) scenarios, each on a fresh NAND and SoC stand-in.

A run prepares the host share (prepare.py), boots the guest on it (boot.py) and
turns each scenario's output into its report (collect.py); where things are in
the guest and the share is in guest_paths.py.
"""

import os
import shutil
import stat
import tempfile
from pathlib import Path

from . import flashcheck
from . import guest as guest_image
from . import guest_paths as paths
from . import names as code_names
from .boot import boot as boot_guest
from .boot import console_tail
from .collect import collect
from .errors import NotBuilt, RigFailure
from .guestfiles import GuestFileError, GuestFolder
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
    except (NotBuilt, RigFailure):
        return None


def run_scenarios(scenarios, build_dir=ARMHF_BUILD, cache_dir=None, live=False, keep_share=None, quiet=False,
                  names=None, on_end=None):
    """Boots the guest once and runs every scenario; returns the boot record.

    Each scenario's folder gets report.json and summary.txt. ON_END(scenario) is
    told as each scenario ends in the guest. Raises RigFailure when the rig itself
    failed (no guest, no boot, no output)."""
    return _run_pool(scenarios, 1, build_dir, cache_dir, live, keep_share, quiet, names, on_end)[0]


def _kept_names(folder, names):
    """The names copytree leaves out: anything but a folder, a regular file or a link."""
    left = []
    for name in names:
        mode = os.lstat(os.path.join(folder, name)).st_mode
        if not (stat.S_ISDIR(mode) or stat.S_ISREG(mode) or stat.S_ISLNK(mode)):
            left.append(name)
    return left


def run_in_guests(scenarios, guests=2, build_dir=ARMHF_BUILD, cache_dir=None, keep_share=None, quiet=False,
                  names=None, on_end=None):
    """Runs the scenarios in GUESTS boots at once, which take them from one queue in
    order: each boot claims the next scenario no boot has begun, so no boot idles
    while another still has a list to go. Returns the boot records. The upgrader's
    runs are mostly pauses, so the guests share the cores well. Raises the first
    RigFailure once every guest has ended."""
    return _run_pool(scenarios, max(1, min(guests, len(scenarios))), build_dir, cache_dir, False, keep_share, quiet,
                     names, on_end)


def scenario_ended(scenarios, on_end):
    """A boot's event listener calling ON_END(scenario) on "scenario NAME end RC"."""
    if on_end is None:
        return None
    by_name = {s.name: s for s in scenarios}

    def heard(event):
        words = event.split(" ")
        if len(words) == 4 and words[0] == "scenario" and words[2] == "end" and words[1] in by_name:
            on_end(by_name[words[1]])
    return heard


def _run_pool(scenarios, guests, build_dir, cache_dir, live, keep_share, quiet, names, on_end=None):
    from concurrent.futures import ThreadPoolExecutor

    read_image_parts(scenarios)
    names = names if names is not None else load_names()
    guest = guest_image.ensure_guest(cache_dir, quiet=quiet)
    work = Path(tempfile.mkdtemp(prefix="devsim-"))
    share = work / "share"
    try:
        apps = prepare_share(share, scenarios, build_dir)
        # one guest may end up running them all
        timeout = 120 + sum(s.device.timeout + s.device.linger + 60 for s in scenarios)
        live_output = next((s.live_output for s in scenarios if s.live_ui), "terminal")
        works = [work / f"guest{k}" for k in range(guests)]
        for w in works:
            w.mkdir()
        with ThreadPoolExecutor(max_workers=guests) as pool:
            heard = scenario_ended(scenarios, on_end)
            futures = [pool.submit(boot_guest, guest, share, w, timeout, live, live_output, k, heard)
                       for k, w in enumerate(works)]
        boots = [f.result() for f in futures]
        ran_in = {}
        for k, (b, w) in enumerate(zip(boots, works)):
            try:
                GuestFolder(share, paths.SHARE_OUT).copy(paths.guest_log(k), w / paths.GUEST_LOG)
            except GuestFileError as e:
                (w / paths.GUEST_LOG).write_text(f"not copied: {e}\n")
            for _, event in b["events"]:
                if event.startswith("scenario ") and event.endswith(" begin"):
                    ran_in.setdefault(event.split(" ")[1], k)
        for scenario in scenarios:
            k = ran_in.get(scenario.name, 0)
            collect(share / paths.SHARE_OUT / scenario.name, scenario, boots[k], apps, works[k], names)
        failures = []
        for b, w in zip(boots, works):
            if not b["finished"]:
                failures.append(f"the guest did not finish within {timeout} s (console: {console_tail(w)})")
            elif not any(e == "all scenarios done" for _, e in b["events"]):
                failures.append(f"the guest ended before its scenarios were done (console: {console_tail(w)})")
        if failures:
            raise RigFailure(failures[0])
        return boots
    finally:
        if keep_share:
            # links as links, never what they name; FIFOs and devices the guest left not at
            # all; no mode kept (a set-user-ID file the guest made stays the guest's)
            shutil.copytree(work, keep_share, dirs_exist_ok=True, symlinks=True, ignore=_kept_names,
                            copy_function=shutil.copyfile)
        shutil.rmtree(work, ignore_errors=True)
