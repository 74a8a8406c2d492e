"""getblock and getblockheader under reorganisations: eight clients read
blocks at verbosity 2 and their headers while the test keeps replacing the
tip with competing branches it builds and submits. No call fails with an
internal error, confirmations never fall below -1, and whenever the tip did
not move during a read the neighbours' hashes agree with getblockhash."""

import random
import threading
import time
import unittest

from framework import messages as m
from framework import mining
from framework.node import RpcError
from framework.testcase import NodeTestCase

CLIENTS = 8
ROUNDS = 40


class BlockReorgLoadTest(NodeTestCase):
    def test_reads_during_competing_branches(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("generatetoaddress", 30, mining.P2WSH_TRUE_ADDRESS)
        stop = threading.Event()
        failures = []
        reads = [0] * CLIENTS

        def client(index):
            local = node.rpc()
            rng = random.Random(index)
            try:
                while not stop.is_set():
                    best_before = local.call("getbestblockhash")
                    height = rng.randrange(0, local.call("getblockcount") + 1)
                    try:
                        block_hash = local.call("getblockhash", height)
                    except RpcError as e:
                        # The chain may have been replaced by a shorter view
                        # only if a branch had less work, which never happens.
                        failures.append(("getblockhash", height, e.code, e.message))
                        continue
                    block = local.call("getblock", block_hash, 2)
                    header = local.call("getblockheader", block_hash)
                    best_after = local.call("getbestblockhash")
                    reads[index] += 1
                    for obj in (block, header):
                        if obj["confirmations"] < -1:
                            failures.append(("confirmations", block_hash, obj["confirmations"]))
                    if best_before != best_after:
                        continue
                    # A still tip: the block's neighbours are the chain's,
                    # as long as the tip stays where it was.
                    if header["confirmations"] > 0:
                        previous = local.call("getblockhash", height - 1) if height > 0 else None
                        following = local.call("getblockhash", height + 1) if "nextblockhash" in header else None
                        if local.call("getbestblockhash") == best_after:
                            if previous is not None and header["previousblockhash"] != previous:
                                failures.append(("previous", height))
                            if following is not None and header["nextblockhash"] != following:
                                failures.append(("next", height))
                    if {k: block[k] for k in header} != header:
                        failures.append(("header keys", block_hash))
            except RpcError as e:
                failures.append(("rpc", e.code, e.message))
            except Exception as e:  # noqa: BLE001 - any other failure ends the test
                failures.append(("exception", repr(e)))

        threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
        for thread in threads:
            thread.start()
        try:
            rng = random.Random(99)
            for round_number in range(ROUNDS):
                # A branch from a few blocks below the tip, one block longer.
                count = rpc.call("getblockcount")
                depth = rng.randrange(1, 4)
                fork_height = count - depth
                prev = m.hex_to_hash(rpc.call("getblockhash", fork_height))
                prev_time = rpc.call("getblockheader", m.hash_to_hex(prev))["time"]
                for i in range(depth + 1):
                    block = m.build_block(prev, fork_height + 1 + i, prev_time + 1 + i + round_number)
                    self.assertIn(rpc.call("submitblock", block.serialize().hex()), (None, "inconclusive"))
                    prev = block.hash()
                self.assertEqual(rpc.call("getbestblockhash"), m.hash_to_hex(prev))
        finally:
            stop.set()
            for thread in threads:
                thread.join()
        self.assertEqual(failures, [])
        self.assertTrue(all(count > 0 for count in reads), reads)
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
