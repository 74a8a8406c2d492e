"""An external-signer wallet pays with send and bumps with bumpfee against
real nodes: the first node runs the tests' signing device (display_signer.py
behind -signer), whose keys are held as private descriptors by a wallet on a
second node connected to the first; the device signs through that wallet.
The signed transactions are broadcast, relayed to the second node, and the
replacement takes the original's place there; the wallet's history links
the two."""

import json
import os
import shutil
import sys
import tempfile
import unittest
from decimal import Decimal

from framework import addresses
from framework.mining import with_descriptor_checksum
from framework.rpc import call_named
from framework.testcase import NodeTestCase, wait_until
from wallet_funding_test import WalletClient, assert_replacement_linked

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import display_signer  # noqa: E402

SIGNER = os.path.join(HERE, "display_signer.py")
COIN = 100000000


class WalletFundingSignerTest(NodeTestCase):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="zarnock_funding_signer_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.state = os.path.join(self.dir, "state.json")
        self.write_state({"mode": "ok"})
        self.node = self.started_node(["-signer=%s %s %s" % (sys.executable, SIGNER, self.state),
                                       "-fallbackfee=0.0002", "-listen=1"])
        self.rpc = self.node.rpc(timeout=120)
        # The key holder, which also sees what the first node relays.
        self.keys_node = self.started_node(["-connect=127.0.0.1:%d" % self.node.p2p_port])
        self.keys_rpc = self.keys_node.rpc(timeout=120)
        self.write_state({"mode": "ok", "keys": {"port": self.keys_node.rpc_port,
                                                 "cookie": self.keys_node.cookie_file, "wallet": "device"}})

        call_named(self.keys_rpc, "createwallet", wallet_name="device", blank=True)
        device = WalletClient(self.keys_rpc, "device")
        origin = display_signer.account_origin(0) + display_signer.account_xprv(0)
        imported = device.call("importdescriptors", [
            {"desc": with_descriptor_checksum("wpkh(%s/%d/*)" % (origin, internal)), "timestamp": "now",
             "range": [0, 50], "active": True, "internal": bool(internal)} for internal in (0, 1)])
        self.assertEqual([r["success"] for r in imported], [True, True], imported)

        call_named(self.rpc, "createwallet", wallet_name="hww", disable_private_keys=True, external_signer=True)
        self.hww = WalletClient(self.rpc, "hww")
        self.other = addresses.segwit_address(0, bytes(range(20)))
        self.rpc.call("generatetoaddress", 1, self.hww.call("getnewaddress"))
        self.rpc.call("generatetoaddress", 100, addresses.segwit_address(0, bytes(20)))
        height = self.rpc.call("getblockcount")
        wait_until(lambda: self.keys_rpc.call("getblockcount") == height, timeout=120, what="key holder synced")

    def write_state(self, state):
        path = self.state + ".tmp"
        with open(path, "w") as f:
            f.write(json.dumps(state))
        os.replace(path, self.state)

    def signed_by_device(self):
        if not os.path.exists(self.state + ".signed"):
            return []
        with open(self.state + ".signed") as f:
            return f.read().split()

    def test_send_and_bumpfee_are_signed_by_the_device_and_relayed(self):
        sent = self.hww.call("send", [{self.other: 1}], None, None, 2)
        # Complete and committed: neither the PSBT nor the hex comes back.
        self.assertEqual(list(sent), ["txid", "complete"])
        self.assertTrue(sent["complete"])
        original = sent["txid"]
        self.assertEqual(len(self.signed_by_device()), 1)
        tx = self.rpc.call("getrawtransaction", original, True)
        self.assertEqual([len(vin["txinwitness"]) for vin in tx["vin"]], [2])
        # The wallet's default signals replaceability.
        self.assertEqual(tx["vin"][0]["sequence"], 0xfffffffd)
        self.assertIn(original, self.rpc.call("getrawmempool"))
        wait_until(lambda: original in self.keys_rpc.call("getrawmempool"), timeout=120, what="original relayed")

        # The replacement is signed by the device as well.
        bumped = self.hww.call("bumpfee", original, {"fee_rate": 10})
        self.assertEqual(bumped["errors"], [])
        replacement = bumped["txid"]
        self.assertEqual(len(self.signed_by_device()), 2)
        wait_until(lambda: replacement in self.keys_rpc.call("getrawmempool"), timeout=120,
                   what="replacement relayed")
        self.assertNotIn(original, self.keys_rpc.call("getrawmempool"))
        entry = self.rpc.call("getmempoolentry", replacement)
        self.assertGreaterEqual(Decimal(str(entry["fees"]["base"])) * COIN, entry["vsize"] * 10)

        assert_replacement_linked(self, self.hww, original, replacement)


if __name__ == "__main__":
    unittest.main()
