"""Eight clients at once on one node: two mine with generatetoaddress, two
submit blocks they build from templates, two long-poll templates and two
read templates, mining information and the chain. Every reply is one the
commands may give, the chain the node ends with holds every submitted block
it connected, and the node stops cleanly; a build with a sanitizer (address or
thread) reports nothing."""

import threading
import time
import unittest

from framework import messages as m
from framework.node import RpcError
from framework.rpc import RpcClient
from mining_rpc_test import ADDRESS, SEGWIT, MiningTestCase
from mining_template_test import block_from_template

ROUNDS = 15


class ConcurrencyTest(MiningTestCase):
    def test_eight_clients_mine_submit_and_poll(self):
        node, rpc, _ = self.mined_node(110)
        errors = []
        accepted = []
        lock = threading.Lock()

        def client():
            c = RpcClient(rpc.host, rpc.port, "", "", timeout=300)
            c.auth = rpc.auth
            return c

        def guarded(body):
            def run():
                try:
                    body(client())
                except Exception as e:  # reported by the main thread
                    with lock:
                        errors.append(repr(e))
            return run

        def miner(c):
            for _ in range(ROUNDS):
                # A block found on a tip that a submitted block replaced
                # meanwhile is stored beside it: the hash comes back all the same.
                assert len(c.call("generatetoaddress", 1, ADDRESS)) == 1

        def submitter(c):
            for _ in range(ROUNDS):
                block = block_from_template(c.call("getblocktemplate", SEGWIT))
                reply = c.call("submitblock", block.serialize().hex())
                # Another client may have moved the tip meanwhile.
                if reply is None:
                    with lock:
                        accepted.append(m.hash_to_hex(block.hash()))
                elif reply not in ("inconclusive", "duplicate", "bad-prevblk", "time-too-old"):
                    raise AssertionError("submitblock replied %r" % reply)

        def poller(c):
            template = c.call("getblocktemplate", SEGWIT)
            for _ in range(ROUNDS // 3):
                template = c.call("getblocktemplate", dict(SEGWIT, longpollid=template["longpollid"]))
                assert template["height"] >= 111

        def reader(c):
            for _ in range(ROUNDS):
                info = c.call("getmininginfo")
                assert info["next"]["height"] == info["blocks"] + 1
                height = c.call("getblockcount")
                assert len(c.call("getblockhash", height)) == 64
                c.call("getblocktemplate", SEGWIT)
                c.call("getnetworkhashps")

        threads = [threading.Thread(target=guarded(body))
                   for body in (miner, miner, submitter, submitter, poller, poller, reader, reader)]
        for thread in threads:
            thread.start()
        for thread in threads[:4] + threads[6:]:
            thread.join(600)
        # The pollers wake on the blocks mined above; one more ends any wait.
        rpc.call("generatetoaddress", 1, ADDRESS)
        for thread in threads[4:6]:
            thread.join(120)
        self.assertFalse(any(thread.is_alive() for thread in threads))
        self.assertEqual(errors, [])

        # Every submitted block the node connected is still in the best chain:
        # it was the tip, and every later block was built on the tip.
        count = rpc.call("getblockcount")
        chain = {rpc.call("getblockhash", h) for h in range(111, count + 1)}
        self.assertTrue(accepted)
        self.assertTrue(set(accepted) <= chain)
        self.assertEqual(node.stop(), 0)
        stderr = node.stderr()
        self.assertNotIn("ThreadSanitizer", stderr)
        self.assertNotIn("AddressSanitizer", stderr)


if __name__ == "__main__":
    unittest.main()
