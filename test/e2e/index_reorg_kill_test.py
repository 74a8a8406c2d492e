"""The indexes that keep records per block (the basic block filter index, the
coin statistics index and the output spender index) after a SIGKILL that
comes between a reorganisation (or a block connected) and the index's next
commit: the committed best block may then be off the active chain, the new
branch may have taken its height, and the restarted node, which comes back
on the chain its block index last wrote, may put other blocks where the lost
ones were. Each restart comes up, and the index equals one built from
scratch on the final chain: at every height, and for the spender index in
every answer for an outpoint spent on either branch. A damaged index
database stops start-up with a refusal that names the index and the way
out."""

import os
import re
import shutil
import signal
import unittest

from framework import io_fault
from framework import messages as m
from framework import p2p
from framework.rpc import RpcError
from framework.testcase import NodeTestCase, recent_chain, wait_until

BASE = 110
# {option, name in getindexinfo, folder under indexes/}
INDEXES = {
    "filter": ("-blockfilterindex", "basic block filter index", os.path.join("blockfilter", "basic")),
    "coinstats": ("-coinstatsindex", "coinstatsindex", "coinstatsindex"),
    "spender": ("-txospenderindex", "txospenderindex", "txospenderindex"),
}
# The chainstate is written (and the indexes commit) at start-up, at a clean
# stop and otherwise at the earliest 50 minutes later: a kill within the
# test's minutes comes before the next commit. The coins database's debug
# line proves it for each run.
FLUSH_LINE = "Writing chainstate to disk"
# The coinbases (paying OP_TRUE, spendable with an empty script) that the
# blocks of the test spend, by height: the base's last block spends the
# first; the branches spend it again and the others.
SPENT_HEIGHTS = range(1, 7)


def spend_coinbase(block, fee=1000):
    """A transaction spending the coinbase of `block` to OP_TRUE, leaving
    `fee` (so that two spends of one coinbase differ)."""
    coinbase = block.txs[0]
    return m.Transaction(vin=[m.TxIn(m.OutPoint(coinbase.txid(), 0), b"")],
                         vout=[m.TxOut(coinbase.vout[0].value - fee, bytes([m.OP_TRUE]))])


def base_chain():
    """BASE blocks on the genesis block, the last of which spends the
    coinbase at height 1."""
    blocks = recent_chain(BASE - 1)
    last = blocks[-1]
    return blocks + [m.build_block(last.hash(), BASE, last.time + 1, txs=[spend_coinbase(blocks[0])])]


class IndexReorgKillTest(NodeTestCase):
    def index_view(self, node, kind, base):
        """The index's answer for every block of the active chain; for the
        spender index, its answer (or its error) for every outpoint spent
        on either branch."""
        rpc = node.rpc()
        rpc.timeout = 600
        if kind == "spender":
            view = []
            for height in SPENT_HEIGHTS:
                outpoint = {"txid": m.hash_to_hex(base[height - 1].txs[0].txid()), "vout": 0}
                try:
                    view.append((height, rpc.call("gettxspendingprevout", [outpoint], {"mempool_only": False})))
                except RpcError as e:
                    view.append((height, e.code, e.message))
            return view
        tip = rpc.call("getblockcount")
        view = []
        for height in range(tip + 1):
            block_hash = rpc.call("getblockhash", height)
            if kind == "filter":
                view.append((block_hash, rpc.call("getblockfilter", block_hash)))
            else:
                view.append((block_hash, rpc.call("gettxoutsetinfo", "muhash", block_hash, True)))
        return view

    def wait_index_at_tip(self, node, kind):
        name = INDEXES[kind][1]
        rpc = node.rpc()
        tip_hash = rpc.call("getbestblockhash")
        tip = rpc.call("getblockcount")
        wait_until(lambda: rpc.call("getindexinfo", name).get(name) == {"synced": True, "best_block_height": tip},
                   what="%s at the tip %d" % (name, tip))
        # The index's best block is the tip: the new branch's records are
        # in. (The statistics command is not asked here: it writes the
        # chainstate, which lets the index commit.)
        if kind == "filter":
            rpc.call("getblockfilter", tip_hash)

    def invalidate(self, node, block):
        """invalidateblock of `block`: it writes the chainstate before it
        answers, so that its answer survives a kill; the kill then comes
        between what follows and the next commit, from the log's length
        now on."""
        node.rpc().call("invalidateblock", m.hash_to_hex(block.hash()))
        self.written_log_length = len(node.log_lines())

    def reorganise(self, node, how, base, moment="reorganised"):
        """Changes the chain by `how` up to `moment`: "reorganised" (the
        new branch complete), "disconnected" (the tip invalidated, nothing
        new yet), "one connected" (one block of the new branch), "own block"
        (a block of the node's own connected, the peer's branch not yet
        sent) or "branch in part" (the peer's branch has taken over, its
        last block not yet sent). The blocks spend coinbases of the base
        again and anew. The expected tip height."""
        rpc = node.rpc()

        def mine_spending(*txs):
            rpc.call("generateblock", "raw(52)", [tx.serialize().hex() for tx in txs])

        if how == "invalidate":
            # One block replaced: the tip invalidated, two new blocks.
            self.invalidate(node, base[-1])
            if moment == "disconnected":
                return BASE - 1
            mine_spending(spend_coinbase(base[0], fee=2000), spend_coinbase(base[1]))
            if moment == "one connected":
                return BASE
            mine_spending(spend_coinbase(base[2]))
            return BASE + 1
        if how == "peer":
            # The node mines a block of its own; a peer then sends a longer
            # branch from the same parent.
            mine_spending(spend_coinbase(base[2]))
            if moment == "own block":
                return BASE + 1
            branch = [m.build_block(base[-1].hash(), BASE + 1, base[-1].time + 1,
                                    txs=[spend_coinbase(base[2], fee=2000), spend_coinbase(base[3])])]
            branch.append(m.build_block(branch[-1].hash(), BASE + 2, base[-1].time + 2,
                                        txs=[spend_coinbase(base[4])]))
            branch.append(m.build_block(branch[-1].hash(), BASE + 3, base[-1].time + 3,
                                        txs=[spend_coinbase(base[5])]))
            if moment == "branch in part":
                branch = branch[:2]
            peer = p2p.Peer("127.0.0.1", node.p2p_port)
            peer.handshake()
            self.feed(node, peer, branch, BASE + len(branch))
            peer.close()
            return BASE + len(branch)
        # A deeper side branch: ten blocks off the chain, twelve new ones.
        self.invalidate(node, base[BASE - 10])
        rpc.call("generatetodescriptor", 12, "raw(52)")
        return BASE + 2

    def kill_after_reorganisation(self, kind, how, moment="reorganised"):
        option, name, folder = INDEXES[kind]
        base = base_chain()
        node = self.node_with_chain(base, [option, "-debug=coindb", "-listen=1"])
        self.wait_index_at_tip(node, kind)
        # A clean stop commits the index at the old tip.
        self.assertEqual(node.stop(), 0)
        node.start()
        node.wait_until_ready()
        self.wait_index_at_tip(node, kind)
        before = len(node.log_lines())
        self.written_log_length = before

        tip = self.reorganise(node, how, base, moment)
        self.assertEqual(node.rpc().call("getblockcount"), tip)
        if moment == "disconnected":
            # An index rewinds when the next block connects: it still holds
            # the invalidated block.
            self.assertEqual(node.rpc().call("getindexinfo", name)[name], {"synced": True, "best_block_height": BASE})
        else:
            self.wait_index_at_tip(node, kind)
        node.send_signal(signal.SIGKILL)
        self.assertEqual(node.wait_for_exit(), -signal.SIGKILL)
        # Nothing was committed after the reorganisation (but invalidateblock's own write).
        self.assertFalse([line for line in node.log_lines()[self.written_log_length:] if FLUSH_LINE in line])

        # The restart comes up (on the chain its block index last wrote)
        # and the index follows the active chain, also as it grows over the
        # heights the lost branch's records still hold, with blocks stored
        # where the lost ones were.
        node.start()
        node.wait_until_ready()
        self.wait_index_at_tip(node, kind)
        # Grown past the base's height too: a restart that kept an
        # invalidation (written before its answer) comes up below it.
        height = node.rpc().call("getblockcount")
        node.rpc().call("generatetodescriptor", max(3, BASE + 3 - height), "raw(53)")
        self.wait_index_at_tip(node, kind)
        after_kill = self.index_view(node, kind, base)
        if kind != "spender":
            self.assertGreater(len(after_kill), BASE)
        self.assertEqual(node.stop(), 0)
        self.assertEqual(node.stderr(), "")

        # The same index built from scratch on the same chain.
        shutil.rmtree(os.path.join(node.netdir, "indexes", folder))
        node.start()
        node.wait_until_ready()
        self.wait_index_at_tip(node, kind)
        scratch = self.index_view(node, kind, base)
        self.assertEqual(node.stop(), 0)
        for height, (got, want) in enumerate(zip(after_kill, scratch)):
            self.assertEqual(got, want, "height %d" % height)
        self.assertEqual(len(after_kill), len(scratch))

    def test_kill_after_a_reorganisation(self):
        for kind in ("filter", "coinstats"):
            for how in ("invalidate", "peer", "side branch"):
                with self.subTest(index=kind, reorganisation=how):
                    self.kill_after_reorganisation(kind, how)

    def test_kill_of_the_spender_index_at_each_moment_of_a_reorganisation(self):
        # {reorganisation: its moments}: a block disconnected or connected
        # past the commit, the new branch in part and complete.
        moments = {
            "invalidate": ("disconnected", "one connected", "reorganised"),
            "peer": ("own block", "branch in part", "reorganised"),
        }
        for how, kill_moments in moments.items():
            for moment in kill_moments:
                with self.subTest(reorganisation=how, moment=moment):
                    self.kill_after_reorganisation("spender", how, moment)

    def stopped_with_index_in_tables(self, blocks, option, name):
        """A node on `blocks` with the index `name` (turned on by `option`)
        synced, stopped after a second start, which writes the index's
        records into a table file."""
        node = self.node_with_chain(blocks, [option])
        wait_until(lambda: node.rpc().call("getindexinfo").get(name, {}).get("synced"), what="%s synced" % name)
        self.assertEqual(node.stop(), 0)
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.stop(), 0)
        return node

    def test_a_damaged_index_database_is_refused_with_the_way_out(self):
        # {option, name in the refusal, folder}
        cases = [
            ("-txindex", "txindex", "txindex"),
            ("-blockfilterindex", "basic block filter index", os.path.join("blockfilter", "basic")),
        ]
        for option, name, folder in cases:
            with self.subTest(index=name):
                node = self.stopped_with_index_in_tables(recent_chain(20), option, name)
                index_dir = os.path.join(node.netdir, "indexes", folder)
                db_dir = index_dir if folder == "txindex" else os.path.join(index_dir, "db")
                damaged = 0
                for entry in os.listdir(db_dir):
                    path = os.path.join(db_dir, entry)
                    if entry.endswith((".ldb", ".log")) and os.path.getsize(path) > 64:
                        with open(path, "r+b") as f:
                            f.seek(12)
                            f.write(b"\xa5" * 32)
                        damaged += 1
                self.assertGreater(damaged, 0)

                node.start()
                self.assertEqual(node.wait_for_exit(), 1)
                stderr = node.stderr()
                self.assertNotIn("EXCEPTION", stderr)
                self.assertIn("Error: The %s cannot be started: its database is damaged (" % name, stderr)
                self.assertIn("Restart with -reindex to rebuild it, or remove the folder %s and restart to "
                              "rebuild this index alone." % index_dir, stderr)

                # The way out: the folder removed, the index is built again.
                shutil.rmtree(index_dir)
                node.start()
                node.wait_until_ready()
                wait_until(lambda: node.rpc().call("getindexinfo").get(name, {}).get("synced"),
                           what="%s rebuilt" % name)
                self.assertEqual(node.stop(), 0)

    @unittest.skipUnless(io_fault.IO_FAULT_SHIM, "needs the I/O fault library")
    def test_a_disk_error_at_an_index_open_is_told_as_the_disks_with_the_way_out(self):
        # The disk fails a sync of the index's database at its open: no
        # damage. The text names the file and the cause and offers no
        # rebuild; a start on a sound disk finds the index as it recorded it.
        node = self.stopped_with_index_in_tables(recent_chain(20), "-txindex", "txindex")
        index_dir = os.path.join(node.netdir, "indexes", "txindex")
        io_fault.start_with_fault(node, "fail-sync:/indexes/txindex", wait=False)
        self.assertEqual(node.wait_for_exit(), 1)
        stderr = node.stderr()
        self.assertIn("Error: The txindex cannot be started: the disk reported an error in its database (Fatal "
                      "LevelDB error: IO error: %s" % index_dir, stderr)
        self.assertIn(": Input/output error). Start the node again once the disk is sound (and has room): the "
                      "index goes on from what it recorded.\n", stderr)
        self.assertNotIn("damaged", stderr)
        self.assertNotIn("-reindex", stderr)

        node.start()
        node.wait_until_ready()
        wait_until(lambda: node.rpc().call("getindexinfo").get("txindex", {}).get("synced"), what="txindex synced")
        self.assertEqual(node.rpc().call("getindexinfo")["txindex"]["best_block_height"], 20)
        self.assertEqual(node.stop(), 0)

    def test_a_table_file_damaged_after_start_up_fails_lookups_and_not_the_node(self):
        # The middle of the largest table file is damaged; the locator is
        # readable, so the index starts. -forcecompactdb reads every table
        # at the start, which leaves the store failing every later write.
        # {option, name, folder, database under it, lookup of one height,
        #  the first height it looks up (the genesis coinbase is no
        #  ordinary transaction)}
        def filter_lookup(rpc, height):
            rpc.call("getblockfilter", rpc.call("getblockhash", height))

        def coinstats_lookup(rpc, height):
            rpc.call("gettxoutsetinfo", "muhash", height, True)

        def tx_lookup(rpc, height):
            # Without the block hash: the index finds the block.
            rpc.call("getrawtransaction", rpc.call("getblock", rpc.call("getblockhash", height))["tx"][0])

        cases = [
            ("-blockfilterindex", "basic block filter index", os.path.join("blockfilter", "basic"), "db",
             filter_lookup, 0),
            ("-coinstatsindex", "coinstatsindex", "coinstatsindex", "db", coinstats_lookup, 0),
            ("-txindex", "txindex", "txindex", "", tx_lookup, 1),
        ]
        blocks = recent_chain(400)
        for option, name, folder, db, lookup, first in cases:
            with self.subTest(index=name):
                node = self.stopped_with_index_in_tables(blocks, option, name)
                index_dir = os.path.join(node.netdir, "indexes", folder)
                db_dir = os.path.join(index_dir, db)
                tables = [os.path.join(db_dir, e) for e in os.listdir(db_dir) if e.endswith(".ldb")]
                largest = max(tables, key=os.path.getsize)
                with open(largest, "r+b") as f:
                    f.seek(os.path.getsize(largest) // 2)
                    f.write(b"\xa5" * 16)

                node.start(["-forcecompactdb"])
                node.wait_until_ready()
                rpc = node.rpc()
                self.assertEqual(rpc.call("getindexinfo", name)[name], {"synced": True, "best_block_height": 400})
                errors = []
                for height in range(first, 401):
                    try:
                        lookup(rpc, height)
                    except RpcError as e:
                        errors.append(e.message)
                self.assertTrue(errors)
                for message in errors:
                    self.assertTrue(message.startswith(
                        "The %s cannot be read: its database is damaged (Fatal LevelDB error: Corruption: " % name),
                        message)
                    self.assertTrue(message.endswith(
                        "Restart with -reindex to rebuild it, or remove the folder %s and restart to rebuild this "
                        "index alone." % index_dir), message)
                # The commit at the stop fails on the store and is logged;
                # the node stops as usual.
                self.assertEqual(node.stop(), 0)
                stderr = node.stderr()
                self.assertNotIn("terminate called", stderr)
                self.assertNotIn("EXCEPTION", stderr)
                self.assertTrue(any("Failed to commit latest %s state" % name in line for line in node.log_lines()))

                # The way out: -reindex builds the index again.
                node.start(["-reindex"])
                node.wait_until_ready()
                wait_until(lambda: node.rpc().call("getindexinfo").get(name, {}).get("best_block_height") == 400,
                           what="%s rebuilt" % name)
                lookup(node.rpc(), 200)
                self.assertEqual(node.stop(), 0)

    def test_a_filter_file_that_cannot_serve_is_reported_with_the_way_out(self):
        # {case, damage to the filter file, what the start names}: the start
        # names the file and the ways out; with the file lost, the folder
        # removed rebuilds the index, every filter served again.
        def remove(path):
            os.remove(path)

        def truncate(path):
            with open(path, "r+b") as f:
                f.truncate(self.filter_bytes_used // 2)

        def missing(index_dir, path):
            return re.escape("its folder '%s' lacks 'fltr00000.dat', which the index records. Put it back at '%s'"
                             % (index_dir, path))

        def cut(index_dir, path):
            # The place recorded lies past the last byte that is not zero.
            return (re.escape("its file '%s' holds %d bytes, fewer than the " % (path, self.filter_bytes_used // 2))
                    + r"\d+" + re.escape(" the index records (it was cut short). Put the whole file back at '%s'"
                                         % path))

        cases = [("removed", remove, missing), ("truncated to half", truncate, cut)]
        for case, damage, named in cases:
            with self.subTest(filter_file=case):
                node = self.node_with_chain(recent_chain(20), ["-blockfilterindex", "-rest"])
                name = "basic block filter index"
                wait_until(lambda: node.rpc().call("getindexinfo").get(name, {}).get("synced"),
                           what="%s synced" % name)
                self.assertEqual(node.stop(), 0)
                index_dir = os.path.join(node.netdir, "indexes", "blockfilter", "basic")
                path = os.path.join(index_dir, "fltr00000.dat")
                # The file is preallocated; the used part ends after the
                # last byte that is not zero (the last record's, which the
                # index's recorded place follows).
                with open(path, "rb") as f:
                    self.filter_bytes_used = len(f.read().rstrip(b"\0"))
                damage(path)

                node.start()
                self.assertEqual(node.wait_for_exit(), 1)
                self.assertRegex(node.stderr(), re.escape("Error: The %s cannot be started: " % name)
                                 + named(index_dir, path) + re.escape(
                                     " and start the node again: the index goes on from the last block it recorded "
                                     "(if the file is lost, remove the folder %s and restart to rebuild this index "
                                     "alone).\n" % index_dir))
                shutil.rmtree(index_dir)
                node.start()
                node.wait_until_ready()
                wait_until(lambda: node.rpc().call("getindexinfo").get(name, {}).get("synced"),
                           what="%s rebuilt" % name)
                for height in range(21):
                    block_hash = node.rpc().call("getblockhash", height)
                    node.rpc().call("getblockfilter", block_hash)
                    status, _ = node.rest_get("/rest/blockfilter/basic/%s.hex" % block_hash)
                    self.assertEqual(status, 200, "height %d" % height)
                self.assertEqual(node.stop(), 0)

    def test_a_plain_file_in_place_of_the_filter_database_is_removed_by_reindex(self):
        node = self.node_with_chain(recent_chain(20), ["-blockfilterindex"])
        name = "basic block filter index"
        wait_until(lambda: node.rpc().call("getindexinfo").get(name, {}).get("synced"), what="%s synced" % name)
        self.assertEqual(node.stop(), 0)
        db_dir = os.path.join(node.netdir, "indexes", "blockfilter", "basic", "db")
        shutil.rmtree(db_dir)
        with open(db_dir, "w") as f:
            f.write("x\n")
        # Refused with the way out, which then works.
        node.start()
        self.assertEqual(node.wait_for_exit(), 1)
        self.assertIn("Error: The %s cannot be started: its database is damaged (a file stands in place of the "
                      "database folder %s; a rebuild removes that file)" % (name, db_dir), node.stderr())
        self.assertIn("Restart with -reindex to rebuild it", node.stderr())
        node.start(["-reindex"])
        node.wait_until_ready()
        wait_until(lambda: node.rpc().call("getindexinfo").get(name, {}).get("best_block_height") == 20,
                   what="%s rebuilt" % name)
        self.assertTrue(os.path.isdir(db_dir))
        node.rpc().call("getblockfilter", node.rpc().call("getblockhash", 20))
        self.assertEqual(node.stop(), 0)

    def test_a_database_folder_that_lost_its_current_file_is_refused(self):
        # A folder with the store's tables and logs but no CURRENT file
        # would open as a new, empty database; each is refused instead.
        # {case, options, folder of the database under the network
        #  directory, the text of the refusal}
        def index_refusal(name, folder):
            return ("Error: The %s cannot be started: its database is damaged (Corrupted database: " % name,
                    "Restart with -reindex to rebuild it, or remove the folder %s and restart to rebuild this index "
                    "alone." % folder)
        cases = [
            ("txindex", ["-txindex"], os.path.join("indexes", "txindex"), lambda netdir: index_refusal(
                "txindex", os.path.join(netdir, "indexes", "txindex"))),
            ("txospenderindex", ["-txospenderindex"], os.path.join("indexes", "txospenderindex", "db"),
             lambda netdir: index_refusal("txospenderindex", os.path.join(netdir, "indexes", "txospenderindex"))),
            ("basic block filter index", ["-blockfilterindex"], os.path.join("indexes", "blockfilter", "basic", "db"),
             lambda netdir: index_refusal("basic block filter index",
                                          os.path.join(netdir, "indexes", "blockfilter", "basic"))),
            ("coinstatsindex", ["-coinstatsindex"], os.path.join("indexes", "coinstatsindex", "db"),
             lambda netdir: index_refusal("coinstatsindex", os.path.join(netdir, "indexes", "coinstatsindex"))),
            ("chainstate", [], "chainstate", lambda netdir: ("Error opening coins database",
                                                             "Please restart with -reindex or -reindex-chainstate "
                                                             "to recover.")),
            ("block index", [], os.path.join("blocks", "index"), lambda netdir: ("Error opening block database",
                                                                                 "Please restart with -reindex")),
        ]
        for case, options, folder, refusal in cases:
            with self.subTest(database=case):
                node = self.node_with_chain(recent_chain(20), options)
                if options:
                    wait_until(lambda: node.rpc().call("getindexinfo").get(case, {}).get("synced"),
                               what="%s synced" % case)
                self.assertEqual(node.stop(), 0)
                db_dir = os.path.join(node.netdir, folder)
                entries = os.listdir(db_dir)
                self.assertIn("CURRENT", entries)
                self.assertTrue([e for e in entries if e.endswith((".ldb", ".log"))], entries)
                os.remove(os.path.join(db_dir, "CURRENT"))

                node.start()
                self.assertEqual(node.wait_for_exit(), 1)
                stderr = node.stderr()
                self.assertNotIn("EXCEPTION", stderr)
                self.assertNotIn("A fatal internal error occurred", stderr)
                for text in refusal(node.netdir):
                    self.assertIn(text, stderr)
                # Nothing was written in the folder.
                self.assertFalse(os.path.exists(os.path.join(db_dir, "CURRENT")))
                self.assertEqual(sorted(os.listdir(db_dir)), sorted(e for e in entries if e != "CURRENT"))

    def test_a_reindex_killed_before_the_index_folders_are_wiped_resumes_as_a_reindex(self):
        # The -reindex start is held as it makes the transaction index's
        # folder again, after the block index and that folder are wiped and
        # before the spender index's folder is: a kill there leaves the old
        # spender index beside a block index that does not know its best
        # block. The next plain start carries out the rebuild instead.
        node = self.node_with_chain(recent_chain(20), ["-txindex", "-txospenderindex"])
        for name in ("txindex", "txospenderindex"):
            wait_until(lambda: node.rpc().call("getindexinfo").get(name, {}).get("best_block_height") == 20,
                       what="%s synced" % name)
        self.assertEqual(node.stop(), 0)
        hold = io_fault.Hold("mkdir", os.path.join("indexes", "txindex"), os.path.join(node.datadir, "reindex-gate"))
        io_fault.start_with_holds(node, [hold], ["-reindex"], wait=False)
        hold.wait_held()
        lines = node.log_lines()
        self.assertTrue(any("Wiping LevelDB in " + os.path.join(node.netdir, "blocks", "index") in line
                            for line in lines))
        self.assertFalse(any("Opening LevelDB in " + os.path.join(node.netdir, "indexes", "txospenderindex") in line
                             for line in lines))
        node.send_signal(signal.SIGKILL)
        self.assertEqual(node.wait_for_exit(), -signal.SIGKILL)

        node.start()
        node.wait_until_ready()
        for name in ("txindex", "txospenderindex"):
            wait_until(lambda: node.rpc().call("getindexinfo").get(name, {}).get("best_block_height") == 20,
                       what="%s rebuilt" % name)
        lines = node.log_lines()
        self.assertTrue(any("A rebuild of the block index was asked for and not yet begun" in line for line in lines))
        self.assertTrue(any("Wiping LevelDB in " + os.path.join(node.netdir, "indexes", "txospenderindex") in line
                            for line in lines))
        self.assertFalse(os.path.exists(os.path.join(node.netdir, "reindex-pending")))
        self.assertEqual(node.rpc().call("getblockcount"), 20)
        self.assertEqual(node.stop(), 0)
        self.assertEqual(node.stderr(), "")

    def test_a_reindex_killed_before_its_blocks_are_read_and_its_marker_removed_is_told_first(self):
        # The -reindex start is held as it makes the chain state's folder
        # again: the block index is wiped and carries its rebuild's flag, the
        # indexes are as they were. With the rebuild's marker removed, the
        # plain start goes on with the block index's rebuild and does not
        # wipe the indexes, whose best blocks that index does not hold yet.
        # The refusal used to blame each sound index in turn, one per start.
        options = ["-txindex", "-blockfilterindex", "-coinstatsindex"]
        names = ("txindex", "basic block filter index", "coinstatsindex")
        node = self.node_with_chain(recent_chain(20), options)

        def wait_for_indexes():
            for name in names:
                wait_until(lambda: node.rpc().call("getindexinfo").get(name) == {"synced": True,
                                                                                  "best_block_height": 20},
                           what="%s synced" % name)

        wait_for_indexes()
        self.assertEqual(node.stop(), 0)
        chainstate = os.path.join(node.netdir, "chainstate")
        hold = io_fault.Hold("mkdir", os.sep + "chainstate", os.path.join(node.datadir, "reindex-gate"))
        io_fault.start_with_holds(node, [hold], ["-reindex"], wait=False)
        hold.wait_held()
        lines = node.log_lines()
        self.assertTrue(any("Wiping LevelDB in " + chainstate in line for line in lines))
        self.assertFalse(any("Opening LevelDB in " + os.path.join(node.netdir, "indexes") in line for line in lines))
        node.send_signal(signal.SIGKILL)
        self.assertEqual(node.wait_for_exit(), -signal.SIGKILL)
        os.remove(os.path.join(node.netdir, "reindex-pending"))

        node.start()
        self.assertEqual(node.wait_for_exit(), 1)
        self.assertIn("Error: best block of txindex not found. Please rebuild the index. This node's block index is "
                      "being rebuilt from the block files (a -reindex that stopped before it finished, which this "
                      "start goes on with), and does not hold that block yet, nor the best block of any other index: the "
                      "index itself may be sound. Restart with -reindex to rebuild the block index and every index "
                      "from the block files.", node.stderr())
        self.assertNotIn("remove the folder", node.stderr())

        # The way out given: the chain and every index come back.
        node.start(["-reindex"])
        node.wait_until_ready()
        wait_until(lambda: node.rpc().call("getblockcount") == 20, what="the chain rebuilt")
        wait_for_indexes()
        self.assertEqual(node.stop(), 0)
        self.assertEqual(node.stderr(), "")

    def test_an_index_whose_best_block_is_unknown_is_refused_with_the_way_out(self):
        # The blocks and the chainstate removed, the index kept: the node
        # starts on a new chain that does not know the index's best block.
        node = self.node_with_chain(recent_chain(20), ["-txindex"])
        wait_until(lambda: node.rpc().call("getindexinfo").get("txindex", {}).get("synced"), what="txindex synced")
        self.assertEqual(node.stop(), 0)
        for folder in ("blocks", "chainstate"):
            shutil.rmtree(os.path.join(node.netdir, folder))

        node.start()
        self.assertEqual(node.wait_for_exit(), 1)
        index_dir = os.path.join(node.netdir, "indexes", "txindex")
        self.assertIn("Error: best block of txindex not found. Please rebuild the index. Restart with -reindex to "
                      "rebuild it, or remove the folder %s and restart to rebuild this index alone." % index_dir,
                      node.stderr())

        # The way out: the folder removed, the index is built again.
        shutil.rmtree(index_dir)
        node.start()
        node.wait_until_ready()
        wait_until(lambda: node.rpc().call("getindexinfo").get("txindex", {}).get("synced"), what="txindex rebuilt")
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
