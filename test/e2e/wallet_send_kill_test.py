"""A node killed with SIGKILL at random moments while sendtoaddress runs
again and again, and while importdescriptors adds single-key descriptors.
Each send reserves its change addresses and stores them with the wallet
in one synced write before the payment leaves the wallet. After every
restart: every payment whose call returned before the kill is stored; no
change address serves two stored payments; the change address the wallet
hands out next serves none of them; and every descriptor the wallet lists
after an import kill is whole (its address known, with its label) while
every import that returned is there."""

import random
import time
import unittest

from framework import addresses
from framework.testcase import NodeTestCase
from wallet_funding_test import kill_during, restart_with_wallet, start_paid_wallet


ROUNDS = 12
WALLET = "payer"


def wif(secret):
    return addresses.b58check_encode(bytes([239]) + secret.to_bytes(32, "big") + b"\x01")


class WalletSendKillTest(NodeTestCase):
    def restart(self, node):
        return restart_with_wallet(node, WALLET, 300, 300)

    def change_addresses(self, wallet):
        """The wallet's own outputs of each payment it stored: change."""
        change = {}
        for entry in wallet.call("listtransactions", "*", 100000, 0, True):
            if entry["category"] != "send" or entry["txid"] in change:
                continue
            decoded = wallet.call("gettransaction", entry["txid"], True, True)["decoded"]
            own = []
            for out in decoded["vout"]:
                address = out["scriptPubKey"].get("address")
                if address and wallet.call("getaddressinfo", address)["ismine"]:
                    own.append(address)
            change[entry["txid"]] = own
        return change

    def check_sends(self, wallet, told):
        change = self.change_addresses(wallet)
        for txid in told:
            self.assertIn(txid, change)
        used = [a for own in change.values() for a in own]
        self.assertEqual(len(used), len(set(used)), "a change address serves two payments")
        fresh = wallet.call("getrawchangeaddress")
        self.assertNotIn(fresh, used)
        return set(change)

    def test_kills_during_sends_and_imports(self):
        node, rpc, wallet = start_paid_wallet(self, WALLET, 120)
        payee = addresses.segwit_address(0, bytes(range(20)))

        start = time.monotonic()
        told = [wallet.call("sendtoaddress", payee, 0.01)]
        duration = time.monotonic() - start
        self.check_sends(wallet, told)

        seed = random.randrange(1 << 30)
        rng = random.Random(seed)
        for round_number in range(ROUNDS):
            sender = kill_during(node, lambda n: wallet.call("sendtoaddress", payee, 0.01),
                                 rng.uniform(0, duration * 6))
            with self.subTest(round=round_number, seed=seed):
                self.assertIsNone(sender.failure)
                told += sender.returned
                rpc, wallet = self.restart(node)
                self.check_sends(wallet, told)
                # The payments go into a block, and a clean stop writes it
                # out: a later kill would otherwise take the block back,
                # leave the payments unconfirmed with lock times past the
                # tip, and every send would use up one more confirmed coin
                # until none is left. Their change funds the later rounds.
                rpc.call("generatetoaddress", 1, payee)
                self.assertEqual(node.stop(), 0)
                rpc, wallet = self.restart(node)

        # Imports of single keys with labels, killed in the same way.
        imported = set()
        for round_number in range(ROUNDS // 2):
            base = 1000 * (round_number + 1)

            def import_one(n, base=base):
                text = "wpkh(%s)" % wif(base + n)
                checksum = rpc.call("getdescriptorinfo", text)["checksum"]
                label = "k%d" % (base + n)
                result = wallet.call("importdescriptors", [{"desc": text + "#" + checksum, "timestamp": "now",
                                                            "label": label}])
                if not result[0]["success"]:
                    raise AssertionError(result[0])
                return label

            importer = kill_during(node, import_one, rng.uniform(0, duration * 6))
            with self.subTest(import_round=round_number, seed=seed):
                self.assertIsNone(importer.failure)
                rpc, wallet = self.restart(node)
                labels = set(wallet.call("listlabels"))
                for label in importer.returned:
                    self.assertIn(label, labels)
                private = [d["desc"] for d in wallet.call("listdescriptors", True)["descriptors"]]
                for d in wallet.call("listdescriptors")["descriptors"]:
                    if "/*" in d["desc"]:
                        continue
                    # Every single key the file holds is whole: its private
                    # key, and its address labelled as the wallet's own.
                    address = rpc.call("deriveaddresses", d["desc"])[0]
                    info = wallet.call("getaddressinfo", address)
                    self.assertTrue(info["ismine"], d["desc"])
                    self.assertEqual(len(info["labels"]), 1, d["desc"])
                    imported.add(info["labels"][0])
                # ...and its private key is stored with it.
                singles = [d for d in private if "/*" not in d]
                self.assertTrue(all(d.startswith("wpkh(c") for d in singles), singles)
        print("send and import kill campaign (seed %d, one send %.2f s): %d payments, %d imports"
              % (seed, duration, len(told), len(imported)))


if __name__ == "__main__":
    unittest.main()
