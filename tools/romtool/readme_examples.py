#!/usr/bin/env python3
"""Runs the examples of a README against a built romtool.

    readme_examples.py ROMTOOL README
    readme_examples.py --self-test

A fenced block right after one of these HTML comments is an example (the
README explains the same at its top, for its writers):

    <!-- example: file NAME -->   the block is written to NAME
    <!-- example: run -->         the block is a session, run line by line

In a session a line "$ COMMAND" is run with /bin/sh in the examples' folder,
ROMTOOL's folder first in PATH; the lines after it, up to the next "$ ", are
what it prints (standard output and standard error together). A command
without lines is not checked for its output; a line "..." stands for any
lines. A command must exit 0, or N when it ends with "# exit N". Every block
of the README runs in order in one temporary folder, removed afterwards.
Exit status 0 when every example does what its README shows, 1 otherwise
(no example at all is a failure too), 2 for a usage error.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

MARK = re.compile(r"^<!--\s*example:\s*(file\s+(?P<name>\S+)|(?P<run>run))\s*-->\s*$")
FENCE = re.compile(r"^(```+|~~~+)")
EXIT = re.compile(r"#\s*exit\s+(\d+)\s*$")
COMMAND_SECONDS = 300  # the preflight alone may take 120 s


def blocks(text):
    """(line number, kind, name, lines) of each marked fenced block."""
    lines = text.split("\n")
    found = []
    i = 0
    while i < len(lines):
        mark = MARK.match(lines[i])
        if not mark:
            i += 1
            continue
        start = i + 1
        fence = FENCE.match(lines[start]) if start < len(lines) else None
        if not fence:
            raise ValueError(f"line {i + 1}: an example mark must be followed by a fenced block")
        end = start + 1
        while end < len(lines) and not lines[end].startswith(fence.group(1)):
            end += 1
        if end == len(lines):
            raise ValueError(f"line {start + 1}: the fenced block never ends")
        kind = "run" if mark.group("run") else "file"
        found.append((start + 1, kind, mark.group("name"), lines[start + 1:end]))
        i = end + 1
    return found


def steps(first_line, lines):
    """(line number, command, expected output lines or None, exit status) of a session."""
    result = []
    for offset, line in enumerate(lines):
        number = first_line + 1 + offset
        if line.startswith("$ "):
            command = line[2:]
            status = EXIT.search(command)
            result.append([number, command, [], int(status.group(1)) if status else 0])
        elif not result:
            raise ValueError(f"line {number}: a session starts with a command (\"$ ...\")")
        else:
            result[-1][2].append(line)
    return [(n, c, out if out else None, s) for n, c, out, s in result]


def matches(expected, actual):
    """Whether the lines `actual` are the lines `expected`, "..." standing for any lines."""
    if not expected:
        return not actual
    if expected[0] == "...":
        return any(matches(expected[1:], actual[k:]) for k in range(len(actual) + 1))
    return bool(actual) and actual[0] == expected[0] and matches(expected[1:], actual[1:])


def run_examples(readme_path, text, romtool_dir, out=sys.stdout):
    """Failures (texts) of the README's examples, run in a fresh folder."""
    try:
        found = blocks(text)
    except ValueError as error:
        return [f"{readme_path}: {error}"]
    if not found:
        return [f"{readme_path}: no example marked (<!-- example: run --> or <!-- example: file NAME -->)"]
    failures = []
    folder = tempfile.mkdtemp(prefix="romtool-readme-")
    env = dict(os.environ, PATH=romtool_dir + os.pathsep + os.environ.get("PATH", ""), LC_ALL="C")
    try:
        for first_line, kind, name, lines in found:
            if kind == "file":
                path = os.path.join(folder, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write("\n".join(lines) + "\n")
                continue
            try:
                session = steps(first_line, lines)
            except ValueError as error:
                failures.append(f"{readme_path}: {error}")
                continue
            for number, command, expected, status in session:
                try:
                    done = subprocess.run(["/bin/sh", "-c", command], cwd=folder, env=env, stdout=subprocess.PIPE,
                                          stderr=subprocess.STDOUT, timeout=COMMAND_SECONDS)
                    output, code = done.stdout.decode(errors="replace"), done.returncode
                except subprocess.TimeoutExpired:
                    output, code = "", None
                actual = output.split("\n")
                if actual and actual[-1] == "":
                    actual.pop()
                where = f"{readme_path}:{number}: $ {command}"
                if code != status:
                    failures.append(f"{where}\n  exit status {code}, the README says {status}\n"
                                    + "".join(f"  | {line}\n" for line in actual))
                elif expected is not None and not matches(expected, actual):
                    failures.append(f"{where}\n  the README shows:\n" + "".join(f"  | {line}\n" for line in expected)
                                    + "  it printed:\n" + "".join(f"  | {line}\n" for line in actual))
                else:
                    print(f"ok {where}", file=out)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return failures


def self_test():
    """The checker on small READMEs of its own: it fails where it must."""
    session = "<!-- example: file a/note.txt -->\n```\nhello\n```\n\n<!-- example: run -->\n```\n{}\n```\n"
    cases = [
        ("output as shown", "$ cat a/note.txt\nhello", True),
        ("other output", "$ cat a/note.txt\nhallo", False),
        ("a line too many", "$ cat a/note.txt\nhello\nhello", False),
        ("output not shown", "$ echo anything", True),
        ("standard error counts", "$ echo oops >&2\noops", True),
        ("elision", "$ printf 'a\\nb\\nc\\n'\na\n...\nc", True),
        ("elision of nothing", "$ printf 'a\\nc\\n'\na\n...\nc", True),
        ("elision does not excuse a wrong line", "$ printf 'a\\nb\\n'\n...\nc", False),
        ("a failing command", "$ false", False),
        ("the exit status it names", "$ exit 3  # exit 3", True),
        ("another exit status", "$ true  # exit 3", False),
        ("a later step fails", "$ true\n$ false\n$ true", False),
        ("the folder holds the files", "$ ls a\nnote.txt", True),
        ("romtool's folder is first in PATH", "$ romtool\nthe romtool under test", True),
    ]
    tools = tempfile.mkdtemp(prefix="romtool-readme-selftest-")
    failed = []
    try:
        with open(os.path.join(tools, "romtool"), "w") as f:
            f.write("#!/bin/sh\necho the romtool under test\n")
        os.chmod(os.path.join(tools, "romtool"), 0o755)
        quiet = open(os.devnull, "w")
        for name, body, passes in cases:
            failures = run_examples("self-test", session.format(body), tools, out=quiet)
            if (not failures) != passes:
                failed.append(f"{name}: {'failed' if failures else 'passed'}, it must {'pass' if passes else 'fail'}"
                              + "".join("\n  " + line for line in failures))
        for name, text in [("no example", "# nothing\n```\n$ true\n```\n"),
                           ("a mark without a block", "<!-- example: run -->\ntext\n"),
                           ("a block that never ends", "<!-- example: run -->\n```\n$ true\n")]:
            if not run_examples("self-test", text, tools, out=quiet):
                failed.append(f"{name}: passed, it must fail")
    finally:
        shutil.rmtree(tools, ignore_errors=True)
    for line in failed:
        print("FAILED " + line)
    print("self-test: " + ("failed" if failed else "ok"))
    return 1 if failed else 0


def main(argv):
    if argv == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    romtool, readme = argv
    if not (os.path.isfile(romtool) and os.access(romtool, os.X_OK)) or os.path.basename(romtool) != "romtool":
        print(f"{romtool}: not a romtool program", file=sys.stderr)
        return 1
    with open(readme) as f:
        text = f.read()
    failures = run_examples(readme, text, os.path.dirname(os.path.abspath(romtool)))
    for failure in failures:
        print("FAILED " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
