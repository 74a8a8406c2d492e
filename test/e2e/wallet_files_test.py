"""A backup never replaces a wallet's file: not the wallet file or journal
that another node has loaded, nor a wallet's file reached through a bind
mount of the wallet directory or, on exFAT (which looks names up whatever
their letter case), through another letter case, nor the real file of an
unloaded wallet whose folder is a link or a bind mount, or whose file is a
link (the file the link reaches and the side files beside it), or that the
start-up list names outside the wallet directory, or that this node created
there (wherever its folder went since). The bind mount and exFAT
cases need root, /dev/fuse and Debian's exfatprogs and exfat-fuse; they are
skipped, saying why, where the machine cannot mount."""

import contextlib
import hashlib
import os
import shutil
import tempfile
import unittest
from urllib.parse import quote

import wallet_rpc_test as wr
from framework import mounts
from framework.rpc import call_named
from framework.testcase import NodeTestCase
from wallet_backup_test import open_files_in

BACKUP_FAILED = ("error", -4, "Error: Wallet backup failed!")


def on(rpc, name, method, *params):
    return wr.call_on(rpc, "/wallet/" + quote(name, safe=""), method, *params)


def contents(rpc, name):
    """What must survive: the wallet's descriptors with their private keys,
    and its labels with their addresses."""
    labels = sorted(on(rpc, name, "listlabels"))
    return {
        # The key pool's top-up on loading moves the ranges' ends, not the
        # keys they hold.
        "descriptors": sorted(d["desc"] for d in on(rpc, name, "listdescriptors", True)["descriptors"]),
        "labels": {label: sorted(on(rpc, name, "getaddressesbylabel", label)) for label in labels},
    }


def label_some_addresses(rpc, name, prefix, count=3):
    return [on(rpc, name, "getnewaddress", "%s%d" % (prefix, i)) for i in range(count)]


def snapshot(path):
    """What tells whether a refused backup touched the file at `path`: its
    inode and the digest of its bytes, or None when nothing is there."""
    try:
        with open(path, "rb") as f:
            return os.fstat(f.fileno()).st_ino, hashlib.sha256(f.read()).hexdigest()
    except FileNotFoundError:
        return None


class MountedWalletsCase(NodeTestCase):
    """What the tests of wallets on other mounts share."""

    def kill_running_nodes(self):
        """Ends every node still running, so that a mount can go."""
        for node in self.nodes:
            if node.process is not None:
                node.process.kill()
                node.wait_for_exit()

    def mounted(self, stack, mount, what, nodes_inside=False):
        """Enters the mount on `stack`, skipping the test where the machine
        cannot make it; with `nodes_inside` (nodes keep files open in it)
        the nodes are ended before it is unmounted."""
        try:
            target = stack.enter_context(mount)
        except mounts.MountUnavailable as why:
            self.skipTest("no %s here: %s" % (what, why))
        if nodes_inside:
            stack.callback(self.kill_running_nodes)
        return target

    def scratch_dir(self, stack):
        path = tempfile.mkdtemp(prefix="zarnock_e2e_mounts_")
        # Removed after the mounts in it are gone.
        stack.callback(mounts.remove_unless_mounted, path)
        return path

    def exfat_wallets(self, stack):
        """An exFAT file system mounted for the test, and a wallet directory
        made in it."""
        why = mounts.exfat_unavailable()
        if why:
            self.skipTest("no exFAT mount here: %s" % why)
        scratch = self.scratch_dir(stack)
        mount_point = self.mounted(stack, mounts.exfat_mount(os.path.join(scratch, "exfat.img"),
                                                             os.path.join(scratch, "exfat")), "exFAT mount",
                                   nodes_inside=True)
        wallets = os.path.join(mount_point, "wallets")
        os.makedirs(wallets)
        return mount_point, wallets

    def node_with_unloaded_wallet(self, name):
        """A node with the loaded wallet "a" and the unloaded wallet `name`
        holding labelled addresses; the node, its client and what `name`
        must still hold."""
        node = self.started_node()
        rpc = node.rpc()
        for created in ("a", name):
            rpc.call("createwallet", created)
        label_some_addresses(rpc, name, name)
        kept = contents(rpc, name)
        rpc.call("unloadwallet", name)
        return node, rpc, kept

    def assert_backups_refused(self, node, rpc, wallet, destinations, victims=(), log_lines=None):
        """Each backup of `wallet` to one of `destinations` fails with the
        command's error and logs its refusal (in `log_lines()`, the node's
        debug log by default), and each file of `victims` is left as it
        was, byte for byte, after each refusal."""
        kept = {victim: snapshot(victim) for victim in victims}
        for destination in destinations:
            with self.subTest(destination=destination):
                failed = wr.outcome_on(rpc, "/wallet/" + quote(wallet, safe=""), "backupwallet", destination)
                # The command's error goes on to name the destination and why it was refused.
                self.assertEqual(failed[:2], BACKUP_FAILED[:2])
                self.assertTrue(failed[2].startswith(BACKUP_FAILED[2] + " Cannot write %s: " % destination),
                                failed)
                # And it ends with the way out.
                self.assertTrue(failed[2].endswith(". Choose another path."), failed)
                for victim, before in kept.items():
                    self.assertEqual(snapshot(victim), before, victim)
        lines = (log_lines or node.log_lines)()
        for destination in destinations:
            refusal = "Refusing to write a backup to '%s': " % destination
            self.assertTrue(any(refusal in line for line in lines), "no log line %r" % refusal)


class WalletFilesTest(MountedWalletsCase):
    def test_backup_never_replaces_another_nodes_wallet_file_or_journal(self):
        """Two nodes with their own data directories: node 1 refuses to
        back up over the file, journal and other side files of the wallet
        that node 2 has loaded; node 2 goes on writing into its own file,
        and after unloading and loading again its wallet holds its own keys
        and labels. A backup over an older backup file that nobody holds
        still replaces it."""
        node1, node2 = self.started_node(), self.started_node()
        rpc1, rpc2 = node1.rpc(), node2.rpc()
        rpc1.call("createwallet", "a")
        rpc2.call("createwallet", "z")
        label_some_addresses(rpc2, "z", "z")
        z_file = os.path.join(node2.netdir, "wallets", "z", "wallet.dat")
        z_inode = os.stat(z_file).st_ino
        refused = [z_file] + [z_file + suffix for suffix in ("-journal", "-wal", "-shm")]
        self.assert_backups_refused(node1, rpc1, "a", refused)

        self.assertEqual(os.stat(z_file).st_ino, z_inode)
        held = open_files_in(node2.process.pid, os.path.dirname(z_file))
        self.assertIn((z_file, z_inode), held)
        self.assertFalse([link for link, _ in held if link.endswith(" (deleted)")], held)
        label_some_addresses(rpc2, "z", "after")
        before = contents(rpc2, "z")
        self.assertEqual(len(before["labels"]), 6)
        rpc2.call("unloadwallet", "z")
        rpc2.call("loadwallet", "z")
        self.assertEqual(contents(rpc2, "z"), before)

        # In a folder of neither node: the top of node 2's data directory is
        # node 2's, where node 1 writes nothing.
        shared = tempfile.mkdtemp(prefix="zarnock_e2e_backups_")
        self.addCleanup(shutil.rmtree, shared, True)
        older = os.path.join(shared, "older.bak")
        self.assertIsNone(on(rpc2, "z", "backupwallet", older))
        older_inode = os.stat(older).st_ino
        self.assertIsNone(on(rpc1, "a", "backupwallet", older))
        self.assertNotEqual(os.stat(older).st_ino, older_inode)
        self.assertEqual(rpc1.call("restorewallet", "from_older", older)["name"], "from_older")
        self.assertEqual(contents(rpc1, "from_older")["descriptors"], contents(rpc1, "a")["descriptors"])

    def test_backup_through_a_bind_mount_of_the_wallet_directory(self):
        """The wallet directory shown again through a bind mount: its
        wallets' files there (an unloaded wallet's, a loaded one's, a new
        unnamed wallet's) are refused, the unloaded wallet loads whole, and
        an ordinary backup file there is still written."""
        node, rpc, kept = self.node_with_unloaded_wallet("f")
        wallets = os.path.join(node.netdir, "wallets")
        f_file = os.path.join(wallets, "f", "wallet.dat")
        f_inode = os.stat(f_file).st_ino
        with contextlib.ExitStack() as stack:
            bound = self.mounted(stack, mounts.bind_mount(wallets, os.path.join(self.scratch_dir(stack), "bound")),
                                 "bind mount")
            self.assert_backups_refused(node, rpc, "a", [
                os.path.join(bound, "f", "wallet.dat"),
                os.path.join(bound, "f", "wallet.dat-journal"),
                os.path.join(bound, "a", "wallet.dat"),
                os.path.join(bound, "wallet.dat"),
            ])
            ordinary = os.path.join(bound, "f", "copy.bak")
            self.assertIsNone(on(rpc, "a", "backupwallet", ordinary))
            self.assertTrue(os.path.isfile(os.path.join(wallets, "f", "copy.bak")))
        self.assertEqual(os.stat(f_file).st_ino, f_inode)
        self.assertFalse(os.path.exists(os.path.join(wallets, "wallet.dat")))
        rpc.call("loadwallet", "f")
        self.assertEqual(contents(rpc, "f"), kept)

    def test_backup_on_exfat_refuses_every_letter_case_of_a_wallet_file(self):
        """On exFAT, "WALLET.DAT" is a wallet's file: the letter-case
        variants of an unloaded wallet's file, of a loaded wallet's file and
        of their journals, and of a new unnamed wallet's file, are refused;
        both wallets load whole afterwards, and an older backup on the same
        file system is replaced."""
        with contextlib.ExitStack() as stack:
            mount_point, wallets = self.exfat_wallets(stack)
            node = self.started_node(["-walletdir=" + wallets])
            rpc = node.rpc()
            for name in ("a", "e", "f"):
                rpc.call("createwallet", name)
                label_some_addresses(rpc, name, name)
            kept = {name: contents(rpc, name) for name in ("e", "f")}
            rpc.call("unloadwallet", "f")
            self.assert_backups_refused(node, rpc, "a", [
                os.path.join(wallets, "f", "WALLET.DAT"),
                os.path.join(wallets, "F", "wallet.dat"),
                os.path.join(wallets, "F", "Wallet.Dat-Journal"),
                os.path.join(wallets, "E", "WALLET.DAT"),
                os.path.join(wallets, "e", "WALLET.DAT-JOURNAL"),
                os.path.join(wallets, "WALLET.DAT"),
            ])
            self.assertEqual(sorted(os.listdir(wallets)), ["a", "e", "f"])
            older = os.path.join(mount_point, "older.bak")
            self.assertIsNone(on(rpc, "e", "backupwallet", older))
            self.assertIsNone(on(rpc, "a", "backupwallet", older))
            self.assertEqual(rpc.call("restorewallet", "from_older", older)["name"], "from_older")
            self.assertEqual(contents(rpc, "from_older")["descriptors"], contents(rpc, "a")["descriptors"])

            rpc.call("loadwallet", "f")
            rpc.call("unloadwallet", "e")
            rpc.call("loadwallet", "e")
            for name in ("e", "f"):
                self.assertEqual(contents(rpc, name), kept[name], name)
            node.stop()

    def test_backup_never_replaces_an_unloaded_wallet_behind_a_link_or_in_the_startup_list(self):
        """Unloaded wallets the node can still name: "S", whose folder is a
        link to a folder elsewhere; "sub/T", in a linked folder; one created
        at an absolute path outside the wallet directory and kept in the
        settings file's start-up list; and one outside too that a -wallet
        option names. A backup onto the real path of each one's file or side
        file is refused and leaves the file as it was, and each loads whole
        afterwards; an ordinary backup beside them is still written, and an
        older one replaced."""
        scratch = tempfile.mkdtemp(prefix="zarnock_e2e_links_")
        self.addCleanup(shutil.rmtree, scratch, True)
        in_settings = os.path.join(scratch, "outside", "in_settings")
        by_option = os.path.join(scratch, "outside", "by_option")
        node = self.started_node()
        rpc = node.rpc()
        wallets = os.path.join(node.netdir, "wallets")
        for name in ("a", "S", "T", by_option):
            rpc.call("createwallet", name)
        call_named(rpc, "createwallet", wallet_name=in_settings, load_on_startup=True)
        for name in ("S", "T", in_settings, by_option):
            label_some_addresses(rpc, name, "k")
        kept = {name: contents(rpc, name) for name in ("S", "T", in_settings, by_option)}
        for name in ("S", "T", in_settings, by_option):
            rpc.call("unloadwallet", name)
        s_real = os.path.join(scratch, "S_real")
        os.rename(os.path.join(wallets, "S"), s_real)
        os.symlink(s_real, os.path.join(wallets, "S"))
        sub_real = os.path.join(scratch, "sub")
        os.makedirs(sub_real)
        os.rename(os.path.join(wallets, "T"), os.path.join(sub_real, "T"))
        os.symlink(sub_real, os.path.join(wallets, "sub"))
        node.stop()
        node.start(["-wallet=" + by_option])
        node.wait_until_ready()
        rpc = node.rpc()
        rpc.call("unloadwallet", by_option)
        rpc.call("unloadwallet", in_settings)
        rpc.call("loadwallet", "a")

        files = [os.path.join(s_real, "wallet.dat"), os.path.join(sub_real, "T", "wallet.dat"),
                 os.path.join(in_settings, "wallet.dat"), os.path.join(by_option, "wallet.dat")]
        self.assert_backups_refused(node, rpc, "a", [
            files[0], files[0] + "-journal",
            files[1], files[1] + "-wal",
            files[2], os.path.join(in_settings, "..", "in_settings", "wallet.dat-journal"),
            files[3], files[3] + "-shm",
        ], victims=files)
        for side in ("-journal", "-wal", "-shm"):
            self.assertFalse([f for f in files if os.path.exists(f + side)], side)

        self.assertIsNone(on(rpc, "a", "backupwallet", os.path.join(s_real, "copy.bak")))
        older = os.path.join(in_settings, "older.bak")
        self.assertIsNone(on(rpc, "a", "backupwallet", older))
        older_inode = os.stat(older).st_ino
        self.assertIsNone(on(rpc, "a", "backupwallet", older))
        self.assertNotEqual(os.stat(older).st_ino, older_inode)
        for name, loaded_as in (("S", "S"), ("T", "sub/T"), (in_settings, in_settings), (by_option, by_option)):
            rpc.call("loadwallet", loaded_as)
            self.assertEqual(contents(rpc, loaded_as), kept[name], name)

    def test_backup_never_replaces_the_file_an_unloaded_wallets_link_reaches(self):
        """Unloaded wallets whose "wallet.dat" is a symbolic link, loaded
        once that way: to a file elsewhere, to a link to one, by a relative
        target, and to a file in a folder reached through a folder link. A
        backup onto each target, onto a side file beside it (where SQLite
        keeps them) or onto the link between, under its own path or through
        a link to the target's folder, is refused and leaves the files as
        they were; each wallet loads whole afterwards, and an ordinary backup
        beside the targets is written."""
        scratch = tempfile.mkdtemp(prefix="zarnock_e2e_filelinks_")
        self.addCleanup(shutil.rmtree, scratch, True)
        store = os.path.join(scratch, "store")
        os.makedirs(os.path.join(store, "sub"))
        store_link = os.path.join(scratch, "storelink")
        os.symlink(store, store_link)
        hop = os.path.join(scratch, "hop")
        os.symlink(os.path.join(store, "second.dat"), hop)
        node = self.started_node()
        rpc = node.rpc()
        wallets = os.path.join(node.netdir, "wallets")
        # name, where its file goes, the text of its link
        linked = [
            ("to_file", os.path.join(store, "kept.dat"), os.path.join(store, "kept.dat")),
            ("to_link", os.path.join(store, "second.dat"), hop),
            ("relative", os.path.join(store, "rel.dat"),
             os.path.relpath(os.path.join(store, "rel.dat"), os.path.join(wallets, "relative"))),
            ("via_folder", os.path.join(store, "sub", "wallet.dat"), os.path.join(store_link, "sub", "wallet.dat")),
        ]
        rpc.call("createwallet", "a")
        kept = {}
        for name, target, link_text in linked:
            rpc.call("createwallet", name)
            label_some_addresses(rpc, name, name)
            kept[name] = contents(rpc, name)
            rpc.call("unloadwallet", name)
            os.rename(os.path.join(wallets, name, "wallet.dat"), target)
            os.symlink(link_text, os.path.join(wallets, name, "wallet.dat"))
            rpc.call("loadwallet", name)
            rpc.call("unloadwallet", name)
        listed = [w["name"] for w in rpc.call("listwalletdir")["wallets"]]
        self.assertEqual(sorted(n for n in listed if n != "a"), sorted(name for name, _, _ in linked))

        targets = [target for _, target, _ in linked]
        self.assert_backups_refused(node, rpc, "a", [
            targets[0], targets[0] + "-journal", os.path.join(store_link, "kept.dat-wal"),
            hop, targets[1], targets[1] + "-shm",
            targets[2], os.path.join(store_link, "rel.dat-journal"),
            targets[3], os.path.join(store_link, "sub", "wallet.dat"), targets[3] + "-wal",
        ], victims=targets)
        self.assertTrue(os.path.islink(hop))
        for side in ("-journal", "-wal", "-shm"):
            self.assertFalse([t for t in targets if os.path.exists(t + side)], side)
        self.assertIsNone(on(rpc, "a", "backupwallet", os.path.join(store, "copy.bak")))
        self.assertTrue(os.path.isfile(os.path.join(store, "copy.bak")))
        for name, _, _ in linked:
            rpc.call("loadwallet", name)
            self.assertEqual(contents(rpc, name), kept[name], name)

    def test_backup_never_replaces_an_unloaded_wallet_this_node_made_outside_its_wallet_directory(self):
        """A wallet created at an absolute path outside the wallet directory
        and named by no start-up list, then unloaded: a backup onto its file
        or a side file, under each spelling (a ".." or "." step, a doubled
        separator, a link to its folder or to the folder above), is refused
        and leaves the file as it was. So is one onto the file of a second
        such wallet whose folder was moved after it was unloaded, a link to
        an empty folder put in its old place. Both load whole afterwards
        from where they lie; an ordinary backup beside them is written."""
        scratch = tempfile.mkdtemp(prefix="zarnock_e2e_outside_")
        self.addCleanup(shutil.rmtree, scratch, True)
        made = os.path.join(scratch, "outside", "made")
        moved_from = os.path.join(scratch, "outside", "moved")
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "a")
        for name in (made, moved_from):
            rpc.call("createwallet", name)
            label_some_addresses(rpc, name, "k")
        kept = {name: contents(rpc, name) for name in (made, moved_from)}
        for name in (made, moved_from):
            rpc.call("unloadwallet", name)
        moved_to = os.path.join(scratch, "moved_to")
        os.rename(moved_from, moved_to)
        os.makedirs(os.path.join(scratch, "empty"))
        os.symlink(os.path.join(scratch, "empty"), moved_from)
        os.symlink(made, os.path.join(scratch, "made_link"))
        os.symlink(os.path.dirname(made), os.path.join(scratch, "outside_link"))

        made_file = os.path.join(made, "wallet.dat")
        moved_file = os.path.join(moved_to, "wallet.dat")
        self.assert_backups_refused(node, rpc, "a", [
            made_file, made_file + "-journal", made_file + "-wal", made_file + "-shm",
            os.path.join(made, "..", "made", "wallet.dat"),
            os.path.join(made, ".", "wallet.dat-journal"),
            made.replace("/outside/", "/outside//") + "/wallet.dat",
            os.path.join(scratch, "made_link", "wallet.dat"),
            os.path.join(scratch, "outside_link", "made", "wallet.dat-wal"),
            moved_file, moved_file + "-journal",
        ], victims=[made_file, moved_file])
        for side in ("-journal", "-wal", "-shm"):
            self.assertFalse([f for f in (made_file, moved_file) if os.path.exists(f + side)], side)
        self.assertIsNone(on(rpc, "a", "backupwallet", os.path.join(made, "copy.bak")))
        self.assertTrue(os.path.isfile(os.path.join(made, "copy.bak")))

        for name, load_from in ((made, made), (moved_from, moved_to)):
            rpc.call("loadwallet", load_from)
            self.assertEqual(contents(rpc, load_from), kept[name], name)

    def test_backup_never_replaces_an_unloaded_wallet_whose_folder_is_a_bind_mount(self):
        """The folder of wallet "M" is a bind mount of a folder elsewhere:
        with "M" unloaded, a backup onto the file or journal at the mount's
        source is refused, the file is left as it was and "M" loads whole;
        an ordinary backup there is still written."""
        node, rpc, kept = self.node_with_unloaded_wallet("M")
        wallets = os.path.join(node.netdir, "wallets")
        with contextlib.ExitStack() as stack:
            source = os.path.join(self.scratch_dir(stack), "M_real")
            os.rename(os.path.join(wallets, "M"), source)
            os.makedirs(os.path.join(wallets, "M"))
            self.mounted(stack, mounts.bind_mount(source, os.path.join(wallets, "M")), "bind mount",
                         nodes_inside=True)
            m_file = os.path.join(source, "wallet.dat")
            self.assert_backups_refused(node, rpc, "a", [m_file, m_file + "-journal"], victims=[m_file])
            self.assertFalse(os.path.exists(m_file + "-journal"))
            self.assertIsNone(on(rpc, "a", "backupwallet", os.path.join(source, "copy.bak")))
            rpc.call("loadwallet", "M")
            self.assertEqual(contents(rpc, "M"), kept)
            node.stop()

    def test_backup_on_exfat_refuses_a_non_ascii_letter_case_of_another_nodes_wallet(self):
        """Node 2 keeps its wallets on exFAT, which folds "é" and "É": node 1
        refuses backups onto "É/wallet.dat" and its kin while node 2 holds
        "é", and onto "Ü/wallet.dat" of node 2's unloaded "ü"; both files are
        left as they were and both wallets load whole. An ordinary backup
        to a new name with such letters on the same file system works."""
        with contextlib.ExitStack() as stack:
            mount_point, wallets = self.exfat_wallets(stack)
            node1 = self.started_node()
            node2 = self.started_node(["-walletdir=" + wallets])
            rpc1, rpc2 = node1.rpc(), node2.rpc()
            rpc1.call("createwallet", "a")
            for name in ("é", "ü"):
                rpc2.call("createwallet", name)
                label_some_addresses(rpc2, name, name)
            kept = {name: contents(rpc2, name) for name in ("é", "ü")}
            rpc2.call("unloadwallet", "ü")
            victims = [os.path.join(wallets, "é", "wallet.dat"), os.path.join(wallets, "ü", "wallet.dat")]
            self.assert_backups_refused(node1, rpc1, "a", [
                os.path.join(wallets, "É", "wallet.dat"),
                os.path.join(wallets, "É", "WALLET.DAT"),
                os.path.join(wallets, "É", "wallet.dat-journal"),
                os.path.join(wallets, "Ü", "wallet.dat"),
            ], victims=victims)
            self.assertEqual(sorted(os.listdir(wallets)), ["é", "ü"])
            fresh = os.path.join(mount_point, "kopie-é.bak")
            self.assertIsNone(on(rpc1, "a", "backupwallet", fresh))
            self.assertIsNone(on(rpc1, "a", "backupwallet", fresh))
            self.assertEqual(rpc1.call("restorewallet", "from_fresh", fresh)["name"], "from_fresh")

            rpc2.call("unloadwallet", "é")
            for name in ("é", "ü"):
                rpc2.call("loadwallet", name)
                self.assertEqual(contents(rpc2, name), kept[name], name)
            node1.stop()
            node2.stop()


if __name__ == "__main__":
    unittest.main()
