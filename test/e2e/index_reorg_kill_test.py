"""The indexes that keep one record per block (the basic block filter index
and the coin statistics index) after a SIGKILL that comes between a
reorganisation and the index's next commit: the committed best block is then
off the active chain and the new branch has taken its height. Each restart
comes up, and the index equals one built from scratch on the final chain at
every height. A damaged index database stops start-up with a refusal that
names the index and the way out."""

import os
import shutil
import signal
import unittest

from framework import messages as m
from framework import p2p
from framework.testcase import NodeTestCase, recent_chain, wait_until

BASE = 110
# {option, name in getindexinfo, folder under indexes/}
INDEXES = {
    "filter": ("-blockfilterindex", "basic block filter index", os.path.join("blockfilter", "basic")),
    "coinstats": ("-coinstatsindex", "coinstatsindex", "coinstatsindex"),
}
# The chainstate is written (and the indexes commit) at start-up, at a clean
# stop and otherwise at the earliest 50 minutes later: a kill within the
# test's minutes comes before the next commit. The coins database's debug
# line proves it for each run.
FLUSH_LINE = "Writing chainstate to disk"


class IndexReorgKillTest(NodeTestCase):
    def index_view(self, node, kind):
        """The index's answer for every block of the active chain."""
        rpc = node.rpc()
        rpc.timeout = 600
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

    def reorganise(self, node, how, base):
        rpc = node.rpc()
        if how == "invalidate":
            # One block replaced: the tip invalidated, two new blocks.
            rpc.call("invalidateblock", m.hash_to_hex(base[-1].hash()))
            rpc.call("generatetodescriptor", 2, "raw(52)")
            return BASE + 1
        if how == "peer":
            # The node mines a block of its own; a peer then sends a longer
            # branch from the same parent.
            rpc.call("generatetodescriptor", 1, "raw(52)")
            branch = m.build_chain(base[-1].hash(), BASE, base[-1].time, 3)
            peer = p2p.Peer("127.0.0.1", node.p2p_port)
            peer.handshake()
            self.feed(node, peer, branch, BASE + 3)
            peer.close()
            return BASE + 3
        # A deeper side branch: ten blocks off the chain, twelve new ones.
        rpc.call("invalidateblock", m.hash_to_hex(base[BASE - 10].hash()))
        rpc.call("generatetodescriptor", 12, "raw(52)")
        return BASE + 2

    def kill_after_reorganisation(self, kind, how):
        option, name, folder = INDEXES[kind]
        base = recent_chain(BASE)
        node = self.node_with_chain(base, [option, "-debug=coindb", "-listen=1"])
        self.wait_index_at_tip(node, kind)
        # A clean stop commits the index at the old tip.
        self.assertEqual(node.stop(), 0)
        node.start()
        node.wait_until_ready()
        self.wait_index_at_tip(node, kind)
        before = len(node.log_lines())

        tip = self.reorganise(node, how, base)
        self.assertEqual(node.rpc().call("getblockcount"), tip)
        self.wait_index_at_tip(node, kind)
        node.send_signal(signal.SIGKILL)
        self.assertEqual(node.wait_for_exit(), -signal.SIGKILL)
        # Nothing was committed after the reorganisation.
        self.assertFalse([line for line in node.log_lines()[before:] if FLUSH_LINE in line])

        # The restart comes up (on the chain its block index last wrote)
        # and the index follows the active chain, also as it grows over the
        # heights the lost branch's records still hold.
        node.start()
        node.wait_until_ready()
        self.wait_index_at_tip(node, kind)
        node.rpc().call("generatetodescriptor", 3, "raw(53)")
        self.wait_index_at_tip(node, kind)
        after_kill = self.index_view(node, kind)
        self.assertGreater(len(after_kill), BASE)
        self.assertEqual(node.stop(), 0)
        self.assertEqual(node.stderr(), "")

        # The same index built from scratch on the same chain.
        shutil.rmtree(os.path.join(node.netdir, "indexes", folder))
        node.start()
        node.wait_until_ready()
        self.wait_index_at_tip(node, kind)
        scratch = self.index_view(node, kind)
        self.assertEqual(node.stop(), 0)
        for height, (got, want) in enumerate(zip(after_kill, scratch)):
            self.assertEqual(got, want, "height %d" % height)
        self.assertEqual(len(after_kill), len(scratch))

    def test_kill_after_a_reorganisation(self):
        for kind in INDEXES:
            for how in ("invalidate", "peer", "side branch"):
                with self.subTest(index=kind, reorganisation=how):
                    self.kill_after_reorganisation(kind, how)

    def test_a_damaged_index_database_is_refused_with_the_way_out(self):
        # {option, name in the refusal, folder}
        cases = [
            ("-txindex", "txindex", "txindex"),
            ("-blockfilterindex", "basic block filter index", os.path.join("blockfilter", "basic")),
        ]
        for option, name, folder in cases:
            with self.subTest(index=name):
                node = self.node_with_chain(recent_chain(20), [option])
                wait_until(lambda: node.rpc().call("getindexinfo").get(name, {}).get("synced"),
                           what="%s synced" % name)
                self.assertEqual(node.stop(), 0)
                # A second start writes the records into a table file.
                node.start()
                node.wait_until_ready()
                self.assertEqual(node.stop(), 0)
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


if __name__ == "__main__":
    unittest.main()
