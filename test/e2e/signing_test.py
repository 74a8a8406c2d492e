"""Transactions signed by the node's signing code, end to end: the test's
peer feeds a chain whose first coinbase pays one output of every supported
kind (legacy, wrapped and native witness, multisig, miniscript, taproot key
and script paths, MuSig2 aggregates); the signing tool spends each one; the
node accepts every spend under policy and relays it to a second peer, then
accepts a block holding them all, which -blocknotify reports. A spend whose
signature was damaged is refused and never relayed."""

import io
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from framework.deadline import deadline_after
from framework import messages as m
from framework import mining
from framework import p2p
from framework.testcase import NodeTestCase
from tx_relay_test import Watcher

FEE = 20_000
# Coinbases mature after 100 blocks: the spends go into block 102.
MATURITY_BLOCKS = 100


def sign_tool(*args, stdin=""):
    tool = os.environ.get("SIGN_TOOL")
    if not tool:
        raise unittest.SkipTest("SIGN_TOOL is not set")
    return subprocess.run([tool] + list(args), input=stdin, capture_output=True, text=True, timeout=60)


def output_kinds():
    """(kind, output script, input sequence) for each supported kind."""
    result = sign_tool("outputs")
    assert result.returncode == 0, result.stderr
    kinds = []
    for line in result.stdout.splitlines():
        name, script, sequence = line.split()
        kinds.append((name, bytes.fromhex(script), int(sequence)))
    return kinds


def funding_chain(kinds):
    """Block 1 pays every kind from its coinbase; the blocks after it let
    that coinbase mature. Times are recent, so the imported chain counts as
    synchronised."""
    start = int(time.time()) - 2 * (MATURITY_BLOCKS + 1) - 60
    coinbase = m.coinbase_transaction(1)
    share = m.block_subsidy(1) // len(kinds)
    coinbase.vout = [m.TxOut(share, script) for _, script, _ in kinds]
    first = m.Block(0x20000000, m.genesis_block().hash(), b"\x00" * 32, start + 1, m.REGTEST_BITS, 0,
                    txs=[coinbase]).solve()
    blocks = [first] + m.build_chain(first.hash(), 1, start + 1, MATURITY_BLOCKS)
    return blocks, coinbase


def signed_spend(coinbase, n, sequence):
    """A spend of output n of the coinbase to an OP_TRUE witness script,
    signed by the tool; returns (transaction, tool exit code, its errors)."""
    spent = coinbase.vout[n]
    txin = m.TxIn(m.OutPoint(coinbase.txid(), n), b"", sequence)
    tx = m.Transaction(version=2, vin=[txin], vout=[m.TxOut(spent.value - FEE, mining.P2WSH_TRUE)])
    coin = "%s %d %d %s\n" % (m.hash_to_hex(coinbase.txid()), n, spent.value, spent.script_pubkey.hex())
    result = sign_tool("sign", stdin=tx.serialize().hex() + "\n" + coin)
    signed = m.Transaction.deserialize(io.BytesIO(bytes.fromhex(result.stdout.strip())))
    return signed, result.returncode, result.stderr


def damaged_signature(tx):
    """The P2PKH spend with one byte of its signature's r value changed:
    still a well-formed DER signature, but not one of the key's."""
    script_sig = bytearray(tx.vin[0].script_sig)
    # scriptSig = <push len> <DER: 30 len 02 rlen r...> ...; byte 8 is in r.
    script_sig[8] ^= 0x01
    txin = m.TxIn(tx.vin[0].prevout, bytes(script_sig), tx.vin[0].sequence)
    return m.Transaction(version=tx.version, vin=[txin], vout=tx.vout, lock_time=tx.lock_time)


class SigningTest(NodeTestCase):
    def test_every_kind_is_signed_relayed_and_mined(self):
        kinds = output_kinds()
        blocks, coinbase = funding_chain(kinds)
        notified = tempfile.mkdtemp(prefix="zarnock-notified-")
        self.addCleanup(shutil.rmtree, notified, True)
        node = self.node_with_chain(blocks, ["-listen=1", "-debug=mempoolrej",
                                             "-blocknotify=touch %s" % os.path.join(notified, "%s")])

        spends = {}
        for n, (name, _, sequence) in enumerate(kinds):
            tx, code, errors = signed_spend(coinbase, n, sequence)
            self.assertEqual(code, 0, "%s: %s" % (name, errors))
            spends[name] = tx
        # Each kind's spend leaves the tool in the shape of its kind.
        self.assertEqual(spends["p2pkh"].vin[0].witness, [])
        self.assertEqual(len(spends["taproot_key_path"].vin[0].witness), 1)
        self.assertEqual(len(spends["musig_key_path"].vin[0].witness), 1)
        self.assertEqual(len(spends["musig_leaf"].vin[0].witness), 3)
        self.assertEqual(len(spends["tapscript_multi_a"].vin[0].witness), 3 + 2)

        watcher = Watcher(node)
        self.addCleanup(watcher.peer.close)
        # The damaged spend comes from a peer of its own: a node punishes the
        # sender of an invalid signature.
        forger = p2p.Peer("127.0.0.1", node.p2p_port)
        self.addCleanup(forger.close)
        forger.handshake()
        bad = damaged_signature(spends["p2pkh"])
        self.assertNotEqual(bad.txid(), spends["p2pkh"].txid())
        forger.send_tx(bad)
        node.wait_for_log("%s (wtxid=%s) from peer=" % (m.hash_to_hex(bad.txid()), m.hash_to_hex(bad.wtxid())))
        refusal = [line for line in node.log_lines() if m.hash_to_hex(bad.txid()) in line][-1]
        self.assertIn("was not accepted: mempool-script-verify-flag-failed", refusal)

        sender = p2p.Peer("127.0.0.1", node.p2p_port)
        self.addCleanup(sender.close)
        sender.handshake()
        for tx in spends.values():
            sender.send_tx(tx)
        missing = lambda: {name for name, tx in spends.items() if tx.txid() not in watcher.announced}
        self.assertTrue(watcher.wait_announced([tx.txid() for tx in spends.values()]),
                        "not relayed: %s" % sorted(missing()))
        # Every valid spend arrived after the refusal; the refused one never did.
        self.assertNotIn(bad.txid(), watcher.announced)

        tip = blocks[-1]
        block = mining.block_on(tip.hash(), len(blocks) + 1, tip.time + 1, list(spends.values()), commit=True)
        # Witness spends in the block: the coinbase carries the reserved value
        # its commitment was made with (it changes no transaction id).
        block.txs[0].vin[0].witness = [b"\x00" * 32]
        self.feed(node, sender, [block], len(blocks) + 1)
        deadline = deadline_after(120)
        while m.hash_to_hex(block.hash()) not in os.listdir(notified):
            self.assertLess(time.monotonic(), deadline, "no -blocknotify for the block of spends")
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
