"""The mempool file and the fee estimates files the node cannot read at
start-up are kept, never written over: each is moved to a free name beside
it (".bak", else ".bak.1" and on) and the stop's save takes a free name;
whatever stands at ".bak" stays. A link at a fee file, or at the fees folder
while the start reads it, is not read through nor replaced. A mempool file
found by a run that reads none (-persistmempool=0) is left, and savemempool
says why. Each log line names the file and where it went or why it stayed."""

import os
import struct
import unittest
from concurrent.futures import ThreadPoolExecutor

from framework import io_fault
from framework.rpc import RpcError
from framework.testcase import NodeTestCase

USER = b"a file of the user's, not the node's"
# A mempool file of a version this node does not read, and one cut short.
NEWER_MEMPOOL = struct.pack("<Q", 3) + b"later format"
CUT_MEMPOOL = struct.pack("<QQ", 1, 5)
NEWER_ESTIMATES = struct.pack("<i", 309901) + b"later format"
NEWER_MEMPOOL_POLICY = struct.pack("<i", 2) + b"later format"

MEMPOOL_MOVED = ("Moved the unreadable mempool file {net}/mempool.dat to {net}/mempool.dat.bak.1; the "
                 "mempool's next save takes its place.")
ESTIMATES_MOVED = ("Moved the unreadable fee estimates file {net}/fees/block_policy_estimates.dat to "
                   "{net}/fees/block_policy_estimates.dat.bak; new ones take its place.")
MEMPOOL_POLICY_MOVED = ("Moved the unreadable mempool policy estimator file {net}/fees/mempool_policy_estimator.dat "
                        "to {net}/fees/mempool_policy_estimator.dat.bak; new ones take its place.")
LINK_NOT_READ = ("{net}/fees/mempool_policy_estimator.dat is not read: it is a link (to '{users}'); the node "
                 "keeps its fee estimates only in files of its own there. Remove the link, and the node saves "
                 "there again.")

# (what is put in the network folder: name -> bytes, or None for a folder;
# the log line, with {net} for the network folder and {users} for the
# user's file outside it; what each name holds after the stop: bytes, None
# for the same folder, "link" for the same link to the user's file).
CASES = [
    ({"mempool.dat": NEWER_MEMPOOL, "mempool.dat.bak": USER},
     MEMPOOL_MOVED,
     {"mempool.dat.bak": USER, "mempool.dat.bak.1": NEWER_MEMPOOL}),
    ({"mempool.dat": CUT_MEMPOOL, "mempool.dat.bak": None},
     MEMPOOL_MOVED,
     {"mempool.dat.bak": None, "mempool.dat.bak.1": CUT_MEMPOOL}),
    ({"fees/block_policy_estimates.dat": NEWER_ESTIMATES},
     ESTIMATES_MOVED,
     {"fees/block_policy_estimates.dat.bak": NEWER_ESTIMATES}),
    ({"fees/mempool_policy_estimator.dat": NEWER_MEMPOOL_POLICY},
     MEMPOOL_POLICY_MOVED,
     {"fees/mempool_policy_estimator.dat.bak": NEWER_MEMPOOL_POLICY}),
    ({"fees/mempool_policy_estimator.dat": "link"},
     LINK_NOT_READ,
     {"fees/mempool_policy_estimator.dat": "link"}),
]


class KeptNodeFilesTest(NodeTestCase):
    def run_case(self, case):
        put, line, after = case
        node = self.new_node()
        users = os.path.join(node.datadir, "users_file")
        with open(users, "wb") as f:
            f.write(NEWER_MEMPOOL_POLICY)
        for name, data in put.items():
            path = os.path.join(node.netdir, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if data is None:
                os.makedirs(os.path.join(path, "inside"))
            elif data == "link":
                os.symlink(users, path)
            else:
                with open(path, "wb") as f:
                    f.write(data)
        node.start()
        try:
            node.wait_until_ready()
        except AssertionError as e:
            return str(e), [], {}, b""
        # The mempool file is read by the start's import thread, which may
        # still run once the node answers: its line is looked for once the
        # node has stopped, by when every file was handled.
        line = line.format(net=node.netdir, users=users)
        code = node.stop()
        logged = [text for text in node.log_lines() if line in text]
        held = {}
        for name in after:
            path = os.path.join(node.netdir, name)
            if os.path.islink(path):
                held[name] = "link" if os.readlink(path) == users else "other link"
            elif os.path.isdir(path):
                held[name] = None if os.path.isdir(os.path.join(path, "inside")) else "emptied folder"
            elif os.path.exists(path):
                with open(path, "rb") as f:
                    held[name] = f.read()
            else:
                held[name] = "missing"
        with open(users, "rb") as f:
            users_bytes = f.read()
        return code, logged, held, users_bytes

    def test_what_the_node_cannot_read_is_kept(self):
        with ThreadPoolExecutor(max_workers=3) as pool:
            results = list(pool.map(self.run_case, CASES))
        for case, (code, logged, held, users_bytes) in zip(CASES, results):
            put = {name: "folder" if data is None else "link" if data == "link" else "file"
                   for name, data in case[0].items()}
            with self.subTest(put=put):
                self.assertEqual(code, 0)
                self.assertEqual(held, case[2])
                self.assertEqual(len(logged), 1, case[1])
                self.assertEqual(users_bytes, NEWER_MEMPOOL_POLICY)

    def test_a_mempool_file_not_read_is_left_and_told(self):
        node = self.new_node(["-persistmempool=0"])
        os.makedirs(node.netdir)
        path = os.path.join(node.netdir, "mempool.dat")
        with open(path, "wb") as f:
            f.write(USER)
        node.start()
        node.wait_until_ready()
        with self.assertRaises(RpcError) as raised:
            node.rpc().call("savemempool")
        self.assertEqual(raised.exception.message,
                         "Unable to dump mempool to disk: Cannot write %s: the file at that name was there at "
                         "the start and was not read (-persistmempool=0), so it is not replaced; it is left as "
                         "it is. Move it away, or start with -persistmempool=1 to read it." % path)
        self.assertEqual(node.stop(), 0)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), USER)

    @unittest.skipUnless(io_fault.IO_FAULT_SHIM, "needs the I/O fault library")
    def test_the_start_reads_the_fees_folder_it_opened(self):
        # The start's open of the fees folder is held; meanwhile the folder
        # is moved away and a link to a folder of the user's takes its name.
        node = self.new_node()
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.stop(), 0)
        users = os.path.join(node.datadir, "users_folder")
        os.makedirs(users)
        with open(os.path.join(users, "block_policy_estimates.dat"), "wb") as f:
            f.write(USER)
        fees = os.path.join(node.netdir, "fees")
        hold = io_fault.Hold("open", "regtest/fees", os.path.join(node.datadir, "fees_gate"))
        io_fault.start_with_holds(node, [hold], wait=False)
        hold.wait_held()
        os.rename(fees, os.path.join(node.datadir, "fees_moved"))
        os.symlink(users, fees)
        hold.release()
        node.wait_until_ready()
        # Both files are named as not read, the second one last.
        node.wait_for_log("%s/mempool_policy_estimator.dat is not read: its folder '%s' is a link" % (fees, fees))
        self.assertEqual([line for line in node.log_lines() if "Failed to read fee estimates" in line], [])
        self.assertEqual(len([line for line in node.log_lines()
                              if "%s/block_policy_estimates.dat is not read: its folder '%s' is a link (to '%s')"
                              % (fees, fees, users) in line]), 1)
        self.assertEqual(node.stop(), 0)
        self.assertEqual(os.listdir(users), ["block_policy_estimates.dat"])
        with open(os.path.join(users, "block_policy_estimates.dat"), "rb") as f:
            self.assertEqual(f.read(), USER)


if __name__ == "__main__":
    unittest.main()
