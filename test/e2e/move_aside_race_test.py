"""A mempool, fee estimates, ban list or peers file the start cannot read is moved aside to a
".bak" name so that the run's save takes a free name. Only the file the
start opened and judged is moved: the move is held at the making of the
".bak" name, and meanwhile the user moves the node's file away and puts a
file of their own at its name. That file, never read, keeps its name and
bytes, no ".bak" name is left to it, the log says the file changed while it
was moved aside, and the run's save refuses it as not read."""

import os
import struct
import time
import unittest

from framework import io_fault
from framework import messages as m
from framework.deadline import deadline_after
from framework.rpc import RpcError
from framework.testcase import NodeTestCase

USER = b"a file of the user's, not the node's"
NEWER_MEMPOOL = struct.pack("<Q", 3) + b"later format"
NEWER_ESTIMATES = struct.pack("<i", 309901) + b"later format"
NEWER_MEMPOOL_POLICY = struct.pack("<i", 2) + b"later format"
DAMAGED_BANLIST = b'{"banned_nets": ['
# A peers file whose lowest compatible format (37 - 32 = 5) is above what
# the node reads.
TOO_NEW_PEERS = m.REGTEST_MESSAGE_START + bytes([9, 37]) + bytes(64)

CHANGED = ("The {what} file at {path} changed while it was moved aside (another file was put at its name); that "
           "file was not read and is left as it is.")
REFUSED = ("Cannot write {path}: the file there was put at that name while the node moved the unreadable one "
           "aside, and was not read; it is left as it is. Move it away and restart the node to save the {saved} "
           "again.")

# The starts of the lines of a file moved aside.
MOVED = ["Moved the unreadable", "Creating new peers.dat because the file version was not compatible"]

# (the file below the network folder, the bytes the start cannot read, the
# kind the log names, what its refused save names, the fault that makes the
# move aside rename or copy the file where no hard link can be made)
CASES = [
    ("mempool.dat", NEWER_MEMPOOL, "mempool", "mempool", None),
    ("mempool.dat", NEWER_MEMPOOL, "mempool", "mempool", "no-hard-links:mempool.dat.bak"),
    ("mempool.dat", NEWER_MEMPOOL, "mempool", "mempool", "no-exclusive-rename:mempool.dat.bak"),
    ("fees/block_policy_estimates.dat", NEWER_ESTIMATES, "fee estimates", "fee estimates", None),
    ("fees/mempool_policy_estimator.dat", NEWER_MEMPOOL_POLICY, "mempool policy estimator",
     "mempool policy estimator", None),
    # The refused saves of the ban list and the peers are not told in the
    # log by these texts; the file is left.
    ("banlist.json", DAMAGED_BANLIST, "ban list", None, None),
    ("peers.dat", TOO_NEW_PEERS, "peers", None, None),
]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def wait_for_outcome(node, texts, timeout=240):
    """The log's lines once one of them contains one of `texts`; the
    deadline only bounds a node that never gets there."""
    deadline = deadline_after(timeout)
    while time.monotonic() < deadline:
        lines = node.log_lines()
        if any(text in line for line in lines for text in texts):
            return lines
        time.sleep(0.05)
    raise AssertionError("no log line with any of %r" % (texts,))


@unittest.skipUnless(io_fault.IO_FAULT_SHIM, "needs the I/O fault library")
class MoveAsideRaceTest(NodeTestCase):
    def test_a_file_put_at_the_name_during_the_move_keeps_its_name(self):
        for name, unreadable, what, saved, fault in CASES:
            with self.subTest(file=name, fault=fault):
                node = self.new_node()
                path = os.path.join(node.netdir, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(unreadable)
                moved = os.path.join(node.datadir, "moved_by_user")
                hold = io_fault.Hold("name", "/" + name + ".bak", os.path.join(node.datadir, "bak-link"))
                io_fault.start_with_holds(node, [hold], wait=False, fault=fault)
                hold.wait_held()
                # The node has read and judged its file; the user moves it
                # away and puts one of their own at the name.
                os.rename(path, moved)
                with open(path, "wb") as f:
                    f.write(USER)
                users_file = os.stat(path)
                hold.release()
                node.wait_until_ready()
                # The mempool is loaded after the start is done: the line of
                # the move aside, whichever way it went, tells it is over.
                changed = CHANGED.format(what=what, path=path)
                lines = wait_for_outcome(node, [changed] + MOVED)
                self.assertEqual(len([line for line in lines if changed in line]), 1, changed)
                self.assertEqual([line for line in lines if any(moved_text in line for moved_text in MOVED)], [])
                if name == "mempool.dat":
                    with self.assertRaises(RpcError) as raised:
                        node.rpc().call("savemempool")
                    self.assertEqual(raised.exception.message,
                                     "Unable to dump mempool to disk: " + REFUSED.format(path=path, saved=saved))
                self.assertEqual(node.stop(), 0)
                if saved and name != "mempool.dat":
                    refused = REFUSED.format(path=path, saved=saved)
                    self.assertTrue(any(refused in line for line in node.log_lines()), refused)
                self.assertEqual(read(path), USER)
                now = os.stat(path)
                self.assertEqual((now.st_dev, now.st_ino), (users_file.st_dev, users_file.st_ino))
                self.assertFalse(os.path.lexists(path + ".bak"))
                self.assertEqual(read(moved), unreadable)


if __name__ == "__main__":
    unittest.main()
