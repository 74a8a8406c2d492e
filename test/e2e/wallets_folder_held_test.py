"""Wallets loaded and made by name lie in the wallets folder the node holds,
on real zarnockd processes.

The node holds its wallets folder from its start. When the folder is
exchanged with another node's while a loadwallet or a createwallet runs (the
library holds the call at the open of the wallet's file or the making of its
folder meanwhile), the other node's wallet of that name is neither loaded nor
written, and nothing of the new wallet is left in the other node's folder:
the call is refused naming the wallets folder, and the other node's folder
stays as it was.

A wallet path inside a folder the node keeps whole (its chain state, blocks,
block index, indexes, a snapshot's folders) is refused for every way a wallet
comes in, naming that folder as this node's own: the node removes or
replaces such a folder whole, and the wallet with it."""

import os
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import unittest

import wallet_rpc_test as wr
from framework.exchange import exchange
from framework.file_digest import digest
from framework.io_fault import IO_FAULT_SHIM, Hold, start_with_holds
from framework.testcase import NodeTestCase


def tree(folder):
    """Every entry below `folder`, with the digest of each file."""
    found = {}
    for top, dirs, files in os.walk(folder):
        for name in dirs:
            found[os.path.relpath(os.path.join(top, name), folder)] = "folder"
        for name in files:
            path = os.path.join(top, name)
            found[os.path.relpath(path, folder)] = digest(path)
    return found


def moved_text(action, name, wallets, what):
    return ("Cannot %s the wallet \"%s\": the wallets folder '%s' was moved or replaced (exchanged with another "
            "folder) while %s" % (action, name, wallets, what))


def not_held_text(head, shown, held):
    """The refusal while the wallets folder's path `shown` no longer leads to
    the held folder, now at `held` (None: removed)."""
    text = ("%sthe wallets folder '%s' is no longer the folder the node has held since it started (it was moved, "
            "removed or replaced, or a link on its path was re-pointed; the held folder is now %s); nothing was "
            "loaded or written. " % (head, shown, "at '%s'" % held if held else "removed"))
    if held is None:
        return text + "Put the wallets folder back at '%s', or restart the node to use what is at '%s' then." % (
            shown, shown)
    return text + ("The loaded wallets are still written in the held folder at '%s', and a restart without "
                   "moving it back loses what they wrote since it moved: put it back at '%s'; or unload the "
                   "wallets first, copy the folder again, and then restart." % (held, shown))


def refused_calls(rpc, backup):
    """The outcome of each call that takes a wallet name, and of the
    listing; with what each refusal begins."""
    calls = [("loadwallet", ["w"], "Cannot load the wallet \"w\": "),
             ("createwallet", ["y"], "Cannot create the wallet \"y\": "),
             ("restorewallet", ["r", backup], "Cannot restore the wallet \"r\": "),
             ("listwalletdir", [], "Cannot list the wallets folder: ")]
    return [(wr.outcome_on(rpc, "/", method, *params), head) for method, params, head in calls]


@unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
class WalletsFolderHeldTest(NodeTestCase):
    def held_call_across_exchange(self, node, hold, mine, theirs, method, *params):
        """Runs the call on `node` (started with `hold`), exchanges the two
        wallets folders while it is held, lets it go on, and exchanges the
        folders back once it has answered; the call's outcome."""
        outcome = []
        call = threading.Thread(target=lambda: outcome.append(wr.outcome_on(node.rpc(), "/", method, *params)))
        call.start()
        hold.wait_held()
        exchange(mine, theirs)
        try:
            hold.release()
            call.join()
        finally:
            exchange(mine, theirs)
        return outcome

    def two_nodes_with_src(self):
        """A running node B with an unloaded wallet "src" and a stopped
        node A with its own unloaded "src"; each with an address of its
        src."""
        other = self.started_node()
        other.rpc().call("createwallet", "src")
        theirs = wr.call_on(other.rpc(), "/wallet/src", "getnewaddress")
        other.rpc().call("unloadwallet", "src")
        node = self.started_node()
        node.rpc().call("createwallet", "src")
        mine = wr.call_on(node.rpc(), "/wallet/src", "getnewaddress")
        node.rpc().call("unloadwallet", "src")
        self.assertEqual(node.stop(), 0)
        return node, mine, other, theirs

    def test_a_load_never_takes_the_other_nodes_wallet_of_an_exchanged_folder(self):
        node, mine, other, theirs = self.two_nodes_with_src()
        wallets = os.path.join(node.netdir, "wallets")
        other_wallets = os.path.join(other.netdir, "wallets")
        before = tree(other_wallets)
        hold = Hold("open", "wallets/src/wallet.dat", os.path.join(node.datadir, "gate-load"))
        hold.start(node)
        outcome = self.held_call_across_exchange(node, hold, wallets, other_wallets, "loadwallet", "src")
        self.assertEqual(outcome, [
            ("error", -4, moved_text("load", "src", wallets, "the wallet was loaded") +
             ", so its name led to a file that is not in the folder this node holds. Nothing was written into "
             "that file and nothing was loaded: look at the wallets folder, and load the wallet again.")])
        self.assertEqual(node.rpc().call("listwallets"), [])
        # The other node's folder is as it was, and its wallet loads there.
        self.assertEqual(tree(other_wallets), before)
        other.rpc().call("loadwallet", "src")
        self.assertTrue(wr.call_on(other.rpc(), "/wallet/src", "getaddressinfo", theirs)["ismine"])
        other.rpc().call("unloadwallet", "src")
        # Loaded again, A's name gives A's own wallet.
        node.rpc().call("loadwallet", "src")
        self.assertTrue(wr.call_on(node.rpc(), "/wallet/src", "getaddressinfo", mine)["ismine"])
        self.assertFalse(wr.call_on(node.rpc(), "/wallet/src", "getaddressinfo", theirs)["ismine"])
        self.assertEqual(node.stop(), 0)
        self.assertEqual(other.stop(), 0)

    @unittest.skipUnless(os.environ.get("LEGACY_WALLET_TOOL"), "needs the legacy wallet writer")
    def test_a_load_names_the_exchanged_folder_before_the_other_nodes_legacy_wallet(self):
        """The other node's wallet of the name is a legacy one: the load,
        whose open read it through the exchanged folder, tells the moved
        wallets folder, not a migration of a wallet that is not this node's."""
        other = self.started_node()
        other_wallets = os.path.join(other.netdir, "wallets")
        legacy = os.path.join(other_wallets, "src")
        os.makedirs(legacy)
        subprocess.run([os.environ["LEGACY_WALLET_TOOL"], legacy], input="\n", capture_output=True, text=True,
                       check=True)
        node = self.started_node()
        node.rpc().call("createwallet", "src")
        node.rpc().call("unloadwallet", "src")
        self.assertEqual(node.stop(), 0)
        wallets = os.path.join(node.netdir, "wallets")
        before = tree(other_wallets)
        hold = Hold("open", "wallets/src/wallet.dat", os.path.join(node.datadir, "gate-legacy"))
        hold.start(node)
        outcome = self.held_call_across_exchange(node, hold, wallets, other_wallets, "loadwallet", "src")
        self.assertEqual(outcome, [
            ("error", -4, not_held_text("Cannot load the wallet \"src\": ", wallets, other_wallets))])
        self.assertEqual(tree(other_wallets), before)
        # With the folders back, A's own wallet loads.
        self.assertEqual(node.rpc().call("loadwallet", "src")["name"], "src")
        self.assertEqual(node.stop(), 0)
        self.assertEqual(other.stop(), 0)

    def test_a_start_up_load_never_takes_the_other_nodes_wallet_of_an_exchanged_folder(self):
        node, mine, other, theirs = self.two_nodes_with_src()
        wallets = os.path.join(node.netdir, "wallets")
        other_wallets = os.path.join(other.netdir, "wallets")
        before = tree(other_wallets)
        # Held at the start's first open of the wallet's file, after the
        # folder was held; the folders stay exchanged until the node is done.
        hold = Hold("open", "wallets/src/wallet.dat", os.path.join(node.datadir, "gate-start"))
        start_with_holds(node, [hold], extra_args=["-wallet=src"], wait=False)
        hold.wait_held()
        exchange(wallets, other_wallets)
        try:
            hold.release()
            code = node.wait_for_exit()
        finally:
            exchange(wallets, other_wallets)
        self.assertNotEqual(code, 0)
        self.assertIn(
            "Cannot load the wallet \"src\": the wallets folder '%s' is no longer the folder the node has held since "
            "it started (it was moved, removed or replaced, or a link on its path was re-pointed; the held folder "
            "is now at '%s'); nothing was loaded or written. The loaded wallets are still written in the held "
            "folder at '%s', and a restart without moving it back loses what they wrote since it moved: put it "
            "back at '%s'; or unload the wallets first, copy the folder again, and then restart."
            % (wallets, os.path.realpath(other_wallets), os.path.realpath(other_wallets), wallets), node.stderr())
        # The other node's folder is as it was, and its wallet loads there.
        self.assertEqual(tree(other_wallets), before)
        other.rpc().call("loadwallet", "src")
        self.assertTrue(wr.call_on(other.rpc(), "/wallet/src", "getaddressinfo", theirs)["ismine"])
        other.rpc().call("unloadwallet", "src")
        # Started again with the folders back, A loads its own wallet.
        node.start(["-wallet=src"])
        node.wait_until_ready()
        self.assertEqual(node.rpc().call("listwallets"), ["src"])
        self.assertTrue(wr.call_on(node.rpc(), "/wallet/src", "getaddressinfo", mine)["ismine"])
        self.assertFalse(wr.call_on(node.rpc(), "/wallet/src", "getaddressinfo", theirs)["ismine"])
        self.assertEqual(node.stop(), 0)
        self.assertEqual(other.stop(), 0)

    def test_a_creation_leaves_nothing_in_the_other_nodes_exchanged_folder(self):
        other = self.started_node()
        other.rpc().call("createwallet", "bw")
        node = self.started_node()
        self.assertEqual(node.stop(), 0)
        wallets = os.path.join(node.netdir, "wallets")
        other_wallets = os.path.join(other.netdir, "wallets")
        before = tree(other_wallets)
        hold = Hold("mkdir", "wallets/x", os.path.join(node.datadir, "gate-create"))
        hold.start(node)
        outcome = self.held_call_across_exchange(node, hold, wallets, other_wallets, "createwallet", "x")
        self.assertEqual(outcome, [
            ("error", -4, "Wallet file verification failed. " +
             moved_text("create", "x", wallets, "the wallet's folder '%s' was made" % os.path.join(wallets, "x")) +
             ", so it was made outside the folder this node holds. Nothing was written there, and what this "
             "creation made was removed where its name still leads to it: look at the wallets folder, and "
             "create the wallet again.")])
        self.assertEqual(node.rpc().call("listwallets"), [])
        self.assertEqual(tree(other_wallets), before)
        self.assertFalse(os.path.lexists(os.path.join(wallets, "x")))
        self.assertNotIn("x", [w["name"] for w in other.rpc().call("listwalletdir")["wallets"]])
        # Made again, the wallet lies in A's own folder.
        node.rpc().call("createwallet", "x")
        self.assertTrue(os.path.exists(os.path.join(wallets, "x", "wallet.dat")))
        self.assertEqual(node.stop(), 0)
        self.assertEqual(other.stop(), 0)

    def test_a_creation_whose_file_alone_was_exchanged_names_the_file(self):
        # The wallets folder stays where it is; only x/wallet.dat is
        # exchanged with a user's database while the creation is held at the
        # open of its journal.
        node = self.started_node()
        self.assertEqual(node.stop(), 0)
        wallets = os.path.join(node.netdir, "wallets")
        file = os.path.join(wallets, "x", "wallet.dat")
        users = os.path.join(self.place(), "notes.db")
        connection = sqlite3.connect(users)
        connection.execute("CREATE TABLE notes(t)")
        connection.execute("INSERT INTO notes VALUES('mine')")
        connection.commit()
        connection.close()
        before = digest(users)
        hold = Hold("open", "x/wallet.dat-journal", os.path.join(node.datadir, "gate-create"))
        hold.start(node)
        outcome = []
        call = threading.Thread(target=lambda: outcome.append(wr.outcome_on(node.rpc(), "/", "createwallet", "x")))
        call.start()
        hold.wait_held()
        exchange(file, users)
        hold.release()
        call.join()
        self.assertEqual(outcome, [
            ("error", -4, "Wallet file verification failed. Cannot create the wallet \"x\": its file '%s' was "
             "replaced (exchanged with another file, or a folder on its way with another folder) while the "
             "wallet was made, so the file this creation opened is no longer at that name. Nothing was written "
             "into it, and what this creation made was removed where its name still leads to it: look at what "
             "is at '%s' now, and create the wallet again." % (file, file))])
        # The user's database, at the wallet's name now, is kept as it was.
        self.assertEqual(digest(file), before)
        self.assertEqual(node.rpc().call("listwallets"), [])
        self.assertEqual(node.stop(), 0)

    def test_a_wallet_path_in_a_folder_the_node_keeps_whole_is_refused(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "kept")
        backup = os.path.join(node.datadir, "kept.bak")
        wr.call_on(rpc, "/wallet/kept", "backupwallet", backup)
        rpc.call("unloadwallet", "kept")
        kept = os.path.join(node.netdir, "wallets", "kept")

        def own_text(path, folder):
            return ("Cannot use the wallet \"%s\" at '%s': it lies in this node's own folder '%s', which the node "
                    "removes or replaces whole (after a snapshot, a -reindex); nothing was written there. Choose a "
                    "path outside it." % (path, path, os.path.join(node.netdir, folder)))

        for folder in ("chainstate", "blocks", os.path.join("blocks", "index"), "indexes", "chainstate_snapshot"):
            with self.subTest(folder=folder):
                place = os.path.join(node.netdir, folder)
                os.makedirs(place, exist_ok=True)
                before = sorted(os.listdir(place))
                made = os.path.join(place, "c")
                self.assertEqual(wr.outcome_on(rpc, "/", "createwallet", made),
                                 ("error", -4, "Wallet file verification failed. " + own_text(made, folder)))
                restored = os.path.join(place, "r")
                self.assertEqual(wr.outcome_on(rpc, "/", "restorewallet", restored, backup),
                                 ("error", -4, own_text(restored, folder)))
                # A wallet copied in by hand is not loaded from there.
                copied = os.path.join(place, "l")
                shutil.copytree(kept, copied)
                self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", copied),
                                 ("error", -4, "Wallet file verification failed. " + own_text(copied, folder)))
                self.assertEqual(wr.outcome_on(rpc, "/", "migratewallet", copied),
                                 ("error", -4, own_text(copied, folder)))
                shutil.rmtree(copied)
                self.assertEqual(sorted(os.listdir(place)), before)
        self.assertEqual(rpc.call("listwallets"), [])
        self.assertEqual(node.stop(), 0)


    def place(self):
        place = os.path.realpath(tempfile.mkdtemp(prefix="zarnock_e2e_held_"))
        self.addCleanup(shutil.rmtree, place, True)
        return place

    def test_a_re_pointed_walletdir_link_gives_nothing_of_the_copy_and_makes_nothing(self):
        # -walletdir names a link to wd1; the user copies wd1 to wd2 and
        # re-points the link at the copy while the node runs.
        place = self.place()
        wd1, wd2, link = (os.path.join(place, n) for n in ("wd1", "wd2", "wd_link"))
        os.mkdir(wd1)
        os.symlink(wd1, link)
        node = self.started_node(["-walletdir=" + link])
        rpc = node.rpc()
        rpc.call("createwallet", "w")
        backup = os.path.join(place, "w.bak")
        wr.call_on(rpc, "/wallet/w", "backupwallet", backup)
        rpc.call("unloadwallet", "w")
        shutil.copytree(wd1, wd2, symlinks=True)
        os.symlink(wd2, link + ".new")
        os.replace(link + ".new", link)
        before = (tree(wd1), tree(wd2))
        for attempt in range(2):
            # The listing too is refused: it shows neither the copy's wallets
            # nor the held folder's, which no load takes by name now.
            for outcome, head in refused_calls(rpc, backup):
                with self.subTest(attempt=attempt, call=head):
                    self.assertEqual(outcome[0], "error")
                    self.assertEqual(outcome[2], not_held_text(head, link, wd1))
        self.assertEqual(rpc.call("listwallets"), [])
        self.assertEqual((tree(wd1), tree(wd2)), before)
        self.assertEqual(node.stop(), 0)

    def test_a_wallets_folder_gone_while_the_node_runs_is_refused_and_nothing_is_made_elsewhere(self):
        # The folder is moved away or removed with nothing put at its name:
        # no wallet is made under the node's working folder or its network
        # folder, and the node goes on.
        for own, how in ((True, "mv"), (True, "rm"), (False, "mv"), (False, "rm")):
            with self.subTest(walletdir=own, how=how):
                place = self.place()
                work = os.path.join(place, "cwd")
                os.makedirs(os.path.join(work, "r"))
                with open(os.path.join(work, "r", "notes.txt"), "w") as f:
                    f.write("my notes")
                wd = os.path.join(place, "wd")
                if own:
                    os.mkdir(wd)
                back = os.getcwd()
                os.chdir(work)
                try:
                    node = self.started_node(["-walletdir=" + wd] if own else [])
                finally:
                    os.chdir(back)
                shown = wd if own else os.path.join(node.netdir, "wallets")
                rpc = node.rpc()
                rpc.call("createwallet", "w")
                backup = os.path.join(place, "w.bak")
                wr.call_on(rpc, "/wallet/w", "backupwallet", backup)
                rpc.call("unloadwallet", "w")
                held = None
                if how == "mv":
                    held = os.path.realpath(shown + ".old")
                    os.rename(shown, held)
                else:
                    shutil.rmtree(shown)
                for outcome, head in refused_calls(rpc, backup):
                    with self.subTest(call=head):
                        self.assertEqual(outcome[0], "error")
                        self.assertEqual(outcome[2], not_held_text(head, shown, held))
                # The node answers still, and nothing came anywhere.
                self.assertEqual(rpc.call("getblockcount"), 0)
                self.assertEqual(tree(work), {"r": "folder", os.path.join("r", "notes.txt"): digest(
                    os.path.join(work, "r", "notes.txt"))})
                for name in ("w", "y", "r", "wallet.dat"):
                    self.assertFalse(os.path.lexists(os.path.join(node.netdir, name)), name)
                self.assertFalse(os.path.lexists(shown))
                if held:
                    self.assertEqual(sorted(tree(held)), ["w", os.path.join("w", "wallet.dat")])
                self.assertEqual(node.stop(), 0)


    def test_a_loaded_wallet_named_at_the_place_its_folder_moved_to_is_told_as_loaded(self):
        # w stays loaded while the wallets folder is moved aside and a new
        # one made at its name; its file named at the new place is w's.
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "w")
        wallets = os.path.join(node.netdir, "wallets")
        os.rename(wallets, wallets + ".old")
        os.mkdir(wallets)
        there = os.path.join(wallets + ".old", "w")
        self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", there), (
            "error", -35, "Wallet \"%s\" is already loaded: its file is that of the wallet loaded as \"w\"." % there))
        self.assertEqual(rpc.call("listwallets"), ["w"])
        self.assertEqual(node.stop(), 0)


    def test_a_wallet_named_through_a_link_to_the_wallets_folder_is_judged_as_one_in_it(self):
        # The user names A's wallets through a link of their own (Lw -> A's
        # wallets folder); A's and B's folders are exchanged while the load
        # or creation is held at its open or folder making.
        node, mine, other, theirs = self.two_nodes_with_src()
        wallets = os.path.join(node.netdir, "wallets")
        other_wallets = os.path.join(other.netdir, "wallets")
        link = os.path.join(self.place(), "Lw")
        os.symlink(wallets, link)
        before = (tree(wallets), tree(other_wallets))
        load = moved_text("load", link + "/src", wallets, "the wallet was loaded") + (
            ", so its name led to a file that is not in the folder this node holds. Nothing was written into that "
            "file and nothing was loaded: look at the wallets folder, and load the wallet again.")
        create = "Wallet file verification failed. " + moved_text(
            "create", link + "/x", wallets, "the wallet's folder '%s/x' was made" % link) + (
            ", so it was made outside the folder this node holds. Nothing was written there, and what this "
            "creation made was removed where its name still leads to it: look at the wallets folder, and create "
            "the wallet again.")
        for call, ending, method, name, text in (("open", "Lw/src/wallet.dat", "loadwallet", "src", load),
                                                  ("mkdir", "Lw/x", "createwallet", "x", create)):
            with self.subTest(method=method):
                hold = Hold(call, ending, os.path.join(node.datadir, "gate-" + method))
                hold.start(node)
                outcome = self.held_call_across_exchange(node, hold, wallets, other_wallets, method,
                                                         link + "/" + name)
                self.assertEqual(outcome, [("error", -4, text)])
                self.assertEqual(node.rpc().call("listwallets"), [])
                self.assertEqual((tree(wallets), tree(other_wallets)), before)
                self.assertEqual(node.stop(), 0)
        # B's wallet is B's alone, and A's name through the link gives A's.
        other.rpc().call("loadwallet", "src")
        self.assertTrue(wr.call_on(other.rpc(), "/wallet/src", "getaddressinfo", theirs)["ismine"])
        node.start()
        node.wait_until_ready()
        node.rpc().call("loadwallet", link + "/src")
        self.assertTrue(wr.call_on(node.rpc(), "/wallet/%s/src" % link, "getaddressinfo", mine)["ismine"])
        self.assertEqual(node.stop(), 0)
        self.assertEqual(other.stop(), 0)


if __name__ == "__main__":
    unittest.main()
