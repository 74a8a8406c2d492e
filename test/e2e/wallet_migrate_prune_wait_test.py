"""A pruneblockchain called while a migration is held after its commit (the
I/O library holds the second naming of settings.json, which the migration
makes with the settings lock held) waits for it: the prune flushes with the
validation lock held and reaches for the settings lock. Whether the prune's
client waits for the answer or gives up and disconnects before the hold is
released, neither call waits on the other for ever: the migration answers
with its three wallets loaded, each seeing its coin, and a prune
asked then answers.
Needs the I/O library and the legacy wallet writer."""

import os
import shutil
import socket
import subprocess
import tempfile
import unittest

import wallet_rpc_test as wr
from framework.io_fault import IO_FAULT_SHIM, Hold
from framework.testcase import NodeTestCase
from wallet_create_race_test import InBackground

TOOL = os.environ.get("LEGACY_WALLET_TOOL")
WALLETS = ("w", "w_watchonly", "w_solvables")
#: The seconds the impatient prune client waits before it gives up.
IMPATIENT = 10
#: The seconds a call that must answer is given (a deadline bounding a hang).
PATIENT = 600


def outcome(rpc, method, *params):
    """("ok", result) or ("gave up", the client's error) of one call."""
    try:
        return "ok", rpc.call(method, *params)
    except (TimeoutError, socket.timeout) as e:
        return "gave up", e


@unittest.skipUnless(IO_FAULT_SHIM and TOOL, "needs the I/O fault library and the legacy wallet writer")
class WalletMigratePruneWaitTest(NodeTestCase):
    @staticmethod
    def client(node, seconds):
        """A client of `node` whose calls give up after `seconds` (scaled);
        node.rpc's own bound is only for the cookie file."""
        rpc = node.rpc()
        rpc.timeout = seconds
        return rpc

    def pruning_node_with_legacy_wallet(self):
        """A stopped -prune node whose legacy wallet w was paid on each of its
        three scripts and buried under 600 blocks."""
        node = self.started_node(["-prune=1", "-fastprune", "-fallbackfee=0.0002", "-debug=rpc"])
        rpc = node.rpc()
        rpc.call("createwallet", "miner")
        mine = wr.call_on(rpc, "/wallet/miner", "getnewaddress")
        rpc.call("generatetoaddress", 110, mine)
        folder = os.path.join(node.netdir, "wallets", "w")
        os.makedirs(folder)
        made = subprocess.run([TOOL, folder, "solvable"], input="\n", capture_output=True, text=True, check=True)
        for address in made.stdout.split():
            wr.call_on(rpc, "/wallet/miner", "sendtoaddress", address, 1)
        rpc.call("generatetoaddress", 601, mine)
        rpc.call("unloadwallet", "miner")
        self.assertEqual(node.stop(), 0)
        return node

    def test_a_prune_waiting_on_a_held_migration_lets_it_finish_whatever_its_client_does(self):
        # (case, the prune client's patience, released only once it gave up)
        cases = [
            ("the prune's client gives up and disconnects", IMPATIENT, True),
            ("the prune's client waits for its answer", PATIENT, False),
        ]
        for case, patience, after_giving_up in cases:
            with self.subTest(case):
                node = self.pruning_node_with_legacy_wallet()
                gate_dir = tempfile.mkdtemp(prefix="zarnock_e2e_migprune_")
                self.addCleanup(shutil.rmtree, gate_dir, True)
                hold = Hold("name", "settings.json", os.path.join(gate_dir, "gate"), after=1)
                hold.start(node)
                migration = InBackground(lambda: outcome(self.client(node, PATIENT), "migratewallet", "w"))
                hold.wait_held()
                prune = InBackground(lambda: outcome(self.client(node, patience), "pruneblockchain", 500))
                # The prune is in the node before the hold goes.
                node.wait_for_log("ThreadRPCServer method=pruneblockchain")
                if after_giving_up:
                    kind, error = prune.result()
                    self.assertEqual(kind, "gave up", "the prune answered while the migration was held")
                hold.release()

                kind, migrated = migration.result()
                self.assertEqual(kind, "ok", "migratewallet gave no answer within %ds after the hold was "
                                 "released (%s)" % (PATIENT, migrated))
                self.assertEqual((migrated["wallet_name"], migrated["watchonly_name"], migrated["solvables_name"]),
                                 WALLETS)
                if not after_giving_up:
                    kind, pruned = prune.result()
                    self.assertEqual(kind, "ok", "pruneblockchain gave no answer within %ds (%s)" % (PATIENT, pruned))
                    self.assertIsInstance(pruned, int)

                rpc = self.client(node, PATIENT)
                self.assertEqual(sorted(w for w in rpc.call("listwallets") if w.startswith("w")), sorted(WALLETS))
                for wallet in WALLETS:
                    balances = wr.call_on(rpc, "/wallet/" + wallet, "getbalances")
                    self.assertGreater(balances.get("mine", {}).get("trusted", 0) +
                                       balances.get("watchonly", {}).get("trusted", 0), 0, (wallet, balances))
                # A prune asked now answers too (the wallets, at the tip, need no old block).
                self.assertIsInstance(rpc.call("pruneblockchain", 500), int)
                self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
