"""A node killed with SIGKILL at random moments while encryptwallet runs on
a wallet of 5,000 private keys: after each restart the wallet loads and is
in one of two states. Either it is not encrypted, and listdescriptors with
private keys lists exactly what it listed before; or it is encrypted, the
passphrase opens it, and the same listing after unlocking holds every
descriptor it held before (the fresh default descriptors of a finished
encryption aside). The file, read by Debian's sqlite3, agrees: all keys in
the clear and no master key, or a master key and every key encrypted."""

import random
import shutil
import threading
import time
import unittest

import wallet_rpc_test as wr
from framework import addresses
from framework.mining import with_descriptor_checksum
from framework.testcase import NodeTestCase

PASSPHRASE = "Kp4CampaignPass"
WRONG = (-14, "Error: The wallet passphrase entered was incorrect.")
#: Five descriptors of 1,000 keys each: a taproot internal key and a
#: 999-key script leaf.
DESCRIPTORS = 5
LEAF_KEYS = 999
ROUNDS = 20


def wif(secret):
    return addresses.b58check_encode(bytes([239]) + secret.to_bytes(32, "big") + b"\x01")


def record_prefix(name):
    return (bytes([len(name)]) + name.encode()).hex().upper()


class WalletEncryptKillTest(NodeTestCase):
    def rpc_of(self, node):
        rpc = node.rpc(timeout=120)
        # Loading and unlocking 5,000 keys takes a while under the
        # sanitizers on a busy machine.
        rpc.timeout = 600
        return rpc

    def key_records(self, path):
        """The number of master keys, and the stored keys' record names
        (plain and encrypted) without their kind."""
        def suffixes(name):
            prefix = record_prefix(name)
            rows = wr.sqlite3(path, "SELECT hex(key) FROM main WHERE hex(key) LIKE '%s%%';" % prefix)
            return {row[len(prefix):] for row in rows.split()}
        masters = wr.sqlite3(path, "SELECT count(*) FROM main WHERE hex(key) LIKE '%s%%';"
                             % record_prefix("mkey"))
        return int(masters), suffixes("walletdescriptorkey"), suffixes("walletdescriptorckey")

    def template_wallet(self, node, rpc):
        """A wallet of the default descriptors and 5,000 imported private
        keys, unloaded; its directory and its private listing."""
        rpc.call("createwallet", "template")
        rng = random.Random(7)
        requests = []
        for _ in range(DESCRIPTORS):
            keys = ",".join(wif(rng.randrange(1, 1 << 255)) for _ in range(LEAF_KEYS))
            text = "tr(%s,multi_a(1,%s))" % (wif(rng.randrange(1, 1 << 255)), keys)
            requests.append({"desc": with_descriptor_checksum(text), "timestamp": "now"})
        results = wr.call_on(rpc, "/wallet/template", "importdescriptors", requests)
        self.assertTrue(all(r["success"] for r in results), results)
        listing = wr.call_on(rpc, "/wallet/template", "listdescriptors", True)["descriptors"]
        rpc.call("unloadwallet", "template")
        directory = node.netdir + "/wallets/template"
        _, plain, crypted = self.key_records(directory + "/wallet.dat")
        self.assertGreaterEqual(len(plain), DESCRIPTORS * (LEAF_KEYS + 1))
        self.assertEqual(crypted, set())
        return directory, listing, plain

    @staticmethod
    def call_until_killed(rpc, name):
        """encryptwallet on a node that is killed meanwhile: the reply, if
        one comes, does not matter."""
        try:
            wr.outcome_on(rpc, "/wallet/" + name, "encryptwallet", PASSPHRASE)
        except OSError:
            pass

    @staticmethod
    def without_active(entry):
        """An entry without what a descriptor's activity decides: the flag
        itself, and "internal", listed for active descriptors only."""
        return {k: v for k, v in entry.items() if k not in ("active", "internal")}

    @staticmethod
    def activity(entries):
        return {d: (e["active"], e.get("internal")) for d, e in entries.items()}

    def check_encrypted_listing(self, listing, before, full):
        """An encrypted wallet's private listing: every descriptor it had
        before, and either no new ones (killed before the fresh defaults
        were stored) or the fresh defaults of a finished encryption, with
        the old ones' active flags as a finished encryption leaves them."""
        old = {e["desc"]: e for e in listing if e["desc"] in before}
        self.assertEqual({d: self.without_active(e) for d, e in old.items()},
                         {d: self.without_active(e) for d, e in before.items()})
        added = [e for e in listing if e["desc"] not in before]
        if not added:
            self.assertEqual(old, before)
            return "encrypted before the fresh defaults"
        self.assertEqual(len(added), len(full["added"]))
        self.assertTrue(all(e["active"] for e in added))
        self.assertEqual(self.activity(old), full["active"])
        return "encrypted"

    def test_kill_during_encryption_leaves_one_of_two_states(self):
        node = self.started_node()
        rpc = self.rpc_of(node)
        template, listing, plain_before = self.template_wallet(node, rpc)
        before = {e["desc"]: e for e in listing}
        self.assertEqual(len(before), len(listing))

        seed = random.randrange(1 << 30)
        rng = random.Random(seed)
        duration = None
        full = None
        seen = {}
        for i in range(ROUNDS + 1):
            name = "k%d" % i
            directory = node.netdir + "/wallets/" + name
            path = directory + "/wallet.dat"
            shutil.copytree(template, directory)
            rpc.call("loadwallet", name)
            if duration is None:
                # One whole encryption first: how long one takes, and the
                # listing a finished one leaves.
                start = time.monotonic()
                wr.call_on(rpc, "/wallet/" + name, "encryptwallet", PASSPHRASE)
                duration = time.monotonic() - start
                wr.call_on(rpc, "/wallet/" + name, "walletpassphrase", PASSPHRASE, 600)
                done = wr.call_on(rpc, "/wallet/" + name, "listdescriptors", True)["descriptors"]
                full = {"added": [e for e in done if e["desc"] not in before],
                        "active": self.activity({e["desc"]: e for e in done if e["desc"] in before})}
                self.assertTrue(full["added"])
                self.assertEqual(len(done), len(before) + len(full["added"]))
                rpc.call("unloadwallet", name)
                continue
            caller = threading.Thread(target=self.call_until_killed, args=(rpc, name))
            caller.start()
            time.sleep(rng.uniform(0, duration * 1.2))
            node.process.kill()
            node.wait_for_exit()
            caller.join()
            node.start()
            node.wait_until_ready(timeout=300)
            # The sqlite3 view first: the file as the kill left it.
            masters, plain, crypted = self.key_records(path)
            rpc = self.rpc_of(node)
            rpc.call("loadwallet", name)
            info = wr.call_on(rpc, "/wallet/" + name, "getwalletinfo")
            with self.subTest(round=i, seed=seed):
                if masters == 0:
                    self.assertNotIn("unlocked_until", info)
                    self.assertEqual(plain, plain_before)
                    self.assertEqual(crypted, set())
                    now = wr.call_on(rpc, "/wallet/" + name, "listdescriptors", True)["descriptors"]
                    self.assertEqual(now, listing)
                    state = "unencrypted"
                else:
                    self.assertEqual(info["unlocked_until"], 0)
                    self.assertEqual(plain, set())
                    self.assertTrue(plain_before <= crypted)
                    self.assertEqual(wr.outcome_on(rpc, "/wallet/" + name, "walletpassphrase",
                                                   PASSPHRASE + "x", 10), ("error",) + WRONG)
                    self.assertIsNone(wr.call_on(rpc, "/wallet/" + name, "walletpassphrase", PASSPHRASE, 600))
                    now = wr.call_on(rpc, "/wallet/" + name, "listdescriptors", True)["descriptors"]
                    state = self.check_encrypted_listing(now, before, full)
                seen[state] = seen.get(state, 0) + 1
            rpc.call("unloadwallet", name)
            shutil.rmtree(directory)
        print("encryption kill campaign (seed %d, one encryption %.1f s): %s" % (seed, duration, seen))


if __name__ == "__main__":
    unittest.main()
