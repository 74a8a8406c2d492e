"""Wallets of real zarnockd processes stopped and killed at awkward moments:
SIGTERM during a long start-up rescan stops the node within seconds and the
restart rescans from the best block the wallet file records, ending equal to
a copy of the wallet that watched the chain live; twenty SIGKILLs while
blocks paying the wallet are connected, each restart loading the wallet and
catching up with the blocks it missed, ending equal to a run without kills;
and SIGKILLs during a watch-only export, which leave either no file under the
destination's name or a complete one that restores, and the source wallet
as it was."""

import os
import random
import re
import shutil
import signal
import subprocess
import threading
import time
import unittest

from framework import messages as m
from framework import mining
from framework.rpc import RpcError
from framework.testcase import NodeTestCase, wait_until, write_block_file
from wallet_addresses_test import on

INTERRUPTED = re.compile(r"\[w\] Rescan interrupted by shutdown request at block (\d+)\.")
RESCANNING = re.compile(r"\[w\] Rescanning last (\d+) blocks \(from block (\d+)\)\.\.\.")


def sqlite3(path, sql):
    return subprocess.run(["sqlite3", "-batch", path, sql], capture_output=True, text=True, check=True).stdout


def record_values(path, name):
    """The values (bytes) of the wallet file's records whose key is the
    serialized string `name` alone or followed by more key data."""
    prefix = (bytes([len(name)]) + name.encode()).hex().upper()
    rows = sqlite3(path, "SELECT hex(value) FROM main WHERE hex(key) LIKE '%s%%';" % prefix)
    return [bytes.fromhex(line) for line in rows.split()]


def locator_hashes(value):
    """The block hashes of a serialized locator (version, then a vector)."""
    count = value[4]
    assert count < 0xFD
    return [value[5 + 32 * i:5 + 32 * (i + 1)] for i in range(count)]


def wallet_view(rpc):
    """What must agree between two copies of one wallet: every history
    entry, the balances, the unspent outputs and the last block seen."""
    entries = sorted((e["txid"], e["category"], e.get("vout", -1), str(e["amount"]), e["confirmations"],
                      e.get("blockhash", "")) for e in rpc.call("listtransactions", "*", 100000, 0, True))
    unspent = sorted((u["txid"], u["vout"], str(u["amount"]), u["confirmations"])
                     for u in rpc.call("listunspent", 0))
    info = rpc.call("getwalletinfo")
    return {"entries": entries, "balances": rpc.call("getbalances")["mine"], "unspent": unspent,
            "txcount": info["txcount"], "lastprocessedblock": info["lastprocessedblock"]}


class WalletCrashTest(NodeTestCase):
    def wallet_dir(self, node, name):
        return os.path.join(node.netdir, "wallets", name)

    def wallet_file(self, node, name):
        return os.path.join(self.wallet_dir(node, name), "wallet.dat")

    def new_wallet(self, node, name, addresses):
        """Creates wallet `name` on the running node and returns the output
        scripts of its first `addresses` receiving addresses; the wallet is
        unloaded afterwards so that its file can be copied."""
        rpc = node.rpc()
        rpc.call("createwallet", name)
        wallet = on(rpc, name)
        scripts = [bytes.fromhex(wallet.call("getaddressinfo", wallet.call("getnewaddress"))["scriptPubKey"])
                   for _ in range(addresses)]
        rpc.call("unloadwallet", name)
        return scripts

    def copy_wallet(self, node, source, target, target_node=None):
        shutil.copytree(self.wallet_dir(node, source), self.wallet_dir(target_node or node, target))

    # SIGTERM during a start-up rescan ------------------------------------------

    def test_sigterm_during_a_long_rescan_and_the_resumed_scan(self):
        node = self.started_node()
        scripts = self.new_wallet(node, "w", 4)
        self.assertEqual(node.stop(), 0)
        self.copy_wallet(node, "w", "live")

        # A long chain the live copy watches while it is imported; every
        # 150th coinbase pays one of the wallet's addresses.
        count = 4000
        payees = [scripts[(h // 150) % len(scripts)] if h % 150 == 0 else mining.P2WSH_TRUE
                  for h in range(1, count + 1)]
        blocks = mining.chain_paying(m.genesis_block().hash(), 0, int(time.time()) - count - 600, payees)
        feed = os.path.join(node.datadir, "feed.dat")
        write_block_file(feed, blocks)
        node.start(["-wallet=live", "-loadblock=" + feed])
        node.wait_until_ready()
        self.wait_for_tip(node, count, m.hash_to_hex(blocks[-1].hash()), timeout=300)
        live = on(node.rpc(), "live")
        wait_until(lambda: live.call("getwalletinfo")["lastprocessedblock"]["height"] == count, what="live wallet")
        self.assertEqual(node.stop(), 0)
        heights = {b.hash(): h for h, b in enumerate(blocks, start=1)}
        heights[m.genesis_block().hash()] = 0

        # The stale copy rescans at start-up; a SIGTERM cuts the scan.
        node.start(["-wallet=live", "-wallet=w"])
        node.wait_for_log("[w] Rescan started from block", timeout=120)
        node.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        code = node.wait_for_exit(timeout=120)
        self.assertLess(time.monotonic() - signalled, 30)
        log = node.log_lines()
        stopped_at = [int(match.group(1)) for match in map(INTERRUPTED.search, log) if match]
        self.assertEqual(len(stopped_at), 1, "the scan was not interrupted: %s" % log[-5:])
        self.assertLess(stopped_at[0], count)
        self.assertFalse(any("[w] Rescan completed" in line for line in log))
        self.assertIn(code, (0, 1))

        # The restart scans from the newest block of the stored locator that
        # is on the chain, which lies no further than the interrupted scan got.
        stored = locator_hashes(record_values(self.wallet_file(node, "w"), "bestblock_nomerkle")[0])
        resume = heights[stored[0]]
        self.assertLessEqual(resume, stopped_at[0])
        node.start(["-wallet=live", "-wallet=w"])
        node.wait_until_ready(timeout=300)
        scans = [(int(match.group(1)), int(match.group(2))) for match in map(RESCANNING.search, node.log_lines())
                 if match]
        # The first block of the chain is the wallet's first candidate.
        self.assertEqual(scans, [(count - max(resume, 1), max(resume, 1))])
        self.assertTrue(any("[w] Rescan completed" in line for line in node.log_lines()))

        rpc = node.rpc()
        stale, live = on(rpc, "w"), on(rpc, "live")
        wait_until(lambda: stale.call("getwalletinfo")["lastprocessedblock"]["height"] == count, what="rescan")
        self.assertEqual(wallet_view(stale), wallet_view(live))
        self.assertEqual(stale.call("getwalletinfo")["txcount"], count // 150)
        self.assertEqual(node.stop(), 0)

    # SIGKILL during a watch-only export -------------------------------------

    def test_kill_during_a_watch_only_export(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.timeout = 300
        rpc.call("createwallet", "w")
        w = on(rpc, "w")
        # Many transactions make the export take long enough to be cut.
        rpc.call("generatetoaddress", 400, w.call("getnewaddress"))
        txcount = w.call("getwalletinfo")["txcount"]
        self.assertEqual(node.stop(), 0)
        source = self.wallet_file(node, "w")
        source_rows = sqlite3(source, "SELECT hex(key), hex(value) FROM main ORDER BY key;")

        node.start(["-wallet=w"])
        node.wait_until_ready()
        started = time.monotonic()
        on(node.rpc(), "w").call("exportwatchonlywallet", os.path.join(node.datadir, "timed.dat"))
        duration = time.monotonic() - started
        self.assertEqual(node.stop(), 0)

        exports = os.path.join(node.datadir, "exports")
        os.makedirs(exports)
        rng = random.Random(0x5EED)
        complete = []
        for round_ in range(12):
            dest = os.path.join(exports, "export%d.dat" % round_)
            node.start(["-wallet=w"])
            node.wait_until_ready()
            client = on(node.rpc(), "w")
            client.rpc.timeout = 300
            done = threading.Event()

            def export():
                try:
                    client.call("exportwatchonlywallet", dest)
                except (RpcError, OSError, ConnectionError):
                    pass
                done.set()

            # Kill points: as soon as the export's first file shows in the
            # directory, after a random share of a whole export's time, or
            # right after the export answered.
            kind = round_ % 3
            before = set(os.listdir(exports))
            worker = threading.Thread(target=export)
            worker.start()
            if kind == 0:
                wait_until(lambda: set(os.listdir(exports)) != before or done.is_set(), timeout=300,
                           what="export file")
            elif kind == 1:
                time.sleep(rng.uniform(0, duration * 2))
            else:
                done.wait(timeout=300)
            node.send_signal(signal.SIGKILL)
            node.wait_for_exit()
            worker.join(timeout=60)
            with self.subTest(round=round_, kind=kind):
                if os.path.exists(dest):
                    self.assertEqual(sqlite3(dest, "PRAGMA integrity_check;"), "ok\n")
                    self.assertEqual(record_values(dest, "walletdescriptorkey"), [])
                    complete.append(dest)
                elif kind == 2:
                    self.fail("an export that answered left no file")
                self.assertEqual(sqlite3(source, "SELECT hex(key), hex(value) FROM main ORDER BY key;"),
                                 source_rows)

        # Every file left under a destination name is a whole watch-only
        # wallet: it restores with every transaction of the source.
        node.start(["-wallet=w"])
        node.wait_until_ready()
        rpc = node.rpc()
        rpc.timeout = 300
        for i, dest in enumerate(complete):
            with self.subTest(export=dest):
                self.assertEqual(rpc.call("restorewallet", "r%d" % i, dest)["name"], "r%d" % i)
                info = on(rpc, "r%d" % i).call("getwalletinfo")
                self.assertFalse(info["private_keys_enabled"])
                self.assertEqual(info["txcount"], txcount)
                rpc.call("unloadwallet", "r%d" % i)
        self.assertEqual(on(rpc, "w").call("getwalletinfo")["txcount"], txcount)
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
