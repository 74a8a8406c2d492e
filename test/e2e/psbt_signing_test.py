"""PSBTs signed, combined, finalised and extracted by the node's PSBT code
(through the test signer tool), read and written on this side by the tests'
own PSBT reader: a P2WPKH input, a 2-of-3 P2WSH input signed by two signers
apart and then combined, and a MuSig2 key-path input of three participants
over three passes. A test peer sends the transactions; the node relays them
to another peer and accepts them in a block."""

import io
import os
import subprocess
import time
import unittest

from framework.deadline import deadline_after
from framework import messages as m
from framework import mining
from framework import p2p
from framework import psbt
from framework.testcase import NodeTestCase

CHAIN_LENGTH = 110
FEE = 10_000
MSG_WTX = 5


def tool(*args):
    result = subprocess.run([os.environ["PSBT_TOOL"], *args], capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout.split()


def chain_paying(scripts, count):
    """`count` blocks whose first coinbases pay to `scripts`, the rest to
    P2WSH_TRUE."""
    tip_hash = m.genesis_block().hash()
    start = int(time.time()) - 2 * count - 60
    blocks = []
    for height in range(1, count + 1):
        script = scripts[height - 1] if height <= len(scripts) else mining.P2WSH_TRUE
        block = m.Block(0x20000000, tip_hash, b"\x00" * 32, start + height, m.REGTEST_BITS, 0,
                        txs=[m.coinbase_transaction(height, script)])
        blocks.append(block.solve())
        tip_hash = blocks[-1].hash()
    return blocks


class PsbtSigningTest(NodeTestCase):
    def unsigned_psbt(self, coinbase, extra_records=()):
        """A PSBT spending output 0 of `coinbase` to P2WSH_TRUE, written
        here, with the witness UTXO and any further input records."""
        value = coinbase.vout[0].value
        tx = m.Transaction(version=2, vin=[m.TxIn(m.OutPoint(coinbase.txid(), 0), b"", 0xFFFFFFFD)],
                           vout=[m.TxOut(value - FEE, mining.P2WSH_TRUE)])
        records = [psbt.witness_utxo_record(value, coinbase.vout[0].script_pubkey), *extra_records]
        return psbt.create_v0(tx, [records])

    def signed(self, *args):
        code, out = tool(*args)
        self.assertEqual(code, 0, args[0])
        return psbt.from_base64(out[0])

    def finalised(self, signed):
        """The extracted transaction; the final PSBT, read here, carries the
        final witness and no partial signatures any more."""
        code, out = tool("finalize", signed.to_base64())
        self.assertEqual(code, 0)
        final = psbt.from_base64(out[0])
        witness = psbt.final_witness(final.inputs[0])
        self.assertTrue(witness)
        self.assertFalse(psbt.records_of_type(final.inputs[0], psbt.IN_PARTIAL_SIG))
        tx = m.Transaction.deserialize(io.BytesIO(bytes.fromhex(out[1])))
        self.assertEqual(tx.vin[0].witness, witness)
        self.assertEqual(tx.txid(), final.unsigned_tx().txid())
        return tx

    def test_three_input_kinds_signed_relayed_and_mined(self):
        code, scripts = tool("scripts")
        self.assertEqual(code, 0)
        wpkh, wsh, multisig, musig = (bytes.fromhex(s) for s in scripts)
        blocks = chain_paying([wpkh, wsh, musig], CHAIN_LENGTH)
        coinbases = [b.txs[0] for b in blocks[:3]]
        node = self.node_with_chain(blocks, ["-listen=1"])

        # P2WPKH: one signer, then finalised.
        unsigned = self.unsigned_psbt(coinbases[0])
        # What this side wrote decodes there and comes back in the writer's
        # form, which this side reads again.
        single = self.signed("sign", "A", unsigned.to_base64())
        # One signature completes the input, so the signer finalised it.
        self.assertEqual(len(psbt.final_witness(single.inputs[0])), 2)
        wpkh_tx = self.finalised(single)

        # 2-of-3 P2WSH: two signers apart, then combined.
        unsigned = self.unsigned_psbt(coinbases[1], [(bytes([psbt.IN_WITNESS_SCRIPT]), multisig)])
        halves = [self.signed("sign", letter, unsigned.to_base64()) for letter in "BD"]
        for half in halves:
            self.assertEqual(len(psbt.records_of_type(half.inputs[0], psbt.IN_PARTIAL_SIG)), 1)
        code, _ = tool("finalize", halves[0].to_base64())
        self.assertEqual(code, 1, "one signature of two finalised")
        combined = self.signed("combine", *(h.to_base64() for h in halves))
        self.assertEqual(len(psbt.records_of_type(combined.inputs[0], psbt.IN_PARTIAL_SIG)), 2)
        wsh_tx = self.finalised(combined)

        # MuSig2 key path: three participants over three passes.
        musig_psbt = self.signed("musig", self.unsigned_psbt(coinbases[2]).to_base64())
        musig_tx = self.finalised(musig_psbt)
        self.assertEqual(len(musig_tx.vin[0].witness), 1)
        self.assertEqual(len(musig_tx.vin[0].witness[0]), 64)

        # The node takes them from one peer and announces them to another.
        watcher = p2p.Peer("127.0.0.1", node.p2p_port)
        watcher.handshake()
        sender = p2p.Peer("127.0.0.1", node.p2p_port)
        sender.handshake()
        txs = [wpkh_tx, wsh_tx, musig_tx]
        for tx in txs:
            sender.send_tx(tx)
        wanted = {tx.txid() for tx in txs} | {tx.wtxid() for tx in txs}
        announced = set()
        deadline = deadline_after(120)
        while not {tx.txid() for tx in txs} <= announced and not {tx.wtxid() for tx in txs} <= announced:
            self.assertLess(time.monotonic(), deadline, "the transactions were not relayed")
            try:
                name, payload = watcher.recv(timeout=0.5)
            except TimeoutError:
                continue
            if name == "inv":
                announced |= {h for _, h in p2p.parse_inv(payload) if h in wanted}

        # And accepts them in a block.
        block = mining.block_on(blocks[-1].hash(), CHAIN_LENGTH + 1, blocks[-1].time + 1, txs, commit=True)
        # The commitment's reserved value, as the coinbase witness (it does
        # not change the block's hash).
        block.txs[0].vin[0].witness = [b"\x00" * 32]
        self.feed(node, sender, [block], CHAIN_LENGTH + 1)
        self.wait_for_tip(node, CHAIN_LENGTH + 1, m.hash_to_hex(block.hash()))
        sender.close()
        watcher.close()


if __name__ == "__main__":
    unittest.main()
