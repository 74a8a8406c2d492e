"""A node that loaded a UTXO snapshot and then got the snapshot's base block
while the blocks below the base are still missing: the base block is
stored, but the chainstate that validates the history has nothing to link
it to yet. Its stop and every later start are ordinary ones, with the
snapshot chainstate kept at its tip, and once the history arrives from a
peer it validates the snapshot. The base block comes by submitblock or
from a peer, before or after the blocks above it, with or without a
restart between and with or without -blocksdir."""

import os
import shutil
import tempfile
import time
import unittest

from framework import messages as m
from framework import p2p
from framework import snapshot_chain
from framework.rpc import RpcError
from framework.testcase import NodeTestCase

CHAIN = snapshot_chain.snapshot_chain()
BASE = 200
TIP = len(CHAIN)
BASE_HASH = m.hash_to_hex(CHAIN[BASE - 1].hash())


class SnapshotBaseBlockTest(NodeTestCase):
    def snapshot_data(self, source):
        dump = source.rpc(timeout=120).call("dumptxoutset", "utxo.dat", "rollback", {"rollback": BASE})
        self.assertEqual(dump["base_height"], BASE)
        self.assertEqual(dump["base_hash"], BASE_HASH)
        with open(dump["path"], "rb") as f:
            return f.read()

    def loaded_node(self, data, extra_args):
        node = self.started_node(extra_args)
        rpc = node.rpc(timeout=120)
        for block in CHAIN:
            rpc.call("submitheader", block.serialize_header().hex())
        with open(os.path.join(node.netdir, "utxo.dat"), "wb") as f:
            f.write(data)
        self.assertEqual(rpc.call("loadtxoutset", "utxo.dat")["base_height"], BASE)
        return node

    def submit_above(self, node):
        rpc = node.rpc(timeout=120)
        for block in CHAIN[BASE:]:
            self.assertIsNone(rpc.call("submitblock", block.serialize().hex()))
        self.assertEqual(rpc.call("getblockcount"), TIP)

    def submit_base(self, node):
        # Stored, but not connected by any chainstate: the snapshot
        # chainstate has it already, the other one lacks the blocks below.
        reply = node.rpc(timeout=120).call("submitblock", CHAIN[BASE - 1].serialize().hex())
        self.assertEqual(reply, "inconclusive")

    def base_from_peer(self, node):
        """The base block fetched from a test peer through getblockfrompeer."""
        rpc = node.rpc(timeout=120)
        peer = p2p.Peer("127.0.0.1", node.p2p_port)
        try:
            peer.handshake()
            peers = rpc.call("getpeerinfo")
            self.assertEqual(len(peers), 1)
            self.assertEqual(rpc.call("getblockfrompeer", BASE_HASH, peers[0]["id"]), {})
            wanted = (p2p.MSG_BLOCK | p2p.MSG_WITNESS_FLAG, CHAIN[BASE - 1].hash())
            deadline = time.monotonic() + 120
            while True:
                name, payload = peer.recv(max(0.01, deadline - time.monotonic()))
                if name == "getdata" and wanted in p2p.parse_inv(payload):
                    break
            peer.send_block(CHAIN[BASE - 1])
            while True:
                try:
                    rpc.call("getblock", BASE_HASH, 0)
                    break
                except RpcError:
                    self.assertLess(time.monotonic(), deadline, "the base block was not stored")
                    time.sleep(0.05)
        finally:
            peer.close()

    def restart(self, node, height):
        """A stop and a start: the node comes up on both chainstates, the
        snapshot one at `height`."""
        self.assertEqual(node.stop(), 0)
        node.start()
        node.wait_until_ready()
        rpc = node.rpc(timeout=120)
        chainstates = rpc.call("getchainstates")["chainstates"]
        self.assertEqual([(c["blocks"], c["validated"], c.get("snapshot_blockhash")) for c in chainstates],
                         [(0, True, None), (height, False, BASE_HASH)])
        self.assertEqual(rpc.call("getblockcount"), height)
        self.assertEqual(len(rpc.call("getblock", BASE_HASH, 0)), 2 * len(CHAIN[BASE - 1].serialize()))

    def test_the_node_restarts_and_validates_after_the_base_block_came_first(self):
        source = self.node_with_chain(CHAIN)
        data = self.snapshot_data(source)
        expected_coins = source.rpc(timeout=120).call("gettxoutsetinfo")["hash_serialized_3"]
        blocksdir = tempfile.mkdtemp(prefix="zarnock_e2e_blocksdir_")
        self.addCleanup(shutil.rmtree, blocksdir, True)
        cases = [
            ("above, then the base by submitblock", [], [self.submit_above, self.submit_base]),
            ("above, then the base by submitblock, -blocksdir", ["-blocksdir=" + blocksdir],
             [self.submit_above, self.submit_base]),
            ("the base by submitblock, then above", [], [self.submit_base, self.submit_above]),
            ("the base by submitblock, a restart, then above", [], [self.submit_base, None, self.submit_above]),
            ("above, then the base from a peer", [], [self.submit_above, self.base_from_peer]),
            ("the base from a peer, a restart, then above", [], [self.base_from_peer, None, self.submit_above]),
        ]
        for name, extra_args, steps in cases:
            with self.subTest(name):
                node = self.loaded_node(data, extra_args)
                height = BASE
                for step in steps:
                    if step is None:
                        self.restart(node, height)
                        continue
                    step(node)
                    if step == self.submit_above:
                        height = TIP
                # Every start after the stop is an ordinary one.
                self.restart(node, TIP)
                self.restart(node, TIP)

                # The history comes from the source and validates the snapshot.
                rpc = node.rpc(timeout=120)
                rpc.call("addnode", "127.0.0.1:%d" % source.p2p_port, "onetry")
                node.wait_for_log("[snapshot] snapshot beginning at %s has been fully validated" % BASE_HASH,
                                  timeout=300)
                self.assertEqual(node.stop(), 0)
                node.start()
                node.wait_until_ready()
                rpc = node.rpc(timeout=300)
                chainstates = rpc.call("getchainstates")["chainstates"]
                self.assertEqual([(c["blocks"], c["validated"]) for c in chainstates], [(TIP, True)])
                self.assertEqual(rpc.call("getbestblockhash"), m.hash_to_hex(CHAIN[-1].hash()))
                self.assertEqual(rpc.call("gettxoutsetinfo")["hash_serialized_3"], expected_coins)
                self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
