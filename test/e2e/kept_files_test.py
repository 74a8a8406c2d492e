"""Files the node cannot use at start-up are kept, never written over: an
unreadable ban list and a peers file of a too new format are moved to a
free name beside them (".bak", else ".bak.1" and on), whatever stands at
".bak" stays; a legacy fee estimates file that is not an estimates file, or
that has a new one beside it, stays where it is. Each row's log line names
the file and where it went or why it stayed, and after the stop every file
of the user's holds what it held."""

import os
import struct
import unittest
from concurrent.futures import ThreadPoolExecutor

from framework import messages as m
from framework.testcase import NodeTestCase

DAMAGED_BANLIST = b'{"banned_nets": ['
# A peers file whose lowest compatible format (37 - 32 = 5) is above what
# the node reads.
TOO_NEW_PEERS = m.REGTEST_MESSAGE_START + bytes([9, 37]) + bytes(64)
USER = b"a file of the user's, not the node's"
NEW_ESTIMATES = b"estimates the node wrote"
BAN_LIST_MOVED = ("Moved the unreadable ban list file {net}/banlist.json to {net}/banlist.json.bak.1; a new, "
                  "empty ban list takes its place.")
PEERS_MOVED = ("Creating new peers.dat because the file version was not compatible (\"{net}/peers.dat\"). "
               "Original backed up to peers.dat.bak.1")

# (what is put in the network folder: name -> bytes, or None for a folder;
# the log line, with {net} for the network folder; what each name holds
# after the stop: bytes, or None for the same folder).
CASES = [
    ({"banlist.json": DAMAGED_BANLIST, "banlist.json.bak": USER},
     BAN_LIST_MOVED,
     {"banlist.json.bak": USER, "banlist.json.bak.1": DAMAGED_BANLIST}),
    ({"banlist.json": DAMAGED_BANLIST, "banlist.json.bak": None},
     BAN_LIST_MOVED,
     {"banlist.json.bak": None, "banlist.json.bak.1": DAMAGED_BANLIST}),
    ({"peers.dat": TOO_NEW_PEERS, "peers.dat.bak": USER},
     PEERS_MOVED,
     {"peers.dat.bak": USER, "peers.dat.bak.1": TOO_NEW_PEERS}),
    ({"peers.dat": TOO_NEW_PEERS, "peers.dat.bak": None},
     PEERS_MOVED,
     {"peers.dat.bak": None, "peers.dat.bak.1": TOO_NEW_PEERS}),
    ({"fee_estimates.dat": USER},
     "Legacy fee estimates file {net}/fee_estimates.dat is not moved to "
     "{net}/fees/block_policy_estimates.dat and is left where it is: its format version %d is not 309900, "
     "the one this node reads."
     % struct.unpack("<i", USER[:4])[0],
     {"fee_estimates.dat": USER}),
    ({"fee_estimates.dat": USER, "fees/block_policy_estimates.dat": NEW_ESTIMATES},
     "Legacy fee estimates file {net}/fee_estimates.dat is left where it is, as "
     "{net}/fees/block_policy_estimates.dat exists; remove it if it is no longer needed.",
     {"fee_estimates.dat": USER}),
]


class KeptFilesTest(NodeTestCase):
    def run_case(self, case):
        put, line, after = case
        node = self.new_node()
        for name, data in put.items():
            path = os.path.join(node.netdir, name)
            if data is None:
                os.makedirs(os.path.join(path, "inside"))
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        node.start()
        try:
            node.wait_until_ready()
        except AssertionError as e:
            # A start that stopped: shown as its row's failure.
            return str(e), [], {}
        # Each file is handled before the start is done.
        line = line.format(net=node.netdir)
        logged = [text for text in node.log_lines() if line in text]
        code = node.stop()
        held = {}
        for name in after:
            path = os.path.join(node.netdir, name)
            if os.path.isdir(path):
                held[name] = None if os.path.isdir(os.path.join(path, "inside")) else "emptied folder"
            elif os.path.exists(path):
                with open(path, "rb") as f:
                    held[name] = f.read()
            else:
                held[name] = "missing"
        return code, logged, held

    def test_what_the_node_cannot_use_is_kept(self):
        with ThreadPoolExecutor(max_workers=3) as pool:
            results = list(pool.map(self.run_case, CASES))
        for case, (code, logged, held) in zip(CASES, results):
            put = {name: "folder" if data is None else "file" for name, data in case[0].items()}
            with self.subTest(put=put):
                self.assertEqual(code, 0)
                self.assertEqual(held, case[2])
                self.assertEqual(len(logged), 1, case[1])


if __name__ == "__main__":
    unittest.main()
