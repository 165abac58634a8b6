#!/usr/bin/env python3
"""Runs the marked examples of a document against the programs they describe.

    check_examples.py DOCUMENT... [--romtool PATH] [--devsim PATH]
    check_examples.py --self-test

A fenced block preceded by an HTML comment `<!-- example: KIND ARGS -->` is an
example (blank lines may sit between the two); the comment is invisible in the
rendered page. Every example of a document is written into one scratch folder,
in the document's order, and then checked by its kind:

  file NAME                 the block is the file NAME (its text, final newline included)
  run                       the block is a shell session, see below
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

In a session a line "$ COMMAND" is run with /bin/sh in the scratch folder,
romtool's folder first in PATH; the lines after it, up to the next "$ ", are
what it prints (standard output and standard error together). A command
without lines is not checked for its output; a line "..." stands for any
lines. A command must exit 0, or N when it ends with "# exit N".

Run with --romtool PATH for the kinds romtool checks (manifest, hexdump, device, run),
with --devsim PATH for those devsim checks (device, env-dump). A program that is named
but missing fails the run; it is never skipped, and a document none of whose examples
was checked fails too. Exit status 0 when every example does what its document shows,
1 otherwise, 2 for a usage error.
"""

import argparse
import difflib
import json
import os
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
_EXIT = re.compile(r"#\s*exit\s+(\d+)\s*$")
# The fewest and the most ARGS of each kind.
KINDS = {"file": (1, 1), "run": (0, 0), "manifest": (1, 3), "hexdump": (1, 1), "device": (2, 3),
         "env-dump": (1, 1), "report": (0, 0)}
COMMAND_SECONDS = 300  # romtool's preflight alone may take 120 s


@dataclass
class Example:
    kind: str
    args: list
    text: str
    line: int  # of the mark, 1-based
    first: int = 0  # of the block's first line, 1-based

    def where(self, doc):
        return f"{doc}:{self.line}: example {self.kind} {' '.join(self.args)}".rstrip()


def parse(path):
    """The marked examples of the document PATH, in order; a mark not followed by a
    fenced block, or naming no known kind with its ARGS, is an error."""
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
        if words[0] not in KINDS:
            raise ValueError(f"{path}:{i + 1}: {words[0]!r} is no kind of example ({', '.join(KINDS)})")
        fewest, most = KINDS[words[0]]
        if not fewest <= len(words) - 1 <= most:
            wanted = f"{fewest} to {most}" if fewest != most else str(fewest or "no")
            raise ValueError(f"{path}:{i + 1}: an example {words[0]} takes {wanted} name(s) after its kind, "
                             f"not {len(words) - 1}")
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
        examples.append(Example(words[0], words[1:], "".join(lines[j + 1:end]), i + 1, j + 2))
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


def session(ex):
    """(line number, command, expected output lines or None, exit status) of each
    command of the run example EX."""
    steps = []
    for number, line in enumerate(ex.text.splitlines(), ex.first):
        if line.startswith("$ "):
            status = _EXIT.search(line)
            steps.append((number, line[2:], [], int(status.group(1)) if status else 0))
        elif not steps:
            raise Failure(f"line {number}: a session starts with a command (\"$ ...\")")
        else:
            steps[-1][2].append(line)
    return [(number, command, out or None, status) for number, command, out, status in steps]


def matches(expected, actual):
    """Whether the lines ACTUAL are the lines EXPECTED, "..." standing for any lines."""
    if not expected:
        return not actual
    if expected[0] == "...":
        return any(matches(expected[1:], actual[k:]) for k in range(len(actual) + 1))
    return bool(actual) and actual[0] == expected[0] and matches(expected[1:], actual[1:])


def _quoted(lines):
    return "".join(f"\n  | {line}" for line in lines)


def check_session_romtool(romtool):
    romtool = Path(romtool)
    if not (romtool.is_file() and os.access(romtool, os.X_OK)) or romtool.name != "romtool":
        raise Failure(f"{romtool}: not a romtool program (a session finds it through PATH)")


def run_command(command, expected, status, scratch, romtool):
    """Runs one command of a session, romtool's folder first in PATH."""
    env = dict(os.environ, PATH=str(Path(romtool).absolute().parent) + os.pathsep + os.environ.get("PATH", ""),
               LC_ALL="C")
    try:
        done = subprocess.run(["/bin/sh", "-c", command], cwd=scratch, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=COMMAND_SECONDS)
        output, code = done.stdout.decode(errors="replace"), done.returncode
    except subprocess.TimeoutExpired:
        output, code = "", None
    actual = output.split("\n")
    if actual and actual[-1] == "":
        actual.pop()
    if code != status:
        raise Failure(f"exit status {code}, the document says {status}" + _quoted(actual))
    if expected is not None and not matches(expected, actual):
        raise Failure("the document shows:" + _quoted(expected) + "\n  it printed:" + _quoted(actual))


def checks(ex, doc, scratch, romtool, devsim):
    """(where, step) of each check of EX with the programs named (None for one not named)."""
    found = []
    if romtool and ex.kind in ("manifest", "hexdump", "device"):
        found.append((ex.where(doc), lambda: check_romtool(ex, scratch, Path(romtool))))
    if devsim and ex.kind in ("device", "env-dump"):
        found.append((ex.where(doc), lambda: check_devsim(ex, scratch, Path(devsim))))
    if romtool and ex.kind == "run":
        try:
            check_session_romtool(romtool)
            steps = session(ex)
        except Failure as error:
            def refused(error=error):
                raise error
            return [(ex.where(doc), refused)]
        for number, command, expected, status in steps:
            found.append((f"{doc}:{number}: $ {command}",
                          lambda c=command, e=expected, s=status: run_command(c, e, s, scratch, romtool)))
    return found


def check_document(doc, romtool, devsim, out=sys.stdout):
    """Checks the examples of the document DOC; the number of failures."""
    try:
        examples = parse(doc)
    except (OSError, ValueError) as error:
        print(f"FAIL {error}", file=out)
        return 1
    failures = checked = 0
    with tempfile.TemporaryDirectory(prefix="examples-") as folder:
        scratch = Path(folder)
        write_files(examples, scratch)
        for ex in examples:
            for where, step in checks(ex, doc, scratch, romtool, devsim):
                checked += 1
                try:
                    step()
                    print(f"ok   {where}", file=out)
                except Failure as error:
                    failures += 1
                    print(f"FAIL {where}: {error}", file=out)
    if checked == 0:
        print(f"FAIL {doc}: no example was checked", file=out)
        return 1
    return failures


FAKE_ROMTOOL = """\
import pathlib, shutil, sys
a = sys.argv[1:]
if a[:1] == ["pack"]:
    manifest = pathlib.Path(a[1])
    for line in manifest.read_text().splitlines():
        if line == "unpackable" or (line.startswith("needs ") and not (manifest.parent / line[6:]).is_file()):
            sys.exit("pack: refused")
    shutil.copy(manifest, a[3])
elif a[:2] == ["verify", "--device"]:
    sys.exit(1 if "refuses" in pathlib.Path(a[2]).read_text() else 0)
elif a[:1] == ["verify"]:
    sys.exit(1 if "unsound" in pathlib.Path(a[1]).read_text() else 0)
else:
    print("the romtool under test")
"""
# describe: the description's lines without its comments, and its "env " lines as the dump.
FAKE_DEVSIM = """\
import json, pathlib, sys
text = pathlib.Path(sys.argv[2]).read_text()
if "indescribable" in text:
    sys.exit("describe: refused")
lines = [line for line in text.splitlines(keepends=True) if not line.startswith("#")]
print(json.dumps({"path": sys.argv[2], "lines": lines,
                  "env_conf": "".join(line[4:] for line in lines if line.startswith("env "))}))
"""


def _block(mark, body, fence="```"):
    return f"<!-- example: {mark} -->\n{fence}\n{body}\n{fence}\n\n"


def self_test():
    """The runner on small documents of its own: it fails where it must."""
    tools = Path(tempfile.mkdtemp(prefix="check-examples-selftest-"))
    try:
        for name, text in [("romtool", FAKE_ROMTOOL), ("devsim", FAKE_DEVSIM)]:
            (tools / name).write_text(f"#!{sys.executable}\n{text}")
            (tools / name).chmod(0o755)
        (tools / "data").mkdir()
        (tools / "data" / "blob.bin").write_text("blob\n")
        (tools / "project.toml").write_text("name tiny\n")
        (tools / "project-device.toml").write_text("# the project's\nmodel a\nenv mode=file\n")
        return _self_test(tools)
    finally:
        shutil.rmtree(tools, ignore_errors=True)


def _self_test(tools):
    note = _block("file a/note.txt", "hello")

    def run(body):
        return note + _block("run", body)

    tiny = _block("manifest tiny.toml", "name tiny")
    dump = f"00000000  {'6e 61 6d 65 20 74 69 6e 79 0a':<47}  |name tiny.|"
    device = "model a\nenv mode=file"
    romtool, devsim = tools / "romtool", tools / "devsim"
    both = (romtool, devsim)
    # (what, document, programs, whether it passes)
    cases = [
        # the marks and blocks
        ("no example", "# nothing\n```\n$ true\n```\n", both, False),
        ("a mark without a block", "<!-- example: run -->\ntext\n", both, False),
        ("a block that never ends", "<!-- example: run -->\n```\n$ true\n", both, False),
        ("a kind there is not", _block("script", "$ true"), both, False),
        ("a kind without its name", _block("file", "hello"), both, False),
        ("a kind with a name too many", _block("hexdump tiny.toml more", dump), both, False),
        ("blank lines before the block", "<!-- example: run -->\n\n```\n$ true\n```\n", both, True),
        ("a longer fence holds a shorter one", _block("file f", "```\nx\n```", "````")
         + _block("run", "$ cat f\n```\nx\n```"), both, True),
        ("a tilde fence", note + _block("run", "$ cat a/note.txt\nhello", "~~~"), both, True),
        # file, and a session
        ("output as shown", run("$ cat a/note.txt\nhello"), both, True),
        ("other output", run("$ cat a/note.txt\nhallo"), both, False),
        ("a line too many", run("$ cat a/note.txt\nhello\nhello"), both, False),
        ("the file ends with a newline", run("$ wc -c < a/note.txt\n6"), both, True),
        ("output not shown", run("$ echo anything"), both, True),
        ("standard error counts", run("$ echo oops >&2\noops"), both, True),
        ("elision", run("$ printf 'a\\nb\\nc\\n'\na\n...\nc"), both, True),
        ("elision of nothing", run("$ printf 'a\\nc\\n'\na\n...\nc"), both, True),
        ("elision does not excuse a wrong line", run("$ printf 'a\\nb\\n'\n...\nc"), both, False),
        ("a failing command", run("$ false"), both, False),
        ("the exit status it names", run("$ exit 3  # exit 3"), both, True),
        ("another exit status", run("$ true  # exit 3"), both, False),
        ("a later step fails", run("$ true\n$ false\n$ true"), both, False),
        ("a session that starts with output", run("hello\n$ true"), both, False),
        ("the folder holds the files", run("$ ls a\nnote.txt"), both, True),
        ("romtool's folder is first in PATH", run("$ romtool\nthe romtool under test"), both, True),
        ("a session without romtool", run("$ true"), (None, devsim), False),
        ("a romtool of another name", run("$ true"), (devsim, devsim), False),
        # manifest
        ("a manifest packs and verifies", tiny, both, True),
        ("a manifest pack refuses", _block("manifest m.toml", "unpackable"), both, False),
        ("an image verify finds unsound", _block("manifest m.toml", "unsound"), both, False),
        ("a manifest beside its data", _block(f"manifest m.toml {tools}/data", "needs data/blob.bin"), both, True),
        ("a manifest without the data it needs", _block("manifest m.toml", "needs data/blob.bin"), both, False),
        ("a manifest packs as the project's", _block(f"manifest m.toml {tools}/data {tools}/project.toml",
                                                     "name tiny"), both, True),
        ("a manifest packs unlike the project's", _block(f"manifest m.toml {tools}/data {tools}/project.toml",
                                                         "name other"), both, False),
        ("a missing romtool", tiny, (tools / "no-romtool", None), False),
        # hexdump
        ("the dump of the packed image", tiny + _block("hexdump tiny.toml", dump), both, True),
        ("a dump with a byte changed", tiny + _block("hexdump tiny.toml", dump.replace("6e 61", "6e 62")), both,
         False),
        ("a dump before its manifest", _block("hexdump tiny.toml", dump) + tiny, both, False),
        # device
        ("a device that takes the image", tiny + _block("device d.toml tiny.toml", device), both, True),
        ("a device that refuses the image", tiny + _block("device d.toml tiny.toml", "refuses"), both, False),
        ("a device before its image", _block("device d.toml tiny.toml", device) + tiny, both, False),
        ("a device devsim cannot describe", tiny + _block("device d.toml tiny.toml", "indescribable"),
         (None, devsim), False),
        ("a device as the project's", tiny + _block(f"device d.toml tiny.toml {tools}/project-device.toml",
                                                    device), both, True),
        ("a device unlike the project's", tiny + _block(f"device d.toml tiny.toml {tools}/project-device.toml",
                                                        "model b\nenv mode=file"), both, False),
        # env-dump
        ("the dump devsim derives", _block("file d.toml", device) + _block("env-dump d.toml", "mode=file"),
         both, True),
        ("a dump devsim does not derive", _block("file d.toml", device) + _block("env-dump d.toml", "mode=usb"),
         both, False),
        ("a missing devsim", _block("file d.toml", device) + _block("env-dump d.toml", "mode=file"),
         (None, tools / "no-devsim"), False),
        ("an env-dump with romtool alone checks nothing", _block("file d.toml", device)
         + _block("env-dump d.toml", "mode=file"), (romtool, None), False),
    ]
    failed = []
    for what, text, (romtool_path, devsim_path), passes in cases:
        doc, log = tools / "doc.md", tools / "log"
        doc.write_text(text)
        with open(log, "w") as out:
            failures = check_document(doc, romtool_path, devsim_path, out=out)
        if (failures == 0) != passes:
            failed.append(f"{what}: {'failed' if failures else 'passed'}, it must {'pass' if passes else 'fail'}"
                          + "".join("\n  " + line for line in log.read_text().splitlines()))
    for line in failed:
        print("FAILED " + line)
    print("self-test: " + ("failed" if failed else "ok"))
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("document", nargs="*")
    parser.add_argument("--romtool", help="the built romtool: check the manifests, dumps, descriptions and sessions")
    parser.add_argument("--devsim", help="sim/devsim/devsim: check the descriptions and dumps")
    parser.add_argument("--self-test", action="store_true", help="run the runner on documents of its own")
    args = parser.parse_args()
    if args.self_test:
        if args.document or args.romtool or args.devsim:
            parser.error("--self-test takes nothing else")
        return self_test()
    if not args.document:
        parser.error("name a document")
    if not args.romtool and not args.devsim:
        parser.error("name --romtool or --devsim (or both)")
    failures = sum(check_document(doc, args.romtool, args.devsim) for doc in args.document)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
