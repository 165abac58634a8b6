"""Where the scenarios find the project and what it builds."""

from pathlib import Path

PROJECT = Path(__file__).resolve().parent.parent.parent
ROMTOOL = PROJECT / "build" / "host" / "tools" / "romtool" / "romtool"
SAMPLE = PROJECT / "sim" / "devices" / "sample.toml"
EXAMPLE_MANIFEST = PROJECT / "tools" / "romtool" / "examples" / "example.toml"
