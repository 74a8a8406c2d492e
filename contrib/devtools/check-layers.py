#!/usr/bin/env python3
"""Include check of the tree's layers.

The layers and their folders are read from src/CMakeLists.txt: the order of the
zarnock_layer() calls is the layer order, and each call lists its folders. A
library file may include headers of its own layer and of earlier layers only;
a test under src/test/<layer>/ may include what that layer may, plus the shared
fixtures, and what those fixtures include counts as included by the test. Every
include that names a layer's folder must exist there. Cycles between the
tree's headers are reported too.

A layer whose call says ORDERED (the node's and the wallet's) has an order of
its own: its folders, in the order listed, are its subsystems, and a library
file of that layer includes headers of its own subsystem and of the
subsystems listed before it only, so no two of them include each other.
Tests are free of that order (a test may set up a real node from any part of
its layer).

The layers built over the node (wallet, zmq, cli) reach it through a narrow
door: their library files include from src/node/ only the abstract interface
headers, the shared kernel and the RPC framework with its shared helpers.
Their tests are exempt.

Usage: check-layers.py [ROOT]      (ROOT defaults to the current directory)
Exits 0 when the tree is clean, 1 with one line per problem otherwise.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
CALL = re.compile(r'zarnock_layer\(\s*(\w+)(.*?)\)', re.S)
KEYWORDS = {"DIRS", "DEPS"}
FLAGS = {"ORDERED"}
# The layers over the node, and the node folders they may include from.
NODE_FACING_LAYERS = {"wallet", "zmq", "cli"}
NODE_OPEN_FOLDERS = ("node/kernel", "node/interfaces", "node/rpc")
# The programs' entry units are the only sources allowed in src/ itself.
PROGRAM_UNITS = {"zarnockd.cpp", "zarnock-cli.cpp"}
SOURCE_SUFFIXES = (".h", ".cpp", ".c")


def read_layers(cmake_path):
    """Returns [(layer, [folders], ordered)] in the order of the zarnock_layer()
    calls; `ordered` when the call says its folders are in dependency order."""
    text = re.sub(r'#[^\n]*', '', open(cmake_path, encoding="utf-8").read())
    layers = []
    for name, body in CALL.findall(text):
        words = body.split()
        dirs, current, ordered = [], None, False
        for w in words:
            if w in FLAGS:
                ordered = True
                current = None
            elif w in KEYWORDS:
                current = w
            elif current == "DIRS":
                dirs.append(w.rstrip("/"))
        layers.append((name, dirs, ordered))
    return layers


def project_includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return INCLUDE.findall(f.read())


class Tree:
    def __init__(self, root):
        self.src = os.path.join(root, "src")
        self.layers = read_layers(os.path.join(self.src, "CMakeLists.txt"))
        self.rank = {name: i for i, (name, _, _) in enumerate(self.layers)}
        self.folders = {d: name for name, dirs, _ in self.layers for d in dirs}
        # The rank of each folder of an ordered layer within that layer.
        self.subsystem_rank = {d: i for _, dirs, ordered in self.layers if ordered for i, d in enumerate(dirs)}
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

    def check_subsystem_include(self, rel, inc):
        """Within an ordered layer: `inc` must be of `rel`'s subsystem or an earlier one."""
        own, target = os.path.dirname(rel), os.path.dirname(inc)
        if own not in self.subsystem_rank or target not in self.subsystem_rank:
            return
        if self.folders[own] != self.folders[target]:
            return
        if self.subsystem_rank[target] > self.subsystem_rank[own]:
            self.problems.append(f"{rel}: includes <{inc}> of subsystem {target}, after its own subsystem {own}")

    def check_node_facing_include(self, rel, layer, inc):
        """The layers over the node include only its open folders."""
        if layer not in NODE_FACING_LAYERS or not inc.startswith("node/") or inc not in self.files:
            return
        if os.path.dirname(inc) not in NODE_OPEN_FOLDERS:
            self.problems.append(
                f"{rel}: includes <{inc}>; layer {layer} may include from the node only "
                + ", ".join(f + "/" for f in NODE_OPEN_FOLDERS))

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
                self.check_subsystem_include(rel, inc)
                self.check_node_facing_include(rel, layer, inc)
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
