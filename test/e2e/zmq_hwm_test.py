"""A subscriber that stops reading while 5,000 transactions are published
with -zmqpubrawtxhwm=10: the node keeps running and answers RPC, the
notifier is not dropped and counts every message, and the subscriber,
reading again, sees a gap in the counters (how subscribers notice loss)
and then consecutive counters."""

import os
import queue
import socket
import threading
import time
import unittest

from framework import messages as m
from framework import p2p
from framework.node import free_port
from framework.testcase import NodeTestCase
from framework.zmqchain import P2SH_PADDED, chain, spend_padded
from framework.zmqsub import Subscriber

TRANSACTIONS = 5000
FANOUT = 2 * 2600  # outputs of the two fan-out transactions
# Each published transaction carries 1,500 bytes of padding in its input
# script (about 1.6 kB in all), so that the 5,000 of them (8 MB) are far more
# than the kernel's socket buffers hold for a stalled subscriber (the send
# side grows to 4 MB at most).
PADDING = 1500


def fanout(prev_txid, value, count):
    """One transaction paying `count` equal P2SH_PADDED outputs."""
    txin = m.TxIn(m.OutPoint(prev_txid, 0), m.push_data(bytes([m.OP_TRUE])), 0xFFFFFFFF)
    each = (value - 100_000) // count
    return m.Transaction(version=2, vin=[txin], vout=[m.TxOut(each, P2SH_PADDED) for _ in range(count)])


class Drain:
    """Reads and drops what the node sends the peer (its announcements of
    the flood) on a second handle of the peer's socket, so that the node
    never stops reading from the peer for want of room to write to it."""

    def __init__(self, sock):
        self.sock = socket.socket(fileno=os.dup(sock.fileno()))
        self.sock.settimeout(1)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped.is_set():
            try:
                if not self.sock.recv(1 << 16):
                    return
            except TimeoutError:
                continue
            except OSError:
                return

    def stop(self):
        self.stopped.set()
        self.thread.join()
        self.sock.close()


class ZmqHighWaterMarkTest(NodeTestCase):
    def test_stalled_subscriber_loses_messages_and_the_notifier_stays(self):
        start = int(time.time()) - 400
        blocks = chain(m.genesis_block().hash(), 0, start, 101)
        spreads = [fanout(b.txs[0].txid(), b.txs[0].vout[0].value, FANOUT // 2) for b in blocks[:2]]
        blocks += chain(blocks[-1].hash(), 101, start + 101, 1, txs_at={102: spreads})
        address = "tcp://127.0.0.1:%d" % free_port()
        # The mempool's full consistency check after every transaction would make
        # the flood quadratic; this test is about the publisher, not the mempool.
        node = self.node_with_chain(
            blocks, ["-zmqpubrawtx=" + address, "-zmqpubrawtxhwm=10", "-debug=zmq", "-checkmempool=0"])
        coins = [(tx.txid(), n, tx.vout[n].value) for tx in spreads for n in range(len(tx.vout))]
        txs = [spend_padded(txid, value, 10_000, n=n, padding=PADDING) for txid, n, value in coins]

        # Few bytes of buffering on the subscriber's side, so that the
        # publisher's mark decides soon.
        sub = Subscriber(address, receive_buffer=4096)
        self.addCleanup(sub.close)
        peer = p2p.Peer("127.0.0.1", node.p2p_port)
        self.addCleanup(peer.close)
        peer.handshake()

        peer.send_tx(txs[0])
        first = sub.next()
        self.assertEqual(first.body, txs[0].serialize())
        base = first.counter

        sub.pause()
        drain = Drain(peer.sock)
        # The node takes the flood at its own pace: a send may wait long.
        peer.sock.settimeout(600)
        for tx in txs[1:TRANSACTIONS + 1]:
            peer.send_tx(tx)
        node.wait_for_log("Publish rawtx %s" % m.hash_to_hex(txs[TRANSACTIONS].txid()), timeout=600)
        # Responsive, and the notifier is still there.
        rpc = node.rpc()
        self.assertGreaterEqual(rpc.call("uptime"), 0)
        self.assertEqual([n["type"] for n in rpc.call("getzmqnotifications")], ["pubrawtx"])
        sub.resume()

        # Until the subscriber has read what the socket buffers hold, the
        # publisher's queue stays full and drops new messages as it dropped
        # the flood's: send one spare transaction at a time until one comes
        # through. From then on the queue has room.
        got = []
        spare = iter(txs[TRANSACTIONS + 1:])
        probe = None
        while probe is None:
            tx = next(spare)
            peer.send_tx(tx)
            node.wait_for_log("Publish rawtx %s" % m.hash_to_hex(tx.txid()), timeout=120)
            try:
                while True:
                    message = sub.next(timeout=5)
                    got.append(message)
                    if message.body == tx.serialize():
                        probe = message
                        break
            except queue.Empty:
                continue
        tail = [next(spare) for _ in range(3)]
        for tx in tail:
            peer.send_tx(tx)
            got += sub.until(lambda x, tx=tx: x.body == tx.serialize(), timeout=120)
        drain.stop()
        counters = [x.counter for x in got]
        self.assertEqual(counters, sorted(set(counters)), "counters must only grow")
        self.assertLess(len(got), probe.counter - base, "nothing was lost")
        self.assertTrue(any(b - a > 1 for a, b in zip([base] + counters, counters)), "no gap in the counters")
        # Every message was counted by the notifier, lost or not; once the
        # queue had room the rest arrived one after the other.
        self.assertGreater(probe.counter, base + TRANSACTIONS)
        self.assertEqual(counters[-4:], [probe.counter + k for k in range(4)])
        self.assertEqual([x.body for x in got[-3:]], [tx.serialize() for tx in tail])
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
