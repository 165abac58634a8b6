#!/usr/bin/env python3
"""The module graph of the tree and its rules.

A module is a C/C++ header with its sources (foo.h, foo.cpp and foo.c are the
one module foo) or a Python file. Its edges are the quoted includes, resolved
against the including file's folder and then the tree's root, and the Python
imports, resolved the way the scripts run: beside the importing file, through
the sys.path inserts the scripts make, and into the tree's packages.

Checks, exit status 1 when any fails:
- no circle: modules that reach each other through their edges, printed with
  the includes and imports between them;
- no layering breach, each printed on one line: the device program's sources
  use tools/, sim/, tests/ or bench/, or a file other than a test uses a
  testing/ folder.

  modgraph.py [ROOT]            the checks
  modgraph.py --dot [ROOT]      the module graph for Graphviz
  modgraph.py --folders [ROOT]  the folders each folder uses (a Markdown table)
"""

import argparse
import ast
import os
import re
import sys
from dataclasses import dataclass, field
from pathlib import PurePosixPath

C_SOURCES = (".c", ".cpp", ".h")
# The folders of the device program, and those it must never use.
DEVICE_FOLDERS = ("upgrader", "image", "env", "flash", "sys", "semctrl", "libupgrader", "libipc", "basicUI", "log")
HOST_FOLDERS = ("tools", "sim", "tests", "bench")
SKIPPED_DIRS = {"build", "fuzz-out", "__pycache__"}  # build trees and run output

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


@dataclass
class Use:
    """One include or import: the file and line that make it, the file it names."""

    source: str
    line: int
    target: str
    text: str


@dataclass
class Tree:
    root: str
    files: list = field(default_factory=list)  # paths relative to root, '/'-separated
    uses: list = field(default_factory=list)


def is_test_file(path):
    """Test code: the tests themselves and their support in testing/."""
    p = PurePosixPath(path)
    stem = p.stem
    if stem.endswith("_test") or (p.suffix == ".py" and stem.startswith("test_")):
        return True
    return "testing" in p.parts[:-1]


def module_of(path):
    """foo.h, foo.cpp and foo.c are one module; every other file is its own."""
    p = PurePosixPath(path)
    if p.suffix in C_SOURCES or p.suffix == ".py":
        return str(p.with_suffix(""))
    return path


def folder_of(path):
    parent = str(PurePosixPath(path).parent)
    return "." if parent == "" else parent


def is_python_script(full):
    try:
        with open(full, "rb") as f:
            first = f.readline(200)
    except OSError:
        return False
    return first.startswith(b"#!") and b"python" in first


def list_files(root):
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith(".") and d not in SKIPPED_DIRS)
        rel_dir = os.path.relpath(dirpath, root)
        for name in sorted(filenames):
            rel = name if rel_dir == "." else f"{rel_dir}/{name}".replace(os.sep, "/")
            full = os.path.join(dirpath, name)
            if name.endswith(C_SOURCES) or name.endswith(".py"):
                found.append(rel)
            elif "." not in name and os.access(full, os.X_OK) and is_python_script(full):
                found.append(rel)
    return found


def read_text(root, rel):
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        return f.read()


# C and C++ --------------------------------------------------------------------------------


def c_uses(root, rel, files):
    uses = []
    here = folder_of(rel)
    for number, line in enumerate(read_text(root, rel).splitlines(), 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        name = m.group(1)
        for base in (here, "."):
            candidate = os.path.normpath(os.path.join(base, name)).replace(os.sep, "/")
            if candidate in files:
                uses.append(Use(rel, number, candidate, line.strip()))
                break
    return uses


# Python -----------------------------------------------------------------------------------


class PathValue:
    """Evaluates the few expressions the scripts build their sys.path inserts from:
    Path(__file__), .resolve(), .parent, .parents[N], / "name", str(...) and names
    bound to these at the top of the module."""

    def __init__(self, root, rel):
        self.file = os.path.normpath(os.path.join(root, rel))
        self.names = {}

    def eval(self, node):
        if isinstance(node, ast.Name):
            if node.id == "__file__":
                return self.file
            return self.names.get(node.id)
        if isinstance(node, ast.Constant) and isinstance(node.value, str):
            return node.value
        if isinstance(node, ast.Call):
            func = node.func
            if isinstance(func, ast.Name) and func.id in ("Path", "str") and len(node.args) == 1:
                return self.eval(node.args[0])
            if isinstance(func, ast.Attribute) and func.attr in ("resolve", "absolute") and not node.args:
                return self.eval(func.value)
            if (
                isinstance(func, ast.Attribute)
                and func.attr == "dirname"
                and isinstance(func.value, ast.Attribute)
                and func.value.attr == "path"
                and len(node.args) == 1
            ):
                inner = self.eval(node.args[0])
                return os.path.dirname(inner) if inner else None
            return None
        if isinstance(node, ast.Attribute) and node.attr == "parent":
            inner = self.eval(node.value)
            return os.path.dirname(inner) if inner else None
        if isinstance(node, ast.Subscript) and isinstance(node.value, ast.Attribute) and node.value.attr == "parents":
            inner = self.eval(node.value.value)
            index = node.slice
            if inner and isinstance(index, ast.Constant) and isinstance(index.value, int):
                for _ in range(index.value + 1):
                    inner = os.path.dirname(inner)
                return inner
            return None
        if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Div):
            left, right = self.eval(node.left), self.eval(node.right)
            if left and right:
                return os.path.normpath(os.path.join(left, right))
        return None


def python_inserts(root, rel, module):
    """The folders (relative to root) that the file puts on sys.path."""
    values = PathValue(root, rel)
    for node in module.body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            value = values.eval(node.value)
            if value:
                values.names[node.targets[0].id] = value
    inserts = []
    for node in ast.walk(module):
        if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)):
            continue
        func = node.func
        if func.attr not in ("insert", "append") or not isinstance(func.value, ast.Attribute):
            continue
        if func.value.attr != "path" or not isinstance(func.value.value, ast.Name) or func.value.value.id != "sys":
            continue
        value = values.eval(node.args[-1]) if node.args else None
        if value:
            folder = os.path.relpath(value, os.path.realpath(root)).replace(os.sep, "/")
            if not folder.startswith(".."):
                inserts.append(folder)
    return inserts


def parse_python(root, rel):
    try:
        return ast.parse(read_text(root, rel), filename=rel)
    except SyntaxError:
        return None


def python_imports(module):
    """(line, dotted name, level, names imported from it, the statement) for every
    import in the file, those inside functions too."""
    for node in ast.walk(module):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield node.lineno, alias.name, 0, [], f"import {alias.name}"
        elif isinstance(node, ast.ImportFrom):
            names = [a.name for a in node.names]
            dotted = node.module or ""
            yield node.lineno, dotted, node.level, names, f"from {'.' * node.level}{dotted} import {', '.join(names)}"


def find_module(files, base, dotted):
    """The files that importing `dotted` from folder `base` runs: each package's
    __init__.py on the way and the module itself; empty when it is not there."""
    parts = [p for p in dotted.split(".") if p]
    found = []
    folder = base
    for i, part in enumerate(parts):
        path = part if folder == "." else f"{folder}/{part}"
        last = i == len(parts) - 1
        if f"{path}/__init__.py" in files:
            found.append(f"{path}/__init__.py")
            folder = path
            continue
        if last and f"{path}.py" in files:
            found.append(f"{path}.py")
            return found
        return []
    return found


def python_uses(root, rel, files, module, search_roots, inserts):
    here = folder_of(rel)
    stdlib = getattr(sys, "stdlib_module_names", frozenset())
    uses = []
    for line, dotted, level, names, text in python_imports(module):
        if level > 0:
            base = here
            for _ in range(level - 1):
                base = folder_of(base)
            bases = [base]
        else:
            own = [here] + inserts
            bases = own if dotted.split(".")[0] in stdlib else own + search_roots
        targets = []
        for base in bases:
            if dotted:
                targets = find_module(files, base, dotted)
                package = folder_of(targets[-1]) if targets and targets[-1].endswith("/__init__.py") else None
            else:  # from . import name
                init = f"{base}/__init__.py"
                targets = [init] if init in files else []
                package = base
            # from package import name: a submodule when there is one.
            if package is not None:
                for name in names:
                    sub = find_module(files, package, name)
                    if sub:
                        targets.append(sub[-1])
            if targets:
                break
        for target in dict.fromkeys(targets):
            if target != rel:
                uses.append(Use(rel, line, target, text))
    return uses


# The tree ---------------------------------------------------------------------------------


def scan(root):
    tree = Tree(root=root)
    tree.files = list_files(root)
    files = set(tree.files)
    python = {}
    for rel in tree.files:
        if not rel.endswith(C_SOURCES):
            module = parse_python(root, rel)
            if module is not None:
                python[rel] = module
    inserts = {rel: python_inserts(root, rel, module) for rel, module in python.items()}
    # Where an absolute import may land: every folder a script puts on sys.path,
    # and every folder that holds a package.
    search_roots = set()
    for folders in inserts.values():
        search_roots.update(folders)
    for rel in files:
        if rel.endswith("/__init__.py"):
            search_roots.add(folder_of(folder_of(rel)))
    search_roots = sorted(search_roots)
    for rel in tree.files:
        if rel.endswith(C_SOURCES):
            tree.uses.extend(c_uses(root, rel, files))
        elif rel in python:
            tree.uses.extend(python_uses(root, rel, files, python[rel], search_roots, inserts[rel]))
    return tree


def module_edges(tree):
    """{module: {module it uses: [the uses that make the edge]}}; nodes include lone modules."""
    edges = {module_of(f): {} for f in tree.files}
    for use in tree.uses:
        a, b = module_of(use.source), module_of(use.target)
        if a != b:
            edges[a].setdefault(b, []).append(use)
    return edges


def circles(edges):
    """The strongly connected components of more than one module, each sorted (Tarjan's, iterative)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for nxt in successors:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(edges.get(nxt, {})))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return sorted(found)


def breaches(tree):
    """(use, why) for every use the layering forbids."""
    found = []
    for use in tree.uses:
        if is_test_file(use.source):
            continue
        top = PurePosixPath(use.source).parts[0]
        target_top = PurePosixPath(use.target).parts[0]
        if top in DEVICE_FOLDERS and target_top in HOST_FOLDERS:
            found.append((use, f"the device program's {top}/ uses {target_top}/"))
        elif "testing" in PurePosixPath(use.target).parts[:-1]:
            found.append((use, "only tests use a testing/ folder"))
    return found


def folder_table(tree):
    """Markdown: each folder with the folders its program code uses and those its tests add."""
    program, tests = {}, {}
    for rel in tree.files:
        program.setdefault(folder_of(rel), set())
        tests.setdefault(folder_of(rel), set())
    for use in tree.uses:
        a, b = folder_of(use.source), folder_of(use.target)
        if a != b:
            (tests if is_test_file(use.source) else program)[a].add(b)
    lines = ["| folder | uses | its tests also use |", "|---|---|---|"]
    for folder in sorted(program):
        extra = tests[folder] - program[folder]
        lines.append(
            f"| {folder} | {', '.join(sorted(program[folder])) or '-'} | {', '.join(sorted(extra)) or '-'} |"
        )
    return "\n".join(lines)


def dot(edges):
    lines = ["digraph modules {", "  rankdir=LR;", "  node [shape=box, fontsize=10];"]
    by_folder = {}
    for module in edges:
        by_folder.setdefault(folder_of(module), []).append(module)
    for n, (folder, modules) in enumerate(sorted(by_folder.items())):
        lines.append(f'  subgraph "cluster_{n}" {{ label="{folder}";')
        for module in sorted(modules):
            lines.append(f'    "{module}" [label="{PurePosixPath(module).name}"];')
        lines.append("  }")
    for a in sorted(edges):
        for b in sorted(edges[a]):
            lines.append(f'  "{a}" -> "{b}";')
    lines.append("}")
    return "\n".join(lines)


def check(tree, out):
    """Prints every circle and breach; True when there is none."""
    edges = module_edges(tree)
    found_circles = circles(edges)
    found_breaches = breaches(tree)
    for component in found_circles:
        members = set(component)
        print(f"circle: {' <-> '.join(component)}", file=out)
        for a in component:
            for b, uses in sorted(edges[a].items()):
                if b in members:
                    for use in uses:
                        print(f"  {a} -> {b}: {use.source}:{use.line}: {use.text}", file=out)
    for use, why in found_breaches:
        print(f"layering: {use.source}:{use.line}: {use.text}: {why}", file=out)
    modules = len(edges)
    count = sum(len(v) for v in edges.values())
    print(
        f"{modules} modules, {count} edges: {len(found_circles)} circles, {len(found_breaches)} layering breaches",
        file=out,
    )
    return not found_circles and not found_breaches


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("root", nargs="?", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    shown = parser.add_mutually_exclusive_group()
    shown.add_argument("--dot", action="store_true", help="print the module graph for Graphviz")
    shown.add_argument("--folders", action="store_true", help="print the folders each folder uses")
    args = parser.parse_args(argv)
    root = os.path.realpath(args.root)
    if not os.path.isdir(root):
        print(f"modgraph: {args.root}: not a folder", file=sys.stderr)
        return 2
    tree = scan(root)
    if args.dot:
        print(dot(module_edges(tree)))
        return 0
    if args.folders:
        print(folder_table(tree))
        return 0
    return 0 if check(tree, sys.stdout) else 1


if __name__ == "__main__":
    sys.exit(main())
