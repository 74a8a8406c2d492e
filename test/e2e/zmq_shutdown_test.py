"""A node with subscribers connected stops on SIGTERM with exit code 0 and
"Shutdown done", and the events still queued when the stop came are
published first: both subscribers (the C++ one and python3-zmq) see the
last block's 'C'. The stop is asked for as soon as the last block is the
tip, while its events may still wait in the queue."""

import signal
import time
import unittest

from framework import messages as m
from framework import p2p
from framework.node import free_port
from framework.testcase import NodeTestCase
from framework.zmqchain import chain
from framework.zmqsub import Subscriber, have_python_zmq


class ZmqShutdownTest(NodeTestCase):
    def test_queued_events_are_published_before_the_stop(self):
        address = "tcp://127.0.0.1:%d" % free_port()
        node = self.started_node(["-zmqpubsequence=" + address, "-zmqpubrawblock=" + address])
        subs = [Subscriber(address)]
        if have_python_zmq():
            subs.append(Subscriber(address, python=True))
        for sub in subs:
            self.addCleanup(sub.close)
        peer = p2p.Peer("127.0.0.1", node.p2p_port)
        self.addCleanup(peer.close)
        peer.handshake()

        blocks = chain(m.genesis_block().hash(), 0, int(time.time()) - 100, 30)
        self.feed(node, peer, blocks, len(blocks))
        node.send_signal(signal.SIGTERM)
        self.assertEqual(node.wait_for_exit(), 0)
        self.assertTrue(any("Shutdown done" in line for line in node.log_lines()))

        expected = bytes.fromhex(m.hash_to_hex(blocks[-1].hash())) + b"C"
        for sub in subs:
            got = sub.until(lambda x: x.topic == "sequence" and x.body == expected, timeout=120)
            connected = [x.body[:32] for x in got if x.topic == "sequence" and x.body[32:] == b"C"]
            # Every block's 'C', in order, up to the last.
            self.assertEqual(connected[-len(blocks):],
                             [bytes.fromhex(m.hash_to_hex(b.hash())) for b in blocks])


if __name__ == "__main__":
    unittest.main()
