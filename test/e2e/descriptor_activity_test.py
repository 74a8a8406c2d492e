"""getdescriptoractivity on regtest nodes: spends before receives within a
transaction, coinbase receives, mempool spends whose amount comes from a
mempool parent, duplicate and unordered block hashes, a stale block and an
unknown one, and with -test=recycle the expire events 200 blocks after an
output was made and the expiry heights of confirmed receives."""

import time
import unittest

from framework import messages as m
from framework import mining
from framework import scanchain
from framework import zmqchain
from mining_rpc_test import MiningTestCase, fetch_blocks, send_transactions

WATCHED = mining.P2WSH_TRUE
WATCHED_DESC = "addr(%s)" % mining.P2WSH_TRUE_ADDRESS
OP_RETURN_SCRIPT = bytes([m.OP_RETURN]) + m.push_data(b"activity")
COIN = 100000000
LIFETIME = 200


def kzq(pellions):
    return round(pellions / COIN, 8)


def without_spk(events):
    """The events with each script object reduced to its hex and address,
    which the test knows."""
    out = []
    for event in events:
        event = dict(event)
        for key in ("prevout_spk", "output_spk"):
            if key in event:
                spk = event[key]
                assert set(spk) >= {"asm", "desc", "hex", "type"}, spk
                event[key] = (spk["hex"], spk.get("address"))
        out.append(event)
    return out


def spk(script):
    return (script.hex(), mining.P2WSH_TRUE_ADDRESS if script == WATCHED else None)


def spend_event(tx, vin, value, script, block=None):
    event = {"type": "spend", "amount": kzq(value)}
    if block:
        event.update({"blockhash": block[0], "height": block[1]})
    event.update({"spend_txid": m.hash_to_hex(tx.txid()), "spend_vin": vin,
                  "prevout_txid": m.hash_to_hex(tx.vin[vin].prevout.txid), "prevout_vout": tx.vin[vin].prevout.n,
                  "prevout_spk": spk(script)})
    return event


def receive_event(tx, vout, block=None, expiry=False):
    out = tx.vout[vout]
    event = {"type": "receive", "amount": kzq(out.value)}
    if block:
        event.update({"blockhash": block[0], "height": block[1]})
    event.update({"txid": m.hash_to_hex(tx.txid()), "vout": vout, "output_spk": spk(out.script_pubkey)})
    if expiry:
        event["expiry_height"] = block[1] + LIFETIME
    return event


class DescriptorActivityTest(MiningTestCase):
    def test_blocks_and_mempool(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.timeout = 300
        funding = scanchain.Funding(rpc, 110)
        txid, value = funding.take()
        pay = scanchain.pay(txid, value, [(5 * COIN, WATCHED)], fee=2000)
        x_hash = scanchain.mine(rpc, [pay])
        # Spends the watched output and pays the watched script again.
        again = zmqchain.spend_p2wsh(pay.txid(), 5 * COIN, 3000)
        y_hash = scanchain.mine(rpc, [again])
        x_block, y_block = fetch_blocks(node, [x_hash, y_hash])
        x, y = (x_hash, 111), (y_hash, 112)
        # The coinbases of the node's blocks pay the watched address too.
        expected = [receive_event(x_block.txs[0], 0, x), receive_event(pay, 0, x),
                    receive_event(y_block.txs[0], 0, y), spend_event(again, 0, 5 * COIN, WATCHED, y),
                    receive_event(again, 0, y)]

        confirmed = rpc.call("getdescriptoractivity", [y_hash, x_hash, y_hash], [WATCHED_DESC], False)
        self.assertEqual(without_spk(confirmed["activity"]), expected)
        self.assertEqual(rpc.call("getdescriptoractivity", [x_hash, y_hash], [WATCHED_DESC], False), confirmed)
        # Expiry options change nothing on a network without recycling.
        self.assertEqual(rpc.call("getdescriptoractivity", [x_hash, y_hash], [WATCHED_DESC], False, True), confirmed)
        self.assertEqual(rpc.call("getdescriptoractivity", [], [WATCHED_DESC], False), {"activity": []})
        self.assertEqual(rpc.call("getdescriptoractivity", [x_hash], ["raw(51)"], False), {"activity": []})

        # Mempool: a spend of a confirmed coin, then a spend of that
        # transaction's own output, whose amount comes from the parent.
        child = zmqchain.spend_p2wsh(again.txid(), again.vout[0].value, 4000)
        grandchild = zmqchain.spend_p2wsh(child.txid(), child.vout[0].value, 5000)
        send_transactions(node, [child, grandchild])
        self.wait_for_mempool(rpc, 2)
        mempool_events = [spend_event(child, 0, again.vout[0].value, WATCHED), receive_event(child, 0),
                          spend_event(grandchild, 0, child.vout[0].value, WATCHED), receive_event(grandchild, 0)]
        only_mempool = without_spk(rpc.call("getdescriptoractivity", [], [WATCHED_DESC])["activity"])
        # Within a transaction the spend comes first; the transactions come
        # in the mempool's own order.
        pairs = [only_mempool[i:i + 2] for i in range(0, len(only_mempool), 2)]
        self.assertCountEqual(pairs, [mempool_events[0:2], mempool_events[2:4]])
        both = without_spk(rpc.call("getdescriptoractivity", [x_hash, y_hash], [WATCHED_DESC], True)["activity"])
        self.assertEqual(both, expected + only_mempool)

        # A block on a side branch, and a hash the node never saw.
        stale = mining.block_on(x_block.hash(), 112, int(time.time()))
        self.assertEqual(rpc.call("submitblock", stale.serialize().hex()), "inconclusive")
        self.assert_rpc_error_table(rpc, [
            (-8, "Block is not in main chain", "getdescriptoractivity", [x_hash, m.hash_to_hex(stale.hash())],
             [WATCHED_DESC]),
            (-5, "Block not found", "getdescriptoractivity", ["11" * 32, "zz"], [WATCHED_DESC]),
            (-8, "blockhash must be of length 64 (not 2, for 'zz')", "getdescriptoractivity", ["zz", "11" * 32],
             [WATCHED_DESC]),
            (-8, "Scan object needs to be either a string or an object", "getdescriptoractivity", [x_hash], [1]),
            (-8, "Descriptor needs to be provided in scan object", "getdescriptoractivity", [x_hash], [{}]),
        ])
        self.assertEqual(node.stop(), 0)

    def test_expiry_with_recycling(self):
        node = self.started_node(["-test=recycle", "-recyclemode=index"])
        rpc = node.rpc()
        rpc.timeout = 600
        funding = scanchain.Funding(rpc, 110)
        txid, value = funding.take()
        pay = scanchain.pay(txid, value, [(2 * COIN, WATCHED), (0, OP_RETURN_SCRIPT), (COIN, WATCHED)], fee=2000)
        made = scanchain.mine(rpc, [pay], output="raw(51)")
        # The second watched output is spent before it can expire.
        spend = zmqchain.spend_p2wsh(pay.txid(), COIN, 3000, n=2)
        spend.vout[0].script_pubkey = bytes([0x51])
        scanchain.mine(rpc, [spend], output="raw(51)")
        hashes = rpc.call("generatetodescriptor", LIFETIME - 1, "raw(51)")
        expiry_hash = hashes[-1]
        self.assertEqual(rpc.call("getblockcount"), 111 + LIFETIME)
        descs = [WATCHED_DESC, scanchain.raw_desc(OP_RETURN_SCRIPT)]

        activity = without_spk(rpc.call("getdescriptoractivity", [made, expiry_hash], descs, False, True)["activity"])
        made_at = (made, 111)
        self.assertEqual(activity, [
            receive_event(pay, 0, made_at, expiry=True),
            # An unspendable output never expires.
            receive_event(pay, 1, made_at),
            receive_event(pay, 2, made_at, expiry=True),
            {"type": "expire", "amount": 2.0, "blockhash": expiry_hash, "height": 111 + LIFETIME,
             "creation_height": 111, "prevout_txid": m.hash_to_hex(pay.txid()), "prevout_vout": 0,
             "prevout_spk": spk(WATCHED)},
        ])
        plain = rpc.call("getdescriptoractivity", [made, expiry_hash], descs, False)
        self.assertEqual(without_spk(plain["activity"]),
                         [receive_event(pay, 0, made_at), receive_event(pay, 1, made_at),
                          receive_event(pay, 2, made_at)])
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
