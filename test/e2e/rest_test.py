"""The REST interface of a regtest node with -rest, reached with Python's
http.client and with curl: dispatch and formats, blocks and byte ranges of blocks against the bytes
the test built, transactions, headers and heights, spent outputs against
the test's own record, filters against what the node serves its peers,
unspent outputs, and the information endpoints against their RPC
commands."""

import http.client
import io
import json
import os
import shutil
import socket
import struct
import subprocess
import unittest

from framework import messages as m
from framework import mining
from framework import p2p
from framework.testcase import NodeTestCase, wait_until
from prune_rpc_test import PRUNE_ARGS, padded_chain

ADDRESS = mining.P2WSH_TRUE_ADDRESS
IMMUTABLE = "public, immutable, max-age=86400"
ALL_FORMATS = "output format not found (available: .bin, .hex, .json)"
JSON_ONLY = "output format not found (available: json)"
COUNT_ERROR = "Header count is invalid or out of acceptable range (1-2000): %s"
CONTENT_TYPES = {"bin": "application/octet-stream", "hex": "text/plain", "json": "application/json"}


class Reply:
    def __init__(self, response):
        self.status = response.status
        self.headers = {k.lower(): v for k, v in response.getheaders()}
        self.body = response.read()

    def text(self):
        return self.body.decode()

    def json(self):
        return json.loads(self.body)


def request(port, path, method="GET", body=None, version=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    if version == 10:
        conn._http_vsn, conn._http_vsn_str = 10, "HTTP/1.0"
    try:
        conn.request(method, path, body=body)
        return Reply(conn.getresponse())
    finally:
        conn.close()


def curl(port, path, *options):
    """A curl child process fetching `path` with `options` (-i: the reply's
    head is printed before its body); returns (status, headers, body)."""
    done = subprocess.run(["curl", "-s", "-S", "-i"] + list(options) + ["http://127.0.0.1:%d%s" % (port, path)],
                          capture_output=True, timeout=60, check=True)
    head, _, body = done.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


def amount(pellions):
    return json.loads("%d.%08d" % divmod(pellions, m.COIN))


class RestTest(NodeTestCase):
    # Helpers ---------------------------------------------------------------

    def get(self, path, **kwargs):
        return request(self.node.rpc_port, path, **kwargs)

    def assert_ok(self, path, ext, cache, **kwargs):
        reply = self.get(path, **kwargs)
        self.assertEqual(reply.status, 200, (path, reply.body[:200]))
        self.assertEqual(reply.headers["content-type"], CONTENT_TYPES[ext], path)
        self.assertEqual(reply.headers["cache-control"], cache, path)
        if ext != "bin":
            self.assertTrue(reply.body.endswith(b"\n"), path)
        if ext == "hex":
            return bytes.fromhex(reply.text().strip())
        if ext == "json":
            return reply.json()
        return reply.body

    def assert_error(self, path, status, message, **kwargs):
        reply = self.get(path, **kwargs)
        self.assertEqual((reply.status, reply.body), (status, (message + "\r\n").encode()), path)
        self.assertEqual(reply.headers["content-type"], "text/plain", path)
        self.assertEqual(reply.headers["cache-control"], "no-store", path)
        return reply

    def start(self, extra_args=()):
        self.node = self.started_node(["-rest"] + list(extra_args))
        self.rpc = self.node.rpc()
        self.rpc.timeout = 300
        return self.node

    def chain_with_spend(self):
        """110 generated blocks and a block of the test's own that spends the
        coinbase of height 1 into two outputs; returns (block, coinbase)."""
        hashes = self.rpc.call("generatetoaddress", 110, ADDRESS)
        first = m.Block.from_bytes(bytes.fromhex(self.rpc.call("getblock", hashes[0], 0)))
        coinbase = first.txs[0]
        tx = mining.spend(coinbase.txid(), coinbase.vout[0].value, 12345, outputs=2)
        tip_time = self.rpc.call("getblockheader", hashes[-1])["time"]
        block = mining.block_on(m.hex_to_hash(hashes[-1]), 111, tip_time + 1, [tx], commit=True)
        block.txs[0].vin[0].witness = [b"\x00" * 32]
        self.assertIsNone(self.rpc.call("submitblock", block.serialize().hex()))
        return block, coinbase

    # Dispatch --------------------------------------------------------------

    def test_rest_off_is_unknown_to_the_server(self):
        self.node = self.started_node([])
        reply = self.get("/rest/chaininfo.json")
        self.assertEqual((reply.status, reply.body), (404, b""))

    def test_dispatch_formats_and_methods(self):
        self.start()
        genesis = self.rpc.call("getblockhash", 0)
        self.assert_error("/rest/tx/%s.xml" % ("00" * 32), 400, "Invalid hash: <68 characters>")
        self.assert_error("/rest/block/%s" % genesis, 404, ALL_FORMATS)
        self.assert_error("/rest/block/%s." % genesis, 404, ALL_FORMATS)
        self.assert_error("/rest/chaininfo.bin", 404, JSON_ONLY)
        self.assert_error("/rest/deploymentinfo.hex", 404, JSON_ONLY)
        self.assert_error("/rest/mempool/info.bin", 404, JSON_ONLY)
        # The query string is ignored; with two "?" the cut is at the last.
        raw = self.assert_ok("/rest/block/%s.bin?x=1" % genesis, "bin", IMMUTABLE)
        self.assertEqual(raw, m.genesis_block().serialize())
        self.assert_error("/rest/block/%s.bin?x=1?y=2" % genesis, 400, "Invalid hash: <72 characters>")
        # notxdetails reaches its own endpoint: ids only.
        ids = self.assert_ok("/rest/block/notxdetails/%s.json" % genesis, "json", "no-store")
        self.assertEqual(ids["tx"], [m.hash_to_hex(m.genesis_block().txs[0].txid())])
        for method in ("GET", "POST", "HEAD", "PUT"):
            with self.subTest(method=method):
                reply = self.get("/rest/blockhashbyheight/0.hex", method=method)
                self.assertEqual(reply.status, 200)
                if method != "HEAD":
                    self.assertEqual(reply.text(), genesis + "\n")
        reply = self.get("/rest/blockhashbyheight/0.hex", version=10)
        self.assertEqual((reply.status, reply.text()), (200, genesis + "\n"))

    def test_keep_alive_and_pipelining(self):
        self.start()
        genesis = self.rpc.call("getblockhash", 0)
        conn = http.client.HTTPConnection("127.0.0.1", self.node.rpc_port, timeout=30)
        for _ in range(3):
            conn.request("GET", "/rest/blockhashbyheight/0.hex")
            reply = Reply(conn.getresponse())
            self.assertEqual((reply.status, reply.text()), (200, genesis + "\n"))
        conn.close()
        # Two requests in one write are answered in order on one connection.
        one = b"GET /rest/blockhashbyheight/0.json HTTP/1.1\r\nHost: x\r\n\r\n"
        two = b"GET /rest/blockhashbyheight/1.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        with socket.create_connection(("127.0.0.1", self.node.rpc_port), timeout=30) as sock:
            sock.sendall(one + two)
            data = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
        self.assertEqual(data.count(b"HTTP/1.1 200"), 1)
        self.assertEqual(data.count(b"HTTP/1.1 404"), 1)
        self.assertLess(data.index(b"200"), data.index(b"404"))
        self.assertIn(b"Block height out of range\r\n", data)

    def test_curl_clients(self):
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed")
        self.start()
        block, _ = self.chain_with_spend()
        port = self.node.rpc_port
        block_hash = m.hash_to_hex(block.hash())
        raw = block.serialize()
        status, headers, body = curl(port, "/rest/block/%s.bin" % block_hash)
        self.assertEqual((status, body), (200, raw))
        self.assertEqual((headers["content-type"], headers["cache-control"]), (CONTENT_TYPES["bin"], IMMUTABLE))
        self.assertEqual(headers["content-length"], str(len(raw)))
        status, headers, body = curl(port, "/rest/block/%s.hex" % block_hash)
        self.assertEqual((status, headers["content-type"], body), (200, "text/plain", raw.hex().encode() + b"\n"))
        # HTTP/1.0 gets the whole body and a closed connection.
        status, headers, body = curl(port, "/rest/block/%s.bin" % block_hash, "--http1.0")
        self.assertEqual((status, body), (200, raw))
        # Every method reaches the endpoint: HEAD answers without a body,
        # PUT and POST with the same JSON as GET.
        status, headers, body = curl(port, "/rest/chaininfo.json", "-I")
        self.assertEqual((status, headers["content-type"], body), (200, "application/json", b""))
        chaininfo = self.rpc.call("getblockchaininfo")
        for method in ("PUT", "POST", "GET"):
            with self.subTest(method=method):
                status, _, body = curl(port, "/rest/chaininfo.json", "-X", method)
                self.assertEqual((status, json.loads(body)), (200, chaininfo))
        # A binary body posted by curl: both outputs of the block's spend.
        tx = block.txs[1]
        query = b"\x00" + m.ser_compact_size(2) + tx.txid() + struct.pack("<I", 0) + tx.txid() + struct.pack("<I", 1)
        done = subprocess.run(["curl", "-s", "-S", "--data-binary", "@-",
                               "http://127.0.0.1:%d/rest/getutxos.bin" % port],
                              input=query, capture_output=True, timeout=60, check=True)
        expected = struct.pack("<i", 111) + block.hash() + b"\x01\x03" + m.ser_compact_size(2)
        for out in tx.vout:
            expected += struct.pack("<II", 0, 111) + out.serialize()
        self.assertEqual(done.stdout, expected)
        # An error reply.
        status, headers, body = curl(port, "/rest/block/%s" % block_hash)
        self.assertEqual((status, headers["content-type"], body), (404, "text/plain", (ALL_FORMATS + "\r\n").encode()))
        # Three requests in one curl run share one keep-alive connection:
        # only the first transfer connects.
        urls = ["http://127.0.0.1:%d/rest/blockhashbyheight/%d.hex" % (port, h) for h in (0, 1, 111)]
        done = subprocess.run(["curl", "-s", "-S", "-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null",
                               "-w", "%{http_code} %{num_connects}\n"] + urls,
                              capture_output=True, timeout=60, check=True)
        self.assertEqual(done.stdout.decode().split("\n"), ["200 1", "200 0", "200 0", ""])

    # Blocks and transactions ------------------------------------------------

    def test_blocks_ranges_and_transactions(self):
        self.start()
        block, _ = self.chain_with_spend()
        block_hash = m.hash_to_hex(block.hash())
        raw = block.serialize()
        for prefix in ("/rest/block/", "/rest/block/notxdetails/"):
            self.assertEqual(self.assert_ok(prefix + block_hash + ".bin", "bin", IMMUTABLE), raw)
            self.assertEqual(self.assert_ok(prefix + block_hash + ".hex", "hex", IMMUTABLE), raw)
        self.assertEqual(self.assert_ok("/rest/block/%s.json" % block_hash, "json", "no-store"),
                         self.rpc.call("getblock", block_hash, 3))
        self.assertEqual(self.assert_ok("/rest/block/notxdetails/%s.json" % block_hash, "json", "no-store"),
                         self.rpc.call("getblock", block_hash, 1))

        part = "/rest/blockpart/%s.%s?offset=%s&size=%s"
        self.assertEqual(self.assert_ok(part % (block_hash, "bin", 0, 80), "bin", IMMUTABLE), raw[:80])
        self.assertEqual(self.assert_ok(part % (block_hash, "hex", 3, 10), "hex", IMMUTABLE), raw[3:13])
        self.assertEqual(self.assert_ok(part % (block_hash, "bin", 0, len(raw)), "bin", IMMUTABLE), raw)
        bad = "Bad block part offset/size %d/%d for " + block_hash
        for offset, size in ((0, 0), (0, len(raw) + 1), (len(raw), 1), (18446744073709551615, 2)):
            with self.subTest(offset=offset, size=size):
                self.assert_error(part % (block_hash, "bin", offset, size), 400, bad % (offset, size))
        for offset in ("-1", "+1", "", "%201"):
            with self.subTest(offset=offset):
                self.assert_error(part % (block_hash, "bin", offset, 10), 400, "Block part offset missing or invalid")
        self.assert_error("/rest/blockpart/%s.bin?size=10" % block_hash, 400, "Block part offset missing or invalid")
        self.assert_error("/rest/blockpart/%s.bin?offset=1" % block_hash, 400, "Block part size missing or invalid")
        self.assert_error(part % (block_hash, "json", 0, 10), 400,
                          "JSON output is not supported for this request type")
        self.assert_error(part % ("11" * 32, "json", 0, 10), 404, "<64 characters> not found")

        # Unknown and header-only blocks.
        self.assert_error("/rest/block/%s.bin" % ("11" * 32), 404, "<64 characters> not found")
        header_only = mining.block_on(block.hash(), 112, block.time + 1)
        self.rpc.call("submitheader", header_only.serialize_header().hex())
        other = m.hash_to_hex(header_only.hash())
        self.assert_error("/rest/block/%s.bin" % other, 404, other + " not available (not fully downloaded)")

        # A mempool transaction without the transaction index; the confirmed
        # one is not found.
        spend_tx = mining.spend(block.txs[1].txid(), block.txs[1].vout[0].value, 1000)
        txid = self.rpc.call("sendrawtransaction", spend_tx.serialize().hex())
        self.assertEqual(self.assert_ok("/rest/tx/%s.bin" % txid, "bin", "no-store"), spend_tx.serialize())
        self.assertEqual(self.assert_ok("/rest/tx/%s.hex" % txid, "hex", "no-store"), spend_tx.serialize())
        tx_json = self.assert_ok("/rest/tx/%s.json" % txid, "json", "no-store")
        self.assertEqual((tx_json["txid"], tx_json["hex"]), (txid, spend_tx.serialize().hex()))
        self.assertNotIn("blockhash", tx_json)
        # The command adds the mempool's adjusted size; every field the
        # endpoint writes is the command's.
        rpc_json = self.rpc.call("getrawtransaction", txid, 1)
        self.assertEqual(set(rpc_json) - set(tx_json), {"vsize_adjusted"})
        self.assertEqual(tx_json, {key: rpc_json[key] for key in tx_json})
        self.assert_error("/rest/tx/%s" % txid, 404, ALL_FORMATS)
        confirmed = m.hash_to_hex(block.txs[1].txid())
        self.assert_error("/rest/tx/%s.bin" % confirmed, 404, "<64 characters> not found")

    def test_confirmed_transaction_with_the_index(self):
        self.start(["-txindex"])
        block, _ = self.chain_with_spend()
        txid = m.hash_to_hex(block.txs[1].txid())
        wait_until(lambda: self.get("/rest/tx/%s.bin" % txid).status == 200, what="the index")
        self.assertEqual(self.assert_ok("/rest/tx/%s.bin" % txid, "bin", "no-store"), block.txs[1].serialize())
        tx_json = self.assert_ok("/rest/tx/%s.json" % txid, "json", "no-store")
        self.assertEqual(tx_json["blockhash"], m.hash_to_hex(block.hash()))
        # The command adds what changes with the chain; every field the
        # endpoint writes is the command's.
        rpc_json = self.rpc.call("getrawtransaction", txid, 1)
        self.assertEqual(set(rpc_json) - set(tx_json), {"confirmations", "time", "blocktime"})
        self.assertEqual(tx_json, {key: rpc_json[key] for key in tx_json})

    # Headers, heights and spent outputs --------------------------------------

    def test_headers_and_heights(self):
        self.start()
        hashes = self.rpc.call("generatetoaddress", 10, ADDRESS)
        genesis = self.rpc.call("getblockhash", 0)
        chain = [genesis] + hashes
        headers = [bytes.fromhex(self.rpc.call("getblockheader", h, False)) for h in chain]
        self.assertEqual(self.assert_ok("/rest/headers/%s.bin" % genesis, "bin", "no-store"), b"".join(headers[:5]))
        self.assertEqual(self.assert_ok("/rest/headers/%s.hex?count=2000" % genesis, "hex", "no-store"),
                         b"".join(headers))
        self.assertEqual(self.assert_ok("/rest/headers/%s.bin?count=007" % chain[8], "bin", "no-store"),
                         b"".join(headers[8:]))
        self.assertEqual(self.assert_ok("/rest/headers/1/%s.bin?count=3" % genesis, "bin", "no-store"), headers[0])
        as_json = self.assert_ok("/rest/headers/3/%s.json" % chain[2], "json", "no-store")
        self.assertEqual(as_json, [self.rpc.call("getblockheader", h) for h in chain[2:5]])
        for count in ("0", "2001", "-1", "+3", "abc"):
            with self.subTest(count=count):
                self.assert_error("/rest/headers/%s.bin?count=%s" % (genesis, count), 400, COUNT_ERROR % count)
        self.assert_error("/rest/headers/abc/%s.bin" % ("zz" * 32), 400, COUNT_ERROR % "abc")
        self.assert_error("/rest/headers/%s.bin" % ("zz" * 32), 400, "Invalid hash: <64 characters>")
        self.assert_error("/rest/headers/a/b/c.json", 400,
                          "Invalid URI format. Expected /rest/headers/<hash>.<ext>?count=<count>")
        # Unknown and side-branch hashes give empty answers.
        side = mining.block_on(m.hex_to_hash(chain[3]), 4, self.rpc.call("getblockheader", chain[4])["time"] + 1)
        self.rpc.call("submitblock", side.serialize().hex())
        self.assertEqual(self.rpc.call("getblockheader", m.hash_to_hex(side.hash()))["confirmations"], -1)
        for unknown in ("11" * 32, m.hash_to_hex(side.hash())):
            self.assertEqual(self.assert_ok("/rest/headers/%s.bin" % unknown, "bin", "no-store"), b"")
            self.assertEqual(self.get("/rest/headers/%s.json" % unknown).body, b"[]\n")

        tip = len(chain) - 1
        self.assertEqual(self.assert_ok("/rest/blockhashbyheight/%d.json" % tip, "json", "no-store"),
                         {"blockhash": chain[tip]})
        binary = self.assert_ok("/rest/blockhashbyheight/%d.bin" % tip, "bin", "no-store")
        self.assertEqual(self.get("/rest/blockhashbyheight/%d.hex" % tip).text(), binary[::-1].hex() + "\n")
        self.assert_error("/rest/blockhashbyheight/%d.bin" % (tip + 1), 404, "Block height out of range")
        self.assert_error("/rest/blockhashbyheight/-1.bin", 400, "Invalid height: -1")
        self.assert_error("/rest/blockhashbyheight/%20<x>.bin", 400, "Invalid height: %20x")
        self.assert_error("/rest/blockhashbyheight/1", 404, ALL_FORMATS)

    def test_spent_outputs(self):
        self.start()
        block, coinbase = self.chain_with_spend()
        genesis = self.rpc.call("getblockhash", 0)
        self.assertEqual(self.assert_ok("/rest/spenttxouts/%s.bin" % genesis, "bin", IMMUTABLE), b"\x01\x00")
        self.assertEqual(self.assert_ok("/rest/spenttxouts/%s.json" % genesis, "json", IMMUTABLE), [[]])
        block_hash = m.hash_to_hex(block.hash())
        spent = coinbase.vout[0]
        record = b"\x02\x00\x01" + spent.serialize()
        self.assertEqual(self.assert_ok("/rest/spenttxouts/%s.bin" % block_hash, "bin", IMMUTABLE), record)
        self.assertEqual(self.assert_ok("/rest/spenttxouts/%s.hex" % block_hash, "hex", IMMUTABLE), record)
        as_json = self.assert_ok("/rest/spenttxouts/%s.json" % block_hash, "json", IMMUTABLE)
        self.assertEqual(len(as_json), 2)
        self.assertEqual(as_json[0], [])
        self.assertEqual([list(o) for o in as_json[1]], [["value", "scriptPubKey"]])
        self.assertEqual(as_json[1][0]["value"], amount(spent.value))
        self.assertEqual(as_json[1][0]["scriptPubKey"]["hex"], spent.script_pubkey.hex())
        self.assertEqual(as_json[1][0]["scriptPubKey"]["address"], ADDRESS)
        self.assert_error("/rest/spenttxouts/%s.bin" % ("11" * 32), 404, "<64 characters> not found")
        self.assert_error("/rest/spenttxouts/a/b.bin", 400, "Invalid URI format. Expected /rest/spenttxouts/<hash>.<ext>")

    def test_spent_outputs_of_a_3000_transaction_block(self):
        self.start()
        block, _ = self.chain_with_spend()
        # One transaction fans a coinbase out to 3,000 outputs; the next
        # block spends each of them in a transaction of its own.
        second = self.rpc.call("getblockhash", 2)
        source = m.Block.from_bytes(bytes.fromhex(self.rpc.call("getblock", second, 0))).txs[0]
        fan = mining.spend(source.txid(), source.vout[0].value, 100000, outputs=3000)
        tip_time = block.time
        fan_block = mining.block_on(block.hash(), 112, tip_time + 1, [fan], commit=True)
        fan_block.txs[0].vin[0].witness = [b"\x00" * 32]
        self.assertIsNone(self.rpc.call("submitblock", fan_block.serialize().hex()))
        spends = [mining.spend(fan.txid(), out.value, 200, n=i) for i, out in enumerate(fan.vout)]
        big = mining.block_on(fan_block.hash(), 113, tip_time + 2, spends, commit=True)
        big.txs[0].vin[0].witness = [b"\x00" * 32]
        self.assertIsNone(self.rpc.call("submitblock", big.serialize().hex()))
        big_hash = m.hash_to_hex(big.hash())
        self.assertEqual(self.rpc.call("getbestblockhash"), big_hash)

        record = m.ser_compact_size(3001) + b"\x00" + b"".join(b"\x01" + out.serialize() for out in fan.vout)
        self.assertEqual(self.assert_ok("/rest/spenttxouts/%s.bin" % big_hash, "bin", IMMUTABLE), record)
        self.assertEqual(self.assert_ok("/rest/spenttxouts/%s.hex" % big_hash, "hex", IMMUTABLE), record)
        as_json = self.assert_ok("/rest/spenttxouts/%s.json" % big_hash, "json", IMMUTABLE)
        self.assertEqual(len(as_json), 3001)
        self.assertEqual(as_json[0], [])
        self.assertEqual([[(o["value"], o["scriptPubKey"]["hex"]) for o in tx] for tx in as_json[1:]],
                         [[(amount(out.value), out.script_pubkey.hex())] for out in fan.vout])
        self.assertEqual(self.assert_ok("/rest/block/%s.bin" % big_hash, "bin", IMMUTABLE), big.serialize())
        self.assertEqual(self.assert_ok("/rest/block/%s.json" % big_hash, "json", "no-store"),
                         self.rpc.call("getblock", big_hash, 3))

    # Filters ------------------------------------------------------------------

    def test_block_filters_match_the_peer_messages(self):
        self.start(["-blockfilterindex=basic", "-peerblockfilters=1"])
        hashes = self.rpc.call("generatetoaddress", 5, ADDRESS)
        genesis = self.rpc.call("getblockhash", 0)
        chain = [genesis] + hashes
        wait_until(lambda: self.get("/rest/blockfilter/basic/%s.bin" % chain[-1]).status == 200, what="the index")
        peer = p2p.Peer("127.0.0.1", self.node.p2p_port)
        peer.handshake()
        for height, block_hash in enumerate(chain):
            peer.send("getcfilters", bytes([0]) + struct.pack("<I", height) + m.hex_to_hash(block_hash))
            served = peer.wait_for("cfilter")
            self.assertEqual(self.assert_ok("/rest/blockfilter/basic/%s.bin" % block_hash, "bin", IMMUTABLE), served)
            self.assertEqual(self.assert_ok("/rest/blockfilter/basic/%s.hex" % block_hash, "hex", IMMUTABLE), served)
            encoded = m.deser_bytes(io.BytesIO(served[33:]))
            self.assertEqual(self.assert_ok("/rest/blockfilter/basic/%s.json" % block_hash, "json", IMMUTABLE),
                             {"filter": encoded.hex()})
        peer.send("getcfheaders", bytes([0]) + struct.pack("<I", 0) + m.hex_to_hash(chain[-1]))
        served = peer.wait_for("cfheaders")
        # The message carries the filter hashes after the header before the
        # first block; each header commits to its hash and the one before.
        header = served[33:65]
        served_headers = []
        for i in range(served[65]):
            header = m.sha256d(served[66 + 32 * i:98 + 32 * i] + header)
            served_headers.append(header)
        self.assertEqual(self.assert_ok("/rest/blockfilterheaders/basic/%s.bin?count=2000" % genesis, "bin",
                                        "no-store"), b"".join(served_headers))
        self.assertEqual(self.assert_ok("/rest/blockfilterheaders/basic/3/%s.json" % chain[1], "json", "no-store"),
                         [m.hash_to_hex(h) for h in served_headers[1:4]])
        self.assertEqual(self.get("/rest/blockfilterheaders/basic/%s.hex" % ("11" * 32)).body, b"\n")
        peer.close()
        # The checks in their order.
        self.assert_error("/rest/blockfilter/basic.bin", 400,
                          "Invalid URI format. Expected /rest/blockfilter/<filtertype>/<blockhash>")
        self.assert_error("/rest/blockfilter/nope/xx.bin", 400, "Invalid hash: xx")
        self.assert_error("/rest/blockfilter/nope/%s.bin" % genesis, 400, "Unknown filtertype nope")
        self.assert_error("/rest/blockfilter/basic/%s.bin" % ("11" * 32), 404, "<64 characters> not found")
        self.assert_error("/rest/blockfilterheaders/a/b/c/d.bin", 400,
                          "Invalid URI format. Expected /rest/blockfilterheaders/<filtertype>/<blockhash>.<ext>"
                          "?count=<count>")
        self.assert_error("/rest/blockfilterheaders/nope/0/xx.bin", 400, COUNT_ERROR % "0")
        self.assert_error("/rest/blockfilterheaders/nope/xx.bin", 400, "Invalid hash: xx")
        self.assert_error("/rest/blockfilter/basic/%s" % genesis, 404, ALL_FORMATS)
        # A block stored but never connected.
        side = mining.block_on(m.hex_to_hash(chain[1]), 2, self.rpc.call("getblockheader", chain[2])["time"] + 1)
        self.rpc.call("submitblock", side.serialize().hex())
        self.assertEqual(self.rpc.call("getblockheader", m.hash_to_hex(side.hash()))["confirmations"], -1)
        self.assert_error("/rest/blockfilter/basic/%s.bin" % m.hash_to_hex(side.hash()), 404,
                          "Filter not found. Block was not connected to active chain.")

    def test_filter_while_the_index_builds(self):
        blocks = padded_chain(400)
        self.node = self.node_with_chain(blocks, ["-rest"])
        self.node.stop()
        self.node.start(["-blockfilterindex=basic"])
        tip = m.hash_to_hex(blocks[-1].hash())
        syncing = "Filter not found. Block filters are still in the process of being indexed.\r\n"
        seen = set()
        while True:
            try:
                reply = self.get("/rest/blockfilter/basic/%s.bin" % tip)
            except OSError:
                continue
            if reply.status == 200:
                break
            seen.add((reply.status, reply.body[:60]))
            if reply.status == 404:
                self.assertEqual(reply.body.decode(), syncing)
                # The index may have finished in between.
                headers = self.get("/rest/blockfilterheaders/basic/%s.bin" % tip)
                if headers.status != 200:
                    self.assertEqual((headers.status, headers.body.decode()), (404, syncing))
                break
        self.assertLessEqual({s for s, _ in seen}, {503, 404})
        if 404 not in {s for s, _ in seen}:
            self.skipTest("the index was built before a request reached it")
        wait_until(lambda: self.get("/rest/blockfilter/basic/%s.bin" % tip).status == 200, what="the index")

    def test_filters_with_the_index_disabled(self):
        self.start()
        genesis = self.rpc.call("getblockhash", 0)
        off = ("Index is not enabled for filtertype basic. Start the node with -blockfilterindex=basic to build it "
               "(or give -blockfilterindex to build every type).")
        self.assert_error("/rest/blockfilter/basic/%s.bin" % genesis, 400, off)
        self.assert_error("/rest/blockfilterheaders/basic/%s.bin" % genesis, 400, off)

    # Unspent outputs --------------------------------------------------------------

    def test_getutxos(self):
        self.start()
        block, _ = self.chain_with_spend()
        tx = block.txs[1]
        txid = m.hash_to_hex(tx.txid())
        tip_hash = block.hash()
        height = 111

        reply = self.assert_ok("/rest/getutxos/%s-0/%s-5.json" % (txid, txid), "json", "no-store")
        self.assertEqual(list(reply), ["chainHeight", "chaintipHash", "bitmap", "utxos"])
        self.assertEqual((reply["chainHeight"], reply["chaintipHash"], reply["bitmap"]),
                         (height, m.hash_to_hex(tip_hash), "10"))
        self.assertEqual([list(u) for u in reply["utxos"]], [["height", "value", "scriptPubKey"]])
        self.assertEqual((reply["utxos"][0]["height"], reply["utxos"][0]["value"]), (height, amount(tx.vout[0].value)))

        def expected_bin(bits, found):
            out = struct.pack("<i", height) + tip_hash + m.ser_compact_size(len(bits)) + bits
            out += m.ser_compact_size(len(found))
            for h, txout in found:
                out += struct.pack("<II", 0, h) + txout.serialize()
            return out

        # Nine outpoints: the ninth (found) sets the lowest bit of byte two.
        outpoints = ["%s-%d" % (txid, n) for n in (2, 3, 4, 5, 6, 7, 8, 9, 1)]
        self.assertEqual(self.assert_ok("/rest/getutxos/%s.bin" % "/".join(outpoints), "bin", "no-store"),
                         expected_bin(b"\x00\x01", [(height, tx.vout[1])]))

        # The mempool: an output spent by a mempool transaction and one it
        # creates.
        child = mining.spend(tx.txid(), tx.vout[0].value, 1000)
        child_txid = self.rpc.call("sendrawtransaction", child.serialize().hex())
        path = "%s-0/%s-0" % (txid, child_txid)
        self.assertEqual(self.assert_ok("/rest/getutxos/%s.json" % path, "json", "no-store")["bitmap"], "10")
        with_pool = self.assert_ok("/rest/getutxos/checkmempool/%s.json" % path, "json", "no-store")
        self.assertEqual(with_pool["bitmap"], "01")
        self.assertEqual(with_pool["utxos"][0]["height"], 2147483647)

        # The same outpoints one gettxout each, with and without the mempool:
        # spent in the mempool, confirmed, created in the mempool, a coinbase
        # and unknown.
        coinbase_txid = m.hash_to_hex(block.txs[0].txid())
        outpoints = [(txid, 0), (txid, 1), (child_txid, 0), (coinbase_txid, 0), ("11" * 32, 0)]
        for checkmempool in (False, True):
            with self.subTest(checkmempool=checkmempool):
                query = ("checkmempool/" if checkmempool else "") + "/".join("%s-%d" % o for o in outpoints)
                rest = self.assert_ok("/rest/getutxos/%s.json" % query, "json", "no-store")
                answers = [self.rpc.call("gettxout", t, n, checkmempool) for t, n in outpoints]
                self.assertEqual(rest["bitmap"], "".join("0" if a is None else "1" for a in answers))
                found = [a for a in answers if a is not None]
                self.assertEqual(len(rest["utxos"]), len(found))
                for utxo, answer in zip(rest["utxos"], found):
                    self.assertEqual(answer["bestblock"], rest["chaintipHash"])
                    self.assertEqual(utxo["value"], answer["value"])
                    self.assertEqual(utxo["scriptPubKey"], answer["scriptPubKey"])
                    expected_height = (2147483647 if answer["confirmations"] == 0
                                       else rest["chainHeight"] - answer["confirmations"] + 1)
                    self.assertEqual(utxo["height"], expected_height)

        # Body forms: flag, count, outpoints.
        body = b"\x01" + m.ser_compact_size(2) + tx.txid() + struct.pack("<I", 1) + child.txid() + struct.pack("<I", 0)
        found = [(height, tx.vout[1]), (2147483647, child.vout[0])]
        self.assertEqual(self.assert_ok("/rest/getutxos.bin", "bin", "no-store", method="POST", body=body),
                         expected_bin(b"\x03", found))
        self.assertEqual(self.assert_ok("/rest/getutxos.hex", "hex", "no-store", method="POST", body=body.hex()),
                         expected_bin(b"\x03", found))
        self.assertEqual(self.assert_ok("/rest/getutxos.hex", "hex", "no-store", method="POST", body="zz"),
                         expected_bin(b"", []))
        self.assertEqual(self.assert_ok("/rest/getutxos.bin", "bin", "no-store", method="POST", body=b"\x00\x00"),
                         expected_bin(b"", []))
        # A JSON query takes the path and ignores a body.
        self.assertEqual(self.assert_ok("/rest/getutxos/%s-1.json" % txid, "json", "no-store", method="POST",
                                        body=body)["bitmap"], "1")

        many = "/".join("%s-%d" % (txid, n) for n in range(16))
        self.assert_ok("/rest/getutxos/%s.bin" % many[:many.rindex("/")], "bin", "no-store")
        self.assert_error("/rest/getutxos/%s.bin" % many, 400, "Error: max outpoints exceeded (max: 15, tried: 16)")
        empty = "Error: empty request"
        parse = "Parse error"
        cases = [
            ("/rest/getutxos.bin", None, empty),
            ("/rest/getutxos/checkmempool.json", None, empty),
            ("/rest/getutxos.json", body, empty),
            ("/rest/getutxos/%s-1-2.bin" % txid, None, parse),
            ("/rest/getutxos/%s.bin" % txid, None, parse),
            ("/rest/getutxos/%s-x.bin" % txid, None, parse),
            ("/rest/getutxos/%s-4294967296.bin" % txid, None, parse),
            ("/rest/getutxos.bin", b"\x01", parse),
            ("/rest/getutxos.bin", b"\x00\xfd\x01\x00", parse),  # not canonical
            ("/rest/getutxos.bin", b"\x00\x02" + tx.txid(), parse),  # ends early
            ("/rest/getutxos/%s-0.bin" % txid, body, "Combination of URI scheme inputs and raw post data is not allowed"),
        ]
        for path, data, message in cases:
            with self.subTest(path=path, body=data):
                self.assert_error(path, 400, message, method="POST", body=data)
        self.assert_error("/rest/getutxos/%s-0" % txid, 404, ALL_FORMATS)

    def test_getutxos_huge_count_allocates_little(self):
        self.start()

        def rss_kib():
            with open("/proc/%d/status" % self.node.process.pid) as f:
                return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

        body = b"\x00\xfe\x00\x00\x00\x02" + b"\x00" * 4  # 0x2000000 outpoints claimed in 10 bytes
        self.assertEqual(len(body), 10)
        self.assert_error("/rest/getutxos.bin", 400, "Parse error", method="POST", body=body)
        before = rss_kib()
        for _ in range(3):
            self.assert_error("/rest/getutxos.bin", 400, "Parse error", method="POST", body=body)
        self.assertLess(rss_kib() - before, 8 * 1024)

    # Information ------------------------------------------------------------------

    def test_information_endpoints(self):
        self.start()
        block, _ = self.chain_with_spend()
        # Two mempool transactions, a parent and its child, so that the
        # contents compared below hold entries with relations.
        parent = mining.spend(block.txs[1].txid(), block.txs[1].vout[0].value, 1000)
        child = mining.spend(parent.txid(), parent.vout[0].value, 1000)
        ids = [self.rpc.call("sendrawtransaction", tx.serialize().hex()) for tx in (parent, child)]
        self.assertEqual(sorted(self.rpc.call("getrawmempool")), sorted(ids))
        self.assertEqual(self.assert_ok("/rest/chaininfo.json", "json", "no-store"),
                         self.rpc.call("getblockchaininfo"))
        self.assertEqual(self.assert_ok("/rest/deploymentinfo.json", "json", "no-store"),
                         self.rpc.call("getdeploymentinfo"))
        self.assertEqual(self.assert_ok("/rest/deploymentinfo/.json", "json", "no-store"),
                         self.rpc.call("getdeploymentinfo"))
        first = self.rpc.call("getblockhash", 1)
        self.assertEqual(self.assert_ok("/rest/deploymentinfo/%s.json" % first, "json", IMMUTABLE),
                         self.rpc.call("getdeploymentinfo", first))
        self.assert_error("/rest/deploymentinfo/%s.json" % ("11" * 32), 400, "Block not found")
        self.assert_error("/rest/deploymentinfo/xyz.json", 400, "Invalid hash: xyz")

        self.assertEqual(self.assert_ok("/rest/mempool/info.json?verbose=maybe", "json", "no-store"),
                         self.rpc.call("getmempoolinfo"))
        verbose = self.assert_ok("/rest/mempool/contents.json", "json", "no-store")
        self.assertEqual(sorted(verbose), sorted(ids))
        self.assertEqual(verbose[ids[1]]["depends"], [ids[0]])
        self.assertEqual(verbose, self.rpc.call("getrawmempool", True))
        self.assertEqual(self.assert_ok("/rest/mempool/info.json", "json", "no-store")["size"], 2)
        self.assertEqual(self.assert_ok("/rest/mempool/contents.json?verbose=true&mempool_sequence=false", "json",
                                        "no-store"), verbose)
        self.assertEqual(self.assert_ok("/rest/mempool/contents.json?verbose=false&mempool_sequence=true", "json",
                                        "no-store"), self.rpc.call("getrawmempool", False, True))
        self.assertEqual(self.assert_ok("/rest/mempool/contents.json?verbose=false", "json", "no-store"),
                         self.rpc.call("getrawmempool", False))
        m1 = 'The "verbose" query parameter must be either "true" or "false".'
        m2 = 'The "mempool_sequence" query parameter must be either "true" or "false".'
        m3 = 'Verbose results cannot contain mempool sequence values. (hint: set "verbose=false")'
        self.assert_error("/rest/mempool/contents.json?verbose=TRUE", 400, m1)
        self.assert_error("/rest/mempool/contents.json?verbose=false&mempool_sequence=1", 400, m2)
        self.assert_error("/rest/mempool/contents.json?mempool_sequence=true", 400, m3)
        self.assert_error("/rest/mempool/summary.json", 400,
                          "Invalid URI format. Expected /rest/mempool/<info|contents>.json")

    def test_warm_up(self):
        # A restart that verifies every stored block keeps the node in its
        # warm-up long enough to be seen.
        blocks = padded_chain(400)
        self.node = self.node_with_chain(blocks, ["-rest"])
        self.node.stop()
        self.node.start(["-checkblocks=0", "-checklevel=4"])
        genesis = m.hash_to_hex(m.genesis_block().hash())
        prefix = b"Service temporarily unavailable: "
        seen = None
        while seen is None and self.node.process.poll() is None:
            try:
                reply = self.get("/rest/block/%s.bin" % genesis)
            except OSError:
                continue
            if reply.status == 200:
                break
            if reply.status == 503:
                self.assertTrue(reply.body.startswith(prefix) and reply.body.endswith(b"\r\n"), reply.body)
                # The block part endpoint checks its query first.
                part = self.get("/rest/blockpart/%s.bin?size=10" % genesis)
                if self.get("/rest/chaininfo.json").status == 503:
                    seen = part
        if seen is None:
            self.skipTest("the warm-up ended before a request reached the node")
        self.assertEqual((seen.status, seen.body), (400, b"Block part offset missing or invalid\r\n"))
        self.node.wait_until_ready()

    def test_pruned_blocks_and_undo(self):
        blocks = padded_chain(400)
        self.node = self.node_with_chain(blocks, PRUNE_ARGS + ["-rest"])
        self.rpc = self.node.rpc()
        pruned = self.rpc.call("pruneblockchain", blocks[49].time + 7200)
        self.assertGreater(pruned, 1)
        gone = m.hash_to_hex(blocks[pruned - 1].hash())
        kept = m.hash_to_hex(blocks[pruned].hash())
        self.assert_error("/rest/block/%s.bin" % gone, 404, gone + " not available (pruned data)")
        self.assert_error("/rest/blockpart/%s.bin?offset=0&size=80" % gone, 404, gone + " not available (pruned data)")
        self.assert_error("/rest/spenttxouts/%s.bin" % gone, 404, gone + " undo not available")
        self.assertEqual(self.assert_ok("/rest/block/%s.bin" % kept, "bin", IMMUTABLE), blocks[pruned].serialize())
        self.assertEqual(self.assert_ok("/rest/spenttxouts/%s.bin" % kept, "bin", IMMUTABLE), b"\x01\x00")

    # Damaged storage ------------------------------------------------------------

    def deobfuscated_block_file(self):
        blocks = os.path.join(self.node.netdir, "blocks")
        with open(os.path.join(blocks, "xor.dat"), "rb") as f:
            key = f.read()
        path = os.path.join(blocks, "blk00000.dat")
        with open(path, "rb") as f:
            data = f.read()
        return path, key, bytes(b ^ key[i % len(key)] for i, b in enumerate(data))

    def test_damaged_block_data(self):
        self.start()
        hashes = self.rpc.call("generatetoaddress", 20, ADDRESS)
        self.rpc.call("syncwithvalidationinterfacequeue")
        victim = hashes[2]
        raw = bytes.fromhex(self.rpc.call("getblock", victim, 0))
        path, key, plain = self.deobfuscated_block_file()
        at = plain.index(raw)
        # A transaction count that cannot be read: the stored bytes still
        # serve, the JSON parse throws.
        pos = at + 80
        with open(path, "r+b") as f:
            f.seek(pos)
            f.write(bytes([0xFF ^ key[pos % len(key)]]))
        self.assertEqual(self.assert_ok("/rest/block/%s.bin" % victim, "bin", IMMUTABLE)[80], 0xFF)
        reply = self.assert_error("/rest/block/%s.json" % victim, 500, "Internal error")
        self.assertEqual(reply.headers["connection"], "close")
        # The part of the target after the endpoint's prefix is the caller's
        # text, named by its length.
        self.node.wait_for_log("REST request for '/rest/block/<%d characters>' failed" % len(victim + ".json"))
        # A file cut inside the last block gives the I/O error.
        last = hashes[-1]
        last_raw = bytes.fromhex(self.rpc.call("getblock", last, 0))
        end = plain.index(last_raw) + len(last_raw) // 2
        with open(path, "r+b") as f:
            f.truncate(end)
        self.assert_error("/rest/block/%s.bin" % last, 500, "I/O error reading " + last)

    def test_undo_data_with_a_record_too_few(self):
        self.start()
        block, _ = self.chain_with_spend()
        tx = block.txs[1]
        spends = [mining.spend(tx.txid(), out.value, 300, n=i) for i, out in enumerate(tx.vout)]
        victim = mining.block_on(block.hash(), 112, block.time + 1, spends, commit=True)
        victim.txs[0].vin[0].witness = [b"\x00" * 32]
        self.assertIsNone(self.rpc.call("submitblock", victim.serialize().hex()))
        self.rpc.call("syncwithvalidationinterfacequeue")
        victim_hash = m.hash_to_hex(victim.hash())
        self.assert_ok("/rest/spenttxouts/%s.bin" % victim_hash, "bin", IMMUTABLE)

        blocks = os.path.join(self.node.netdir, "blocks")
        with open(os.path.join(blocks, "xor.dat"), "rb") as f:
            key = f.read()
        path = os.path.join(blocks, "rev00000.dat")
        with open(path, "rb") as f:
            plain = bytes(b ^ key[i % len(key)] for i, b in enumerate(f.read()))
        # Records: message start, size, payload, checksum over the parent's
        # hash and the payload; the victim's is the one whose checksum fits.
        at = 0
        while True:
            size = struct.unpack("<I", plain[at + 4:at + 8])[0]
            payload = plain[at + 8:at + 8 + size]
            if plain[at + 8 + size:at + 40 + size] == m.sha256d(block.hash() + payload):
                break
            at += 40 + size

        def varint(data, i):
            n = 0
            while True:
                c = data[i]
                i += 1
                n = (n << 7) | (c & 0x7F)
                if not c & 0x80:
                    return n, i
                n += 1

        def spent_coin_list_end(data, i):
            count = data[i]
            i += 1
            for _ in range(count):
                code, i = varint(data, i)
                if code >> 1:
                    _, i = varint(data, i)
                _, i = varint(data, i)  # the compressed amount
                script_size, i = varint(data, i)
                i += (20 if script_size < 2 else 32) if script_size < 6 else script_size - 6
            return i

        self.assertEqual(payload[0], 2)
        first_end = spent_coin_list_end(payload, 1)
        second_end = spent_coin_list_end(payload, first_end)
        shorter = b"\x01" + payload[1:first_end] + payload[second_end:]
        record = plain[at:at + 4] + struct.pack("<I", len(shorter)) + shorter + m.sha256d(block.hash() + shorter)
        with open(path, "r+b") as f:
            f.seek(at)
            f.write(bytes(b ^ key[(at + i) % len(key)] for i, b in enumerate(record)))
        self.assert_error("/rest/spenttxouts/%s.bin" % victim_hash, 500,
                          victim_hash + " undo data inconsistent with block")

    # Shutdown ---------------------------------------------------------------------

    def test_stop_while_clients_loop(self):
        import threading
        self.start()
        self.rpc.call("generatetoaddress", 5, ADDRESS)
        genesis = self.rpc.call("getblockhash", 0)
        paths = ["/rest/chaininfo.json", "/rest/headers/%s.bin" % genesis, "/rest/block/%s.json" % genesis,
                 "/rest/mempool/contents.json", "/rest/blockhashbyheight/1.hex"]
        stop = threading.Event()
        served = threading.Event()
        bad = []

        def loop(n):
            while not stop.is_set():
                try:
                    conn = http.client.HTTPConnection("127.0.0.1", self.node.rpc_port, timeout=30)
                    conn.request("GET", paths[n % len(paths)])
                    response = conn.getresponse()
                    body = response.read()
                    length = response.getheader("Content-Length")
                    if length is not None and int(length) != len(body):
                        bad.append((paths[n % len(paths)], length, len(body)))
                    elif response.status == 200:
                        served.set()
                    conn.close()
                except (OSError, http.client.HTTPException):
                    # The connection closed: allowed once the node stops.
                    if self.node.process.poll() is not None:
                        return

        threads = [threading.Thread(target=loop, args=(n,)) for n in range(16)]
        for t in threads:
            t.start()
        self.assertTrue(served.wait(60))
        self.rpc.call("stop")
        code = self.node.wait_for_exit(120)
        stop.set()
        for t in threads:
            t.join(60)
        self.assertEqual(code, 0)
        self.assertEqual(bad, [])


if __name__ == "__main__":
    unittest.main()
