"""Failures of the rig itself, kept apart from what the device did."""


class RigFailure(Exception):
    """The simulated device could not be made or run (no boot, a missing package, ...)."""


class DescriptionError(Exception):
    """A device description that cannot be used; the message names the file and the key."""
