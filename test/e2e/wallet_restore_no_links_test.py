"""restorewallet and exportwatchonlywallet on a file system without hard
links, and on one with neither hard links nor an exclusive rename (FAT,
some network shares), as the I/O fault library makes the node's data
directory behave: the restored wallet and the export are put in place all
the same, and still never over an existing file; where putting them in
place fails, the commands answer with the cause and leave nothing under the
wallet's or the export's name."""

import os
import unittest

import wallet_rpc_test as wr
from framework.io_fault import IO_FAULT_SHIM, start_with_fault
from framework.testcase import NodeTestCase


# (fault, error, whether the restore and the export succeed, the system's
# text of the error they fail with).
ROWS = [
    ("no-hard-links", "EPERM", True, None),
    ("no-exclusive-rename", "EINVAL", True, None),
    ("no-hard-links", "EIO", False, "Input/output error"),
    ("no-exclusive-rename", "EIO", False, "Input/output error"),
]


class WalletRestoreNoLinksTest(NodeTestCase):
    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
    def test_restore_and_export_without_hard_links(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "w")
        address = rpc.call("getnewaddress")
        backup = os.path.join(node.datadir, "w.bak")
        rpc.call("backupwallet", backup)
        descriptors = sorted(d["desc"] for d in rpc.call("listdescriptors")["descriptors"])
        wallets = os.path.join(node.netdir, "wallets")
        exports = os.path.join(node.datadir, "exported_wallets")
        os.makedirs(exports)
        self.assertEqual(node.stop(), 0)

        for index, (action, error, works, error_text) in enumerate(ROWS):
            # Every link and exclusive rename in the wallets' and the
            # exports' folders meets the file system of the row (the node's
            # cookie, named by a link too, is not theirs to test).
            start_with_fault(node, "%s:%s:0:%s" % (action, "wallets", error))
            rpc = node.rpc()
            rpc.call("loadwallet", "w")
            with self.subTest(action=action, error=error):
                name = "r%d" % index
                wallet_dir = os.path.join(wallets, name)
                wallet_file = os.path.join(wallet_dir, "wallet.dat")
                export = os.path.join(exports, "%s.dat" % name)
                restored = wr.outcome_on(rpc, "/", "restorewallet", name, backup)
                exported = wr.outcome_on(rpc, "/wallet/w", "exportwatchonlywallet", export)
                if works:
                    self.assertEqual(restored, ("ok", {"name": name}))
                    on = lambda method, *params: wr.call_on(rpc, "/wallet/" + name, method, *params)
                    self.assertEqual(sorted(d["desc"] for d in on("listdescriptors")["descriptors"]), descriptors)
                    self.assertTrue(on("getaddressinfo", address)["ismine"])
                    # Nothing but the wallet file (and its journal) is left.
                    self.assertLessEqual(set(os.listdir(wallet_dir)), {"wallet.dat", "wallet.dat-journal"})
                    # A second restore onto the name is refused, the file kept.
                    inode = os.stat(wallet_file).st_ino
                    self.assertEqual(wr.outcome_on(rpc, "/", "restorewallet", name, backup),
                                     ("error", -36, "Failed to restore wallet. Database file exists in '%s'."
                                      % wallet_file))
                    self.assertEqual(os.stat(wallet_file).st_ino, inode)
                    self.assertEqual(exported, ("ok", {"exported_file": export}))
                    self.assertEqual(wr.outcome_on(rpc, "/wallet/w", "exportwatchonlywallet", export),
                                     ("error", -4, "Error: Export destination '%s' already exists" % export))
                    watch = name + "_watch"
                    self.assertEqual(wr.outcome_on(rpc, "/", "restorewallet", watch, export),
                                     ("ok", {"name": watch}))
                    info = wr.call_on(rpc, "/wallet/" + watch, "getwalletinfo")
                    self.assertFalse(info["private_keys_enabled"])
                    self.assertTrue(wr.call_on(rpc, "/wallet/" + watch, "getaddressinfo", address)["ismine"])
                    self.assertEqual(sorted(os.listdir(exports)), sorted("r%d.dat" % i for i in range(index + 1)
                                                                         if ROWS[i][2]))
                else:
                    self.assertEqual(restored, ("error", -4, "Failed to restore wallet. Unable to put the restored "
                                                "wallet file in place at '%s': %s" % (wallet_file, error_text)))
                    self.assertFalse(os.path.exists(wallet_dir))
                    # The refusal names the export's file and the system's cause.
                    self.assertEqual(exported[:2], ("error", -4), exported)
                    self.assertTrue(exported[2].startswith("Cannot write %s: the copy cannot be " % export), exported)
                    self.assertIn(": %s (5). Choose another path." % error_text, exported[2])
                    self.assertFalse(os.path.exists(export))
                    self.assertNotIn(name, " ".join(os.listdir(exports)))
            self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
