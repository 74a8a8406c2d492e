"""The ZeroMQ notifications at start-up and over RPC: no options, the
publishers in creation order with their own high-water marks, a port that
is already taken, the "unix:" form, IPv6 loopback endpoints, and the
option values that start-up refuses."""

import os
import shutil
import socket
import tempfile
import unittest

from framework.node import free_port
from framework.testcase import NodeTestCase
from framework.zmqsub import Subscriber


def tcp(port, host="127.0.0.1"):
    return "tcp://%s:%d" % (host, port)


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class ZmqStartupTest(NodeTestCase):
    def test_no_options_no_interface(self):
        node = self.started_node(["-debug=zmq"])
        self.assertEqual(node.rpc().call("getzmqnotifications"), [])
        # No context was made: the interface never logged its start.
        self.assertFalse(any("[zmq]" in line for line in node.log_lines()))
        self.assertEqual(node.stop(), 0)

    def test_publishers_in_creation_order_with_their_own_marks(self):
        first, second, block = free_port(), free_port(), free_port()
        node = self.started_node(["-zmqpubrawtx=" + tcp(first), "-zmqpubrawtx=" + tcp(second),
                                  "-zmqpubhashblockhwm=50", "-zmqpubhashblock=" + tcp(block),
                                  "-zmqpubsequence=" + tcp(block)])
        self.assertEqual(node.rpc().call("getzmqnotifications"), [
            {"type": "pubhashblock", "address": tcp(block), "hwm": 50},
            {"type": "pubrawtx", "address": tcp(first), "hwm": 1000},
            {"type": "pubrawtx", "address": tcp(second), "hwm": 1000},
            # Shares the hash block socket (whose mark is 50) and reports its own.
            {"type": "pubsequence", "address": tcp(block), "hwm": 1000},
        ])
        with self.assertRaises(Exception) as refused:
            node.rpc().call("getzmqnotifications", 1)
        self.assertIn("getzmqnotifications", str(refused.exception))
        self.assertEqual(node.stop(), 0)

    def test_taken_port_runs_without_notifications_and_says_so(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            address = tcp(taken.getsockname()[1])
            node = self.started_node(["-zmqpubhashtx=" + tcp(free_port()), "-zmqpubrawtx=" + address])
            self.assertEqual(node.rpc().call("getzmqnotifications"), [])
            expected = ("Unable to start ZMQ notifications: notifier pubrawtx failed (address = %s): "
                        "Failed to bind address: Address already in use" % address)
            lines = [line for line in node.log_lines() if expected in line]
            self.assertEqual(len(lines), 1, node.log_lines()[-30:])
            self.assertIn("[error]", lines[0])
            # The operator also sees it where node warnings are reported.
            self.assertEqual(node.rpc().call("getnetworkinfo")["warnings"], [expected])
            self.assertEqual(node.stop(), 0)
        # The warning belongs to the run that failed: a run whose notifiers
        # all start reports none.
        node = self.started_node(["-zmqpubhashtx=" + tcp(free_port())])
        self.assertEqual(node.rpc().call("getnetworkinfo")["warnings"], [])
        self.assertEqual(node.stop(), 0)

    def test_unix_form_is_bound_as_ipc(self):
        directory = tempfile.mkdtemp(prefix="zarnock_zmq_")
        # A path with a colon passes the start-up host-and-port check.
        path = os.path.join(directory, "pub:1")
        self.addCleanup(shutil.rmtree, directory, True)
        node = self.started_node(["-zmqpubhashtx=unix:" + path])
        self.assertEqual(node.rpc().call("getzmqnotifications"),
                         [{"type": "pubhashtx", "address": "ipc://" + path, "hwm": 1000}])
        self.assertTrue(os.path.exists(path))
        # The node's own subscriber-facing socket: a subscriber gets in.
        Subscriber("ipc://" + path).close()
        self.assertEqual(node.stop(), 0)

    @unittest.skipUnless(ipv6_loopback_available(), "no IPv6 loopback")
    def test_ipv6_loopback_endpoints(self):
        with_brackets, without = free_port(), free_port()
        node = self.started_node(["-zmqpubhashtx=tcp://[::1]:%d" % with_brackets,
                                  "-zmqpubrawtx=tcp://::1:%d" % without])
        self.assertEqual(len(node.rpc().call("getzmqnotifications")), 2)
        # Both are bound on the IPv6 loopback address: subscribers get in.
        for endpoint in ("tcp://[::1]:%d" % with_brackets, "tcp://[::1]:%d" % without):
            Subscriber(endpoint).close()
        self.assertEqual(node.stop(), 0)

    def test_refused_values(self):
        cases = [
            ("-zmqpubrawtxhwm=4294967297", "Error: -zmqpubrawtxhwm=4294967297 is out of range (0 to 2147483647)"),
            ("-zmqpubhashblockhwm=-5", "Error: -zmqpubhashblockhwm=-5 is out of range (0 to 2147483647)"),
            ("-zmqpubsequencehwm=2147483648",
             "Error: -zmqpubsequencehwm=2147483648 is out of range (0 to 2147483647)"),
            ("-zmqpubhashtx=tcp://127.0.0.1", "Error: Invalid port specified in -zmqpubhashtx: 'tcp://127.0.0.1'"),
        ]
        for option, error in cases:
            with self.subTest(option=option):
                node = self.new_node(["-zmqpubrawtx=" + tcp(free_port()), option])
                node.start()
                self.assertEqual(node.wait_for_exit(), 1)
                self.assertIn(error, node.stderr())


if __name__ == "__main__":
    unittest.main()
