"""Transactions across three nodes in a line (first <- second <- third, each
connecting to the one before it): a transaction given to the first node by a
test peer reaches a test peer of the third through the second; an orphan
sent before its parent and a parent below the relay fee followed by a child
that pays for both travel the same way; a peer's fee filter hides cheaper
transactions from it; a node in -blocksonly mode drops a peer that sends it a
transaction anyway."""

import hashlib
import random
import struct
import time
import unittest

from framework.deadline import deadline_after
from framework import messages as m
from framework import p2p
from framework.testcase import NodeTestCase

# Outputs anyone can spend with a witness of one script byte, OP_TRUE: a
# pay-to-witness-script-hash output is standard to create and to spend.
WITNESS_SCRIPT = bytes([m.OP_TRUE])
P2WSH_TRUE = bytes([m.OP_0]) + m.push_data(hashlib.sha256(WITNESS_SCRIPT).digest())
MSG_WTX = 5
MSG_WITNESS_TX = p2p.MSG_TX | p2p.MSG_WITNESS_FLAG
# Coinbases mature after 100 blocks; the chain leaves room for several spends.
CHAIN_LENGTH = 110


def spendable_chain(count):
    """`count` blocks with recent times whose coinbases pay to P2WSH_TRUE."""
    tip_hash = m.genesis_block().hash()
    start = int(time.time()) - 2 * count - 60
    blocks = []
    for height in range(1, count + 1):
        block = m.Block(0x20000000, tip_hash, b"\x00" * 32, start + height, m.REGTEST_BITS, 0,
                        txs=[m.coinbase_transaction(height, P2WSH_TRUE)])
        blocks.append(block.solve())
        tip_hash = blocks[-1].hash()
    return blocks


def spend(prev_txid, prev_value, fee, n=0):
    """A transaction spending output `n` of `prev_txid` to P2WSH_TRUE."""
    txin = m.TxIn(m.OutPoint(prev_txid, n), b"", 0xFFFFFFFD)
    txin.witness = [WITNESS_SCRIPT]
    return m.Transaction(version=2, vin=[txin], vout=[m.TxOut(prev_value - fee, P2WSH_TRUE)])


def fee_filter_payload(rate_per_kvb):
    return rate_per_kvb.to_bytes(8, "little", signed=True)


class Watcher:
    """A test peer that collects the transaction ids announced to it."""

    def __init__(self, node, before_handshake=()):
        self.peer = p2p.Peer("127.0.0.1", node.p2p_port)
        self.announced = set()
        for name, payload in before_handshake:
            self.peer.send(name, payload)
        self.peer.handshake()
        # A node hands announcements only to peers that have had one send
        # pass since the handshake; anything relayed before that is dropped
        # for a node's only peer. The pong comes back after that pass.
        self.sync()

    def sync(self, timeout=120):
        """Waits for the answer to a ping, collecting announcements on the way."""
        nonce = struct.pack("<Q", random.getrandbits(64))
        self.peer.send("ping", nonce)
        deadline = deadline_after(timeout)
        while True:
            name, payload = self.peer.recv(timeout=max(0.01, deadline - time.monotonic()))
            if name == "pong" and payload == nonce:
                return
            self.note(name, payload)

    def note(self, name, payload):
        if name == "inv":
            for kind, tx_hash in p2p.parse_inv(payload):
                if kind in (p2p.MSG_TX, MSG_WTX):
                    self.announced.add(tx_hash)

    def pump(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                name, payload = self.peer.recv(timeout=max(0.01, deadline - time.monotonic()))
            except TimeoutError:
                return
            self.note(name, payload)

    def wait_announced(self, txids, timeout=90):
        deadline = deadline_after(timeout)
        while not set(txids) <= self.announced:
            if time.monotonic() > deadline:
                return False
            self.pump(0.5)
        return True


class TxRelayTest(NodeTestCase):
    def line_of_nodes(self, blocks, extra_args=()):
        """Three nodes in a line, all at the tip of `blocks`."""
        first = self.node_with_chain(
            blocks, ["-listen=1", "-debug=mempool", "-debug=mempoolrej", "-debug=txpackages"] + list(extra_args))
        tip = (len(blocks), m.hash_to_hex(blocks[-1].hash()))
        second = self.started_node(["-listen=1", "-connect=127.0.0.1:%d" % first.p2p_port] + list(extra_args))
        self.wait_for_tip(second, *tip, timeout=120)
        third = self.started_node(["-listen=1", "-connect=127.0.0.1:%d" % second.p2p_port] + list(extra_args))
        self.wait_for_tip(third, *tip, timeout=120)
        return first, second, third

    def test_transactions_cross_two_hops(self):
        blocks = spendable_chain(CHAIN_LENGTH)
        coinbases = [b.txs[0] for b in blocks]
        value = coinbases[0].vout[0].value
        first, _, third = self.line_of_nodes(blocks)
        watcher = Watcher(third)
        sender = p2p.Peer("127.0.0.1", first.p2p_port)
        sender.handshake()

        # A plain transaction.
        plain = spend(coinbases[0].txid(), value, 10_000)
        sender.send_tx(plain)
        self.assertTrue(watcher.wait_announced([plain.txid()]), "the transaction did not arrive")
        # The third node serves it to the peer it announced it to, witness
        # included.
        watcher.peer.send("getdata", p2p.inv_payload([(MSG_WITNESS_TX, plain.txid())]))
        self.assertEqual(watcher.peer.wait_for("tx"), plain.serialize())

        # An orphan first, then its parent.
        parent = spend(coinbases[1].txid(), value, 10_000)
        child = spend(parent.txid(), value - 10_000, 10_000)
        sender.send_tx(child)
        sender.send_tx(parent)
        self.assertTrue(watcher.wait_announced([parent.txid(), child.txid()]), "the orphan did not arrive")
        self.assertTrue(any("accepted orphan tx " + m.hash_to_hex(child.txid()) in line
                            for line in first.log_lines()))

        # A parent paying nothing, below every relay fee, and a child paying
        # for both: accepted together as a package on every node. The child
        # comes first and waits as an orphan; the parent, rejected alone for
        # its fee, then finds it. (This peer answers no requests, so a parent
        # sent first could never be fetched again once the child arrives.)
        cheap = spend(coinbases[2].txid(), value, 0)
        payer = spend(cheap.txid(), value, 40_000)
        sender.send_tx(payer)
        first.wait_for_log("stored orphan tx " + m.hash_to_hex(payer.txid()))
        sender.send_tx(cheap)
        self.assertTrue(watcher.wait_announced([cheap.txid(), payer.txid()]), "the package did not arrive")
        self.assertTrue(any("package evaluation for" in line and "package accepted" in line
                            for line in first.log_lines()))
        sender.close()
        watcher.peer.close()

    def test_fee_filter_hides_cheaper_transactions(self):
        blocks = spendable_chain(CHAIN_LENGTH)
        coinbases = [b.txs[0] for b in blocks]
        value = coinbases[0].vout[0].value
        first, _, third = self.line_of_nodes(blocks)
        # 1 coin per 1000 virtual bytes: far above the transactions below.
        filtered = Watcher(third, before_handshake=())
        filtered.peer.send("feefilter", fee_filter_payload(m.COIN))
        watcher = Watcher(third)
        sender = p2p.Peer("127.0.0.1", first.p2p_port)
        sender.handshake()
        cheap = spend(coinbases[0].txid(), value, 10_000)
        rich = spend(coinbases[1].txid(), value, m.COIN)
        sender.send_tx(cheap)
        sender.send_tx(rich)
        self.assertTrue(watcher.wait_announced([cheap.txid(), rich.txid()]))
        # Both watchers arrived on one listening port and share its trickle
        # timer: what the filtered one was sent, it got by now.
        self.assertTrue(filtered.wait_announced([rich.txid()], timeout=120))
        filtered.pump(1)
        self.assertNotIn(cheap.txid(), filtered.announced)
        for peer in (sender, watcher.peer, filtered.peer):
            peer.close()

    def test_blocksonly_node_drops_a_transaction_sender(self):
        blocks = spendable_chain(CHAIN_LENGTH)
        node = self.node_with_chain(blocks, ["-listen=1", "-blocksonly", "-debug=net"])
        peer = p2p.Peer("127.0.0.1", node.p2p_port)
        version = peer.handshake()
        # Its version asks us not to relay transactions to it.
        self.assertFalse(version["relay"])
        tx = spend(blocks[0].txs[0].txid(), blocks[0].txs[0].vout[0].value, 10_000)
        peer.send_tx(tx)
        with self.assertRaises((ConnectionError, OSError)):
            while True:
                peer.recv(timeout=30)
        peer.close()
        node.wait_for_log("transaction sent in violation of protocol")


if __name__ == "__main__":
    unittest.main()
