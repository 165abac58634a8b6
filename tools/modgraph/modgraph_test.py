#!/usr/bin/env python3
"""modgraph on small trees: each case names the circles and breaches it must find, and no others."""

import io
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # the source tree stays as it is
sys.path.insert(0, str(HERE))
import modgraph  # noqa: E402


def make_tree(root, files):
    for rel, text in files.items():
        path = Path(root) / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        if text.startswith("#!"):
            path.chmod(0o755)


def inc(*names):
    return "".join(f'#include "{n}"\n' for n in names)


# (name, files, circles, breaches as (source, target))
CASES = [
    (
        "clean tree",
        {
            "log/logger.h": "#pragma once\n#include <cstdio>\n",
            "log/logger.cpp": inc("log/logger.h"),
            "image/rom.h": inc("log/logger.h"),
            "image/rom.cpp": inc("image/rom.h", "log/logger.h"),
            "image/rom_test.cpp": inc("image/rom.h", "tests/harness/harness.h", "image/testing/fixture.h"),
            "image/testing/fixture.h": inc("tools/builder/builder.h"),
            "tests/harness/harness.h": "",
            "tools/builder/builder.h": inc("image/rom.h"),
        },
        [],
        [],
    ),
    (
        "circle of two headers",
        {"a/x.h": inc("a/y.h"), "a/y.h": inc("x.h")},
        [["a/x", "a/y"]],
        [],
    ),
    (
        # Only the pair makes the circle: x.cpp uses y, y.h uses x.h.
        "header and source are one module",
        {
            "m/x.h": "",
            "m/x.cpp": inc("m/x.h", "m/y.h"),
            "m/y.h": inc("m/x.h"),
            "m/y.c": inc("y.h"),
            "m/x_test.cpp": inc("m/x.h", "m/y.h"),
        },
        [["m/x", "m/y"]],
        [],
    ),
    (
        # Three modules in a ring and a fourth hanging off it.
        "circle of three through sources",
        {
            "p/a.h": "",
            "p/a.cpp": inc("p/b.h"),
            "p/b.h": "",
            "p/b.cpp": inc("p/c.h"),
            "p/c.h": "",
            "p/c.cpp": inc("p/a.h", "p/d.h"),
            "p/d.h": "",
        },
        [["p/a", "p/b", "p/c"]],
        [],
    ),
    (
        "a test and its module are no circle",
        {"m/x.h": "", "m/x_test.cpp": inc("m/x.h"), "m/x.cpp": inc("m/x.h")},
        [],
        [],
    ),
    (
        # The including file's folder first, then the root: "util.h" is q/util.h here, not util.h.
        "include beside the file before the root",
        {"util.h": inc("q/a.h"), "q/util.h": "", "q/a.h": inc("util.h")},
        [],
        [],
    ),
    (
        "device program uses a host folder",
        {
            "flash/writer.cpp": inc("tools/imagebuilder/builder.h", "flash/writer.h"),
            "flash/writer.h": "",
            "upgrader/main.cpp": inc("sim/stub.h"),
            "log/net.h": inc("tests/harness/harness.h"),
            "env/env.cpp": inc("bench/b.h"),
            "flash/writer_test.cpp": inc("tools/imagebuilder/builder.h", "tests/harness/harness.h"),
            "tools/imagebuilder/builder.h": "",
            "tests/harness/harness.h": "",
            "sim/stub.h": "",
            "bench/b.h": "",
        },
        [],
        [
            ("env/env.cpp", "bench/b.h"),
            ("flash/writer.cpp", "tools/imagebuilder/builder.h"),
            ("log/net.h", "tests/harness/harness.h"),
            ("upgrader/main.cpp", "sim/stub.h"),
        ],
    ),
    (
        "only tests use testing/",
        {
            "semctrl/sem.cpp": inc("semctrl/testing/child.h"),
            "sim/tool/tool.cpp": inc("semctrl/testing/child.h"),
            "semctrl/sem_test.cpp": inc("semctrl/testing/child.h"),
            "semctrl/testing/child.h": inc("semctrl/testing/pipe.h"),
            "semctrl/testing/pipe.h": "",
        },
        [],
        [("semctrl/sem.cpp", "semctrl/testing/child.h"), ("sim/tool/tool.cpp", "semctrl/testing/child.h")],
    ),
    (
        # A script that puts its folder and a sibling on sys.path and imports
        # beside itself inside a function; the importer imports it back.
        "python circle through a late import",
        {
            "sim/lib/pkg/__init__.py": "",
            "sim/lib/pkg/device.py": "from .errors import Failure\n",
            "sim/lib/pkg/errors.py": "class Failure(Exception):\n    pass\n",
            "sim/run/main.py": (
                "import sys\nfrom pathlib import Path\n"
                "HERE = Path(__file__).resolve().parent\n"
                'sys.path.insert(0, str(HERE.parent / "lib"))\n'
                "sys.path.insert(0, str(HERE))\n"
                "from pkg import device\nimport json\n"
                "def late():\n    import summary\n"
            ),
            "sim/run/summary.py": "from main import late\n",
        },
        [["sim/run/main", "sim/run/summary"]],
        [],
    ),
    (
        # Relative imports inside a package, the package reached from a test
        # folder through parents[N], a script without a suffix.
        "python package imports",
        {
            "sim/dev/devlib/__init__.py": "",
            "sim/dev/devlib/a.py": "from . import b\n",
            "sim/dev/devlib/b.py": "from .c import thing\n",
            "sim/dev/devlib/c.py": "from .a import x\n",
            "sim/dev/tests/test_a.py": (
                "import sys\nfrom pathlib import Path\n"
                "sys.path.insert(0, str(Path(__file__).resolve().parents[1]))\n"
                'sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))\n'
                "from devlib import a\nimport helper\n"
            ),
            "sim/dev/tools/helper.py": "",
            "sim/dev/run": "#!/usr/bin/env python3\nfrom devlib.b import thing\n",
        },
        [["sim/dev/devlib/a", "sim/dev/devlib/b", "sim/dev/devlib/c"]],
        [],
    ),
    (
        # A tree's file named like a standard module is not what "import json"
        # finds through another script's sys.path insert.
        "python standard modules stay outside",
        {
            "sim/x/json.py": "import late\n",
            "sim/x/late.py": "import user\n",
            "sim/x/tool.py": "",
            "sim/z/boot.py": (
                "import sys\nfrom pathlib import Path\n"
                "TOP = Path(__file__).resolve().parent.parent\n"
                'sys.path.insert(0, str(TOP / "x"))\nsys.path.insert(0, str(TOP / "y"))\n'
            ),
            "sim/y/user.py": "import json\nimport tool\n",
        },
        [],
        [],
    ),
]


class ModgraphTest(unittest.TestCase):
    def test_cases(self):
        for name, files, want_circles, want_breaches in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_tree(root, files)
                tree = modgraph.scan(root)
                got_circles = modgraph.circles(modgraph.module_edges(tree))
                got_breaches = sorted((use.source, use.target) for use, _ in modgraph.breaches(tree))
                self.assertEqual(got_circles, want_circles)
                self.assertEqual(got_breaches, sorted(want_breaches))
                out = io.StringIO()
                self.assertEqual(modgraph.check(tree, out), not want_circles and not want_breaches, out.getvalue())

    def test_python_edges(self):
        # The edges behind the python cases, so that a resolution that finds
        # nothing cannot pass for a clean tree.
        files = dict(next(c[1] for c in CASES if c[0] == "python package imports"))
        files.update(next(c[1] for c in CASES if c[0] == "python circle through a late import"))
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, files)
            edges = modgraph.module_edges(modgraph.scan(root))
        self.assertEqual(set(edges["sim/dev/run"]), {"sim/dev/devlib/__init__", "sim/dev/devlib/b"})
        self.assertEqual(
            set(edges["sim/dev/tests/test_a"]), {"sim/dev/devlib/__init__", "sim/dev/devlib/a", "sim/dev/tools/helper"}
        )
        self.assertEqual(
            set(edges["sim/run/main"]), {"sim/lib/pkg/__init__", "sim/lib/pkg/device", "sim/run/summary"}
        )
        self.assertEqual(set(edges["sim/lib/pkg/device"]), {"sim/lib/pkg/errors"})
        files = dict(next(c[1] for c in CASES if c[0] == "python standard modules stay outside"))
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, files)
            edges = modgraph.module_edges(modgraph.scan(root))
        self.assertEqual(set(edges["sim/y/user"]), {"sim/x/tool"})
        self.assertEqual(set(edges["sim/x/late"]), {"sim/y/user"})

    def test_command(self):
        # Exit status and report of the program itself, and its two other views.
        clean = {"a/x.h": "", "a/x.cpp": inc("a/x.h"), "b/y.cpp": inc("a/x.h"), "b/y_test.cpp": inc("c/z.h"), "c/z.h": ""}
        broken = {"a/x.h": inc("a/y.h"), "a/y.h": inc("a/x.h"), "log/l.cpp": inc("sim/s.h"), "sim/s.h": ""}
        tool = [sys.executable, str(HERE / "modgraph.py")]
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, clean)
            ok = subprocess.run(tool + [root], capture_output=True, text=True)
            self.assertEqual(ok.returncode, 0, ok.stdout + ok.stderr)
            self.assertIn("0 circles, 0 layering breaches", ok.stdout)
            folders = subprocess.run(tool + ["--folders", root], capture_output=True, text=True, check=True).stdout
            self.assertIn("| b | a | c |", folders)
            graph = subprocess.run(tool + ["--dot", root], capture_output=True, text=True, check=True).stdout
            self.assertIn('"b/y" -> "a/x";', graph)
            self.assertTrue(graph.startswith("digraph"))
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, broken)
            bad = subprocess.run(tool + [root], capture_output=True, text=True)
            self.assertEqual(bad.returncode, 1)
            self.assertIn("circle: a/x <-> a/y", bad.stdout)
            self.assertIn("layering: log/l.cpp:1:", bad.stdout)
        missing = subprocess.run(tool + [os.path.join(root, "gone")], capture_output=True, text=True)
        self.assertEqual(missing.returncode, 2)


if __name__ == "__main__":
    unittest.main()
