"""The connections of a started node: one node listens on its -bind
address, a second one reaches it with -connect; the two complete the
version handshake over the version 2 transport by default and over
version 1 with -v2transport=0. The tests' peer completes a handshake with
a listening node, and the connection options that cannot work are refused
before any connection is made."""

import os
import socket
import unittest

from framework import p2p
from framework.node import TestNode, free_port


class PeerConnectionsTest(unittest.TestCase):
    def setUp(self):
        self.nodes = []

    def tearDown(self):
        for node in self.nodes:
            node.cleanup()

    def started_node(self, extra_args=None):
        node = TestNode(extra_args)
        self.nodes.append(node)
        node.start()
        node.wait_until_ready()
        return node

    def connected_pair(self, extra_args):
        listener = self.started_node(["-listen=1", "-debug=net"] + extra_args)
        dialer = self.started_node(["-connect=127.0.0.1:%d" % listener.p2p_port, "-debug=net"] + extra_args)
        return listener, dialer

    def assert_stops_cleanly(self, *nodes):
        for node in nodes:
            self.assertEqual(node.stop(), 0, node.stderr())
            self.assertTrue(node.log_lines()[-1].endswith("Shutdown done"))

    def test_handshake_over_each_transport(self):
        for name, args, transport in (("v2 by default", [], "v2"), ("v1 when asked", ["-v2transport=0"], "v1")):
            with self.subTest(name):
                listener, dialer = self.connected_pair(args)
                dialer.wait_for_log("New manual peer connected: transport: %s, version: 70017" % transport)
                listener.wait_for_log("New inbound peer connected: transport: %s, version: 70017" % transport)
                dialer_lines = dialer.log_lines()
                self.assertTrue(any("trying %s connection" % transport in line for line in dialer_lines))
                # -connect takes the outgoing connections from the address
                # manager: no anchors are read.
                self.assertFalse(any("block-relay-only anchors will be tried" in line for line in dialer_lines))
                self.assert_stops_cleanly(dialer, listener)

    def test_test_peer_handshake_with_a_listening_node(self):
        node = self.started_node()
        peer = p2p.Peer("127.0.0.1", node.p2p_port)
        try:
            version = peer.handshake()
            self.assertEqual(version["version"], 70017)
            # A full node that keeps every block offers the network service.
            self.assertTrue(version["services"] & p2p.NODE_NETWORK)
            self.assertEqual(version["start_height"], 0)
            self.assertIn(b"/Vornalith:", version["user_agent"])
        finally:
            peer.close()
        self.assert_stops_cleanly(node)

    def test_options_that_only_log(self):
        node = self.started_node(["-addnode= \t", "-connect=127.0.0.1:1", "-seednode=127.0.0.1:2"])
        lines = node.log_lines()
        self.assertTrue(any("Ignoring empty -addnode value" in line for line in lines))
        self.assertTrue(any("-seednode is ignored when -connect is used" in line for line in lines))
        self.assert_stops_cleanly(node)

        # Without -connect the address manager's anchors are tried and the
        # seed node is kept.
        plain = self.started_node(["-seednode=127.0.0.1:2"])
        lines = plain.log_lines()
        self.assertTrue(any("0 block-relay-only anchors will be tried for connections." in line for line in lines))
        self.assertFalse(any("-seednode is ignored" in line for line in lines))
        self.assert_stops_cleanly(plain)

    def test_onion_binds_and_tor_control(self):
        # Two onion binds: the first is the service target, with a warning.
        # The Tor controller finds nothing on its port and the node still
        # runs and stops cleanly.
        first, second, control = free_port(), free_port(), free_port()
        node = self.started_node(["-listenonion=1", "-torcontrol=127.0.0.1:%d" % control,
                                  "-bind=127.0.0.1:%d=onion" % first, "-bind=127.0.0.1:%d=onion" % second])
        self.assertEqual(node.stderr(),
                         "Warning: More than one onion bind address is provided. Using 127.0.0.1:%d for the "
                         "automatically created Tor onion service.\n" % first)
        node.wait_for_log("torcontrol thread start")
        # Each onion bind listens.
        for port in (first, second):
            socket.create_connection(("127.0.0.1", port), timeout=10).close()
        self.assert_stops_cleanly(node)
        self.assertTrue(any("torcontrol thread exit" in line for line in node.log_lines()))

    def test_refused_connection_options(self):
        cases = [
            (["-bind=127.0.0.1:1=tor"], "Cannot resolve -bind address: '127.0.0.1:1=tor'"),
            (["-whitebind=noban@127.0.0.1"], "Need to specify a port with -whitebind: '127.0.0.1'"),
            (["-whitelist=foo@127.0.0.1"], "Invalid P2P permission: 'foo'"),
            (["-i2psam=host.invalid", "-dns=0"], "Invalid -i2psam address or hostname: 'host.invalid'"),
            (["-onlynet=i2p"], "Outbound connections restricted to i2p (-onlynet=i2p) but -i2psam is not provided"),
            (["-privatebroadcast", "-listenonion=0"],
             "Private broadcast of own transactions requested (-privatebroadcast), but none of Tor or I2P "
             "networks is reachable"),
            (["-privatebroadcast", "-onion=127.0.0.1:9050", "-connect=127.0.0.1:1"],
             "Private broadcast of own transactions requested (-privatebroadcast), but -connect is also "
             "configured. They are incompatible because the private broadcast needs to open new connections to "
             "randomly chosen Tor or I2P peers. Consider using -maxconnections=0 -addnode=... instead"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                node = TestNode(args + ["-printtoconsole=0"])
                self.nodes.append(node)
                node.start()
                self.assertEqual(node.wait_for_exit(), 1)
                self.assertEqual(node.stderr(), "Error: %s\n" % text)
                self.assertTrue(node.log_lines()[-1].endswith("Shutdown done"))
                self.assertFalse(os.path.exists(node.pid_file))

    def test_duplicate_bind(self):
        node = TestNode(["-printtoconsole=0"])
        self.nodes.append(node)
        # The framework binds 127.0.0.1 on the node's port already.
        node.start(["-bind=127.0.0.1:%d" % node.p2p_port])
        self.assertEqual(node.wait_for_exit(), 1)
        self.assertEqual(node.stderr(),
                         "Error: Duplicate binding configuration for address 127.0.0.1:%d. Please check your "
                         "-bind, -bind=...=onion and -whitebind settings.\n" % node.p2p_port)

    def test_port_taken_fails_start_up(self):
        blocker = self.started_node()
        node = TestNode(["-printtoconsole=0"])
        self.nodes.append(node)
        node.start(["-bind=127.0.0.1:%d" % blocker.p2p_port])
        self.assertEqual(node.wait_for_exit(), 1)
        self.assertIn("Failed to listen on any port. Use -listen=0 if you want this.", node.stderr())
        self.assertTrue(node.log_lines()[-1].endswith("Shutdown done"))
        self.assert_stops_cleanly(blocker)


if __name__ == "__main__":
    unittest.main()
