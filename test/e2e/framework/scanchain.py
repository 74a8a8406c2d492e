"""Chains for the scanning command tests: a funding chain whose coinbases
pay P2SH_TRUE (built and submitted here, so that every coinbase txid is
known), blocks of the tests' own transactions mined by the node with
generateblock, and outputs of chosen scripts."""

import time

from framework import messages as m
from framework import mining
from framework import zmqchain

P2SH_TRUE = zmqchain.P2SH_TRUE
OP_TRUE_SCRIPT = bytes([m.OP_TRUE])


def raw_desc(script):
    return mining.with_descriptor_checksum("raw(%s)" % script.hex())


class Funding:
    """`count` blocks on the genesis block submitted to the node; each
    coinbase pays its whole subsidy to P2SH_TRUE. `coins` lists
    (txid, value) of the coinbases that are mature once the chain is
    built, oldest first; `take()` hands them out one by one."""

    def __init__(self, rpc, count, start_time=None):
        start = start_time or int(time.time()) - 2 * count - 600
        self.blocks = zmqchain.chain(m.genesis_block().hash(), 0, start, count)
        for block in self.blocks:
            reply = rpc.call("submitblock", block.serialize().hex())
            if reply is not None:
                raise AssertionError("submitblock replied %r" % reply)
        mature = max(0, count - 100)
        self.coins = [(b.txs[0].txid(), b.txs[0].vout[0].value) for b in self.blocks[:mature]]
        self.next = 0

    def take(self):
        coin = self.coins[self.next]
        self.next += 1
        return coin


def pay(prev_txid, prev_value, outputs, fee=0, n=0):
    """A transaction without witness data spending P2SH_TRUE output `n`
    into `outputs` ((value, script) pairs); what is left after `fee` goes
    to a last P2SH_TRUE output when it is not zero."""
    txin = m.TxIn(m.OutPoint(prev_txid, n), m.push_data(OP_TRUE_SCRIPT), 0xFFFFFFFD)
    vout = [m.TxOut(value, script) for value, script in outputs]
    change = prev_value - fee - sum(value for value, _ in outputs)
    assert change >= 0
    if change:
        vout.append(m.TxOut(change, P2SH_TRUE))
    return m.Transaction(version=2, vin=[txin], vout=vout)


def mine(rpc, txs, output=mining.P2WSH_TRUE_ADDRESS):
    """The hash of a block the node mines with `txs` (in order)."""
    return rpc.call("generateblock", output, [tx.serialize().hex() for tx in txs])["hash"]
