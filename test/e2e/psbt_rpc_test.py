"""The PSBT commands over JSON-RPC on a regtest node started with
-rpcdoccheck. analyzepsbt: PSBTs written and signed on this side (with the
test signer tool), each at one step of its life, and the role, the missing
items and the fee the node reports for it; PSBTs that can never be valid;
the command's failures in a table of exact codes and texts."""

import os
import subprocess
import unittest

from framework import messages as m
from framework import mining
from framework import psbt
from framework.node import RpcError
from framework.testcase import NodeTestCase

DOC_CHECK = "-rpcdoccheck"
FEE = 10_000
VALUE = 50 * m.COIN
MAX_MONEY = 21_000_000 * m.COIN
FUNDING_TXID = bytes(range(32))


def tool(*args):
    result = subprocess.run([os.environ["PSBT_TOOL"], *args], capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout.split()


def amount(pellions):
    """The float the node's amount text reads as."""
    return float(f"{pellions / m.COIN:.8f}")


class PsbtRpcTest(NodeTestCase):
    def setUp(self):
        super().setUp()
        self.node = self.started_node([DOC_CHECK])
        self.rpc = self.node.rpc()
        code, scripts = tool("scripts")
        self.assertEqual(code, 0)
        self.wpkh, self.wsh, self.multisig, _ = (bytes.fromhex(s) for s in scripts)

    def call_named(self, method, **params):
        self.rpc.next_id += 1
        status, reply = self.rpc.post({"jsonrpc": "2.0", "id": self.rpc.next_id, "method": method,
                                       "params": params})
        if reply is None or reply.get("error") is not None:
            raise RpcError(status, None if reply is None else reply.get("error"))
        return reply["result"]

    def spend(self, spent, pay=None, records=None):
        """A version 0 PSBT spending outputs (value, script) of a made-up
        funding transaction, each input with the records `records(i)`."""
        vin = [m.TxIn(m.OutPoint(FUNDING_TXID, i), b"", 0xFFFFFFFD) for i in range(len(spent))]
        total = sum(v for v, _ in spent)
        tx = m.Transaction(version=2, vin=vin, vout=[m.TxOut(total - FEE if pay is None else pay, mining.P2WSH_TRUE)])
        per_input = [records(i) if records else [] for i in range(len(spent))]
        return psbt.create_v0(tx, per_input)

    def analyze(self, p):
        return self.rpc.call("analyzepsbt", p.to_base64())

    def test_roles_along_the_workflow(self):
        key_id = self.wpkh[2:22].hex()
        fresh = self.spend([(VALUE, self.wpkh)])
        self.assertEqual(self.analyze(fresh), {
            "inputs": [{"has_utxo": False, "is_final": False, "next": "updater"}],
            "next": "updater"})

        # The spent output is known but its key is not: the updater acts.
        updated = self.spend([(VALUE, self.wpkh)], records=lambda i: [psbt.witness_utxo_record(VALUE, self.wpkh)])
        self.assertEqual(self.analyze(updated), {
            "inputs": [{"has_utxo": True, "is_final": False, "next": "updater",
                        "missing": {"pubkeys": [key_id]}}],
            "fee": amount(FEE), "next": "updater"})

        # Signed (the signer tool finalises a complete input): the extractor
        # acts; the size estimate is the finished transaction's.
        code, out = tool("sign", "A", updated.to_base64())
        self.assertEqual(code, 0)
        result = self.call_named("analyzepsbt", psbt=out[0])
        self.assertEqual(result["inputs"], [{"has_utxo": True, "is_final": True, "next": "extractor"}])
        self.assertEqual(result["next"], "extractor")
        self.assertEqual(result["fee"], amount(FEE))
        code, final = tool("finalize", out[0])
        self.assertEqual(code, 0)
        tx = self.rpc.call("decoderawtransaction", final[1])
        self.assertEqual(result["estimated_vsize"], tx["vsize"])
        self.assertEqual(result["estimated_feerate"], amount(FEE * 1000 // tx["vsize"]))

        # 2-of-3 P2WSH: without its script the updater acts, with it the
        # signers do; one signature leaves the other two keys missing.
        record = lambda i: [psbt.witness_utxo_record(VALUE, self.wsh)]
        no_script = self.analyze(self.spend([(VALUE, self.wsh)], records=record))
        self.assertEqual(no_script["next"], "updater")
        self.assertNotIn("estimated_vsize", no_script)
        with_script = self.spend([(VALUE, self.wsh)], records=lambda i: record(i) + [
            (bytes([psbt.IN_WITNESS_SCRIPT]), self.multisig)])
        result = self.analyze(with_script)
        self.assertEqual(result["next"], "signer")
        self.assertEqual(sorted(result["inputs"][0]["missing"]), ["signatures"])
        halves = []
        for letter in "BD":
            code, out = tool("sign", letter, with_script.to_base64())
            self.assertEqual(code, 0)
            halves.append(out[0])
        self.assertEqual(self.rpc.call("analyzepsbt", halves[0])["next"], "signer")
        # The node combines them as the signer tool does.
        code, out = tool("combine", *halves)
        self.assertEqual(code, 0)
        self.assertEqual(self.rpc.call("combinepsbt", halves), out[0])
        self.assertEqual(self.call_named("combinepsbt", txs=[halves[0]]),
                         psbt.from_base64(halves[0]).to_base64())
        combined = self.rpc.call("analyzepsbt", out[0])
        # Two signatures complete the input; only finalising is left.
        self.assertEqual(combined["inputs"], [{"has_utxo": True, "is_final": False, "next": "finalizer"}])
        self.assertEqual(combined["next"], "finalizer")
        code, final = tool("finalize", out[0])
        self.assertEqual(code, 0)
        self.assertEqual(self.rpc.call("finalizepsbt", out[0]), {"hex": final[1], "complete": True})
        self.assertEqual(self.call_named("finalizepsbt", psbt=out[0], extract=False),
                         {"psbt": final[0], "complete": True})
        # One signature of two: nothing is final, and the PSBT comes back.
        self.assertEqual(self.rpc.call("finalizepsbt", halves[0]),
                         {"psbt": psbt.from_base64(halves[0]).to_base64(), "complete": False})
        vsize = self.rpc.call("decoderawtransaction", final[1])["vsize"]
        self.assertGreaterEqual(combined["estimated_vsize"], vsize)
        self.assertLessEqual(combined["estimated_vsize"], vsize + 1)

    def test_never_valid_psbts_give_only_the_error(self):
        op_return = bytes([0x6A, 0x01, 0x01])
        utxo = lambda values: lambda i: [psbt.witness_utxo_record(values[i][0], values[i][1])]
        cases = [
            ([(MAX_MONEY + 1, self.wpkh)], 1000, "PSBT is not valid. Input 0 has invalid value"),
            ([(MAX_MONEY, self.wpkh), (1, self.wpkh)], 1000, "PSBT is not valid. Input 1 has invalid value"),
            ([(VALUE, self.wpkh), (0, op_return)], 1000, "PSBT is not valid. Input 1 spends unspendable output"),
            ([(VALUE, self.wpkh)], MAX_MONEY + 1, "PSBT is not valid. Output amount invalid"),
        ]
        for spent, pay, error in cases:
            with self.subTest(error=error, spent=len(spent)):
                p = self.spend(spent, pay, utxo(spent))
                self.assertEqual(self.analyze(p), {"next": "creator", "error": error})

        # A whole funding transaction without the output the input names:
        # the PSBT reader already refuses it.
        funding = m.Transaction(version=2, vin=[m.TxIn(m.OutPoint(b"\x07" * 32, 0), b"", 0)],
                                vout=[m.TxOut(VALUE, self.wpkh)])
        tx = m.Transaction(version=2, vin=[m.TxIn(m.OutPoint(funding.txid(), 3), b"", 0)],
                           vout=[m.TxOut(VALUE - FEE, mining.P2WSH_TRUE)])
        p = psbt.create_v0(tx, [[(b"\x00", funding.serialize(with_witness=False))]])
        self.assert_rpc_error(self.rpc, -22, "TX decode failed Input specifies output index that does not exist",
                              "analyzepsbt", p.to_base64())

    def test_failures(self):
        one = self.spend([(VALUE, self.wpkh)]).to_base64()
        other = self.spend([(VALUE, self.wpkh)], pay=VALUE - 2 * FEE).to_base64()
        self.assert_rpc_error_table(self.rpc, [
            (-22, "TX decode failed invalid base64", "analyzepsbt", "not base64!"),
            (-22, "TX decode failed invalid base64", "analyzepsbt", "cHNidP8"),
            (-3, "Wrong type passed:\n{\n    \"Position 1 (psbt)\": \"JSON value of type number is not of expected "
                 "type string\"\n}", "analyzepsbt", 5),
            (-22, "TX decode failed invalid base64", "finalizepsbt", "not base64!"),
            (-8, "Parameter 'txs' cannot be empty", "combinepsbt", []),
            (-22, "TX decode failed invalid base64", "combinepsbt", [one, "not base64!"]),
            (-8, "PSBTs not compatible (different transactions)", "combinepsbt", [one, other]),
        ])
        with self.assertRaises(RpcError) as ctx:
            self.call_named("analyzepsbt", psbt="AAAA")
        self.assertEqual(ctx.exception.code, -22)
        self.assertTrue(ctx.exception.message.startswith("TX decode failed "), ctx.exception.message)
        help_text = self.rpc.call("help", "analyzepsbt")
        self.assertTrue(help_text.startswith("analyzepsbt \"psbt\"\n"), help_text)
        self.assertIn("> zarnock-cli analyzepsbt \"psbt\"", help_text)


if __name__ == "__main__":
    unittest.main()
