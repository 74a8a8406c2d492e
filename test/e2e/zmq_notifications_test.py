"""The ZeroMQ notifications of a real node, read by the tests' own
subscribers: the wire format (three frames, topics, body sizes, display
byte order, block bytes as stored, transactions with and without witness
data), the counters of notifiers that share a socket or an address, and the
events: mempool acceptance and replacement, a block, initial block
download and a reorganisation."""

import time
import unittest

from framework import messages as m
from framework import p2p
from framework.node import free_port
from framework.testcase import NodeTestCase
from framework.zmqchain import (P2SH_TRUE, P2WSH_TRUE, chain, spend_p2sh, spend_p2wsh, stored_blocks)
from framework.zmqsub import Subscriber, have_python_zmq

TOPIC_SIZES = {"hashblock": 32, "hashtx": 32}


def tcp(port):
    return "tcp://127.0.0.1:%d" % port


def display(h):
    return bytes.fromhex(m.hash_to_hex(h))


def summary(messages):
    """(topic, display hash, label) of each message."""
    out = []
    for message in messages:
        if message.topic == "sequence":
            out.append(("sequence", message.body[:32].hex(), chr(message.body[32])))
        elif message.topic in ("hashblock", "hashtx"):
            out.append((message.topic, message.body.hex(), ""))
        else:
            out.append((message.topic, len(message.body), ""))
    return out


class ZmqNotificationsTest(NodeTestCase):
    def restarted_with(self, blocks, zmq_args):
        """A node that imported `blocks`, stopped, and started again with
        `zmq_args`: nothing is published before the subscribers come."""
        node = self.node_with_chain(blocks, ["-blocksxor=0"])
        self.assertEqual(node.stop(), 0)
        node.start(zmq_args + ["-debug=zmq"])
        node.wait_until_ready()
        return node

    def check_frames(self, message):
        self.assertEqual(message.frames, 3)
        self.assertEqual(len(message.counter_bytes), 4)
        if message.topic in TOPIC_SIZES:
            self.assertEqual(len(message.body), TOPIC_SIZES[message.topic])
        if message.topic == "sequence":
            self.assertEqual(len(message.body), 41 if chr(message.body[32]) in "AR" else 33)

    def test_wire_format_and_counters(self):
        # Coinbases at even heights pay to a witness output, odd ones not.
        blocks = []
        tip = m.genesis_block().hash()
        start = int(time.time()) - 400
        for height in range(1, 111):
            script = P2WSH_TRUE if height % 2 == 0 else P2SH_TRUE
            blocks += chain(tip, height - 1, start + height, 1, script)
            tip = blocks[-1].hash()
        shared, twice = free_port(), free_port()
        node = self.restarted_with(blocks, [
            "-zmqpubhashblock=" + tcp(shared), "-zmqpubhashtx=" + tcp(shared), "-zmqpubrawblock=" + tcp(shared),
            "-zmqpubrawtx=" + tcp(shared), "-zmqpubsequence=" + tcp(shared),
            "-zmqpubhashtx=" + tcp(twice), "-zmqpubhashtx=" + tcp(twice)])
        sub = Subscriber(tcp(shared))
        self.addCleanup(sub.close)
        sub_twice = Subscriber(tcp(twice))
        self.addCleanup(sub_twice.close)
        py_sub = None
        if have_python_zmq():
            py_sub = Subscriber(tcp(shared), python=True)
            self.addCleanup(py_sub.close)
        peer = p2p.Peer("127.0.0.1", node.p2p_port)
        self.addCleanup(peer.close)
        peer.handshake()

        # A transaction with witness data into the mempool.
        cb = blocks[1].txs[0]
        witness_tx = spend_p2wsh(cb.txid(), cb.vout[0].value, 10_000)
        peer.send_tx(witness_tx)
        got = sub.take(3)
        for message in got:
            self.check_frames(message)
        self.assertEqual([(x.topic, x.counter) for x in got], [("hashtx", 0), ("rawtx", 0), ("sequence", 0)])
        self.assertEqual(got[0].body, display(witness_tx.txid()))  # the id without witness data
        self.assertEqual(got[1].body, witness_tx.serialize())
        self.assertEqual(got[1].body[4:6], b"\x00\x01")
        self.assertEqual(got[2].body[:32], display(witness_tx.txid()))
        self.assertEqual(got[2].body[32:33], b"A")

        # A block of its coinbase alone (which carries no witness data).
        block = chain(tip, 110, int(time.time()), 1)[0]
        self.feed(node, peer, [block], 111)
        got += sub.take(5)
        for message in got[3:]:
            self.check_frames(message)
        self.assertEqual([(x.topic, x.counter) for x in got[3:]],
                         [("hashtx", 1), ("rawtx", 1), ("sequence", 1), ("hashblock", 0), ("rawblock", 0)])
        coinbase = block.txs[0]
        self.assertFalse(coinbase.has_witness())
        self.assertEqual(got[4].body, coinbase.serialize(with_witness=False))
        self.assertNotEqual(got[4].body[4:6], b"\x00\x01")
        self.assertEqual(got[5].body, display(block.hash()) + b"C")
        self.assertEqual(got[6].body, display(block.hash()))
        self.assertEqual(got[7].body, block.serialize())
        self.assertEqual(got[7].body, stored_blocks(node)[block.hash()])

        # The address given twice: every event twice, each copy counted
        # by its own notifier.
        twice_got = sub_twice.take(4)
        self.assertEqual([(x.topic, x.body, x.counter) for x in twice_got], [
            ("hashtx", display(witness_tx.txid()), 0), ("hashtx", display(witness_tx.txid()), 0),
            ("hashtx", display(coinbase.txid()), 1), ("hashtx", display(coinbase.txid()), 1)])

        # The independent subscriber saw the same messages.
        if py_sub is not None:
            py_got = py_sub.take(len(got))
            self.assertEqual([(x.frames, x.topic, x.body, x.counter_bytes) for x in py_got],
                             [(x.frames, x.topic, x.body, x.counter_bytes) for x in got])
        self.assertEqual(node.stop(), 0)

    def test_event_semantics(self):
        address = free_port()
        node = self.started_node([
            "-zmqpubhashblock=" + tcp(address), "-zmqpubhashtx=" + tcp(address),
            "-zmqpubsequence=" + tcp(address), "-debug=zmq"])
        sub = Subscriber(tcp(address))
        self.addCleanup(sub.close)
        peer = p2p.Peer("127.0.0.1", node.p2p_port)
        self.addCleanup(peer.close)
        peer.handshake()

        # Old blocks: the node is in its initial download while it connects
        # them. Their transactions and 'C' go out, no hash block.
        old = chain(m.genesis_block().hash(), 0, m.REGTEST_GENESIS_TIME + 1, 105)
        self.feed(node, peer, old, 105)
        # Recent blocks end the initial download.
        recent = chain(old[-1].hash(), 105, int(time.time()) - 10, 2)
        self.feed(node, peer, recent, 107)
        got = summary(sub.until(lambda x: x.topic == "hashblock" and x.body == display(recent[-1].hash())))
        hashblocks = [h for topic, h, _ in got if topic == "hashblock"]
        self.assertTrue(set(hashblocks) <= {m.hash_to_hex(b.hash()) for b in recent}, hashblocks)
        connected = [h for topic, h, label in got if topic == "sequence" and label == "C"]
        self.assertEqual(connected, [m.hash_to_hex(b.hash()) for b in old + recent])
        txs = [h for topic, h, _ in got if topic == "hashtx"]
        self.assertEqual(txs, [m.hash_to_hex(b.txs[0].txid()) for b in old + recent])

        # Mempool acceptance, then a replacement of it.
        cbs = [b.txs[0] for b in old]
        first = spend_p2sh(cbs[0].txid(), cbs[0].vout[0].value, 10_000)
        peer.send_tx(first)
        got = sub.take(2)
        self.assertEqual(summary(got), [("hashtx", m.hash_to_hex(first.txid()), ""),
                                        ("sequence", m.hash_to_hex(first.txid()), "A")])
        accepted_at = int.from_bytes(got[1].body[33:], "little")
        replacement = spend_p2sh(cbs[0].txid(), cbs[0].vout[0].value, 60_000)
        peer.send_tx(replacement)
        got = sub.take(3)
        events = {(topic, h, label) for topic, h, label in summary(got)}
        self.assertEqual(events, {("sequence", m.hash_to_hex(first.txid()), "R"),
                                  ("hashtx", m.hash_to_hex(replacement.txid()), ""),
                                  ("sequence", m.hash_to_hex(replacement.txid()), "A")})
        sequences = sorted(int.from_bytes(x.body[33:], "little") for x in got if x.topic == "sequence")
        self.assertEqual(len(sequences), 2)
        self.assertGreater(sequences[0], accepted_at)

        # A block of five transactions, the replacement among them.
        others = [spend_p2sh(cb.txid(), cb.vout[0].value, 10_000) for cb in cbs[1:4]]
        five = chain(recent[-1].hash(), 107, int(time.time()), 1, txs_at={108: [replacement] + others})[0]
        self.assertEqual(len(five.txs), 5)
        self.feed(node, peer, [five], 108)
        got = summary(sub.until(lambda x: x.topic == "hashblock"))
        self.assertEqual(got, [("hashtx", m.hash_to_hex(tx.txid()), "") for tx in five.txs]
                         + [("sequence", m.hash_to_hex(five.hash()), "C"),
                            ("hashblock", m.hash_to_hex(five.hash()), "")])

        # A reorganisation: two blocks, then a branch of three on their parent.
        branch_a = chain(five.hash(), 108, int(time.time()) + 1, 2)
        self.feed(node, peer, branch_a, 110)
        got = summary(sub.until(lambda x: x.topic == "hashblock" and x.body == display(branch_a[-1].hash())))
        branch_b = chain(five.hash(), 108, int(time.time()) + 10, 3, script=P2WSH_TRUE)
        self.feed(node, peer, branch_b, 111)
        got = summary(sub.until(lambda x: x.topic == "hashblock"))
        h = m.hash_to_hex
        expected = []
        for block in reversed(branch_a):
            expected += [("hashtx", h(block.txs[0].txid()), ""), ("sequence", h(block.hash()), "D")]
        for block in branch_b:
            expected += [("hashtx", h(block.txs[0].txid()), ""), ("sequence", h(block.hash()), "C")]
        expected.append(("hashblock", h(branch_b[-1].hash()), ""))
        self.assertEqual(got, expected)
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
