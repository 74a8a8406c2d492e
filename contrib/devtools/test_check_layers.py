#!/usr/bin/env python3
"""Shows that check-layers.py refuses what it must: a copy of the real tree
with one planted upward include fails (between layers, between two node
subsystems, and between two wallet subsystems), as does a wallet layer added to the copy that includes a node
implementation header, and small trees with a header that is in no layer, a
test that reaches a higher layer through a fixture, a loose unit in src/, and a
cycle; the unchanged copy passes."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check-layers.py")
ROOT = os.path.dirname(os.path.dirname(HERE))


def run_check(root):
    p = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return p.returncode, p.stdout


def write(root, rel, text):
    path = os.path.join(root, "src", rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


SMALL_CMAKE = """
zarnock_layer(util
  DIRS util/base)
zarnock_layer(consensus
  DIRS consensus/chain
  DEPS zarnock_util)
"""


class RealTree(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        shutil.copytree(os.path.join(ROOT, "src"), os.path.join(self.tmp, "src"))

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_unchanged_copy_passes(self):
        rc, out = run_check(self.tmp)
        self.assertEqual(rc, 0, out)

    def test_planted_upward_include_fails(self):
        path = os.path.join(self.tmp, "src", "util", "base", "check.h")
        with open(path, "a") as f:
            f.write("\n#include <common/options/args.h>\n")
        rc, out = run_check(self.tmp)
        self.assertEqual(rc, 1)
        self.assertIn("util/base/check.h: includes <common/options/args.h> of layer common, above its own layer util", out)

    def test_planted_upward_include_between_node_subsystems_fails(self):
        path = os.path.join(self.tmp, "src", "node", "blockstorage", "blockmanager.h")
        with open(path, "a") as f:
            f.write("\n#include <node/mempool/txmempool.h>\n")
        rc, out = run_check(self.tmp)
        self.assertEqual(rc, 1)
        self.assertIn("node/blockstorage/blockmanager.h: includes <node/mempool/txmempool.h> of subsystem "
                      "node/mempool, after its own subsystem node/blockstorage", out)

    def test_planted_upward_includes_between_wallet_subsystems_fail(self):
        cases = [
            # The records reaching the wallet object that loads them.
            ("wallet/walletdb/walletdb.h", "wallet/wallet/wallet.h", "wallet/wallet", "wallet/walletdb"),
            # A key manager reaching the wallet object instead of its storage interface.
            ("wallet/scriptpubkeyman/legacy_spkm.h", "wallet/wallet/watchonly_export.h", "wallet/wallet",
             "wallet/scriptpubkeyman"),
            # The stored form of a transaction reaching the records that store it.
            ("wallet/transaction/transaction.cpp", "wallet/walletdb/walletdb.h", "wallet/walletdb",
             "wallet/transaction"),
            # The wallet object reaching the interfaces built over it.
            ("wallet/wallet/context.cpp", "wallet/interfaces/wallet.h", "wallet/interfaces", "wallet/wallet"),
        ]
        for unit, inc, target, own in cases:
            with self.subTest(unit=unit):
                path = os.path.join(self.tmp, "src", unit)
                with open(path) as f:
                    original = f.read()
                with open(path, "a") as f:
                    f.write(f"\n#include <{inc}>\n")
                rc, out = run_check(self.tmp)
                with open(path, "w") as f:
                    f.write(original)
                self.assertEqual(rc, 1, out)
                self.assertIn(f"{unit}: includes <{inc}> of subsystem {target}, after its own subsystem {own}", out)

    def test_wallet_test_may_include_any_wallet_subsystem(self):
        path = os.path.join(self.tmp, "src", "test", "wallet", "walletdb", "walletdb_records_tests.cpp")
        with open(path, "a") as f:
            f.write("\n#include <wallet/rpc/util.h>\n#include <wallet/wallet/wallet.h>\n")
        rc, out = run_check(self.tmp)
        self.assertEqual(rc, 0, out)

    def test_node_test_may_include_any_node_subsystem(self):
        path = os.path.join(self.tmp, "src", "test", "node", "kvstore", "dbwrapper_tests.cpp")
        with open(path, "a") as f:
            f.write("\n#include <node/init/shutdown.h>\n")
        rc, out = run_check(self.tmp)
        self.assertEqual(rc, 0, out)

    def add_wallet_layer(self, unit_text, test_text=None):
        """Adds a unit to the copy's wallet layer (a subsystem of its own,
        the layer's first), in the layer's place over the node."""
        cmake = os.path.join(self.tmp, "src", "CMakeLists.txt")
        with open(cmake) as f:
            text = f.read()
        head = "zarnock_layer(wallet ORDERED\n  DIRS "
        self.assertIn(head, text)
        with open(cmake, "w") as f:
            f.write(text.replace(head, head + "wallet/core ", 1))
        write(self.tmp, "wallet/core/wallet.cpp", unit_text)
        if test_text is not None:
            write(self.tmp, "test/wallet/core/wallet_tests.cpp", test_text)

    def test_wallet_unit_through_the_open_node_folders_passes(self):
        self.add_wallet_layer("#include <node/interfaces/chain.h>\n#include <node/kernel/validation_lock.h>\n"
                              "#include <node/rpc/util.h>\n")
        rc, out = run_check(self.tmp)
        self.assertEqual(rc, 0, out)

    def test_wallet_unit_including_a_node_implementation_header_fails(self):
        self.add_wallet_layer("#include <node/interfaces/chain.h>\n#include <node/validation/chainstate.h>\n")
        rc, out = run_check(self.tmp)
        self.assertEqual(rc, 1)
        self.assertIn("wallet/core/wallet.cpp: includes <node/validation/chainstate.h>; layer wallet may include "
                      "from the node only node/kernel/, node/interfaces/, node/rpc/", out)

    def test_wallet_test_may_include_node_implementation_headers(self):
        self.add_wallet_layer("#include <node/interfaces/chain.h>\n",
                              "#include <node/validation/chainstate.h>\n#include <node/mempool/txmempool.h>\n")
        rc, out = run_check(self.tmp)
        self.assertEqual(rc, 0, out)

    def test_test_including_a_higher_layer_fails(self):
        path = os.path.join(self.tmp, "src", "test", "crypto", "hash", "sha256_tests.cpp")
        with open(path, "a") as f:
            f.write("\n#include <consensus/serialize/serialize.h>\n")
        rc, out = run_check(self.tmp)
        self.assertEqual(rc, 1)
        self.assertIn("sha256_tests.cpp: includes <consensus/serialize/serialize.h> of layer consensus", out)


class SmallTrees(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        write(self.tmp, "CMakeLists.txt", SMALL_CMAKE)
        write(self.tmp, "util/base/a.h", "#include <vector>\n")
        write(self.tmp, "consensus/chain/b.h", "#include <util/base/a.h>\n")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_clean_small_tree_passes(self):
        self.assertEqual(run_check(self.tmp)[0], 0)

    def test_missing_header_of_a_layer_fails(self):
        write(self.tmp, "consensus/chain/c.cpp", "#include <util/base/gone.h>\n")
        rc, out = run_check(self.tmp)
        self.assertEqual(rc, 1)
        self.assertIn("includes <util/base/gone.h>, which is not in the tree", out)

    def test_unlisted_folder_fails(self):
        write(self.tmp, "util/extra/d.h", "\n")
        rc, out = run_check(self.tmp)
        self.assertEqual(rc, 1)
        self.assertIn("util/extra/d.h: not in a folder", out)

    def test_upward_include_through_a_fixture_fails(self):
        write(self.tmp, "test/fixtures/f.h", "#include <consensus/chain/b.h>\n")
        write(self.tmp, "test/util/base/a_tests.cpp", "#include <test/fixtures/f.h>\n")
        rc, out = run_check(self.tmp)
        self.assertEqual(rc, 1)
        self.assertIn("test/util/base/a_tests.cpp (through test/fixtures/f.h): includes <consensus/chain/b.h>", out)

    def test_loose_unit_in_src_fails(self):
        write(self.tmp, "loose.cpp", "\n")
        rc, out = run_check(self.tmp)
        self.assertEqual(rc, 1)
        self.assertIn("loose.cpp: only the programs' entry units", out)

    def test_ordered_layer_keeps_its_folder_order(self):
        with open(os.path.join(self.tmp, "src", "CMakeLists.txt"), "a") as f:
            f.write("zarnock_layer(node ORDERED\n  DIRS node/low node/high\n  DEPS zarnock_consensus)\n")
        write(self.tmp, "node/low/l.h", "#include <consensus/chain/b.h>\n")
        write(self.tmp, "node/high/h.h", "#include <node/low/l.h>\n")
        self.assertEqual(run_check(self.tmp)[0], 0)
        write(self.tmp, "node/low/l.cpp", "#include <node/high/h.h>\n")
        rc, out = run_check(self.tmp)
        self.assertEqual(rc, 1)
        self.assertIn("node/low/l.cpp: includes <node/high/h.h> of subsystem node/high, after its own subsystem "
                      "node/low", out)

    def test_unordered_layer_has_no_folder_order(self):
        with open(os.path.join(self.tmp, "src", "CMakeLists.txt"), "a") as f:
            f.write("zarnock_layer(node\n  DIRS node/low node/high\n  DEPS zarnock_consensus)\n")
        write(self.tmp, "node/high/h.h", "\n")
        write(self.tmp, "node/low/l.cpp", "#include <node/high/h.h>\n")
        self.assertEqual(run_check(self.tmp)[0], 0)

    def test_cycle_fails(self):
        write(self.tmp, "util/base/a.h", "#include <util/base/e.h>\n")
        write(self.tmp, "util/base/e.h", "#include <util/base/a.h>\n")
        rc, out = run_check(self.tmp)
        self.assertEqual(rc, 1)
        self.assertIn("include cycle:", out)


if __name__ == "__main__":
    unittest.main()
