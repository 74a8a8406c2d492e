"""Chain tips, steering and peer fetch over JSON-RPC on regtest nodes:
getchaintips with every status, produced by blocks and headers the test
builds and by invalidateblock; invalidateblock, reconsiderblock and
preciousblock; getblockfrompeer against the test's peer; and a node killed
during a 100-block invalidateblock that restarts, verifies at level 4 and
holds a tip of its chain. Each command's failures are checked in one table
of exact codes and texts, by position and by name."""

import time
import unittest

from framework.deadline import deadline_after
from framework import messages as m
from framework import mining
from framework import p2p
from framework.chain_rpc import (GENESIS_HASH, Background, ChainTestCase, call_named, hash_hex_error,
                                 hash_length_error, type_error, wait_until)
from framework.testcase import LOADED_TIP, UPDATE_TIP, tips

ADDRESS = mining.P2WSH_TRUE_ADDRESS
MSG_WITNESS_BLOCK = p2p.MSG_BLOCK | p2p.MSG_WITNESS_FLAG


def hexhash(block):
    return m.hash_to_hex(block.hash())


def side_block(parent, height, offset=100):
    """A block on `parent` that differs from the main chain's by its time."""
    return m.build_block(parent.hash(), height, parent.time + offset)


class SteeringTestCase(ChainTestCase):
    def main_chain(self, count=10, extra_args=()):
        node = self.started_node(list(extra_args))
        rpc = node.rpc()
        rpc.timeout = 120
        # Index 0 is the genesis block, so chain[h] is the block at height h.
        chain = [m.genesis_block()] + self.built_chain(rpc, count)
        return node, rpc, chain

    def tip(self, rpc):
        return rpc.call("getbestblockhash")


class ChainTipsTest(SteeringTestCase):
    def test_a_node_with_only_genesis_has_one_active_tip(self):
        node = self.started_node()
        self.assertEqual(node.rpc().call("getchaintips"),
                         [{"height": 0, "hash": GENESIS_HASH, "branchlen": 0, "status": "active"}])

    def test_every_status(self):
        node, rpc, a = self.main_chain(10)

        # valid-fork: the node followed B9 while A9 was invalid, then went
        # back to the longer chain.
        rpc.call("invalidateblock", hexhash(a[9]))
        b9 = side_block(a[8], 9)
        self.submit(rpc, [b9])
        self.assertEqual(self.tip(rpc), hexhash(b9))
        rpc.call("reconsiderblock", hexhash(a[9]))
        self.assertEqual(self.tip(rpc), hexhash(a[10]))

        # valid-headers: a stored branch of two blocks with less work that
        # was never connected; its inner block is no tip.
        c6 = side_block(a[5], 6)
        c7 = side_block(c6, 7)
        self.submit(rpc, [c6, c7], "inconclusive")

        # headers-only: a header from the peer on a side branch, and a
        # header ahead of the tip that nobody delivers.
        d4 = side_block(a[3], 4)
        e11 = side_block(a[10], 11)
        peer = p2p.Peer("127.0.0.1", node.p2p_port)
        self.addCleanup(peer.close)
        peer.handshake()
        peer.send_headers([d4])
        wait_until(lambda: any(t["hash"] == hexhash(d4) for t in rpc.call("getchaintips")), what="header D4")
        self.assertIsNone(rpc.call("submitheader", e11.serialize_header().hex()))

        # invalid: by invalidateblock, and a block that breaks a rule.
        f3 = side_block(a[2], 3)
        self.submit(rpc, [f3], "inconclusive")
        rpc.call("invalidateblock", hexhash(f3))
        greedy = m.Block(0x20000000, a[10].hash(), b"\x00" * 32, a[10].time + 50, m.REGTEST_BITS, 0,
                         txs=[m.coinbase_transaction(11, value=m.block_subsidy(11) + 1)]).solve()
        self.assertEqual(rpc.call("submitblock", greedy.serialize().hex()), "bad-cb-amount")

        expected = [
            (11, hexhash(e11), 1, "headers-only"),
            (11, hexhash(greedy), 1, "invalid"),
            (10, hexhash(a[10]), 0, "active"),
            (9, hexhash(b9), 1, "valid-fork"),
            (7, hexhash(c7), 2, "valid-headers"),
            (4, hexhash(d4), 1, "headers-only"),
            (3, hexhash(f3), 1, "invalid"),
        ]
        reply = rpc.call("getchaintips")
        for entry in reply:
            self.assertEqual(list(entry), ["height", "hash", "branchlen", "status"])
        heights = [t["height"] for t in reply]
        self.assertEqual(heights, sorted(heights, reverse=True))
        got = sorted((t["height"], t["hash"], t["branchlen"], t["status"]) for t in reply)
        self.assertEqual(got, sorted(expected))
        # The best header is the header-only entry, ahead of the tip.
        info = rpc.call("getblockchaininfo")
        self.assertEqual((info["blocks"], info["headers"]), (10, 11))

    def test_extra_argument_answers_with_help(self):
        node = self.started_node()
        with self.assertRaises(Exception) as ctx:
            node.rpc().call("getchaintips", 1)
        self.assertEqual(ctx.exception.code, -1)
        self.assertTrue(ctx.exception.message.startswith("getchaintips"))
        self.assert_rpc_error(node.rpc(), -8, "Unknown named parameter verbose", "getchaintips", verbose=True)


class SteeringTest(SteeringTestCase):
    def test_invalidate_and_reconsider(self):
        node, rpc, a = self.main_chain(10)
        self.assertIsNone(rpc.call("invalidateblock", hexhash(a[10])))
        self.assertEqual(self.tip(rpc), hexhash(a[9]))
        self.assertIn({"height": 10, "hash": hexhash(a[10]), "branchlen": 1, "status": "invalid"},
                      rpc.call("getchaintips"))
        self.assertIsNone(rpc.call("reconsiderblock", hexhash(a[10])))
        self.assertEqual(self.tip(rpc), hexhash(a[10]))

        # Reconsidering a descendant clears the invalid ancestor too.
        self.assertIsNone(call_named(rpc, "invalidateblock", blockhash=hexhash(a[5])))
        self.assertEqual(rpc.call("getblockcount"), 4)
        self.assertIsNone(call_named(rpc, "reconsiderblock", blockhash=hexhash(a[8])))
        self.assertEqual(self.tip(rpc), hexhash(a[10]))
        self.assertEqual(len(rpc.call("getchaintips")), 1)

        # Nothing invalid around an active block: nothing changes.
        self.assertIsNone(rpc.call("reconsiderblock", hexhash(a[7])))
        self.assertEqual(self.tip(rpc), hexhash(a[10]))

        # The genesis block cannot be invalidated.
        self.assertIsNone(rpc.call("invalidateblock", GENESIS_HASH))
        self.assertEqual(self.tip(rpc), hexhash(a[10]))

    def test_precious_block_between_equal_tips(self):
        node, rpc, a = self.main_chain(10)
        b10 = side_block(a[9], 10)
        self.submit(rpc, [b10], "inconclusive")
        self.assertEqual(self.tip(rpc), hexhash(a[10]))
        self.assertIsNone(rpc.call("preciousblock", hexhash(b10)))
        self.assertEqual(self.tip(rpc), hexhash(b10))
        self.assertIsNone(call_named(rpc, "preciousblock", blockhash=hexhash(a[10])))
        self.assertEqual(self.tip(rpc), hexhash(a[10]))
        # A block with less work than the tip changes nothing.
        self.assertIsNone(rpc.call("preciousblock", hexhash(a[9])))
        self.assertEqual(self.tip(rpc), hexhash(a[10]))
        statuses = {t["hash"]: t["status"] for t in rpc.call("getchaintips")}
        self.assertEqual(statuses, {hexhash(a[10]): "active", hexhash(b10): "valid-fork"})

    def test_errors(self):
        node, rpc, a = self.main_chain(1)
        unknown, short, not_hex = "33" * 32, "33", "g" * 64
        cases = []
        for method in ("invalidateblock", "reconsiderblock", "preciousblock"):
            cases += [
                (-5, "Block not found", method, [unknown]),
                (-5, "Block not found", method, {"blockhash": unknown}),
                (-8, hash_length_error("blockhash", short), method, [short]),
                (-8, hash_hex_error("blockhash", not_hex), method, [not_hex]),
                (-3, type_error(1, "blockhash", "number", "string"), method, [1]),
            ]
        self.assert_rpc_error_table(rpc, cases)
        self.assertEqual(self.tip(rpc), hexhash(a[1]))


class BlockFromPeerTest(SteeringTestCase):
    def connected_peer(self, node, rpc):
        peer = p2p.Peer("127.0.0.1", node.p2p_port)
        self.addCleanup(peer.close)
        peer.handshake()
        peers = wait_until(lambda: rpc.call("getpeerinfo"), what="the peer")
        return peer, peers[0]["id"]

    def test_fetch_from_the_peer(self):
        node, rpc, a = self.main_chain(3)
        peer, peer_id = self.connected_peer(node, rpc)
        wanted = side_block(a[3], 4)
        self.assertIsNone(rpc.call("submitheader", wanted.serialize_header().hex()))
        self.assertEqual(rpc.call("getblockfrompeer", hexhash(wanted), peer_id), {})
        deadline = deadline_after(120)
        while True:
            name, payload = peer.recv(max(0.01, deadline - time.monotonic()))
            if name == "getdata" and (MSG_WITNESS_BLOCK, wanted.hash()) in p2p.parse_inv(payload):
                break
        peer.send_block(wanted)
        self.wait_for_tip(node, 4, hexhash(wanted))

        missing = side_block(a[3], 4, offset=7)
        header_only = side_block(wanted, 5)
        self.assertIsNone(rpc.call("submitheader", header_only.serialize_header().hex()))
        self.assert_rpc_error_table(rpc, [
            (-1, "Block already downloaded", "getblockfrompeer", [hexhash(wanted), peer_id]),
            (-1, "Block already downloaded", "getblockfrompeer", {"blockhash": hexhash(a[1]), "peer_id": peer_id}),
            (-1, "Block header missing", "getblockfrompeer", [hexhash(missing), peer_id]),
            (-1, "Peer does not exist", "getblockfrompeer", [hexhash(header_only), peer_id + 1000]),
            (-1, "Peer does not exist", "getblockfrompeer", {"blockhash": hexhash(header_only), "peer_id": -1}),
            (-8, hash_length_error("blockhash", "44"), "getblockfrompeer", ["44", peer_id]),
            (-3, type_error(2, "peer_id", "string", "number"), "getblockfrompeer", [hexhash(header_only), "0"]),
        ])

    def test_prune_mode_fetches_only_below_the_tip(self):
        node, rpc, a = self.main_chain(3, ["-prune=1"])
        _, peer_id = self.connected_peer(node, rpc)
        ahead = side_block(a[3], 4)
        self.assertIsNone(rpc.call("submitheader", ahead.serialize_header().hex()))
        self.assert_rpc_error(rpc, -1, "In prune mode, only blocks that the node has already synced previously "
                                       "can be fetched from a peer", "getblockfrompeer", hexhash(ahead), peer_id)
        # A header at or below the tip's height passes on to the peer.
        beside = side_block(a[2], 3)
        self.assertIsNone(rpc.call("submitheader", beside.serialize_header().hex()))
        self.assertEqual(rpc.call("getblockfrompeer", hexhash(beside), peer_id), {})


class InvalidateCrashTest(SteeringTestCase):
    def test_an_answered_preciousblock_survives_a_kill(self):
        node, rpc, a = self.main_chain(10)
        # A clean stop writes the chain: the kill can only lose what
        # preciousblock changed.
        self.assertEqual(node.stop(), 0)
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        b10 = side_block(a[9], 10)
        self.submit(rpc, [b10], "inconclusive")
        self.assertIsNone(rpc.call("preciousblock", hexhash(b10)))
        self.assertEqual(self.tip(rpc), hexhash(b10))
        node.process.kill()
        self.assertEqual(node.wait_for_exit(), -9)
        node.start()
        node.wait_until_ready()
        self.assertEqual(self.tip(node.rpc()), hexhash(b10))
        self.assertEqual(node.stop(), 0)

    def test_kill_during_a_long_invalidation(self):
        node = self.started_node(["-checklevel=4", "-checkblocks=0"])
        rpc = node.rpc()
        rpc.timeout = 300
        hashes = [GENESIS_HASH] + rpc.call("generatetoaddress", 150, ADDRESS)
        # A clean stop writes the chain, so the kill can only lose the
        # invalidation's own progress.
        self.assertEqual(node.stop(), 0)
        node.start(["-checklevel=4", "-checkblocks=0"])
        node.wait_until_ready(timeout=120)
        before = len(tips(node))
        call = Background(node, "invalidateblock", hashes[51])
        deadline = deadline_after(120)
        while len(tips(node)) == before:
            self.assertLess(time.monotonic(), deadline, "no block disconnected")
            time.sleep(0.005)
        node.process.kill()
        self.assertEqual(node.wait_for_exit(), -9)
        call.join(60)
        lowest = min(height for height, _ in tips(node)[before:])
        self.assertGreater(lowest, 50, "the invalidation ended before the kill")

        node.start(["-checklevel=4", "-checkblocks=0"])
        node.wait_until_ready(timeout=120)
        lines = node.log_lines()
        self.assertEqual(len(tips(node, LOADED_TIP)), 1, lines[-20:])
        self.assertTrue(any("Verifying last" in line and "at level 4" in line for line in lines), lines[-20:])
        self.assertFalse(any("Verification error" in line for line in lines), lines[-20:])
        rpc = node.rpc()
        rpc.timeout = 300
        height = rpc.call("getblockcount")
        self.assertEqual(rpc.call("getbestblockhash"), hashes[height])
        # Whatever the mark survived as, reconsidering brings the whole chain back.
        rpc.call("reconsiderblock", hashes[51])
        self.assertEqual(rpc.call("getbestblockhash"), hashes[150])


if __name__ == "__main__":
    unittest.main()
