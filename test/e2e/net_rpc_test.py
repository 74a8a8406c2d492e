"""The network commands over JSON-RPC against real nodes: the command table
and help, every command's argument errors with their codes, the shapes and
key orders of the results, and the commands at work across several nodes
and the tests' own wire-format peer: peer information and pings, traffic
and the upload target, network status under its options, the address
manager, the activity switch, added nodes, disconnection and test
connections, bans across restarts, raw messages and the ASMap export, with
disk faults, crashes and connection attempts that never end."""

import hashlib
import json
import os
import re
import signal
import socket
import stat
import sys
import threading
import time
import unittest

from framework.deadline import deadline_after
from framework.io_fault import IO_FAULT_SHIM, start_with_fault
from framework import p2p
from framework.node import TestNode
from framework.rpc import RpcError, call_named
from framework.testcase import NodeTestCase, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))

NETWORK_COMMANDS = [
    "getconnectioncount", "ping", "getpeerinfo", "addnode", "disconnectnode", "getaddednodeinfo",
    "getnettotals", "getnetworkinfo", "setban", "listbanned", "clearbanned", "setnetworkactive",
    "getnodeaddresses", "getaddrmaninfo", "exportasmap",
]
HIDDEN_COMMANDS = ["addconnection", "addpeeraddress", "sendmsgtopeer", "getrawaddrman"]

PEER_KEYS = [
    "id", "addr", "addrbind", "addrlocal", "network", "mapped_as", "services", "servicesnames", "relaytxes",
    "last_inv_sequence", "inv_to_send", "lastsend", "lastrecv", "last_transaction", "last_block", "bytessent",
    "bytesrecv", "conntime", "timeoffset", "pingtime", "minping", "pingwait", "version", "subver", "inbound",
    "vip152_hb_to", "vip152_hb_from", "presynced_headers", "synced_headers", "synced_blocks", "inflight",
    "addr_relay_enabled", "addr_processed", "addr_rate_limited", "permissions", "minfeefilter",
    "bytessent_per_msg", "bytesrecv_per_msg", "connection_type", "transport_protocol_type", "session_id",
]
NETWORKINFO_KEYS = [
    "version", "subversion", "protocolversion", "localservices", "localservicesnames", "localrelay",
    "timeoffset", "tx_send_rate", "inv_buckets", "networkactive", "connections", "connections_in",
    "connections_out", "networks", "asmap_version", "relayfee", "incrementalfee", "localaddresses", "warnings",
]
INT64_MAX = 9223372036854775807


def captured_records(node, file_name):
    """(type, payload) of every record in the node's message capture files
    of that name, per peer directory in file order."""
    records = []
    root = os.path.join(node.netdir, "message_capture")
    for peer_dir in sorted(os.listdir(root)):
        path = os.path.join(root, peer_dir, file_name)
        if not os.path.exists(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        at = 0
        while at < len(data):
            msg_type = data[at + 8:at + 20].rstrip(b"\x00").decode()
            size = int.from_bytes(data[at + 20:at + 24], "little")
            records.append((msg_type, data[at + 24:at + 24 + size]))
            at += 24 + size
    return records


class SilentProxy:
    """A listener that accepts every connection and never answers, like a
    SOCKS5 proxy that hangs."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def close(self):
        self.sock.close()
        for conn in self.accepted:
            conn.close()


class RawPeer(p2p.Peer):
    """The tests' peer, reading without answering pings on its own."""

    def recv_raw(self, timeout=None):
        return self.recv(timeout, answer_pings=False)

    def wait_raw(self, msg_type, timeout=120):
        deadline = deadline_after(timeout)
        while True:
            name, payload = self.recv_raw(max(0.01, deadline - time.monotonic()))
            if name == msg_type:
                return payload


class NetRpcTest(NodeTestCase):
    def assertRpcError(self, code, message, fn, *args, **kwargs):
        with self.assertRaises(RpcError) as ctx:
            fn(*args, **kwargs)
        self.assertEqual(ctx.exception.code, code, ctx.exception.message)
        if message is not None:
            self.assertEqual(ctx.exception.message, message)
        return ctx.exception

    def listener(self, extra_args=()):
        return self.started_node(["-listen=1", "-debug=net"] + list(extra_args))

    def peers(self, node):
        return node.rpc().call("getpeerinfo")

    def wait_for_peers(self, node, count, timeout=120):
        return wait_until(lambda: len(self.peers(node)) == count and all(p["version"] for p in self.peers(node))
                          and self.peers(node), timeout, "%d peers" % count)

    # ---- the table and help ----

    def test_table_help_and_argument_counts(self):
        node = self.started_node()
        rpc = node.rpc()
        listing = rpc.call("help")
        section = listing.split("== Network ==\n", 1)[1].split("\n\n", 1)[0]
        listed = sorted(line.split(" ", 1)[0] for line in section.splitlines())
        self.assertEqual(listed, sorted(NETWORK_COMMANDS))
        for name in HIDDEN_COMMANDS:
            self.assertNotIn(name, listing)
        for name in NETWORK_COMMANDS + HIDDEN_COMMANDS:
            text = rpc.call("help", name)
            self.assertTrue(text.startswith(name), text[:60])
            self.assertIn("Result", text)
        # Hidden commands answer a direct call.
        self.assertEqual(rpc.call("getrawaddrman"), {"new": {}, "tried": {}})
        self.assertEqual(rpc.call("addpeeraddress", "1.2.3.4", 8333), {"success": True})
        self.assertRpcError(-1, "Error: Could not send message to peer", rpc.call, "sendmsgtopeer", 0, "ping", "")
        self.assertEqual(rpc.call("addconnection", "127.0.0.1:1", "feeler", False),
                         {"address": "127.0.0.1:1", "connection_type": "feeler"})
        # A command without arguments given one answers with its help.
        for name in ("getconnectioncount", "ping", "getpeerinfo", "getnettotals", "getnetworkinfo",
                     "listbanned", "clearbanned", "getaddrmaninfo", "getrawaddrman"):
            self.assertRpcError(-1, rpc.call("help", name), rpc.call, name, 1)
        # Too few arguments as well.
        for name in ("addnode", "setban", "setnetworkactive", "exportasmap", "addconnection", "sendmsgtopeer",
                     "addpeeraddress"):
            self.assertRpcError(-1, rpc.call("help", name), rpc.call, name)
        # The help of a command names its limits and shared lists.
        self.assertIn("Addnode connections are limited to 8 at a time", rpc.call("help", "addnode"))
        peer_help = rpc.call("help", "getpeerinfo")
        for line in ("noban (do not ban for misbehavior; implies download)",
                     "private-broadcast (short-lived automatic connection for broadcasting privacy-sensitive "
                     "transactions)", "v2 (VIP324 encrypted transport protocol)"):
            self.assertIn(line, peer_help)
        self.assertIn("(maximum length 12)", rpc.call("help", "sendmsgtopeer"))
        self.assertIn("run with `-deprecatedrpc=warnings`", rpc.call("help", "getnetworkinfo"))
        self.assertEqual(node.stop(), 0)

    # ---- argument errors, one table per command ----

    def test_argument_errors(self):
        node = self.started_node()
        rpc = node.rpc()
        call = rpc.call
        netdir = node.netdir
        addnode_help = call("help", "addnode")
        setban_help = call("help", "setban")
        addconnection_help = call("help", "addconnection")
        long_name = "h" * 506 + ".onion"
        cases = {
            "addnode": [
                (("1.2.3.4", "Add"), -1, addnode_help),
                (("1.2.3.4", "connect"), -1, addnode_help),
                (("", "add"), -8, "Error: Node address cannot be empty"),
                ((" \t\n", "add"), -8, "Error: Node address cannot be empty"),
                ((" ", "remove"), -8, "Error: Node address cannot be empty"),
                ((" \r", "onetry"), -8, "Error: Node address cannot be empty"),
                ((long_name + "x", "add"), -8, "Error: Node address too long"),
                (("9.9.9.9", "remove"), -24, "Error: Node could not be removed. It has not been added previously."),
                (("9.9.9.9", "add", "yes"), -3, None),
            ],
            "getaddednodeinfo": [
                (("9.9.9.9",), -24, "Error: Node has not been added."),
                ((5,), -3, None),
            ],
            "disconnectnode": [
                ((), -32602, "Only one of address and nodeid should be provided."),
                (("1.2.3.4:1", 1), -32602, "Only one of address and nodeid should be provided."),
                (("1.2.3.4:1",), -29, "Node not found in connected nodes"),
                (("",), -29, "Node not found in connected nodes"),
                (("", 77), -29, "Node not found in connected nodes"),
                (("", 1.5), -1, None),
            ],
            "addconnection": [
                (("127.0.0.1:1", "manual", False), -8, addconnection_help),
                (("127.0.0.1:1", "inbound", False), -8, addconnection_help),
                (("127.0.0.1:1", "  ", False), -8, addconnection_help),
                (("127.0.0.1:1", "Feeler", False), -8, addconnection_help),
                (("127.0.0.1:1", "feeler", "no"), -3, None),
            ],
            "setban": [
                (("1.2.3.4", "ban"), -1, setban_help),
                (("localhost", "add"), -30, "Error: Invalid IP/Subnet"),
                (("1.2.3.4/99", "add"), -30, "Error: Invalid IP/Subnet"),
                (("nonsense/8", "remove"), -30, "Error: Invalid IP/Subnet"),
                (("1.2.3.4", "add", 0, True), -8, "Error: Absolute timestamp is in the past"),
                (("1.2.3.4", "add", None, True), -8, "Error: Absolute timestamp is in the past"),
                (("1.2.3.4", "add", 100000000000000000000), -1, "JSON integer out of range"),
                (("1.2.3.4", "remove"), -30,
                 "Error: Unban failed. Requested address/subnet was not previously manually banned."),
            ],
            "setnetworkactive": [(("false",), -3, None)],
            "getnodeaddresses": [
                ((-1,), -8, "Address count out of range"),
                ((2147483648,), -1, "JSON integer out of range"),
                ((1, "tor"), -8, "Network not recognized: tor"),
                ((1, "internal"), -8, "Network not recognized: internal"),
                # Up to 32 characters: shown as written.
                ((1, "not_publicly_routable"), -8, "Network not recognized: not_publicly_routable"),
            ],
            "addpeeraddress": [
                (("localhost", 8333), -30, "Invalid IP address"),
                (("1.2.3.4", 65536), -1, "JSON integer out of range"),
                (("1.2.3.4", -1), -1, "JSON integer out of range"),
            ],
            "sendmsgtopeer": [
                ((0, "a" * 13, ""), -8, "Error: msg_type too long, max length is 12"),
                ((0, "ping", "f f"), -8, "Error parsing input for msg"),
                ((0, "ping", "0x00"), -8, "Error parsing input for msg"),
                ((0, "ping", "abc"), -8, "Error parsing input for msg"),
                ((0, "a" * 12, "ff ff"), -1, "Error: Could not send message to peer"),
                ((-1, "ping", ""), -1, "Error: Could not send message to peer"),
                ((0, "ping", "zz"), -8, "Error parsing input for msg"),
            ],
            "exportasmap": [
                (("nodir/asmap.dat",), -1, "Cannot write " + os.path.join(netdir, "nodir", "asmap.dat")
                 + ": its folder '" + os.path.join(netdir, "nodir")
                 + "' cannot be opened: No such file or directory (2). Choose another path."),
                (("",), -1, "The asmap export is not written to " + netdir
                 + ": it is a folder, not a regular file. Choose another path"),
                ((7,), -3, None),
            ],
        }
        for method, rows in cases.items():
            for args, code, message in rows:
                with self.subTest(method=method, args=args):
                    self.assertRpcError(code, message, call, method, *args)
        # The named forms reach the same checks.
        self.assertRpcError(-29, "Node not found in connected nodes", call_named, rpc, "disconnectnode", nodeid=5)
        self.assertRpcError(-32602, None, call_named, rpc, "disconnectnode", address="1.2.3.4:1", nodeid=5)
        self.assertRpcError(-8, "Error: Node address cannot be empty", call_named, rpc, "addnode", node=" ",
                            command="add")
        self.assertRpcError(-8, "Address count out of range", call_named, rpc, "getnodeaddresses", count=-1)
        self.assertRpcError(-8, "Network not recognized: TOR", call_named, rpc, "getnodeaddresses", network="TOR")
        self.assertRpcError(-8, "Error: msg_type too long, max length is 12", call_named, rpc, "sendmsgtopeer",
                            peer_id=0, msg_type="x" * 13, msg="")
        self.assertRpcError(-30, "Error: Invalid IP/Subnet", call_named, rpc, "setban", subnet="x", command="add")
        self.assertRpcError(-8, addconnection_help, call_named, rpc, "addconnection", address="127.0.0.1:1",
                            connection_type="manual", v2transport=False)
        # Added-node duplicates and limits.
        self.assertIsNone(call("addnode", long_name, "add"))
        self.assertRpcError(-23, "Error: Node already added", call, "addnode", long_name, "add")
        self.assertIsNone(call("addnode", " 10.0.0.1", "add"))
        self.assertRpcError(-24, None, call, "addnode", "10.0.0.1", "remove")
        self.assertIsNone(call("addnode", " 10.0.0.1", "remove"))
        self.assertIsNone(call("addnode", "10.0.0.2:8000", "add"))
        self.assertRpcError(-23, "Error: Node already added", call, "addnode", "10.0.0.2:8000", "add", False)
        self.assertIsNone(call("addnode", "10.0.0.2", "add"))
        self.assertRpcError(-24, None, call, "addnode", "10.0.0.2:9", "remove")
        # A bare address is the same node as that address with the network's
        # default port (18444 on regtest), in either order.
        self.assertIsNone(call("addnode", "10.0.0.3", "add"))
        self.assertRpcError(-23, "Error: Node already added", call, "addnode", "10.0.0.3:18444", "add")
        self.assertIsNone(call("addnode", "10.0.0.4:18444", "add"))
        self.assertRpcError(-23, "Error: Node already added", call, "addnode", "10.0.0.4", "add")
        self.assertIsNone(call("addnode", "10.0.0.4:18445", "add"))
        for text in ("10.0.0.3", "10.0.0.4:18444", "10.0.0.4:18445"):
            self.assertIsNone(call("addnode", text, "remove"))
        self.assertEqual([e["addednode"] for e in call("getaddednodeinfo")], [long_name, "10.0.0.2:8000", "10.0.0.2"])
        self.assertEqual(call_named(rpc, "getaddednodeinfo", node="10.0.0.2"),
                         [{"addednode": "10.0.0.2", "connected": False, "addresses": []}])
        # Subnet bans: a covered address is already banned; a narrower subnet is a key of its own.
        self.assertIsNone(call("setban", "10.0.0.0/8", "add"))
        self.assertRpcError(-23, "Error: IP/Subnet already banned", call, "setban", "10.1.2.3", "add")
        self.assertRpcError(-23, "Error: IP/Subnet already banned", call, "setban", "10.0.0.0/8", "add")
        self.assertIsNone(call("setban", "10.1.0.0/16", "add"))
        self.assertRpcError(-30, None, call, "setban", "10.1.2.3", "remove")
        self.assertEqual(node.stop(), 0)

    def test_v2_refusals_and_off_regtest(self):
        node = self.started_node(["-v2transport=0"])
        rpc = node.rpc()
        message = "Error: v2transport requested but not enabled (see -v2transport)"
        for command in ("add", "remove", "onetry"):
            self.assertRpcError(-8, message, rpc.call, "addnode", "10.0.0.1", command, True)
        self.assertRpcError(-8, "Error: Adding v2transport connections requires -v2transport init flag to be set.",
                            rpc.call, "addconnection", "127.0.0.1:1", "feeler", True)
        self.assertNotIn("P2P_V2", rpc.call("getnetworkinfo")["localservicesnames"])
        self.assertEqual(node.stop(), 0)

        class SignetNode(TestNode):
            @property
            def netdir(self):
                return os.path.join(self.datadir, "signet")

            def args(self):
                return ["-signet" if a == "-regtest" else a for a in super().args()]

        other = SignetNode()
        self.nodes.append(other)
        other.start()
        other.wait_for_log("init message: Done loading")
        other_rpc = other.rpc()
        # Refused before any argument is read.
        self.assertRpcError(-1, "addconnection is for regression testing (-regtest mode) only.", other_rpc.call,
                            "addconnection", "x", "bogus", False)

    # ---- peers ----

    def test_peer_information_across_nodes_and_the_test_peer(self):
        a = self.listener(["-whitelist=noban@127.0.0.1"])
        a_text = "127.0.0.1:%d" % a.p2p_port
        b = self.started_node(["-connect=" + a_text])
        c = self.started_node(["-connect=" + a_text, "-v2transport=0"])
        peers = self.wait_for_peers(a, 2)
        b_view = wait_until(lambda: [p for p in self.peers(b) if p["version"]], what="b's peer")[0]
        c_view = wait_until(lambda: [p for p in self.peers(c) if p["version"]], what="c's peer")[0]
        self.assertEqual(b_view["addr"], a_text)
        self.assertEqual(b_view["connection_type"], "manual")
        self.assertEqual(b_view["transport_protocol_type"], "v2")
        self.assertEqual(c_view["transport_protocol_type"], "v1")
        self.assertEqual(c_view["session_id"], "")
        v2_in = [p for p in peers if p["transport_protocol_type"] == "v2"]
        v1_in = [p for p in peers if p["transport_protocol_type"] == "v1"]
        self.assertEqual((len(v2_in), len(v1_in)), (1, 1))
        self.assertRegex(v2_in[0]["session_id"], "^[0-9a-f]{64}$")
        self.assertEqual(v2_in[0]["session_id"], b_view["session_id"])
        self.assertEqual(v1_in[0]["session_id"], "")
        totals = a.rpc().call("getnettotals")
        for p in peers:
            self.assertEqual([k for k in PEER_KEYS if k in p], list(p.keys()))
            self.assertNotIn("mapped_as", p)
            self.assertTrue(p["inbound"])
            self.assertEqual(p["connection_type"], "inbound")
            self.assertEqual(p["permissions"], ["noban", "download"])
            self.assertEqual(p["network"], "not_publicly_routable")
            self.assertRegex(p["services"], "^[0-9a-f]{16}$")
            self.assertIn("NETWORK", p["servicesnames"])
            for key in ("bytessent_per_msg", "bytesrecv_per_msg"):
                counts = p[key]
                self.assertEqual(list(counts), sorted(counts, key=lambda s: s.encode()))
                self.assertTrue(all(v > 0 for v in counts.values()), counts)
                self.assertIn("version", counts)
            self.assertLessEqual(sum(p["bytessent_per_msg"].values()), p["bytessent"])
            self.assertLessEqual(sum(p["bytesrecv_per_msg"].values()), p["bytesrecv"])
        self.assertLessEqual(sum(p["bytessent"] for p in peers), a.rpc().call("getnettotals")["totalbytessent"])
        self.assertLessEqual(sum(p["bytesrecv"] for p in peers), a.rpc().call("getnettotals")["totalbytesrecv"])
        self.assertGreater(totals["totalbytesrecv"], 0)
        self.assertEqual(a.rpc().call("getconnectioncount"), 2)
        info = a.rpc().call("getnetworkinfo")
        self.assertEqual((info["connections"], info["connections_in"], info["connections_out"]), (2, 2, 0))
        self.assertEqual(b_view["permissions"], [])

        # The tests' peer withholds its pong: the ping waits, then is timed.
        peer = RawPeer("127.0.0.1", a.p2p_port)
        try:
            peer.send("version", p2p.version_payload(12345, 0, services=0x449))
            peer.wait_raw("version")
            peer.send("verack")
            peer.wait_raw("verack")
            mine = wait_until(lambda: [p for p in self.peers(a) if p["version"] and p["services"] ==
                                       "0000000000000449"], what="the test peer")[0]
            self.assertEqual(mine["servicesnames"], ["NETWORK", "WITNESS", "COMPACT_FILTERS", "NETWORK_LIMITED"])
            # The node pings after the handshake; the peer holds the pong back.
            nonce = peer.wait_raw("ping")
            waiting = [p for p in self.peers(a) if p["id"] == mine["id"]][0]
            self.assertGreater(waiting["pingwait"], 0)
            self.assertNotIn("pingtime", waiting)
            self.assertNotIn("minping", waiting)
            peer.send("pong", nonce)
            timed = wait_until(lambda: [p for p in self.peers(a) if p["id"] == mine["id"] and "pingtime" in p],
                               what="a ping time")[0]
            self.assertNotIn("pingwait", timed)
            self.assertLessEqual(timed["minping"], timed["pingtime"])
            # The ping command asks for another one.
            self.assertIsNone(a.rpc().call("ping"))
            nonce = peer.wait_raw("ping")
            again = [p for p in self.peers(a) if p["id"] == mine["id"]][0]
            self.assertGreater(again["pingwait"], 0)
            self.assertEqual(again["pingtime"], timed["pingtime"])
            peer.send("pong", nonce)
            wait_until(lambda: [p for p in self.peers(a) if p["id"] == mine["id"] and "pingwait" not in p],
                       what="the answered ping")
        finally:
            peer.close()
        for n in (b, c, a):
            self.assertEqual(n.stop(), 0)

    def test_peers_that_come_and_go_during_calls(self):
        node = self.listener()
        stop = threading.Event()
        errors = []

        def churn():
            while not stop.is_set():
                try:
                    peer = p2p.Peer("127.0.0.1", node.p2p_port, timeout=5)
                    peer.handshake(timeout=5)
                    peer.close()
                except (OSError, TimeoutError, ConnectionError) as e:
                    errors.append(e)

        threads = [threading.Thread(target=churn) for _ in range(4)]
        for t in threads:
            t.start()
        try:
            rpc = node.rpc()
            for _ in range(200):
                for p in rpc.call("getpeerinfo"):
                    self.assertEqual([k for k in PEER_KEYS if k in p], list(p.keys()))
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertEqual(node.stop(), 0)

    def test_net_totals_and_upload_target(self):
        node = self.started_node()
        target = node.rpc().call("getnettotals")["uploadtarget"]
        self.assertEqual(target, {"timeframe": 86400, "target": 0, "target_reached": False,
                                  "serve_historical_blocks": True, "bytes_left_in_cycle": 0,
                                  "time_left_in_cycle": 0})
        self.assertEqual(node.stop(), 0)
        mock = 1700000000
        limited = self.started_node(["-maxuploadtarget=477", "-mocktime=%d" % mock])
        before = int(time.time() * 1000)
        totals = limited.rpc().call("getnettotals")
        after = int(time.time() * 1000)
        # The real clock, not the mock time.
        self.assertGreaterEqual(totals["timemillis"], before - 1000)
        self.assertLessEqual(totals["timemillis"], after + 1000)
        self.assertEqual(totals["uploadtarget"], {"timeframe": 86400, "target": 477 * 1024 * 1024,
                                                  "target_reached": False, "serve_historical_blocks": False,
                                                  "bytes_left_in_cycle": 477 * 1024 * 1024,
                                                  "time_left_in_cycle": 86400})
        self.assertEqual(list(totals), ["totalbytesrecv", "totalbytessent", "timemillis", "uploadtarget"])
        self.assertEqual(limited.stop(), 0)

    def test_network_status_under_options(self):
        plain = self.started_node()
        rpc = plain.rpc()
        info = rpc.call("getnetworkinfo")
        self.assertEqual(list(info), [k for k in NETWORKINFO_KEYS if k != "asmap_version"])
        self.assertEqual(info["version"], 320100)
        self.assertEqual(info["protocolversion"], 70017)
        self.assertEqual(info["warnings"], [])
        self.assertTrue(info["localrelay"])
        self.assertEqual([n["name"] for n in info["networks"]], ["ipv4", "ipv6", "onion", "i2p", "cjdns"])
        for n in info["networks"]:
            self.assertEqual(n["limited"], not n["reachable"])
            self.assertEqual(list(n), ["name", "limited", "reachable", "proxy", "proxy_randomize_credentials"])
        self.assertEqual(list(info["inv_buckets"]), ["inbound", "outbound"])
        self.assertEqual(info["inv_buckets"]["inbound"]["backlog"], 0)
        self.assertEqual(int(info["localservices"], 16) & 0x800, 0x800)
        asmap_path = os.path.join(plain.datadir, "export.asmap")
        exported = rpc.call("exportasmap", asmap_path)
        self.assertEqual(plain.stop(), 0)
        with open(asmap_path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        self.assertEqual(exported["file_hash"], digest)

        proxy = SilentProxy()
        try:
            node = self.started_node(["-onlynet=ipv4", "-proxy=127.0.0.1:%d" % proxy.port, "-asmap=" + asmap_path,
                                      "-blocksonly", "-deprecatedrpc=warnings", "-incrementalrelayfee=0.0005"])
            info = node.rpc().call("getnetworkinfo")
            self.assertEqual(list(info), NETWORKINFO_KEYS)
            self.assertEqual(info["asmap_version"], digest)
            self.assertFalse(info["localrelay"])
            self.assertEqual(info["warnings"], "")
            self.assertEqual(info["relayfee"], 0.0005)
            self.assertEqual(info["incrementalfee"], 0.0005)
            by_name = {n["name"]: n for n in info["networks"]}
            self.assertTrue(by_name["ipv4"]["reachable"])
            self.assertTrue(by_name["ipv6"]["limited"])
            self.assertEqual(by_name["ipv4"]["proxy"], "127.0.0.1:%d" % proxy.port)
            self.assertTrue(by_name["ipv4"]["proxy_randomize_credentials"])
            self.assertIn("any network and blockchain warnings (DEPRECATED)", node.rpc().call("help", "getnetworkinfo"))
            self.assertEqual(node.stop(), 0)
        finally:
            proxy.close()

    # ---- the address manager ----

    def test_address_manager_commands(self):
        node = self.started_node()
        rpc = node.rpc()
        empty = {"new": 0, "tried": 0, "total": 0}
        self.assertEqual(rpc.call("getaddrmaninfo"),
                         {k: empty for k in ("ipv4", "ipv6", "onion", "i2p", "cjdns", "all_networks")})
        self.assertEqual(rpc.call("getnodeaddresses", 0), [])
        self.assertEqual(rpc.call("addpeeraddress", "1.2.3.4", 8333), {"success": True})
        self.assertEqual(rpc.call("addpeeraddress", "1.2.3.4", 8333), {"error": "failed-adding-to-new",
                                                                       "success": False})
        self.assertEqual(rpc.call("addpeeraddress", "127.0.0.1", 8333), {"error": "failed-adding-to-new",
                                                                         "success": False})
        self.assertEqual(rpc.call("addpeeraddress", "5.6.7.8", 8333, True), {"success": True})
        self.assertEqual(rpc.call("addpeeraddress", "2001:db8::1", 8333, None), {"error": "failed-adding-to-new",
                                                                                 "success": False})
        self.assertEqual(rpc.call("addpeeraddress", "2a01:4f8::1", 8333), {"success": True})
        self.assertEqual(rpc.call("addpeeraddress", "::ffff:9.9.9.9", 8333), {"success": True})
        counts = rpc.call("getaddrmaninfo")
        self.assertEqual(list(counts), ["ipv4", "ipv6", "onion", "i2p", "cjdns", "all_networks"])
        self.assertEqual(counts["ipv4"]["tried"], 1)
        self.assertEqual(counts["ipv4"]["total"], counts["ipv4"]["new"] + 1)
        self.assertEqual(counts["all_networks"]["total"], 4)
        self.assertEqual(counts["all_networks"]["tried"], 1)
        raw = rpc.call("getrawaddrman")
        self.assertEqual(list(raw), ["new", "tried"])
        addresses = {}
        for table, buckets in (("new", 1024), ("tried", 256)):
            for key, entry in raw[table].items():
                bucket, position = map(int, re.fullmatch(r"(\d+)/(\d+)", key).groups())
                self.assertLess(bucket, buckets)
                self.assertLess(position, 64)
                self.assertEqual(list(entry), ["address", "port", "services", "time", "network", "source",
                                               "source_network"])
                self.assertEqual(entry["services"], 9)
                self.assertEqual(entry["source"], entry["address"])
                addresses[entry["address"]] = (table, entry["network"])
        self.assertEqual(addresses["1.2.3.4"], ("new", "ipv4"))
        self.assertEqual(addresses["5.6.7.8"], ("tried", "ipv4"))
        self.assertEqual(addresses["2a01:4f8::1"], ("new", "ipv6"))
        self.assertEqual(addresses["9.9.9.9"][1], "ipv4")

        all_known = rpc.call("getnodeaddresses", 0)
        self.assertEqual(len(all_known), 4)
        for entry in all_known:
            self.assertEqual(list(entry), ["time", "services", "address", "port", "network"])
        self.assertEqual(len(rpc.call("getnodeaddresses")), 1)
        self.assertEqual(len(rpc.call("getnodeaddresses", 100)), 4)
        ipv4 = {e["address"] for e in rpc.call("getnodeaddresses", 0, "ipv4")}
        self.assertEqual(ipv4, {"1.2.3.4", "5.6.7.8", "9.9.9.9"})
        self.assertEqual({e["address"] for e in call_named(rpc, "getnodeaddresses", count=0, network="IPv4")}, ipv4)
        self.assertEqual([e["address"] for e in rpc.call("getnodeaddresses", 0, "ipv6")], ["2a01:4f8::1"])
        self.assertEqual(rpc.call("getnodeaddresses", 0, "ONION"), [])
        # A banned address is never handed out.
        self.assertIsNone(rpc.call("setban", "1.2.3.4", "add"))
        self.assertNotIn("1.2.3.4", {e["address"] for e in rpc.call("getnodeaddresses", 0)})
        self.assertEqual(len(rpc.call("getnodeaddresses", 0)), 3)
        self.assertEqual(node.stop(), 0)

    # ---- activity, added nodes, disconnection, test connections ----

    def test_activity_added_nodes_and_disconnection(self):
        a = self.listener()
        a_text = "127.0.0.1:%d" % a.p2p_port
        b = self.started_node(["-debug=net"])
        brpc = b.rpc()
        self.assertIsNone(brpc.call("addnode", a_text, "add"))
        info = wait_until(lambda: [e for e in brpc.call("getaddednodeinfo") if e["connected"]], what="added node")
        self.assertEqual(info, [{"addednode": a_text, "connected": True,
                                 "addresses": [{"address": a_text, "connected": "outbound"}]}])
        self.assertEqual(self.wait_for_peers(a, 1)[0]["connection_type"], "inbound")
        # Switching the network off drops every peer and keeps them away.
        self.assertFalse(brpc.call("setnetworkactive", False))
        self.assertFalse(brpc.call("setnetworkactive", False))
        wait_until(lambda: brpc.call("getconnectioncount") == 0, what="no connections")
        self.assertFalse(brpc.call("getnetworkinfo")["networkactive"])
        # A one-time attempt while inactive returns and makes no connection.
        self.assertIsNone(brpc.call("addnode", a_text, "onetry"))
        self.assertEqual(brpc.call("getconnectioncount"), 0)
        self.assertEqual(brpc.call("addconnection", a_text, "feeler", False)["connection_type"], "feeler")
        self.assertEqual(brpc.call("getconnectioncount"), 0)
        self.assertTrue(brpc.call("setnetworkactive", True))
        # The added-connections thread passes once a minute.
        wait_until(lambda: [e for e in brpc.call("getaddednodeinfo") if e["connected"]], timeout=90,
                   what="the reconnection")
        # By name: the added-node text is the connection's name.
        self.assertIsNone(brpc.call("addnode", a_text, "remove"))
        self.assertEqual(brpc.call("getaddednodeinfo"), [])
        self.assertRpcError(-29, None, brpc.call, "disconnectnode", "127.0.0.1")
        self.assertIsNone(brpc.call("disconnectnode", a_text))
        wait_until(lambda: brpc.call("getconnectioncount") == 0, what="no connections")
        # By id, named; then by id with an empty address.
        for use_named in (True, False):
            self.assertIsNone(brpc.call("addnode", a_text, "onetry"))
            peer_id = [p["id"] for p in self.peers(b) if p["addr"] == a_text][0]
            if use_named:
                self.assertIsNone(call_named(brpc, "disconnectnode", nodeid=peer_id))
            else:
                self.assertIsNone(brpc.call("disconnectnode", "", peer_id))
            wait_until(lambda: peer_id not in [p["id"] for p in self.peers(b)], what="the disconnection")
            self.assertRpcError(-29, "Node not found in connected nodes", brpc.call, "disconnectnode", "", peer_id)

        # "onetry" returns once the attempt is over, with the peer listed.
        c = self.started_node()
        self.assertIsNone(c.rpc().call("addnode", a_text, "onetry"))
        listed = [p for p in self.peers(c) if p["addr"] == a_text]
        self.assertEqual(len(listed), 1)
        self.assertEqual(listed[0]["connection_type"], "manual")
        self.assertEqual(c.rpc().call("getaddednodeinfo"), [])
        # An inbound peer whose address matches an added entry shows "inbound".
        inbound_of_c = wait_until(lambda: [p for p in self.peers(a) if p["inbound"] and p["version"]], what="inbound")
        addr = inbound_of_c[0]["addr"]
        self.assertIsNone(a.rpc().call("addnode", addr, "add"))
        entry = a.rpc().call("getaddednodeinfo", addr)[0]
        if entry["connected"]:
            self.assertEqual(entry["addresses"][0]["connected"], "inbound")
        for n in (c, b, a):
            self.assertEqual(n.stop(), 0)

    def test_test_connections_of_each_type(self):
        target = self.listener()
        target_text = "127.0.0.1:%d" % target.p2p_port
        node = self.started_node()
        rpc = node.rpc()
        self.assertEqual(rpc.call("addconnection", target_text, "block-relay-only", True),
                         {"address": target_text, "connection_type": "block-relay-only"})
        relay_only = wait_until(lambda: [p for p in self.peers(node) if p["version"]], what="the peer")[0]
        self.assertEqual(relay_only["connection_type"], "block-relay-only")
        self.assertFalse(relay_only["relaytxes"])
        self.assertEqual((relay_only["inv_to_send"], relay_only["last_inv_sequence"], relay_only["minfeefilter"]),
                         (0, 0, 0))
        self.assertIsNone(rpc.call("disconnectnode", target_text))
        wait_until(lambda: rpc.call("getconnectioncount") == 0, what="no connections")
        self.assertEqual(call_named(rpc, "addconnection", address=target_text, connection_type="addr-fetch",
                                    v2transport=False)["connection_type"], "addr-fetch")
        self.assertEqual([p["connection_type"] for p in self.peers(node)], ["addr-fetch"])
        # Full-relay connections up to the maximum (eight) toward listeners
        # that accept and stay silent; the ninth is refused while a feeler
        # still finds a free outbound slot.
        listeners = [SilentProxy() for _ in range(10)]
        try:
            for listener in listeners[:8]:
                text = "127.0.0.1:%d" % listener.port
                self.assertEqual(rpc.call("addconnection", text, "outbound-full-relay", False),
                                 {"address": text, "connection_type": "outbound-full-relay"})
            self.assertRpcError(-34, "Error: Already at capacity for specified connection type.", rpc.call,
                                "addconnection", "127.0.0.1:%d" % listeners[8].port, "outbound-full-relay", False)
            feeler = "127.0.0.1:%d" % listeners[9].port
            self.assertEqual(rpc.call("addconnection", feeler, " feeler\t", False),
                             {"address": feeler, "connection_type": "feeler"})
            types = [p["connection_type"] for p in self.peers(node)]
            self.assertEqual(types.count("outbound-full-relay"), 8)
            self.assertIn("feeler", types)
            self.assertEqual(node.stop(), 0)
        finally:
            for listener in listeners:
                listener.close()

    def test_blocking_attempts_leave_a_worker_for_stop(self):
        proxy = SilentProxy()
        try:
            node = self.started_node(["-rpcthreads=4", "-proxy=127.0.0.1:%d" % proxy.port])
            rpc = node.rpc()
            results = []

            def onetry(i):
                client = node.rpc(timeout=120)
                client.timeout = 120
                try:
                    results.append(client.call("addnode", "1.2.3.%d:1234" % (i + 1), "onetry"))
                except Exception as e:  # noqa: BLE001 - every outcome is recorded
                    results.append(e)

            threads = [threading.Thread(target=onetry, args=(i,)) for i in range(4)]
            for t in threads:
                t.start()
            # Three workers block in their attempts; the fourth call answers at once.
            wait_until(lambda: len(proxy.accepted) >= 3, what="three attempts at the proxy")
            wait_until(lambda: len(results) >= 1, what="the handed-off call")
            self.assertIsNone(results[0])
            self.assertIsInstance(rpc.call("uptime"), int)
            start = time.monotonic()
            self.assertEqual(node.stop(timeout=10), 0)
            self.assertLess(time.monotonic() - start, 10)
            for t in threads:
                t.join(timeout=10)
            self.assertEqual(len(results), 4)
        finally:
            proxy.close()

    # ---- bans ----

    def test_bans_disconnect_persist_and_expire(self):
        node = self.listener()
        rpc = node.rpc()
        peer = p2p.Peer("127.0.0.1", node.p2p_port)
        peer.handshake()
        self.wait_for_peers(node, 1)
        self.assertIsNone(rpc.call("setban", "127.0.0.1", "add"))
        with self.assertRaises((ConnectionError, OSError)):
            while True:
                peer.recv(timeout=10)
        peer.close()
        # A banned address is refused when it comes back.
        again = p2p.Peer("127.0.0.1", node.p2p_port)
        with self.assertRaises((ConnectionError, OSError, TimeoutError)):
            again.handshake(timeout=10)
        again.close()
        self.assertEqual(rpc.call("getconnectioncount"), 0)
        self.assertIsNone(rpc.call("setban", "127.0.0.1", "remove"))

        now = int(time.time())
        self.assertIsNone(rpc.call("setban", "1.2.3.4", "add", 3600))
        self.assertIsNone(rpc.call("setban", "2001:db8::/32", "add", now + 7200, True))
        self.assertIsNone(call_named(rpc, "setban", subnet="5.6.7.0/24", command="add", bantime=-5))
        self.assertIsNone(rpc.call("setban", "8.8.8.8", "add", INT64_MAX))
        self.assertIsNone(rpc.call("setban", "9.9.9.9", "add", now + 2, True))
        listed = {e["address"]: e for e in rpc.call("listbanned")}
        for entry in listed.values():
            self.assertEqual(list(entry), ["address", "ban_created", "banned_until", "ban_duration",
                                           "time_remaining"])
            self.assertEqual(entry["ban_duration"], entry["banned_until"] - entry["ban_created"])
        self.assertIn(listed["1.2.3.4/32"]["ban_duration"], (3600, 3601))
        self.assertLessEqual(listed["1.2.3.4/32"]["time_remaining"], 3601)
        self.assertEqual(listed["2001:db8::/32"]["banned_until"], now + 7200)
        self.assertIn(listed["5.6.7.0/24"]["ban_duration"], (86400, 86401))
        # An overflowing relative time saturates.
        self.assertEqual(listed["8.8.8.8/32"]["banned_until"], INT64_MAX)
        # The expired ban vanishes.
        wait_until(lambda: "9.9.9.9/32" not in {e["address"] for e in rpc.call("listbanned")}, timeout=120,
                   what="the expiry")
        before = rpc.call("listbanned")
        self.assertEqual(len(before), 4)
        self.assertEqual(node.stop(), 0)
        with open(os.path.join(node.netdir, "banlist.json")) as f:
            json.load(f)
        node.start()
        node.wait_until_ready()
        after = node.rpc().call("listbanned")
        self.assertEqual([(e["address"], e["banned_until"]) for e in after],
                         [(e["address"], e["banned_until"]) for e in before])
        self.assertIsNone(node.rpc().call("clearbanned"))
        self.assertEqual(node.rpc().call("listbanned"), [])
        self.assertIsNone(node.rpc().call("clearbanned"))
        self.assertEqual(node.stop(), 0)
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.rpc().call("listbanned"), [])
        self.assertEqual(node.stop(), 0)

    def test_bans_survive_a_crash(self):
        node = self.started_node()
        rpc = node.rpc()
        returned = []
        stop = threading.Event()

        def ban_many():
            client = node.rpc()
            for i in range(1000):
                if stop.is_set():
                    return
                subnet = "10.%d.%d.0/24" % (i // 256, i % 256)
                try:
                    client.call("setban", subnet, "add")
                except Exception:  # noqa: BLE001 - the node was killed mid-call
                    return
                returned.append(subnet)

        t = threading.Thread(target=ban_many)
        t.start()
        wait_until(lambda: len(returned) >= 300, timeout=120, what="300 bans")
        node.process.kill()
        node.wait_for_exit()
        stop.set()
        t.join()
        node.process = None
        node.start()
        node.wait_until_ready()
        kept = {e["address"] for e in node.rpc().call("listbanned")}
        self.assertTrue(set(returned) <= kept, set(returned) - kept)
        del rpc
        self.assertEqual(node.stop(), 0)

    # ---- raw messages ----

    def test_raw_messages_over_both_transports(self):
        a = self.listener()
        peer = RawPeer("127.0.0.1", a.p2p_port)
        try:
            peer.send("version", p2p.version_payload(777, 0))
            peer.wait_raw("version")
            peer.send("verack")
            peer.wait_raw("verack")
            # The node sends its first ping only once it has taken our verack,
            # and only then may a message be sent to the peer by its id.
            peer.wait_raw("ping")
            peer_id = wait_until(lambda: [p["id"] for p in self.peers(a) if p["version"]], what="the peer")[0]
            rpc = a.rpc()
            for msg_type, body in (("zzfoo", "0102ff"), ("a" * 12, ""), ("ping", "00 11 22 33 44 55 66 77")):
                self.assertEqual(rpc.call("sendmsgtopeer", peer_id, msg_type, body), {})
                payload = peer.wait_raw(msg_type)
                self.assertEqual(payload, bytes.fromhex(body.replace(" ", "")))
            self.assertEqual(call_named(rpc, "sendmsgtopeer", peer_id=peer_id, msg_type="zzbar", msg="AbCd"), {})
            self.assertEqual(peer.wait_raw("zzbar"), b"\xab\xcd")
        finally:
            peer.close()
        # The tests' peer as a listener that the node connects to.
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        server_text = "127.0.0.1:%d" % server.getsockname()[1]
        try:
            self.assertEqual(a.rpc().call("addconnection", server_text, "outbound-full-relay", False),
                             {"address": server_text, "connection_type": "outbound-full-relay"})
            server.settimeout(30)
            conn, _ = server.accept()
            outbound = RawPeer.__new__(RawPeer)
            outbound.sock, outbound.buffer, outbound.received = conn, b"", []
            outbound.magic, outbound.peer_version = p2p.m.REGTEST_MESSAGE_START, None
            outbound.wait_raw("version")
            outbound.send("version", p2p.version_payload(778, 0))
            outbound.send("verack")
            outbound.wait_raw("verack")
            outbound.wait_raw("ping")
            mine = wait_until(lambda: [p for p in self.peers(a) if p["addr"] == server_text and p["version"]],
                              what="the outbound test peer")[0]
            self.assertFalse(mine["inbound"])
            self.assertEqual(mine["connection_type"], "outbound-full-relay")
            self.assertEqual(a.rpc().call("sendmsgtopeer", mine["id"], "zzout", "c0ffee"), {})
            self.assertEqual(outbound.wait_raw("zzout"), b"\xc0\xff\xee")
            outbound.close()
        finally:
            server.close()
        # A peer still in its handshake is refused.
        raw = socket.create_connection(("127.0.0.1", a.p2p_port))
        try:
            pending = wait_until(lambda: [p["id"] for p in self.peers(a) if not p["version"]], what="pending peer")
            self.assertRpcError(-1, "Error: Could not send message to peer", a.rpc().call, "sendmsgtopeer",
                                pending[0], "ping", "")
        finally:
            raw.close()
        self.assertEqual(a.stop(), 0)
        # Over the v2 transport, between two nodes: the receiver captures what
        # it decrypts, so type and payload are compared byte for byte.
        a.start(["-capturemessages"])
        a.wait_until_ready()
        b = self.started_node(["-connect=127.0.0.1:%d" % a.p2p_port])
        # A peer whose version has come may still wait for its verack, and
        # is refused a message until then. b pings only once it has taken
        # the verack: a ping time proves the handshake done.
        b_peer = wait_until(lambda: [p for p in self.peers(b) if p["version"] and "pingtime" in p],
                            what="b's peer with its handshake done and a ping answered")[0]
        self.assertEqual(b_peer["transport_protocol_type"], "v2")
        sent = [("zzfoo", bytes.fromhex("0102ff")), ("zzempty", b""), ("b" * 12, bytes(range(256)) * 40),
                ("ping", bytes.fromhex("0011223344556677"))]
        for msg_type, body in sent:
            self.assertEqual(b.rpc().call("sendmsgtopeer", b_peer["id"], msg_type, body.hex()), {})
            a.wait_for_log("received: %s (%d bytes)" % (msg_type, len(body)))
        # Read once the node has stopped, when its capture files are whole:
        # the log line of a message can come before its record is written.
        for n in (b, a):
            self.assertEqual(n.stop(), 0)
        # In order, among the node's own messages (its pings among them).
        received = iter(captured_records(a, "msgs_recv.dat"))
        for record in sent:
            self.assertIn(record, received, "%s not captured as sent, in order" % record[0])

    # ---- the ASMap export ----

    def test_asmap_export(self):
        node = self.started_node()
        rpc = node.rpc()
        relative = rpc.call("exportasmap", "asmap.dat")
        self.assertEqual(list(relative), ["path", "bytes_written", "file_hash"])
        self.assertEqual(relative["path"], os.path.join(node.netdir, "asmap.dat"))
        with open(relative["path"], "rb") as f:
            data = f.read()
        self.assertEqual(relative["bytes_written"], len(data))
        self.assertEqual(relative["file_hash"], hashlib.sha256(data).hexdigest())
        absolute_path = os.path.join(node.datadir, "elsewhere.dat")
        with open(absolute_path, "wb") as f:
            f.write(b"an older file that is longer than the map" * 10)
        absolute = call_named(rpc, "exportasmap", path=absolute_path)
        self.assertEqual(absolute["path"], absolute_path)
        with open(absolute_path, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(rpc.call("exportasmap", absolute_path), absolute)
        self.assertFalse([n for n in os.listdir(node.datadir) if n.endswith(".tmp")])
        self.assertEqual(node.stop(), 0)

    def test_asmap_export_never_replaces_what_is_not_an_export(self):
        """A loaded wallet's database file, the cookie and a named pipe
        without a reader are refused at once and left as they were; an
        earlier export at the same path is replaced."""
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "w")
        wallet_file = os.path.join(node.netdir, "wallets", "w", "wallet.dat")
        fifo = os.path.join(node.datadir, "export.fifo")
        os.mkfifo(fifo)
        files = (
            (wallet_file, "it lies in the node's own folder '%s'" % os.path.join(node.netdir, "wallets")),
            (node.cookie_file, "it is the node's own file '%s'" % node.cookie_file),
        )
        before = {}
        for target, _ in files:
            with open(target, "rb") as f:
                before[target] = f.read()
        for target, reason in files + ((fifo, "it is a named pipe, not a regular file"),):
            # Answered at once: nothing opens the pipe, which has no reader.
            self.assertRpcError(-1, "The asmap export is not written to %s: %s. Choose another path" % (target, reason),
                                rpc.call, "exportasmap", target)
        for target, _ in files:
            with open(target, "rb") as f:
                self.assertEqual(f.read(), before[target], target)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        # The wallet goes on and the cookie still lets a new client in.
        self.assertEqual(node.rpc().call("listwallets"), ["w"])
        earlier = os.path.join(node.datadir, "earlier.asmap")
        with open(earlier, "wb") as f:
            f.write(b"an earlier export, longer than the map" * 20)
        reply = rpc.call("exportasmap", earlier)
        with open(earlier, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), reply["file_hash"])
        self.assertEqual(node.stop(), 0)
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.rpc().call("loadwallet", "w")["name"], "w")
        self.assertEqual(node.stop(), 0)

    def test_asmap_export_never_replaces_another_nodes_files(self):
        """Another node's data folder, known by the lock file it keeps even
        after that node stopped, is refused: its peers file, a file of its
        chain state and its unloaded wallet keep their bytes."""
        other = self.started_node()
        other.rpc().call("createwallet", "wu1")
        other.rpc().call("unloadwallet", "wu1")
        self.assertEqual(other.stop(), 0)
        node = self.started_node()
        rpc = node.rpc()
        folder = os.path.realpath(other.netdir)
        targets = [os.path.join(folder, name) for name in
                   ("peers.dat", os.path.join("chainstate", "CURRENT"), os.path.join("wallets", "wu1", "wallet.dat"))]
        before = {}
        for target in targets:
            with open(target, "rb") as f:
                before[target] = f.read()
        for target in targets:
            self.assertRpcError(-1, "The asmap export is not written to %s: it lies in the data folder '%s' of another node "
                                "(the folder holds its .lock file). Choose another path" % (target, folder),
                                rpc.call, "exportasmap", target)
        for target in targets:
            with open(target, "rb") as f:
                self.assertEqual(f.read(), before[target], target)
        # Its own data folder is still the node's to export into.
        self.assertEqual(rpc.call("exportasmap", "own.asmap")["path"], os.path.join(node.netdir, "own.asmap"))
        self.assertEqual(node.stop(), 0)

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
    def test_asmap_export_on_a_full_disk(self):
        node = self.new_node()
        # A folder of the exports' own: the map is written to a file without
        # a name in it until the map is complete, and the data of the files
        # there cannot be forced to disk.
        exports = os.path.join(node.netdir, "exports")
        os.makedirs(exports)
        target = os.path.join(exports, "export.asmap")
        old = b"the old map stays" * 7
        with open(target, "wb") as f:
            f.write(old)
        rows = [("fail-sync:/exports/#:0:ENOSPC", "the map cannot be forced to disk: No space left on device (28)"),
                ("fail-sync:/exports/#:0:EIO", "the map cannot be forced to disk: Input/output error (5)"),
                ("fail-write:/exports/#:0:ENOSPC", "the map cannot be written: No space left on device (28)")]
        for fault, why in rows:
            with self.subTest(fault=fault):
                start_with_fault(node, fault)
                self.assertRpcError(-1, "Cannot write %s: %s. Choose another path." % (target, why),
                                    node.rpc().call, "exportasmap", "exports/export.asmap")
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), old)
                self.assertEqual(os.listdir(exports), ["export.asmap"])
                self.assertEqual(node.stop(), 0)

    def test_asmap_export_survives_a_crash(self):
        node = self.started_node()
        target = os.path.join(node.datadir, "crash.asmap")
        old = b"old contents, not a map" * 50
        with open(target, "wb") as f:
            f.write(old)
        new = None
        stop = threading.Event()
        count = []

        def export_loop():
            client = node.rpc()
            while not stop.is_set():
                try:
                    client.call("exportasmap", target)
                except Exception:  # noqa: BLE001 - the node was killed mid-call
                    return
                count.append(1)

        t = threading.Thread(target=export_loop)
        t.start()
        wait_until(lambda: len(count) >= 20, timeout=60, what="20 exports")
        node.process.kill()
        node.wait_for_exit()
        stop.set()
        t.join()
        with open(target, "rb") as f:
            contents = f.read()
        node.process = None
        node.start()
        node.wait_until_ready()
        reply = node.rpc().call("exportasmap", os.path.join(node.datadir, "fresh.asmap"))
        with open(reply["path"], "rb") as f:
            new = f.read()
        self.assertIn(contents, (old, new))
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
