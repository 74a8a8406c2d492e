"""Two nodes over one wallet directory: a wallet that one node has loaded
stays refused to the other whatever the holder does meanwhile with the
wallet's file (listing the directory, refused loads of the same wallet
under its own and another spelling, a refused creation and restore under
its name, a backup), and becomes the other's once the holder unloads it,
going on from the addresses the holder handed out."""

import os
import shutil
import tempfile
import unittest

from framework.rpc import outcome
from framework.testcase import NodeTestCase



def locked(file):
    """What a load of the wallet file `file` another node holds says."""
    return (-4, "Wallet file verification failed. SQLiteDatabase: Unable to obtain an exclusive lock on the "
                "database, is it being used by another instance of Vornalith? The file '%s' is held locked by "
                "another program or another node." % file)


class SharedWalletDirTest(NodeTestCase):
    def test_loaded_wallet_stays_locked_to_the_other_node(self):
        walletdir = tempfile.mkdtemp(prefix="zarnock_e2e_walletdir_")
        self.addCleanup(shutil.rmtree, walletdir, True)
        holder = self.started_node(["-walletdir=" + walletdir])
        other = self.started_node(["-walletdir=" + walletdir])
        a, b = holder.rpc(), other.rpc()
        LOCKED = locked(os.path.join(walletdir, "w", "wallet.dat"))
        self.assertEqual(a.call("createwallet", "w")["name"], "w")
        handed_out = {a.call("getnewaddress") for _ in range(5)}

        def refused_to_other(after):
            result = outcome(lambda: b.call("loadwallet", "w"))
            if result[0] == "ok":
                # Given back, so that the holder can take the wallet again.
                b.call("unloadwallet", "w")
            self.assertEqual(result[1:], LOCKED, "after " + after)

        refused_to_other("the creation")
        backup = os.path.join(holder.datadir, "w.backup")
        # What the holder does with the wallet's file: each opens it, or
        # reads its header, and closes it again, or refuses it as the loaded
        # wallet. Each starts from a lock the holder has just taken, by
        # loading the wallet anew.
        steps = [
            ("listwalletdir", lambda: a.call("listwalletdir"),
             lambda result: self.assertEqual(result, ("ok", {"wallets": [{"name": "w", "warnings": []}]}))),
            ('loadwallet "w/"', lambda: a.call("loadwallet", "w/"),
             lambda result: self.assertEqual(result, ("error", -35, 'Wallet "w/" is already loaded.'))),
            ('loadwallet "w"', lambda: a.call("loadwallet", "w"),
             lambda result: self.assertEqual(result[:2], ("error", -35))),
            ('createwallet "w"', lambda: a.call("createwallet", "w"),
             lambda result: self.assertEqual(result[:2], ("error", -4))),
            ("backupwallet", lambda: a.call("backupwallet", backup),
             lambda result: self.assertEqual(result, ("ok", None))),
            ('restorewallet "w"', lambda: a.call("restorewallet", "w", backup),
             lambda result: self.assertEqual(result[:2], ("error", -36))),
        ]
        for name, call, check in steps:
            with self.subTest(step=name):
                a.call("unloadwallet", "w")
                self.assertEqual(a.call("loadwallet", "w")["name"], "w")
                refused_to_other("loading before " + name)
                check(outcome(call))
                refused_to_other(name)

        # Released by its holder, the wallet is the other node's, and the
        # addresses go on from those the holder handed out.
        a.call("unloadwallet", "w")
        self.assertEqual(b.call("loadwallet", "w")["name"], "w")
        self.assertFalse({b.call("getnewaddress") for _ in range(5)} & handed_out)
        self.assertEqual(outcome(lambda: a.call("loadwallet", "w"))[1:], LOCKED)


if __name__ == "__main__":
    unittest.main()
