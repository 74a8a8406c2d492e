#!/usr/bin/env python3
"""Include check of the tree's layers.

The layers and their folders are read from src/CMakeLists.txt: the order of the
zarnock_layer() calls is the layer order, and each call lists its folders. A
library file may include headers of its own layer and of earlier layers only;
a test under src/test/<layer>/ may include what that layer may, plus the shared
fixtures, and what those fixtures include counts as included by the test. Every
include that names a layer's folder must exist there. Cycles between the
tree's headers are reported too.

Usage: check-layers.py [ROOT]      (ROOT defaults to the current directory)
Exits 0 when the tree is clean, 1 with one line per problem otherwise.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
CALL = re.compile(r'zarnock_layer\(\s*(\w+)(.*?)\)', re.S)
KEYWORDS = {"DIRS", "DEPS"}
# The programs' entry units are the only sources allowed in src/ itself.
PROGRAM_UNITS = {"zarnockd.cpp", "zarnock-cli.cpp"}
SOURCE_SUFFIXES = (".h", ".cpp", ".c")


def read_layers(cmake_path):
    """Returns [(layer, [folders])] in the order of the zarnock_layer() calls."""
    text = re.sub(r'#[^\n]*', '', open(cmake_path, encoding="utf-8").read())
    layers = []
    for name, body in CALL.findall(text):
        words = body.split()
        dirs, current = [], None
        for w in words:
            if w in KEYWORDS:
                current = w
            elif current == "DIRS":
                dirs.append(w.rstrip("/"))
        layers.append((name, dirs))
    return layers


def project_includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return INCLUDE.findall(f.read())


class Tree:
    def __init__(self, root):
        self.src = os.path.join(root, "src")
        self.layers = read_layers(os.path.join(self.src, "CMakeLists.txt"))
        self.rank = {name: i for i, (name, _) in enumerate(self.layers)}
        self.folders = {d: name for name, dirs in self.layers for d in dirs}
        self.files = set()
        for dirpath, _, names in os.walk(self.src):
            for n in names:
                if n.endswith(SOURCE_SUFFIXES):
                    self.files.add(os.path.relpath(os.path.join(dirpath, n), self.src).replace(os.sep, "/"))
        self.problems = []

    def layer_of_library_file(self, rel):
        """The layer of a library path, or None when it is not in a listed folder."""
        return self.folders.get(os.path.dirname(rel))

    def names_the_tree(self, inc):
        first = inc.split("/")[0]
        return "/" in inc and (first in self.rank or first in ("test", "bench"))

    def check_library_include(self, rel, rank, inc, via=None):
        where = rel if via is None else f"{rel} (through {via})"
        if inc not in self.files:
            if self.names_the_tree(inc):
                self.problems.append(f"{where}: includes <{inc}>, which is not in the tree")
            return
        if inc.startswith(("test/", "bench/")):
            self.problems.append(f"{where}: includes <{inc}>, a test or benchmark file")
            return
        target = self.layer_of_library_file(inc)
        if target is None:
            self.problems.append(f"{where}: includes <{inc}>, which is in no layer's folder")
        elif self.rank[target] > rank:
            self.problems.append(
                f"{where}: includes <{inc}> of layer {target}, above its own layer {self.layers[rank][0]}")

    def check(self):
        for rel in sorted(self.files):
            parts = rel.split("/")
            if len(parts) == 1:
                if rel not in PROGRAM_UNITS:
                    self.problems.append(f"{rel}: only the programs' entry units may sit in src/")
                continue
            top = parts[0]
            if top == "bench":
                for inc in project_includes(os.path.join(self.src, rel)):
                    if inc not in self.files and self.names_the_tree(inc):
                        self.problems.append(f"{rel}: includes <{inc}>, which is not in the tree")
                continue
            if top == "test":
                self.check_test(rel)
                continue
            layer = self.layer_of_library_file(rel)
            if layer is None:
                self.problems.append(f"{rel}: not in a folder that src/CMakeLists.txt lists for a layer")
                continue
            if top != layer:
                self.problems.append(f"{rel}: listed for layer {layer} but lies under src/{top}/")
            for inc in project_includes(os.path.join(self.src, rel)):
                self.check_library_include(rel, self.rank[layer], inc)
        self.check_cycles()
        return self.problems

    def check_test(self, rel):
        parts = rel.split("/")
        if parts[1] == "fixtures":
            return  # checked through the tests that include them
        if parts[1] == "fuzz":
            return  # fuzz targets link every layer
        if parts[1] not in self.rank:
            if rel.endswith(SOURCE_SUFFIXES) and len(parts) > 2:
                self.problems.append(f"{rel}: test folder {parts[1]} names no layer")
            return
        rank = self.rank[parts[1]]
        seen = set()
        stack = [(inc, None) for inc in project_includes(os.path.join(self.src, rel))]
        while stack:
            inc, via = stack.pop()
            if (inc, via) in seen:
                continue
            seen.add((inc, via))
            if inc.startswith("test/fixtures/"):
                if inc not in self.files:
                    self.problems.append(f"{rel}: includes <{inc}>, which is not in the tree")
                    continue
                for sub in project_includes(os.path.join(self.src, inc)):
                    stack.append((sub, inc))
            else:
                self.check_library_include(rel, rank, inc, via)

    def check_cycles(self):
        headers = {f for f in self.files if f.endswith(".h") and not f.startswith(("test/", "bench/"))}
        graph = {h: [i for i in project_includes(os.path.join(self.src, h)) if i in headers] for h in headers}
        state = {}
        reported = set()

        def visit(node, path):
            state[node] = 1
            path.append(node)
            for nxt in graph[node]:
                if state.get(nxt) == 1:
                    cycle = path[path.index(nxt):]
                    key = frozenset(cycle)
                    if key not in reported:
                        reported.add(key)
                        self.problems.append("include cycle: " + " -> ".join(cycle + [nxt]))
                elif nxt not in state:
                    visit(nxt, path)
            path.pop()
            state[node] = 2

        sys.setrecursionlimit(10000)
        for h in sorted(headers):
            if h not in state:
                visit(h, [])


def main(argv):
    root = argv[1] if len(argv) > 1 else "."
    problems = Tree(root).check()
    for p in problems:
        print(p)
    if problems:
        print(f"check-layers: {len(problems)} problem(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
