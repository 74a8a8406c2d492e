"""`stop` while a wallet command works through a large wallet or input: the
lists of a wallet whose history holds tens of thousands of outputs
(listtransactions, listsinceblock, listunspent) and an importdescriptors
or keypoolrefill of a million positions end with -9
"Shutting down", and the node exits with 0 within ten seconds of the
request to stop. The request is sent once getrpcinfo lists the command as
running. An interrupted import or refill leaves nothing behind: after a
restart the wallet loads as before, without the descriptor, its addresses
or its records in the file."""

import subprocess
import time
import unittest

from framework import addresses as a
from framework import messages as m
from framework.deadline import busy_scaled
from framework import mining
from framework.mining import with_descriptor_checksum
from framework.testcase import NodeTestCase, wait_until
from rpc_shutdown_test import CallInThread

#: How long the node may take to exit once asked to stop, on a machine
#: with no more work than cores (busy_scaled stretches it beyond that).
EXIT_LIMIT = 10
#: Blocks of the big history, each with one transaction that pays this many
#: outputs to one address of the wallet: each list then takes seconds on
#: the test build (the wallet takes about a millisecond per output to take
#: the blocks in, which bounds the size).
HISTORY_BLOCKS = 2
OUTPUTS_PER_BLOCK = 20000
#: The widest derivation one call may ask for.
POSITIONS = 1000000
XPUB = a.ExtPub(0, b"\0" * 4, 0, b"\x0e" * 32, a.pubkey_of(61)).encode()
RANGED = with_descriptor_checksum("wpkh(%s/*)" % XPUB)


def sqlite3(path, sql):
    return subprocess.run(["sqlite3", "-batch", path, sql], capture_output=True, text=True, check=True).stdout


def descriptor_records(wallet_file):
    """The records of the file that belong to a descriptor (the descriptor
    itself with its range, its key caches and its keys), as text."""
    return sqlite3(wallet_file, "SELECT hex(key), hex(value) FROM main WHERE instr(key, CAST('walletdescriptor' AS "
                                "BLOB)) = 2 ORDER BY key;")


class WalletShutdownTest(NodeTestCase):
    def stop_during(self, node, method, *params, wallet=None):
        """Stops the node while `method` runs; checks the exit and the
        call's answer. With `wallet`, the node is started with it first."""
        rpc = self.restart(node, wallet) if wallet else node.rpc()
        call = CallInThread(node, method, *params)
        # The proof that the command runs: it is listed among the active
        # ones (the wait bounds only a failure to start it).
        wait_until(lambda: any(c["method"] == method for c in rpc.call("getrpcinfo")["active_commands"]),
                   timeout=300, what=method + " to run")
        started = time.monotonic()
        self.assertEqual(rpc.call("stop"), "Vornalith stopping")
        self.assertEqual(node.wait_for_exit(900), 0)
        elapsed = time.monotonic() - started
        call.join(60)
        self.assertFalse(call.is_alive())
        print("%s: the node exited %.1f s after the stop request" % (method, elapsed), flush=True)
        self.assertLess(elapsed, busy_scaled(EXIT_LIMIT), method)
        self.assertTrue(call.reply is None, method + " ran to its end")
        self.assertEqual((call.error.code, call.error.message), (-9, "Shutting down"))

    def restart(self, node, wallet):
        node.start(["-wallet=" + wallet])
        node.wait_until_ready()
        return node.rpc()

    def build_history(self, rpc):
        """Mines the big history to one new address of the loaded wallet."""
        script = bytes.fromhex(rpc.call("getaddressinfo", rpc.call("getnewaddress"))["scriptPubKey"])
        funding = rpc.call("generatetoaddress", HISTORY_BLOCKS, mining.P2WSH_TRUE_ADDRESS)
        rpc.call("generatetoaddress", 100, mining.P2WSH_TRUE_ADDRESS)
        tip = rpc.call("getblockheader", rpc.call("getbestblockhash"))
        height, prev, when = tip["height"], m.hex_to_hash(tip["hash"]), tip["time"]
        for i, block_hash in enumerate(funding):
            coinbase = m.hex_to_hash(rpc.call("getblock", block_hash)["tx"][0])
            txin = m.TxIn(m.OutPoint(coinbase, 0), b"", 0xFFFFFFFD)
            txin.witness = [mining.WITNESS_SCRIPT]
            value = m.block_subsidy(1 + i) // OUTPUTS_PER_BLOCK
            tx = m.Transaction(2, [txin], [m.TxOut(value, script) for _ in range(OUTPUTS_PER_BLOCK)])
            height, when = height + 1, when + 1
            block = mining.block_on(prev, height, when, [tx], commit=True)
            # The wallet takes the block in before the call answers.
            rpc.timeout = 900
            self.assertIsNone(rpc.call("submitblock", block.serialize().hex()))
            prev = block.hash()
        # The wallet has seen the last block once it lists it as processed.
        wait_until(lambda: rpc.call("getwalletinfo")["lastprocessedblock"]["height"] == height, timeout=600,
                   what="the wallet to process the history")

    def test_stop_ends_long_lists(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "big")
        self.build_history(rpc)
        cases = [
            ("listtransactions", "*", 2 ** 31 - 1),
            ("listsinceblock",),
            ("listunspent",),
        ]
        for i, (method, *params) in enumerate(cases):
            with self.subTest(method=method):
                self.stop_during(node, method, *params, wallet="big" if i else None)

    def interrupted_change(self, method, *params, wallet_options=None):
        """Stops the node during `method` on a new wallet; the wallet's
        descriptors, addresses and records as before and after."""
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "w", *(wallet_options or []))
        before = (rpc.call("listdescriptors"), rpc.call("getwalletinfo")["keypoolsize"])
        # The file is read while no node holds it.
        wallet_file = node.netdir + "/wallets/w/wallet.dat"
        self.assertEqual(node.stop(), 0)
        records = descriptor_records(wallet_file)
        self.stop_during(node, method, *params, wallet="w")
        self.assertEqual(descriptor_records(wallet_file), records)
        rpc = self.restart(node, "w")
        after = (rpc.call("listdescriptors"), rpc.call("getwalletinfo")["keypoolsize"])
        self.assertEqual(after, before)
        return node, rpc

    def test_stop_ends_a_wide_import(self):
        node, rpc = self.interrupted_change(
            "importdescriptors", [{"desc": RANGED, "range": [0, POSITIONS - 1], "timestamp": "now"}],
            wallet_options=[True, True])
        self.assertEqual(rpc.call("listdescriptors")["descriptors"], [])
        root = a.ExtPub.parse(XPUB)
        for index in (0, 255, 256, 70000):
            address = a.segwit_address(0, a.hash160(root.derive(index).key))
            self.assertFalse(rpc.call("getaddressinfo", address)["ismine"], index)
        # The wallet takes the same import, narrower, afterwards.
        results = rpc.call("importdescriptors", [{"desc": RANGED, "range": [0, 9], "timestamp": "now"}])
        self.assertEqual(results, [{"success": True}])

    def test_stop_ends_a_wide_refill(self):
        node, rpc = self.interrupted_change("keypoolrefill", POSITIONS // 8)
        self.assertIsNone(rpc.call("keypoolrefill", 10))


if __name__ == "__main__":
    unittest.main()
