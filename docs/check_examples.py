#!/usr/bin/env python3
"""Runs the marked examples of a document against the programs they describe.

A fenced block preceded by an HTML comment `<!-- example: KIND ARGS -->` is an
example; the comment is invisible in the rendered page. Every example is
written into one scratch folder, in the document's order, and then checked by
its kind:

  file NAME                 the block is the file NAME (its text, final newline included)
  manifest NAME [DATA_DIR [SAME_AS]]
                            the block is the manifest NAME (with DATA_DIR, from the project's
                            root, copied beside it as data/, in a folder of their own; else
                            beside the file examples); romtool pack must pack it
                            to NAME.rom and romtool verify must find that image sound; with
                            SAME_AS (a manifest of the project) the two images must be equal
  hexdump NAME              the block is the dump of NAME.rom, 16 bytes a line, as
                            "OFFSET  BYTES  |TEXT|" lines (see hexdump())
  device NAME IMAGE [SAME_AS]
                            the block is the device description NAME; devsim describe must
                            read it (and derive from it what it derives from SAME_AS, a
                            description of the project), and romtool verify --device must
                            accept the image packed from the manifest IMAGE on it
  env-dump NAME             the block is /tmp/env.conf as devsim derives it from NAME
  report                    the block is a report.json cut down: its keys must be the keys
                            of a report the rig builds (checked by sim/devsim/tests)

Run with --romtool PATH for the kinds romtool checks (file, manifest, hexdump, device),
with --devsim PATH for those devsim checks (device, env-dump). A program that is named
but missing fails the run; it is never skipped.
"""

import argparse
import difflib
import json
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

PROJECT = Path(__file__).resolve().parents[1]
_MARK = re.compile(r"^<!--\s*example:\s*(.*?)\s*-->\s*$")
_FENCE = re.compile(r"^(```+|~~~+)")


@dataclass
class Example:
    kind: str
    args: list
    text: str
    line: int  # of the mark, 1-based

    def where(self, doc):
        return f"{doc}:{self.line}: example {self.kind} {' '.join(self.args)}".rstrip()


def parse(path):
    """The marked examples of the document PATH, in order; a mark not followed by a
    fenced block is an error."""
    lines = Path(path).read_text().splitlines(keepends=True)
    examples, i = [], 0
    while i < len(lines):
        mark = _MARK.match(lines[i])
        if not mark:
            i += 1
            continue
        words = mark.group(1).split()
        if not words:
            raise ValueError(f"{path}:{i + 1}: an example mark without a kind")
        j = i + 1
        while j < len(lines) and not lines[j].strip():
            j += 1
        fence = _FENCE.match(lines[j]) if j < len(lines) else None
        if not fence:
            raise ValueError(f"{path}:{i + 1}: the mark is not followed by a fenced block")
        end = j + 1
        while end < len(lines) and not lines[end].startswith(fence.group(1)):
            end += 1
        if end == len(lines):
            raise ValueError(f"{path}:{j + 1}: the fenced block is not closed")
        examples.append(Example(words[0], words[1:], "".join(lines[j + 1:end]), i + 1))
        i = end + 1
    return examples


def hexdump(data):
    """16 bytes a line: the offset in hexadecimal (8 digits), the bytes, the printable ones."""
    out = []
    for at in range(0, len(data), 16):
        chunk = data[at:at + 16]
        hexes = " ".join(f"{b:02x}" for b in chunk)
        text = "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in chunk)
        out.append(f"{at:08x}  {hexes:<47}  |{text}|\n")
    return "".join(out)


class Failure(Exception):
    pass


def _run(argv, what):
    program = Path(argv[0])
    if not program.is_file():
        raise Failure(f"{what}: {program} is missing (build it first)")
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=300)


def _expect(result, status, what):
    if result.returncode != status:
        raise Failure(f"{what}: exit status {result.returncode}, expected {status}\n"
                      f"{result.stdout}{result.stderr}".rstrip())


def manifest_path(ex, scratch):
    """A manifest with data of its own sits in a folder of its own, beside that data."""
    if len(ex.args) > 1:
        return scratch / (ex.args[0] + ".d") / ex.args[0]
    return scratch / ex.args[0]


def write_files(examples, scratch):
    """Writes every example's block into SCRATCH under its name."""
    for ex in examples:
        if ex.kind in ("file", "manifest", "device") and ex.args:
            target = manifest_path(ex, scratch) if ex.kind == "manifest" else scratch / ex.args[0]
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(ex.text)
        if ex.kind == "manifest" and len(ex.args) > 1:
            shutil.copytree(PROJECT / ex.args[1], manifest_path(ex, scratch).parent / "data")


def _differences(expected, got):
    return "".join(difflib.unified_diff(expected.splitlines(keepends=True), got.splitlines(keepends=True),
                                        "the example", "derived", n=1))


def check_romtool(ex, scratch, romtool):
    if ex.kind == "manifest":
        image = scratch / (ex.args[0] + ".rom")
        _expect(_run([romtool, "pack", manifest_path(ex, scratch), "-o", image], "romtool pack"), 0, "romtool pack")
        _expect(_run([romtool, "verify", image], "romtool verify"), 0, "romtool verify")
        if len(ex.args) > 2:
            original = scratch / (ex.args[0] + ".original.rom")
            _expect(_run([romtool, "pack", PROJECT / ex.args[2], "-o", original], "romtool pack"), 0,
                    f"romtool pack {ex.args[2]}")
            if original.read_bytes() != image.read_bytes():
                raise Failure(f"the example packs to another image than {ex.args[2]}")
    elif ex.kind == "hexdump":
        image = scratch / (ex.args[0] + ".rom")
        if not image.is_file():
            raise Failure(f"{image.name} was not packed: its manifest example must come first")
        dump = hexdump(image.read_bytes())
        if dump != ex.text:
            raise Failure("the dump differs from the packed image's:\n" + _differences(ex.text, dump))
    elif ex.kind == "device":
        if len(ex.args) < 2:
            raise Failure("a device example names its description and the manifest of an image")
        image = scratch / (ex.args[1] + ".rom")
        if not image.is_file():
            raise Failure(f"{image.name} was not packed: its manifest example must come first")
        result = _run([romtool, "verify", "--device", scratch / ex.args[0], image], "romtool verify --device")
        _expect(result, 0, "romtool verify --device (the image must be accepted)")


def describe(devsim, description):
    result = _run([devsim, "describe", description], "devsim describe")
    _expect(result, 0, "devsim describe")
    return json.loads(result.stdout)


def check_devsim(ex, scratch, devsim):
    if ex.kind == "device":
        derived = describe(devsim, scratch / ex.args[0])
        if len(ex.args) > 2:
            original = describe(devsim, PROJECT / ex.args[2])
            differing = sorted(k for k in set(derived) | set(original)
                               if k != "path" and derived.get(k) != original.get(k))
            if differing:
                raise Failure(f"the example describes another device than {ex.args[2]}: {', '.join(differing)}")
    elif ex.kind == "env-dump":
        derived = describe(devsim, scratch / ex.args[0])["env_conf"]
        if derived != ex.text:
            raise Failure("the dump differs from what devsim derives:\n" + _differences(ex.text, derived))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("document", nargs="+")
    parser.add_argument("--romtool", help="the built romtool: check the manifests, dumps and descriptions")
    parser.add_argument("--devsim", help="sim/devsim/devsim: check the descriptions and dumps")
    args = parser.parse_args()
    if not args.romtool and not args.devsim:
        parser.error("name --romtool or --devsim (or both)")
    failures = checked = 0
    for doc in args.document:
        examples = parse(doc)
        with tempfile.TemporaryDirectory() as folder:
            scratch = Path(folder)
            write_files(examples, scratch)
            for ex in examples:
                steps = []
                if args.romtool and ex.kind in ("manifest", "hexdump", "device"):
                    steps.append(lambda ex=ex: check_romtool(ex, scratch, Path(args.romtool)))
                if args.devsim and ex.kind in ("device", "env-dump"):
                    steps.append(lambda ex=ex: check_devsim(ex, scratch, Path(args.devsim)))
                for step in steps:
                    checked += 1
                    try:
                        step()
                        print(f"ok   {ex.where(doc)}")
                    except Failure as e:
                        failures += 1
                        print(f"FAIL {ex.where(doc)}: {e}")
    if checked == 0:
        print("no example was checked")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
