"""The UTXO set commands over JSON-RPC on regtest nodes: statistics with and
without the coin statistics index, single outputs from the coins cache and
the mempool, snapshot files of the tip and of older blocks (parsed here from
the file layout, independently of the node), their path rules, and loading
a snapshot into a second node that then validates the history it syncs
from the first. The chain is the recipe behind the node's known snapshot
entries, so a rebuild is checked to reproduce them."""

import io
import json
import os
import shutil
import signal
import tempfile
import threading
import time
import unittest

from framework.deadline import deadline_after
from framework import messages as m
from framework import mining
from framework import p2p
from framework import snapshot_chain
from framework.node import RpcError
from framework.testcase import NodeTestCase
from prune_rpc_test import padded_chain

MAX_MONEY = 21_000_000 * m.COIN
HEADER_SIZE = 59
MAIN_MESSAGE_START = bytes([0x47, 0xD9, 0x24, 0x34])
NODE_NETWORK = 1
NODE_NETWORK_LIMITED = 1 << 10
# The chain once, for every test.
CHAIN = snapshot_chain.snapshot_chain()
ENTRIES = {entry[0]: entry for entry in snapshot_chain.SNAPSHOT_ENTRIES}


def give_headers_and_snapshot(node, rpc, data):
    """Gives `node` every header of the recipe's chain and puts the snapshot
    `data` in its network folder; the file's path."""
    for block in CHAIN:
        rpc.call("submitheader", block.serialize_header().hex())
    path = os.path.join(node.netdir, "utxo.dat")
    with open(path, "wb") as f:
        f.write(data)
    return path


# --- The snapshot file, read from its layout -------------------------------

def read_varint(f):
    n = 0
    while True:
        byte = m.read_exact(f, 1)[0]
        n = (n << 7) | (byte & 0x7F)
        if byte & 0x80:
            n += 1
        else:
            return n


def decompress_amount(x):
    if x == 0:
        return 0
    x -= 1
    e = x % 10
    x //= 10
    if e < 9:
        d = (x % 9) + 1
        x //= 9
        n = x * 10 + d
    else:
        n = x + 1
    return n * 10 ** e


def read_script(f):
    """The compressed script: its kind and its payload."""
    size = read_varint(f)
    if size in (0, 1):
        return ("p2pkh" if size == 0 else "p2sh", m.read_exact(f, 20))
    if size in (2, 3, 4, 5):
        return ("pubkey", bytes([size]) + m.read_exact(f, 32))
    return ("raw", m.read_exact(f, size - 6))


def parse_snapshot(data):
    f = io.BytesIO(data)
    header = {
        "magic": m.read_exact(f, 5),
        "version": int.from_bytes(m.read_exact(f, 2), "little"),
        "network": m.read_exact(f, 4),
        "base": m.hash_to_hex(m.read_exact(f, 32)),
        "coins_count": int.from_bytes(m.read_exact(f, 8), "little"),
        "pool": int.from_bytes(m.read_exact(f, 8), "little", signed=True),
    }
    coins = []
    while f.tell() < len(data):
        txid = m.hash_to_hex(m.read_exact(f, 32))
        count = m.deser_compact_size(f)
        assert count >= 1
        for _ in range(count):
            n = m.deser_compact_size(f)
            code = read_varint(f)
            amount = decompress_amount(read_varint(f))
            coins.append((txid, n, code >> 1, code & 1, amount, read_script(f)))
    return header, coins


def with_header_field(data, offset, value):
    return data[:offset] + value + data[offset + len(value):]


class UtxoRpcTest(NodeTestCase):
    def named(self, rpc, method, **params):
        rpc.next_id += 1
        status, reply = rpc.post({"jsonrpc": "2.0", "id": rpc.next_id, "method": method, "params": params})
        if reply is None or reply.get("error") is not None:
            raise RpcError(status, None if reply is None else reply.get("error"))
        return reply["result"]

    def chain_node(self, height=len(CHAIN), extra_args=()):
        node = self.node_with_chain(CHAIN[:height], extra_args)
        return node, node.rpc(timeout=120)

    def read_dump(self, node, result):
        self.assertTrue(os.path.isabs(result["path"]))
        with open(result["path"], "rb") as f:
            return f.read()

    def check_file_matches(self, rpc, data, result):
        """The file's header and coins against the command's result and the
        node's own statistics at that block."""
        header, coins = parse_snapshot(data)
        self.assertEqual(header["magic"], b"utxo\xff")
        self.assertEqual(header["version"], 3)
        self.assertEqual(header["network"], m.REGTEST_MESSAGE_START)
        self.assertEqual(header["base"], result["base_hash"])
        self.assertEqual(header["coins_count"], result["coins_written"])
        self.assertEqual(header["pool"], 0)
        self.assertEqual(len(coins), result["coins_written"])
        self.assertTrue(all(height <= result["base_height"] for _, _, height, _, _, _ in coins))
        return header, coins

    # --- the recipe of the known snapshots -----------------------------------

    def test_rebuilt_chain_reproduces_the_known_snapshots(self):
        node, rpc = self.chain_node()
        for height in (110, 200):
            result = self.named(rpc, "dumptxoutset", path="s%d.dat" % height, rollback=height)
            self.assertEqual((height, result["base_hash"], result["nchaintx"], result["txoutset_hash"]),
                             ENTRIES[height])
        latest = rpc.call("dumptxoutset", "s299.dat", "latest")
        self.assertEqual((299, latest["base_hash"], latest["nchaintx"], latest["txoutset_hash"]), ENTRIES[299])
        self.assertEqual(latest["base_hash"], m.hash_to_hex(CHAIN[-1].hash()))

    # --- gettxoutsetinfo -----------------------------------------------------

    def test_statistics_with_and_without_the_index(self):
        node, rpc = self.chain_node(extra_args=["-coinstatsindex"])
        full = rpc.call("gettxoutsetinfo")
        self.assertEqual(list(full), ["height", "bestblock", "txouts", "bogosize", "hash_serialized_3",
                                      "total_amount", "transactions", "disk_size"])
        self.assertEqual((full["height"], full["hash_serialized_3"]), (299, ENTRIES[299][3]))
        # 299 coinbases and 34 spends that each replaced one of them.
        self.assertEqual(full["txouts"], 299)
        walk = rpc.call("gettxoutsetinfo", "muhash", None, False)
        self.assertEqual(list(walk), ["height", "bestblock", "txouts", "bogosize", "muhash", "total_amount",
                                      "transactions", "disk_size"])
        indexed = rpc.call("gettxoutsetinfo", "muhash")
        self.assertEqual(list(indexed), ["height", "bestblock", "txouts", "bogosize", "muhash", "total_amount",
                                         "total_unspendable_amount", "block_info"])
        self.assertEqual(indexed["muhash"], walk["muhash"])
        self.assertEqual(indexed["total_amount"], walk["total_amount"])
        none = rpc.call("gettxoutsetinfo", "none", None, False)
        self.assertNotIn("hash_serialized_3", none)
        self.assertNotIn("muhash", none)

        # Block 201 spends the coinbase of block 1 and leaves its fee unclaimed.
        info = rpc.call("gettxoutsetinfo", "none", 201)
        self.assertEqual(info["height"], 201)
        spent_value = CHAIN[0].txs[0].vout[0].value
        self.assertEqual(info["block_info"]["prevout_spent"] * m.COIN, spent_value)
        self.assertEqual(round(info["block_info"]["new_outputs_ex_coinbase"] * m.COIN),
                         spent_value - snapshot_chain.SPEND_FEE)
        self.assertEqual(round(info["block_info"]["unspendables"]["unclaimed_rewards"] * m.COIN),
                         snapshot_chain.SPEND_FEE)
        by_hash = rpc.call("gettxoutsetinfo", "muhash", m.hash_to_hex(CHAIN[200].hash()))
        self.assertEqual(by_hash["height"], 201)
        # A stale block beside the chain (less work, never connected) has no
        # statistics, and that is no damage of the UTXO set.
        stale = m.Block(0x20000000, CHAIN[99].hash(), b"\x00" * 32, CHAIN[100].time + 1, m.REGTEST_BITS, 0,
                        txs=[m.coinbase_transaction(101, bytes([m.OP_TRUE]))]).solve()
        rpc.call("submitblock", stale.serialize().hex())
        with self.assertRaises(RpcError) as ctx:
            rpc.call("gettxoutsetinfo", "muhash", m.hash_to_hex(stale.hash()), True)
        self.assertEqual((ctx.exception.code, ctx.exception.message),
                         (-5, "Coin statistics not found. Block was not connected to active chain."))
        # At the genesis block every per-block value is the running total.
        genesis = rpc.call("gettxoutsetinfo", "none", 0)
        self.assertEqual(genesis["block_info"]["unspendables"]["genesis_block"],
                         genesis["total_unspendable_amount"])

        self.assert_rpc_error_table(rpc, [
            (-8, "'MuHash' is not a valid hash_type", "gettxoutsetinfo", "MuHash"),
            (-8, "hash_serialized_3 hash type cannot be queried for a specific block", "gettxoutsetinfo",
             "hash_serialized_3", 5),
            (-8, "Cannot set use_index to false when querying for a specific block", "gettxoutsetinfo", "muhash",
             5, False),
            (-8, "Target block height 300 after current tip 299", "gettxoutsetinfo", "muhash", 300),
            (-5, "Block not found", "gettxoutsetinfo", "muhash", "00" * 32),
        ])

    def test_statistics_at_several_heights_and_without_index(self):
        for height in (110, 200):
            with self.subTest(height=height):
                node, rpc = self.chain_node(height)
                info = rpc.call("gettxoutsetinfo")
                self.assertEqual((info["height"], info["bestblock"], info["hash_serialized_3"]),
                                 (height, ENTRIES[height][1], ENTRIES[height][3]))
                self.assert_rpc_error_table(rpc, [
                    (-8, "Querying specific block heights requires coinstatsindex", "gettxoutsetinfo", "none", 5),
                    (-8, "Querying specific block heights requires coinstatsindex", "gettxoutsetinfo",
                     "hash_serialized_3", 5),
                ])
                node.stop()

    # --- gettxout ------------------------------------------------------------

    def test_gettxout_from_cache_and_mempool(self):
        # A recent clock, so the node leaves initial block download and
        # takes transactions.
        node, rpc = self.chain_node(extra_args=["-mocktime=%d" % (m.REGTEST_GENESIS_TIME + 600)])
        coinbase = CHAIN[249].txs[0]
        out = rpc.call("gettxout", m.hash_to_hex(coinbase.txid()), 0)
        self.assertEqual(list(out), ["bestblock", "confirmations", "value", "scriptPubKey", "coinbase"])
        self.assertEqual((out["bestblock"], out["confirmations"], out["coinbase"]),
                         (ENTRIES[299][1], 50, True))
        self.assertEqual(round(out["value"] * m.COIN), m.block_subsidy(250))
        self.assertEqual(list(out["scriptPubKey"]), ["asm", "desc", "hex", "address", "type"])
        self.assertEqual(out["scriptPubKey"]["address"], mining.P2WSH_TRUE_ADDRESS)
        self.assertEqual(out["scriptPubKey"]["type"], "witness_v0_scripthash")

        funding = CHAIN[149].txs[0]
        spend = mining.spend(funding.txid(), funding.vout[0].value, 1000)
        peer = p2p.Peer("127.0.0.1", node.p2p_port)
        try:
            peer.handshake()
            peer.send_tx(spend)
            peer.send("ping", b"\x02" * 8)
            while peer.wait_for("pong") != b"\x02" * 8:
                pass
        finally:
            peer.close()
        spend_txid = m.hash_to_hex(spend.txid())
        funding_txid = m.hash_to_hex(funding.txid())
        deadline = deadline_after(120)
        while rpc.call("gettxout", spend_txid, 0) is None:
            self.assertLess(time.monotonic(), deadline, "the spend did not reach the mempool")
            time.sleep(0.05)
        pooled = rpc.call("gettxout", spend_txid, 0)
        self.assertEqual((pooled["confirmations"], pooled["coinbase"]), (0, False))
        self.assertIsNone(rpc.call("gettxout", spend_txid, 0, False))
        self.assertIsNone(rpc.call("gettxout", funding_txid, 0))
        self.assertIsNone(rpc.call("gettxout", funding_txid, 0, True))
        confirmed = rpc.call("gettxout", funding_txid, 0, False)
        self.assertEqual((confirmed["confirmations"], confirmed["coinbase"]), (150, True))
        self.assertIsNone(rpc.call("gettxout", funding_txid, 1))

        self.assert_rpc_error_table(rpc, [
            (-1, "JSON integer out of range", "gettxout", funding_txid, 4294967296),
            (-1, "JSON integer out of range", "gettxout", funding_txid, -1),
            (-8, "txid must be of length 64 (not 3, for 'abc')", "gettxout", "abc", 0),
            (-8, "txid must be hexadecimal string (not <64 characters>)", "gettxout", "zz" * 32, 0),
        ])

    # --- dumptxoutset --------------------------------------------------------

    def test_latest_dump_parsed_against_statistics(self):
        node, rpc = self.chain_node(110)
        result = rpc.call("dumptxoutset", "utxo.dat", "latest")
        self.assertEqual(list(result), ["coins_written", "base_hash", "base_height", "path", "txoutset_hash",
                                        "nchaintx"])
        self.assertEqual(result["path"], os.path.join(node.netdir, "utxo.dat"))
        info = rpc.call("gettxoutsetinfo")
        self.assertEqual((result["coins_written"], result["txoutset_hash"], result["base_height"]),
                         (info["txouts"], info["hash_serialized_3"], 110))
        data = self.read_dump(node, result)
        _, coins = self.check_file_matches(rpc, data, result)
        self.assertEqual(sum(coin[4] for coin in coins), round(info["total_amount"] * m.COIN))
        # Every coin is a coinbase output of its own height paying the
        # anyone-can-spend witness script, written in the general form.
        self.assertEqual(sorted(coin[2] for coin in coins), list(range(1, 111)))
        self.assertTrue(all(coin[3] == 1 and coin[5] == ("raw", mining.P2WSH_TRUE) for coin in coins))
        self.assertFalse(os.path.exists(result["path"] + ".incomplete"))

    def test_rollback_equals_latest_dump_of_another_node(self):
        node, rpc = self.chain_node(extra_args=["-debug=prune", "-prune=1", "-fastprune"])
        short, short_rpc = self.chain_node(200)
        reference = short_rpc.call("dumptxoutset", "ref.dat", "latest")
        reference_bytes = self.read_dump(short, reference)

        by_height = self.named(rpc, "dumptxoutset", path="h.dat", rollback=200)
        by_hash = rpc.call("dumptxoutset", "x.dat", "rollback", {"rollback": ENTRIES[200][1]})
        in_memory = self.named(rpc, "dumptxoutset", path="m.dat", rollback=200, in_memory=True)
        for result in (by_height, by_hash, in_memory):
            self.assertEqual(self.read_dump(node, result), reference_bytes)
            self.assertEqual({k: v for k, v in result.items() if k != "path"},
                             {k: v for k, v in reference.items() if k != "path"})
        self.assertFalse([name for name in os.listdir(node.netdir) if name.startswith("temp_utxo")])
        node.wait_for_log("Using in-memory database for UTXO-set rollback")
        # A pruning node holds the rollback's prune lock while it runs.
        node.wait_for_log("dumptxoutset: registered prune lock at height 200")
        node.wait_for_log("dumptxoutset: released prune lock")
        node.wait_for_log("Rolled back 100% of blocks.")

        # "rollback" alone picks the largest known snapshot height, the tip
        # here, and so writes the latest set.
        by_type = rpc.call("dumptxoutset", "t.dat", "rollback")
        self.assertEqual((by_type["base_height"], by_type["txoutset_hash"]), (299, ENTRIES[299][3]))

    def test_recycle_pool_travels_with_the_snapshot(self):
        node = self.started_node(["-test=recycle"])
        rpc = node.rpc(timeout=120)
        rpc.call("generatetoaddress", 299, mining.P2WSH_TRUE_ADDRESS)
        latest = rpc.call("dumptxoutset", "at299.dat", "latest")
        at_299 = self.read_dump(node, latest)
        header, coins = parse_snapshot(at_299)
        # Outputs have expired into the pool by now; what the coins and the
        # pool hold together is every subsidy paid (claims only move value
        # from the pool back into coins).
        self.assertGreater(header["pool"], 0)
        self.assertEqual(sum(coin[4] for coin in coins) + header["pool"],
                         sum(m.block_subsidy(height) for height in range(1, 300)))
        rpc.call("generatetoaddress", 21, mining.P2WSH_TRUE_ADDRESS)
        rolled_back = rpc.call("dumptxoutset", "back.dat", "", {"rollback": 299})
        self.assertEqual(self.read_dump(node, rolled_back), at_299)
        self.assertEqual(rolled_back["txoutset_hash"], latest["txoutset_hash"])

    def test_rollback_on_a_pruned_node(self):
        blocks = padded_chain(400)
        node = self.node_with_chain(blocks, ["-prune=1", "-fastprune", "-debug=prune"])
        rpc = node.rpc(timeout=120)
        pruned = rpc.call("pruneblockchain", 50)
        self.assertGreater(pruned, 0)
        partial = os.path.join(node.netdir, "low.dat.incomplete")
        self.assert_rpc_error(rpc, -1, "Could not roll back to requested height since necessary block data is "
                              "already pruned.", "dumptxoutset", "low.dat", "", {"rollback": pruned})
        # The refusal comes after the output file was opened: the file goes
        # with it. No lock was taken.
        self.assertFalse(os.path.exists(partial))
        self.assertFalse(any("dumptxoutset: registered prune lock" in line for line in node.log_lines()))
        target = pruned + 20
        result = rpc.call("dumptxoutset", "high.dat", "", {"rollback": target})
        self.assertEqual((result["base_height"], result["base_hash"]), (target, m.hash_to_hex(blocks[target - 1].hash())))
        node.wait_for_log("dumptxoutset: registered prune lock at height %d" % target)
        node.wait_for_log("dumptxoutset: released prune lock")

    def test_dump_refusals(self):
        node, rpc = self.chain_node(200)
        tip = ENTRIES[200][1]
        self.assert_rpc_error_table(rpc, [
            (-8, 'Invalid snapshot type "" specified. Please specify "rollback" or "latest"', "dumptxoutset",
             "a.dat"),
            (-8, 'Invalid snapshot type "Latest" specified. Please specify "rollback" or "latest"',
             "dumptxoutset", "a.dat", "Latest"),
            (-8, 'Invalid snapshot type "latest" specified with rollback option', "dumptxoutset", "a.dat",
             "latest", {"rollback": 100}),
            (-8, "Target block height 201 after current tip 200", "dumptxoutset", "a.dat", "", {"rollback": 201}),
            (-5, "Block not found", "dumptxoutset", "a.dat", "", {"rollback": "11" * 32}),
        ])
        self.assertFalse(os.path.exists(os.path.join(node.netdir, "a.dat.incomplete")))

        first = rpc.call("dumptxoutset", "once.dat", "latest")
        before = self.read_dump(node, first)
        self.assert_rpc_error(rpc, -8, first["path"] + " already exists. If you are sure this is what you want, "
                              "move it out of the way first", "dumptxoutset", "once.dat", "latest")
        self.assertEqual(self.read_dump(node, first), before)

        # A rollback option naming the tip is the latest set.
        same = self.named(rpc, "dumptxoutset", path="tip.dat", rollback=200)
        self.assertEqual((same["base_hash"], self.read_dump(node, same)), (tip, before))

    def test_dump_path_cases(self):
        node, rpc = self.chain_node(200)
        netdir = node.netdir
        # A dump writes a file without a name until it is complete: whatever
        # is under the temporary name, a killed dump's leftover of an older
        # version or a file of the user's, is not the node's to take.
        reference = rpc.call("dumptxoutset", "ref.dat", "latest")
        snapshot = self.read_dump(node, reference)
        self.check_file_matches(rpc, snapshot, reference)
        victim = os.path.join(node.datadir, "victim")
        with open(victim, "wb") as f:
            f.write(snapshot[:4096])
        binary = bytes(range(256)) * 400
        for name, before in [
                ("empty", b""),
                ("part-of-header", snapshot[:3]),
                ("partial", snapshot[:4096]),
                ("complete", snapshot),
                ("text", b"my notes on the chain\n"),
                ("binary", binary),
                ("link", None),
                ("hardlink", None)]:
            with self.subTest(name):
                temporary = os.path.join(netdir, name + ".dat.incomplete")
                if name == "link":
                    os.symlink(victim, temporary)
                elif name == "hardlink":
                    os.link(victim, temporary)
                else:
                    with open(temporary, "wb") as f:
                        f.write(before)
                left = rpc.call("dumptxoutset", name + ".dat", "latest")
                self.assertEqual(self.read_dump(node, left), snapshot)
                with open(temporary, "rb") as f:
                    self.assertEqual(f.read(), snapshot[:4096] if before is None else before)
                if name == "link":
                    self.assertTrue(os.path.islink(temporary))
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), snapshot[:4096])

        # A temporary database directory someone else made is left alone...
        foreign = os.path.join(netdir, "temp_utxo_150")
        os.mkdir(foreign)
        with open(os.path.join(foreign, "theirs"), "wb") as f:
            f.write(b"x")
        self.assert_rpc_error(rpc, -8, foreign + " exists and was not created by dumptxoutset",
                              "dumptxoutset", "f.dat", "", {"rollback": 150})
        self.assertEqual(os.listdir(foreign), ["theirs"])
        # ... while one a rollback marked is wiped and reused.
        marked = os.path.join(netdir, "temp_utxo_160")
        os.mkdir(marked)
        open(os.path.join(marked, "dumptxoutset.marker"), "wb").close()
        with open(os.path.join(marked, "000001.log"), "wb") as f:
            f.write(b"stale")
        reused = rpc.call("dumptxoutset", "r.dat", "", {"rollback": 160})
        self.assertEqual(reused["base_height"], 160)
        self.assertFalse(os.path.exists(marked))

    def paused_dump(self, node, name, then):
        """A rollback dump to `name`, with the node held still (SIGSTOP) while
        `then(path, temporary)` runs. The node is held as soon as the
        rollback's database folder is there, and counts as held inside the
        dump only when that folder is still there and the final name free:
        the rollback has not ended, so the dump has not named or left
        anything yet. Another name is tried otherwise. The dump's answer, or
        its error as (code, message)."""
        rollback_db = os.path.join(node.netdir, "temp_utxo_10")
        for attempt in range(20):
            path = os.path.join(node.netdir, "%s-%d.dat" % (name, attempt))
            outcome = []

            def dump():
                try:
                    outcome.append(node.rpc(timeout=600).call("dumptxoutset", path, "", {"rollback": 10}))
                except RpcError as e:
                    outcome.append((e.code, e.message))

            running = threading.Thread(target=dump)
            running.start()
            deadline = deadline_after(120)
            while not os.path.exists(rollback_db) and not outcome:
                self.assertLess(time.monotonic(), deadline, "the rollback's database %s" % rollback_db)
                time.sleep(0.001)
            node.send_signal(signal.SIGSTOP)
            try:
                inside = not outcome and os.path.exists(rollback_db) and not os.path.exists(path)
                if inside:
                    then(path, path + ".incomplete")
            finally:
                node.send_signal(signal.SIGCONT)
            running.join(600)
            if inside:
                return path, path + ".incomplete", outcome[0]
            if os.path.exists(path):
                os.remove(path)
        self.fail("no dump was held before its rollback ended")

    def test_dump_leaves_files_put_beside_it_while_it_runs(self):
        node, rpc = self.chain_node()
        reference = self.read_dump(node, rpc.call("dumptxoutset", "ref.dat", "", {"rollback": 10}))
        theirs = b"a file of the user's"

        def user_file(at, content=theirs):
            with open(at, "wb") as f:
                f.write(content)

        def read(at):
            with open(at, "rb") as f:
                return f.read()

        with self.subTest("a file saved under the final name"):
            # It is kept, and the finished snapshot beside it.
            path, temporary, outcome = self.paused_dump(node, "taken", lambda path, temporary: user_file(path))
            self.assertEqual(outcome, (-1, "%s was made while the snapshot was written, and is left as it is; the "
                                           "snapshot was not given that name. The complete snapshot is at %s: move "
                                           "it where you want it." % (path, temporary)))
            self.assertEqual(read(path), theirs)
            self.assertEqual(read(temporary), reference)

        with self.subTest("a file saved under the temporary name"):
            path, temporary, outcome = self.paused_dump(node, "beside", lambda path, temporary: user_file(temporary))
            self.assertEqual(outcome["path"], path)
            self.assertEqual(read(path), reference)
            self.assertEqual(read(temporary), theirs)

        with self.subTest("a stop"):
            # The dump ends early: nothing of it is left, and a snapshot the
            # user keeps under the temporary name is not taken for a
            # leftover of it.
            def dump_files():
                return {entry: read(os.path.join(node.netdir, entry)) for entry in os.listdir(node.netdir)
                        if entry.startswith("stopped-")}

            def keep_and_stop(path, temporary):
                user_file(temporary, reference)
                stopping.start()

            stopping = threading.Thread(target=lambda: node.rpc(timeout=600).call("stop"))
            path, temporary, outcome = self.paused_dump(node, "stopped", keep_and_stop)
            stopping.join(600)
            self.assertEqual(node.wait_for_exit(), 0, node.stderr())
            left = dump_files()
            if isinstance(outcome, dict):
                self.assertEqual(left.pop(os.path.basename(path)), reference)
            else:
                self.assertEqual(outcome, (-9, "Shutting down"))
            self.assertEqual(left, {os.path.basename(temporary): reference})

    def test_dump_into_named_pipe(self):
        node, rpc = self.chain_node(200)
        reference = rpc.call("dumptxoutset", "ref.dat", "latest")
        fifo = os.path.join(node.netdir, "pipe")
        os.mkfifo(fifo)
        received = []

        def read_all():
            with open(fifo, "rb") as f:
                received.append(f.read())

        reader = threading.Thread(target=read_all)
        reader.start()
        result = rpc.call("dumptxoutset", fifo, "latest")
        reader.join(30)
        self.assertEqual(result["path"], fifo)
        self.assertEqual(received, [self.read_dump(node, reference)])
        self.assertFalse(os.path.exists(fifo + ".incomplete"))

        # With no reader the command waits without blocking the server's
        # stop, which ends it with "Shutting down".
        outcome = []

        def dump():
            try:
                outcome.append(node.rpc(timeout=60).call("dumptxoutset", fifo, "latest"))
            except RpcError as e:
                outcome.append((e.code, e.message))

        waiting = threading.Thread(target=dump)
        waiting.start()
        deadline = deadline_after(120)
        while not any(entry["method"] == "dumptxoutset" for entry in rpc.call("getrpcinfo")["active_commands"]):
            self.assertLess(time.monotonic(), deadline, "a running dumptxoutset")
            time.sleep(0.05)
        rpc.call("stop")
        waiting.join(60)
        self.assertEqual(outcome, [(-9, "Shutting down")])
        self.assertEqual(node.wait_for_exit(60), 0)

    # --- loadtxoutset --------------------------------------------------------

    def headers_only_node(self, extra_args=()):
        node = self.started_node(list(extra_args))
        rpc = node.rpc(timeout=120)
        for block in CHAIN:
            rpc.call("submitheader", block.serialize_header().hex())
        return node, rpc

    def loaded_pair(self):
        """A node at the recipe's tip and a second one that had only the
        headers and has loaded the first one's snapshot of the tip."""
        source, source_rpc = self.chain_node()
        dump = source_rpc.call("dumptxoutset", "utxo.dat", "latest")
        data = self.read_dump(source, dump)
        node, rpc = self.headers_only_node()
        path = os.path.join(node.netdir, "utxo.dat")
        with open(path, "wb") as f:
            f.write(data)
        services_before = int(rpc.call("getnetworkinfo")["localservices"], 16)
        self.assertTrue(services_before & NODE_NETWORK)
        loaded = rpc.call("loadtxoutset", "utxo.dat")
        self.assertEqual(loaded, {"coins_loaded": dump["coins_written"], "tip_hash": dump["base_hash"],
                                  "base_height": 299, "path": path})
        return source, node, rpc, dump

    def sync_history(self, source, node, dump):
        """The history comes from the first node; the background chainstate
        then reaches the base and validates the snapshot."""
        node.rpc().call("addnode", "127.0.0.1:%d" % source.p2p_port, "onetry")
        node.wait_for_log("[snapshot] snapshot beginning at %s has been fully validated" % dump["base_hash"],
                          timeout=120)

    def test_load_snapshot_and_validate_history(self):
        source, node, rpc, dump = self.loaded_pair()
        services = int(rpc.call("getnetworkinfo")["localservices"], 16)
        self.assertEqual(services & (NODE_NETWORK | NODE_NETWORK_LIMITED), NODE_NETWORK_LIMITED)
        self.assertEqual(rpc.call("getblockcount"), 299)
        self.assertEqual(rpc.call("gettxoutsetinfo")["hash_serialized_3"], ENTRIES[299][3])
        path = os.path.join(node.netdir, "utxo.dat")
        self.assert_rpc_error(rpc, -32603, "Unable to load UTXO snapshot: Can't activate a snapshot-based "
                              "chainstate more than once. (%s)" % path, "loadtxoutset", path)
        self.sync_history(source, node, dump)

    def test_invalidate_at_or_below_the_base_waits_for_the_history(self):
        """While the history below a loaded snapshot is still validated in
        the background, the chain cannot be disconnected below the base:
        invalidateblock of a block at or below it is refused before anything
        is marked, and the chain, its tips and the background validation go
        on as before. Above the base it works as ever; once the history is
        validated, below the base too."""
        source, node, rpc, dump = self.loaded_pair()
        base = dump["base_hash"]
        # Blocks past the base, from the node the history will come from.
        source_rpc = source.rpc()
        above = source_rpc.call("generatetoaddress", 3, mining.P2WSH_TRUE_ADDRESS)
        for block in above:
            self.assertIsNone(rpc.call("submitblock", source_rpc.call("getblock", block, 0)))
        self.assertEqual(rpc.call("getbestblockhash"), above[-1])
        tips = rpc.call("getchaintips")
        for height in (299, 298, 150, 1):
            with self.subTest(height=height):
                block = m.hash_to_hex(CHAIN[height - 1].hash())
                self.assert_rpc_error(
                    rpc, -20, "Cannot invalidate block %s at height %d: it is at or below the base of the loaded "
                    "UTXO snapshot (block %s at height 299), and the chain cannot be disconnected below that base "
                    "before the node has validated the blocks up to it in the background. Wait until "
                    "getchainstates shows the last chainstate as \"validated\": true (the log then says "
                    "\"snapshot beginning at %s has been fully validated\"), then invalidate the block again."
                    % (block, height, base, base), "invalidateblock", block)
                self.assertEqual(rpc.call("getbestblockhash"), above[-1])
                self.assertEqual(rpc.call("getchaintips"), tips)
        self.assertIsNone(rpc.call("invalidateblock", above[1]))
        self.assertEqual(rpc.call("getblockcount"), 300)
        self.assertIsNone(rpc.call("reconsiderblock", above[1]))
        self.assertEqual(rpc.call("getbestblockhash"), above[-1])

        self.sync_history(source, node, dump)
        block = m.hash_to_hex(CHAIN[149].hash())
        self.assertIsNone(rpc.call("invalidateblock", block))
        self.assertEqual(rpc.call("getblockcount"), 149)
        self.assertIsNone(rpc.call("reconsiderblock", block))
        self.assertEqual(rpc.call("getbestblockhash"), above[-1])

    def test_two_chainstate_views(self):
        source, node, rpc, dump = self.loaded_pair()
        try:
            states = rpc.call("getchainstates")
        except RpcError as e:
            if e.code != -32601:
                raise
            self.skipTest("getchainstates is not registered in this build")
        self.assertEqual([(s["validated"], s.get("snapshot_blockhash")) for s in states["chainstates"]],
                         [(True, None), (False, dump["base_hash"])])
        self.assertLess(states["chainstates"][0]["blocks"], 299)
        background = rpc.call("getblockchaininfo")["backgroundvalidation"]
        self.assertEqual(background["snapshotheight"], 299)
        self.assertLess(background["blocks"], 299)
        self.sync_history(source, node, dump)
        deadline = deadline_after(120)
        while len(rpc.call("getchainstates")["chainstates"]) != 1:
            self.assertLess(time.monotonic(), deadline, "one chainstate after the background validation")
            time.sleep(0.05)
        (only,) = rpc.call("getchainstates")["chainstates"]
        self.assertEqual((only["validated"], only["snapshot_blockhash"]), (True, dump["base_hash"]))
        self.assertNotIn("backgroundvalidation", rpc.call("getblockchaininfo"))

    def test_reindex_chainstate_after_blocks_above_the_base(self):
        # A node loads a snapshot of an older block (a rollback dump), gets
        # the blocks above it and ends before the background chainstate has
        # validated anything. -reindex-chainstate drops the snapshot chainstate
        # and rebuilds from blocks: the blocks above the base that only the
        # snapshot chainstate had connected are connected again once the
        # history below them has come, and later starts are plain.
        base = 200
        source, source_rpc = self.chain_node()
        dump = source_rpc.call("dumptxoutset", "utxo.dat", "rollback", {"rollback": base})
        data = self.read_dump(source, dump)
        for end in ("stop", "kill"):
            with self.subTest(end=end):
                node, rpc = self.headers_only_node()
                with open(os.path.join(node.netdir, "utxo.dat"), "wb") as f:
                    f.write(data)
                self.assertEqual(rpc.call("loadtxoutset", "utxo.dat")["base_height"], base)
                for block in CHAIN[base:]:
                    self.assertIsNone(rpc.call("submitblock", block.serialize().hex()))
                self.assertEqual(rpc.call("getblockcount"), len(CHAIN))
                if end == "stop":
                    node.stop()
                else:
                    # The statistics flush writes the block index, as the
                    # periodic flushes of a longer run would before a kill.
                    rpc.call("gettxoutsetinfo", "none")
                    node.send_signal(signal.SIGKILL)
                    self.assertEqual(node.wait_for_exit(), -signal.SIGKILL)

                node.start(["-reindex-chainstate"])
                node.wait_until_ready()
                node.wait_for_log("[snapshot] deleting snapshot chainstate due to reindexing")
                rpc = node.rpc(timeout=120)
                rpc.call("addnode", "127.0.0.1:%d" % source.p2p_port, "onetry")
                self.wait_for_tip(node, len(CHAIN), m.hash_to_hex(CHAIN[-1].hash()))
                (only,) = rpc.call("getchainstates")["chainstates"]
                self.assertEqual((only["blocks"], only["validated"]), (len(CHAIN), True))
                self.assertEqual(rpc.call("gettxoutsetinfo")["hash_serialized_3"], ENTRIES[299][3])
                node.stop()

                node.start()
                node.wait_until_ready()
                rpc = node.rpc(timeout=120)
                self.assertEqual(rpc.call("getblockcount"), len(CHAIN))
                self.assertEqual(rpc.call("gettxoutsetinfo")["hash_serialized_3"], ENTRIES[299][3])
                node.stop()

    def test_loads_after_a_move_stay_in_the_moved_folder(self):
        """The data folder of a running node is moved away and another node,
        holding a snapshot chainstate of its own, is started at the old name.
        The first node's loads (a truncated file, then a good one) make and
        remove their chainstate in the moved folder only: the other node's
        base blockhash file stays the same file with the same bytes, and the
        first node's restart on the moved folder has its snapshot chainstate."""
        source, source_rpc = self.chain_node()
        other_data = self.read_dump(source, source_rpc.call("dumptxoutset", "utxo.dat", "latest"))
        own_dump = self.named(source_rpc, "dumptxoutset", path="s200.dat", rollback=200)
        own_data = self.read_dump(source, own_dump)
        own = self.new_node(datadir=tempfile.mkdtemp(prefix="zarnock_e2e_moved_"))
        moved = own.datadir + "_moved"
        self.addCleanup(shutil.rmtree, own.datadir, True)
        self.addCleanup(shutil.rmtree, moved, True)
        own.start()
        own.wait_until_ready()
        # The client keeps the node's cookie: after the move the old name
        # holds the other node's.
        rpc = own.rpc(timeout=120)
        for block in CHAIN:
            rpc.call("submitheader", block.serialize_header().hex())
        os.rename(own.datadir, moved)
        own_net = os.path.join(moved, "regtest")

        other, other_rpc = self.headers_only_node_at(own.datadir)
        with open(os.path.join(other.netdir, "utxo.dat"), "wb") as f:
            f.write(other_data)
        self.assertEqual(other_rpc.call("loadtxoutset", "utxo.dat")["base_height"], 299)
        others_base = os.path.join(other.netdir, "chainstate_snapshot", "base_blockhash")

        def others_file():
            with open(others_base, "rb") as f:
                return os.stat(others_base).st_ino, f.read()

        before = others_file()
        self.assertEqual(before[1][::-1].hex(), ENTRIES[299][1])

        truncated = os.path.join(own_net, "truncated.dat")
        with open(truncated, "wb") as f:
            f.write(own_data[:-40])
        with self.assertRaises(RpcError) as ctx:
            rpc.call("loadtxoutset", truncated)
        self.assertIn("Population failed", ctx.exception.message)
        self.assertEqual(others_file(), before)
        self.assertFalse(os.path.exists(os.path.join(own_net, "chainstate_snapshot")))
        self.assertEqual(rpc.call("getblockcount"), 0)

        good = os.path.join(own_net, "s200.dat")
        with open(good, "wb") as f:
            f.write(own_data)
        self.assertEqual(rpc.call("loadtxoutset", good)["base_height"], 200)
        self.assertEqual(others_file(), before)
        with open(os.path.join(own_net, "chainstate_snapshot", "base_blockhash"), "rb") as f:
            self.assertEqual(f.read()[::-1].hex(), ENTRIES[200][1])

        rpc.call("stop")
        self.assertEqual(own.wait_for_exit(), 0)
        self.assertEqual(other.stop(), 0)
        self.assertEqual(others_file(), before)
        again = self.started_node(datadir=moved)
        states = again.rpc().call("getchainstates")["chainstates"]
        self.assertEqual([(s["blocks"], s.get("snapshot_blockhash")) for s in states],
                         [(0, None), (200, ENTRIES[200][1])])

    def headers_only_node_at(self, datadir):
        os.makedirs(datadir, exist_ok=True)
        node = self.started_node(datadir=datadir)
        rpc = node.rpc(timeout=120)
        for block in CHAIN:
            rpc.call("submitheader", block.serialize_header().hex())
        return node, rpc

    def test_load_refusals(self):
        source, source_rpc = self.chain_node()
        data = self.read_dump(source, source_rpc.call("dumptxoutset", "utxo.dat", "latest"))
        node, rpc = self.headers_only_node()

        def write(name, content):
            path = os.path.join(node.netdir, name)
            with open(path, "wb") as f:
                f.write(content)
            return path

        header_cases = [
            ("magic", with_header_field(data, 0, b"utxp"), "Invalid UTXO set snapshot magic bytes. Please check "
             "if this is indeed a snapshot file or if you are using an outdated snapshot format."),
            ("version", with_header_field(data, 5, (2).to_bytes(2, "little")),
             "Version of snapshot 2 does not match any of the supported versions."),
            ("main network", with_header_field(data, 7, MAIN_MESSAGE_START),
             "The network of the snapshot (main) does not match the network of this node (regtest)."),
            ("unknown network", with_header_field(data, 7, b"\x01\x02\x03\x04"), "This snapshot has been "
             "created for an unrecognized network. This could be a custom signet, a new testnet or possibly "
             "caused by data corruption."),
            ("pool", with_header_field(data, 51, (MAX_MONEY + 1).to_bytes(8, "little")),
             "Invalid recycle pool balance"),
            ("negative pool", with_header_field(data, 51, (2 ** 64 - 1).to_bytes(8, "little")),
             "Invalid recycle pool balance"),
            ("short header", data[:HEADER_SIZE - 1], "AutoFile::read: end of file"),
        ]
        for name, content, text in header_cases:
            with self.subTest(case=name):
                # The error names the file it could not parse.
                path = write(name.replace(" ", "_") + ".dat", content)
                self.assert_rpc_error(rpc, -22, "Unable to parse metadata: %s (%s)" % (text, path), "loadtxoutset",
                                      path)

        coins = parse_snapshot(data)[1]
        body_cases = [
            ("truncated", data[:-3],
             "Bad snapshot format or truncated snapshot after deserializing %d coins" % (len(coins) - 1)),
            ("trailing", data + b"\x00",
             "Bad snapshot - coins left over after deserializing %d coins" % len(coins)),
        ]
        for name, content, text in body_cases:
            with self.subTest(case=name):
                path = write(name + ".dat", content)
                self.assert_rpc_error(rpc, -32603, "Unable to load UTXO snapshot: Population failed: %s. (%s)"
                                      % (text, path), "loadtxoutset", path)

        fifo = os.path.join(node.netdir, "pipe")
        os.mkfifo(fifo)
        missing = os.path.join(node.netdir, "missing.dat")
        folder = os.path.join(node.netdir, "folder.dat")
        os.mkdir(folder)
        under_a_file = os.path.join(write("plain.dat", b""), "x")
        # The refusal says why: the system's error, or the kind of file.
        self.assert_rpc_error_table(rpc, [
            (-8, "Couldn't open file %s for reading. It is not a regular file." % fifo, "loadtxoutset", fifo),
            (-8, "Couldn't open file %s for reading. It is not a regular file." % folder, "loadtxoutset", folder),
            (-8, "Couldn't open file %s for reading. No such file or directory (2)." % missing, "loadtxoutset",
             missing),
            (-8, "Couldn't open file %s for reading. Not a directory (20)." % under_a_file, "loadtxoutset",
             under_a_file),
        ])
        # None of the refusals left a second chainstate behind: the good file
        # still loads.
        self.assertEqual(rpc.call("loadtxoutset", write("good.dat", data))["base_height"], 299)

    def test_load_refused_while_the_tip_is_off_the_base_chain(self):
        """A node whose tip is a block of its own, not on the chain of the
        snapshot base, is refused: it would follow the base's chain before
        its history left its own block. A node on a prefix of that chain
        loads."""
        source, source_rpc = self.chain_node()
        data = self.read_dump(source, source_rpc.call("dumptxoutset", "utxo.dat", "latest"))
        source.stop()
        base = m.hash_to_hex(CHAIN[-1].hash())
        cases = [
            # (case, blocks of the chain the node has, blocks of its own above them)
            ("own block on genesis", 0, 1),
            ("own blocks on genesis", 0, 3),
            ("own block above a prefix", 150, 1),
            ("prefix", 150, 0),
        ]
        for name, prefix, own in cases:
            with self.subTest(case=name):
                node = self.node_with_chain(CHAIN[:prefix]) if prefix else self.started_node()
                rpc = node.rpc(timeout=120)
                rpc.call("generatetoaddress", own, mining.P2WSH_TRUE_ADDRESS)
                tip = rpc.call("getbestblockhash")
                first_own = rpc.call("getblockhash", prefix + 1) if own else None
                path = give_headers_and_snapshot(node, rpc, data)
                if own:
                    self.assert_rpc_error(
                        rpc, -32603, "Unable to load UTXO snapshot: The tip of the node's chain (height %d, %s) "
                        "is not on the chain of the snapshot base block (height 299, %s). Make the node follow "
                        "the snapshot's chain first (invalidateblock %s, the block at height %d where the node's "
                        "chain leaves that one), or load the snapshot on a node that follows it. (%s)"
                        % (prefix + own, tip, base, first_own, prefix + 1, path), "loadtxoutset", path)
                    self.assertEqual(len(rpc.call("getchainstates")["chainstates"]), 1)
                    self.assertEqual(rpc.call("getbestblockhash"), tip)
                    # The way out the text gives: back on the chain, it loads.
                    rpc.call("invalidateblock", first_own)
                self.assertEqual(rpc.call("loadtxoutset", path)["base_height"], 299)
                self.assertEqual(len(rpc.call("getchainstates")["chainstates"]), 2)
                node.stop()

    def test_start_refused_while_the_history_chainstate_is_off_the_base_chain(self):
        """The state on disk of a snapshot loaded over a block of the node's
        own (as an earlier build allowed): the history's chainstate ends on
        that block. Made here by mining the block while the snapshot
        chainstate is moved aside. Every start ends with an error naming
        both blocks and the way out, which then starts the node."""
        source, source_rpc = self.chain_node()
        data = self.read_dump(source, source_rpc.call("dumptxoutset", "utxo.dat", "latest"))
        source.stop()
        node = self.node_with_chain(CHAIN[:150])
        rpc = node.rpc(timeout=120)
        path = give_headers_and_snapshot(node, rpc, data)
        rpc.call("loadtxoutset", path)
        node.stop()
        snapshot_dir = os.path.join(node.netdir, "chainstate_snapshot")
        aside = os.path.join(node.netdir, "snapshot_aside")
        os.rename(snapshot_dir, aside)
        node.start()
        node.wait_until_ready()
        rpc = node.rpc(timeout=120)
        own = rpc.call("generatetoaddress", 1, mining.P2WSH_TRUE_ADDRESS)[0]
        node.stop()
        os.rename(aside, snapshot_dir)
        text = ("Error: The chainstate that validates the history below the UTXO snapshot has its tip (height 151, "
                "%s) on another chain than the snapshot base block (height 299, %s): the snapshot was loaded "
                "while the node's tip was not on the base's chain. Restart with -reindex-chainstate to rebuild "
                "the chainstate from the blocks, which drops the snapshot." % (own, m.hash_to_hex(CHAIN[-1].hash())))
        for args in ([], ["-nowallet"]):
            with self.subTest(args=args):
                node.start(args + ["-printtoconsole=0"])
                self.assertEqual(node.wait_for_exit(), 1, node.stderr())
                self.assertIn(text, node.stderr())
        node.start(["-reindex-chainstate"])
        node.wait_until_ready()
        rpc = node.rpc(timeout=120)
        self.wait_for_tip(node, 151, own)
        self.assertEqual(len(rpc.call("getchainstates")["chainstates"]), 1)
        node.stop()


if __name__ == "__main__":
    unittest.main()
