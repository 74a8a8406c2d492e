"""A backup never replaces a file the node keeps: its block and undo files,
the block index, chain state and index stores, the settings, peers, ban
list, mempool and fee estimate files, the cookie, the lock, the PID file,
the configuration files (the data directory's own, there or not, -conf and
every file they include), the debug log, the -asmap file and the -loadblock
files, in the data directory or wherever -blocksdir, -settings, -conf, -pid,
-debuglogfile, -asmap and -loadblock put them, reached by
their own paths, through a link, a bind mount or, on exFAT, another letter
case; nor is a new file written inside the node's stores. Each refused file
is left as it was, and the node starts again and serves block 2. The bind
mount and exFAT cases need root, /dev/fuse and Debian's exfatprogs and
exfat-fuse; they are skipped, saying why, where the machine cannot mount."""

import contextlib
import os
import shutil
import signal
import tempfile
import threading
import unittest

import wallet_rpc_test as wr
from framework import messages as m
from framework import mounts
from framework.io_fault import IO_FAULT_SHIM, Hold, start_with_holds
from framework.mining import with_descriptor_checksum
from framework.node import TestNode
from framework.rpc import outcome
from framework.testcase import recent_chain, wait_until, write_block_file
from wallet_files_test import MountedWalletsCase, on, snapshot

# The files of a network data directory that a run of the node below leaves
# behind, relative to it, and new names inside its stores.
DATA_DIR_FILES = [
    "blocks/blk00000.dat", "blocks/rev00000.dat", "blocks/xor.dat", "blocks/index/CURRENT",
    "chainstate/CURRENT", "indexes/txindex/CURRENT", "settings.json", "peers.dat", "banlist.json",
    "mempool.dat", "fees/block_policy_estimates.dat", ".cookie", ".lock", "zarnockd.pid",
]
NEW_IN_DATA_DIR = ["blocks/new.bak", "blocks/index/new.bak", "chainstate/new.bak", "indexes/new.bak",
                   "indexes/txindex/new.bak", "anchors.dat", "fees/new.bak"]


def write_text(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class LogElsewhereNode(TestNode):
    """A node whose -debuglogfile is `log_path`."""

    def __init__(self, log_path, extra_args=()):
        super().__init__(list(extra_args) + ["-debuglogfile=" + log_path])
        self.log_path = log_path

    @property
    def debug_log(self):
        return self.log_path


class BackupNodeFilesTest(MountedWalletsCase):
    def prepared_node(self, node):
        """Starts `node` with a transaction index, mines three blocks, makes a
        wallet "a" that loads at start-up (which writes the settings file)
        and bans an address, then restarts it, so that the stop has written
        the peers, ban list, mempool and fee estimate files."""
        node.start(["-txindex=1"])
        node.wait_until_ready()
        rpc = node.rpc()
        rpc.call("generatetodescriptor", 3, with_descriptor_checksum("raw(51)"))
        rpc.call("createwallet", "a", False, False, "", False, True, True)
        rpc.call("setban", "192.0.2.1", "add")
        node.stop()
        return self.restarted(node)

    def restarted(self, node):
        node.start(["-txindex=1"])
        node.wait_until_ready()
        return node.rpc()

    def started_node_to_be_moved(self):
        """A node started on a data directory at a new folder's name: the
        folder holding that name, the name, the name it is to be moved to,
        and the node."""
        root = tempfile.mkdtemp(prefix="zarnock_e2e_moved_")
        self.addCleanup(shutil.rmtree, root, True)
        named, moved = os.path.join(root, "L"), os.path.join(root, "Aold")
        os.mkdir(named)
        node = self.new_node(datadir=named)
        node.start()
        node.wait_until_ready()
        return root, named, moved, node

    def assert_node_files_kept(self, node, rpc, existing, new, log_path):
        """Backups onto each of `existing` (pairs of a destination and the
        file it reaches) and each of `new` (names that must stay unused)
        are refused; each existing file keeps its bytes, the debug log at
        `log_path` only grows, and nothing appears under the new names.
        Then the node starts again and serves block 2."""
        for _, victim in existing:
            self.assertIsNotNone(snapshot(victim), "the run left no %s" % victim)
        with open(log_path, "rb") as f:
            log_before = f.read()
        log_inode = os.stat(log_path).st_ino
        self.assert_backups_refused(node, rpc, "a", [d for d, _ in existing] + new,
                                    victims=[v for _, v in existing if v != log_path])
        self.assertEqual(os.stat(log_path).st_ino, log_inode)
        with open(log_path, "rb") as f:
            self.assertTrue(f.read().startswith(log_before), "the debug log was replaced")
        for destination in new:
            self.assertFalse(os.path.lexists(destination), destination)

        block_2 = rpc.call("getblockhash", 2)
        node.stop()
        rpc = self.restarted(node)
        self.assertEqual(rpc.call("getblock", block_2)["height"], 2)
        self.assertEqual(rpc.call("getblockcount"), 3)
        node.stop()

    def test_the_files_of_the_data_directory_directly_and_through_a_link(self):
        node = self.new_node()
        rpc = self.prepared_node(node)
        link = os.path.join(tempfile.mkdtemp(prefix="zarnock_e2e_datalink_"), "data")
        self.addCleanup(os.rmdir, os.path.dirname(link))
        self.addCleanup(os.unlink, link)
        os.symlink(node.netdir, link)
        existing = [(os.path.join(node.netdir, f), os.path.join(node.netdir, f))
                    for f in DATA_DIR_FILES + ["debug.log"]]
        existing += [(os.path.join(link, f), os.path.join(node.netdir, f))
                     for f in ("settings.json", "blocks/blk00000.dat", "chainstate/CURRENT")]
        new = [os.path.join(node.netdir, f) for f in NEW_IN_DATA_DIR] + [os.path.join(link, "chainstate", "x")]
        # The configuration file the next start would read, not there yet.
        new.append(os.path.join(node.datadir, "zarnock.conf"))
        self.assert_node_files_kept(node, rpc, existing, new, node.debug_log)

    def test_the_files_of_another_nodes_data_directory(self):
        """Another node's data directory, known by the lock file it keeps
        even after that node stopped: its peers file, a file of its chain
        state and its unloaded wallet are refused and keep their bytes, and
        that node then loads its wallet with its own keys."""
        other = self.new_node()
        rpc_other = self.prepared_node(other)
        rpc_other.call("createwallet", "wu1")
        own_address = on(rpc_other, "wu1", "getnewaddress")
        rpc_other.call("unloadwallet", "wu1")
        other.stop()
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "b")
        folder = os.path.realpath(other.netdir)
        victims = [os.path.join(folder, name) for name in
                   ("peers.dat", os.path.join("chainstate", "CURRENT"), os.path.join("wallets", "wu1", "wallet.dat"))]
        self.assert_backups_refused(node, rpc, "b", victims, victims=victims)
        for victim in victims:
            refusal = "Refusing to write a backup to '%s': it lies in the data folder '%s' of another node" % (
                victim, folder)
            self.assertTrue(any(refusal in line for line in node.log_lines()), refusal)
        node.stop()
        rpc_other = self.restarted(other)
        rpc_other.call("loadwallet", "wu1")
        self.assertTrue(on(rpc_other, "wu1", "getaddressinfo", own_address)["ismine"])
        other.stop()

    def test_the_top_of_another_nodes_data_directory(self):
        """Another running node's data directory top, whose lock file lies
        in its network folder: its configuration file and a new name there
        are refused by a backup, a map export and a UTXO snapshot dump of
        this node, and left as they were; that node then starts again with
        its own configuration."""
        other = self.new_node()
        conf = os.path.join(other.datadir, "zarnock.conf")
        write_text(conf, "# the other node's configuration\n")
        with open(conf, "rb") as f:
            conf_bytes = f.read()
        rpc_other = self.restarted(other)
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "b")
        top = os.path.realpath(other.datadir)
        destinations = [os.path.join(top, "zarnock.conf"), os.path.join(top, "newname")]
        self.assert_backups_refused(node, rpc, "b", destinations, victims=[conf])
        why = "it lies in the data folder '%s' of another node (its subfolder 'regtest' holds its .lock file)" % top
        for destination in destinations:
            with self.subTest(destination=destination):
                lines = [line for line in node.log_lines() if "Refusing to write a backup to '%s'" % destination in line]
                self.assertTrue(any(line.endswith(why) for line in lines), lines)
                self.assertEqual(
                    outcome(lambda: rpc.call("exportasmap", destination)),
                    ("error", -1, "The asmap export is not written to %s: %s. Choose another path" % (destination, why)))
                # A dump never replaces a file, nor tells the user to move
                # another node's out of its way; a new name there is refused too.
                dumped = "The snapshot is not written to %s: %s. Choose another path" % (destination, why)
                self.assertEqual(outcome(lambda: rpc.call("dumptxoutset", destination, "latest")),
                                 ("error", -8, dumped))
                with open(conf, "rb") as f:
                    self.assertEqual(f.read(), conf_bytes)
        self.assertFalse(os.path.lexists(destinations[1]))
        self.assertEqual(sorted(n for n in os.listdir(top) if n.endswith(".tmp") or n.endswith(".incomplete")), [])
        node.stop()
        rpc_other.call("getblockcount")
        other.stop()
        self.restarted(other).call("getblockcount")
        other.stop()

    def test_a_moved_data_directory_and_another_node_at_its_old_name(self):
        """The running node's data directory moved away and another node
        started at its old name: a backup, a map export and a UTXO snapshot
        dump of the first node into the folder at that name are refused as
        the other node's and leave its files as they were; into the moved
        folder, the first node's own, they are written, but not onto the
        files the node keeps there."""
        root, named, moved, node = self.started_node_to_be_moved()
        # The client reads the cookie now: the file's name is the other node's soon.
        rpc = node.rpc()
        rpc.call("createwallet", "a")
        os.rename(named, moved)
        os.mkdir(named)
        other = self.started_node(datadir=named)
        other_netdir = os.path.realpath(other.netdir)
        notes = os.path.join(other_netdir, "notes.txt")
        write_text(notes, "the other node's notes\n")
        moved_netdir = os.path.join(os.path.realpath(moved), "regtest")
        moved_log = os.path.join(moved_netdir, "debug.log")

        def moved_log_lines():
            with open(moved_log, "rb") as f:
                return f.read().decode("utf-8", "replace").splitlines()

        why = "it lies in the data folder '%s' of another node (the folder holds its .lock file)" % other_netdir
        destinations = [notes, os.path.join(other_netdir, "new.dat")]
        self.assert_backups_refused(node, rpc, "a", destinations, victims=[notes], log_lines=moved_log_lines)
        for destination in destinations:
            with self.subTest(destination=destination):
                self.assertTrue(any(line.endswith("Refusing to write a backup to '%s': %s" % (destination, why))
                                    for line in moved_log_lines()))
                self.assertEqual(
                    outcome(lambda: rpc.call("exportasmap", destination)),
                    ("error", -1, "The asmap export is not written to %s: %s. Choose another path" % (destination, why)))
        self.assertEqual(outcome(lambda: rpc.call("dumptxoutset", destinations[1], "latest")),
                         ("error", -8, "The snapshot is not written to %s: %s. Choose another path"
                          % (destinations[1], why)))
        self.assertEqual([n for n in os.listdir(other_netdir) if n.endswith((".tmp", ".incomplete"))], [])
        self.assertFalse(os.path.lexists(destinations[1]))
        with open(notes) as f:
            self.assertEqual(f.read(), "the other node's notes\n")

        # The moved folder is still the node's own.
        self.assertIsNone(on(rpc, "a", "backupwallet", os.path.join(moved_netdir, "a.bak")))
        self.assertEqual(rpc.call("exportasmap", os.path.join(moved_netdir, "map.asmap"))["path"],
                         os.path.join(moved_netdir, "map.asmap"))
        self.assertEqual(rpc.call("dumptxoutset", os.path.join(moved_netdir, "snap.dat"), "latest")["path"],
                         os.path.join(moved_netdir, "snap.dat"))
        for name in ("a.bak", "map.asmap", "snap.dat"):
            self.assertTrue(os.path.isfile(os.path.join(moved_netdir, name)), name)
        # The files it keeps there are listed by the old name and are still its own.
        cookie = os.path.join(moved_netdir, ".cookie")
        with open(cookie, "rb") as f:
            cookie_bytes = f.read()
        for destination, kept in ((cookie, os.path.join(node.netdir, ".cookie")),
                                  (os.path.join(moved_netdir, "blocks", "new.dat"),
                                   os.path.join(node.netdir, "blocks"))):
            with self.subTest(destination=destination):
                what = "folder" if kept.endswith("blocks") else "file"
                own = ("it is the node's own %s '%s', which lies in '%s' since that data folder was moved "
                       "while the node ran" % (what, kept, os.path.dirname(destination)))
                self.assertEqual(
                    outcome(lambda: rpc.call("exportasmap", destination)),
                    ("error", -1, "The asmap export is not written to %s: %s. Choose another path" % (destination, own)))
        with open(cookie, "rb") as f:
            self.assertEqual(f.read(), cookie_bytes)
        self.assertFalse(os.path.lexists(os.path.join(moved_netdir, "blocks", "new.dat")))

        # A lock file's name is no name for an export or a backup: a folder
        # of the user's holding a .lock file would count as a node's.
        user = os.path.join(root, "user")
        os.mkdir(user)
        lock_name = ("its name ends in \".lock\", as lock files' names do: a file named .lock marks a node's data "
                     "folder, and a running program may hold any such file to keep others from a file of its stem")
        for name in (".lock", "notes.lock"):
            destination = os.path.join(user, name)
            with self.subTest(destination=destination):
                self.assert_backups_refused(node, rpc, "a", [destination], log_lines=moved_log_lines)
                self.assertTrue(any(line.endswith("Refusing to write a backup to '%s': %s" % (destination, lock_name))
                                    for line in moved_log_lines()))
                self.assertEqual(outcome(lambda: rpc.call("exportasmap", destination)),
                                 ("error", -1, "The asmap export is not written to %s: %s. Choose another path"
                                  % (destination, lock_name)))
                self.assertEqual(outcome(lambda: rpc.call("dumptxoutset", destination, "latest")),
                                 ("error", -8, "The snapshot is not written to %s: %s. Choose another path"
                                  % (destination, lock_name)))
        self.assertEqual(os.listdir(user), [])
        other.stop()
        rpc.call("stop")
        node.wait_for_exit()

    def test_a_moved_data_directory_with_nothing_at_its_old_name(self):
        """The running node's data directory moved away with nothing left at
        its old name: a map export of a new name in the moved folder, given
        whole or relative to the data directory, is written there, and the
        answer names where; the node's own files there stay refused."""
        root, named, moved, node = self.started_node_to_be_moved()
        rpc = node.rpc()
        os.rename(named, moved)
        moved_netdir = os.path.join(os.path.realpath(moved), "regtest")
        for given, written in ((os.path.join(moved_netdir, "m.map"), os.path.join(moved_netdir, "m.map")),
                               ("r1", os.path.join(moved_netdir, "r1"))):
            with self.subTest(given=given):
                self.assertEqual(rpc.call("exportasmap", given)["path"], written)
                self.assertTrue(os.path.isfile(written), written)
        self.assertFalse(os.path.lexists(named))
        peers = os.path.join(moved_netdir, "peers.dat")
        self.assertEqual(
            outcome(lambda: rpc.call("exportasmap", peers)),
            ("error", -1, "The asmap export is not written to %s: it is the node's own file '%s', which lies in '%s' since "
             "that data folder was moved while the node ran. Choose another path"
             % (peers, os.path.join(node.netdir, "peers.dat"), moved_netdir)))
        node.send_signal(signal.SIGKILL)
        node.wait_for_exit()

    def test_a_watch_only_export_into_another_nodes_data_folder(self):
        """A watch-only export of this node's wallet into another node's
        data folder, running or stopped, is refused and creates nothing
        there: its absent configuration file, its cookie and PID file, a new
        name in its network folder, at its top and in its wallets folder.
        That node then starts again and its client reaches it."""
        other = self.new_node()
        other.start()
        other.wait_until_ready()
        rpc_other = other.rpc()
        rpc_other.call("createwallet", "wo")
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "b")
        top = os.path.realpath(other.datadir)
        netdir = os.path.realpath(other.netdir)
        running = [os.path.join(top, "zarnock.conf"), os.path.join(top, "newtop"),
                   os.path.join(netdir, "new.dat"), os.path.join(netdir, "wallets", "loose")]
        stopped = [os.path.join(netdir, ".cookie"), os.path.join(netdir, "zarnockd.pid")]

        def assert_refused(destinations):
            for destination in destinations:
                with self.subTest(destination=destination):
                    self.assertFalse(os.path.lexists(destination), destination)
                    failed = wr.outcome_on(rpc, "/wallet/b", "exportwatchonlywallet", destination)
                    self.assertEqual(failed[:2], ("error", -4), failed)
                    self.assertTrue(failed[2].startswith(
                        "Cannot write %s: it lies in the data folder '%s' of another node" % (
                            destination, top if os.path.dirname(destination) == top else netdir)), failed)
                    self.assertFalse(os.path.lexists(destination), destination)
            for folder in (top, netdir, os.path.join(netdir, "wallets")):
                self.assertEqual([n for n in os.listdir(folder) if n.endswith((".tmp", ".export"))], [], folder)

        assert_refused(running)
        other.stop()
        assert_refused(stopped)
        node.stop()
        rpc_other = self.restarted(other)
        self.assertEqual(rpc_other.call("getblockcount"), 0)
        rpc_other.call("loadwallet", "wo")
        self.assertEqual(sorted(w["name"] for w in rpc_other.call("listwalletdir")["wallets"]), ["wo"])
        other.stop()

    def test_options_and_wallet_paths_in_another_nodes_data_folder(self):
        """A place inside another running node's data folder, its network
        folder or its top (or that folder itself), named by -debuglogfile,
        -pid, -rpccookiefile, -walletdir or -blocksdir, refuses the start, naming the option, the place and the
        folder, and nothing is written there; a wallet path there is refused
        with the wallet's name and the folder (loadwallet, createwallet and restorewallet), and that node then
        loads its wallet with its own keys."""
        other = self.new_node()
        conf = os.path.join(other.datadir, "zarnock.conf")
        write_text(conf, "# the other node's configuration\n")
        rpc_other = self.restarted(other)
        rpc_other.call("createwallet", "wu")
        own_address = on(rpc_other, "wu", "getnewaddress")
        rpc_other.call("unloadwallet", "wu")
        top = os.path.realpath(other.datadir)
        netdir = os.path.join(top, "regtest")
        os.mkdir(os.path.join(top, "bd"))
        in_netdir = "it lies in the data folder '%s' of another node (the folder holds its .lock file)" % netdir
        in_top = ("it lies in the data folder '%s' of another node (its subfolder 'regtest' holds its .lock file)"
                  % top)
        written = "nothing is written there. Choose another path"
        cases = [
            ("-debuglogfile", "the debug log file", os.path.join(netdir, "newlog"), in_netdir, written),
            ("-debuglogfile", "the debug log file", conf, in_top, written),
            ("-pid", "the PID file", os.path.join(netdir, "b.pid"), in_netdir, written),
            ("-walletdir", "the wallet directory", os.path.join(netdir, "wallets"), in_netdir,
             "no wallet is read or made there. Choose another folder"),
            ("-blocksdir", "the blocks directory", os.path.join(top, "bd"), in_top,
             "no block is read or written there. Choose another folder"),
            # The other node's data folder itself, named as the place.
            ("-blocksdir", "the blocks directory", top, in_top,
             "no block is read or written there. Choose another folder"),
            ("-walletdir", "the wallet directory", netdir, in_netdir,
             "no wallet is read or made there. Choose another folder"),
            ("-rpccookiefile", "the cookie file", os.path.join(netdir, "c2"), in_netdir, written),
        ]
        placeholder = {"-debuglogfile": "<file>", "-pid": "<file>", "-walletdir": "<dir>", "-blocksdir": "<dir>",
                       "-rpccookiefile": "<file>"}
        for option, what, place, why, way_out in cases:
            with self.subTest(option=option, place=place):
                before = sorted(os.listdir(netdir)), sorted(os.listdir(top))
                node = self.new_node(["%s=%s" % (option, place)])
                node.start()
                self.assertNotEqual(node.wait_for_exit(), 0)
                self.assertIn("Error: Cannot use %s '%s': %s; %s with %s=%s.\n"
                              % (what, place, why, way_out, option, placeholder[option]), node.stderr())
                self.assertEqual((sorted(os.listdir(netdir)), sorted(os.listdir(top))), before)
                with open(conf) as f:
                    self.assertEqual(f.read(), "# the other node's configuration\n")

        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "b")
        backup = os.path.join(node.datadir, "b.bak")
        self.assertIsNone(on(rpc, "b", "backupwallet", backup))
        for method, params in (("loadwallet", [os.path.join(netdir, "wallets", "wu")]),
                               ("createwallet", [os.path.join(netdir, "wallets", "newb")]),
                               ("restorewallet", [os.path.join(netdir, "wallets", "rest"), backup]),
                               ("createwallet", [os.path.join(top, "newtop")])):
            with self.subTest(method=method, path=params[0]):
                where, why = (top, in_top) if params[0].startswith(os.path.join(top, "newtop")) else (netdir, in_netdir)
                failed = outcome(lambda: rpc.call(method, *params))
                self.assertEqual(failed[0], "error")
                self.assertIn("Cannot use the wallet \"%s\" at '%s': %s. Load it in the node whose data folder "
                              "that is, or choose a path outside that folder." % (params[0], params[0], why),
                              failed[2])
        self.assertEqual(sorted(os.listdir(os.path.join(netdir, "wallets"))), ["wu"])
        self.assertFalse(os.path.lexists(os.path.join(top, "newtop")))
        node.stop()
        rpc_other.call("loadwallet", "wu")
        self.assertTrue(on(rpc_other, "wu", "getaddressinfo", own_address)["ismine"])
        other.stop()

    def test_wallet_paths_through_links_into_another_running_nodes_folder(self):
        """A wallet path that leads through a link into another running
        node's data folder (a link in the user's folder or in this node's own
        wallets folder, to that node's unloaded wallet or to an empty folder
        of its wallets folder) is refused by loadwallet, createwallet,
        restorewallet and -wallet at start, naming the link; listwalletdir
        leaves such a link out; nothing is made there, and that node then
        loads its wallet, whose address is its own only."""
        other = self.started_node()
        rpc_other = other.rpc()
        rpc_other.call("createwallet", "wu")
        own_address = on(rpc_other, "wu", "getnewaddress")
        rpc_other.call("unloadwallet", "wu")
        wallets = os.path.join(os.path.realpath(other.netdir), "wallets")
        for empty in ("emc", "emr"):
            os.mkdir(os.path.join(wallets, empty))
        user = os.path.realpath(tempfile.mkdtemp(prefix="zarnock_e2e_user_"))
        self.addCleanup(shutil.rmtree, user, ignore_errors=True)

        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "b")
        backup = os.path.join(node.datadir, "b.bak")
        self.assertIsNone(on(rpc, "b", "backupwallet", backup))

        def in_link(link):
            return ("it leads (through the link '%s') into the data folder '%s' of another node (the folder holds "
                    "its .lock file)" % (link, os.path.dirname(wallets)))

        links = {os.path.join(user, "mywallet"): os.path.join(wallets, "wu"),
                 os.path.join(node.netdir, "wallets", "lnkwu"): os.path.join(wallets, "wu"),
                 os.path.join(user, "lc"): os.path.join(wallets, "emc"),
                 os.path.join(user, "lr"): os.path.join(wallets, "emr")}
        for link, target in links.items():
            os.symlink(target, link)
        before = sorted(os.listdir(wallets)), sorted(os.listdir(os.path.join(wallets, "wu")))
        self.assertEqual([entry["name"] for entry in rpc.call("listwalletdir")["wallets"]], ["b"])
        for method, name, params, link in (
                ("loadwallet", os.path.join(user, "mywallet"), [], os.path.join(user, "mywallet")),
                ("loadwallet", "lnkwu", [], os.path.join(node.netdir, "wallets", "lnkwu")),
                ("createwallet", os.path.join(user, "lc"), [], os.path.join(user, "lc")),
                ("restorewallet", os.path.join(user, "lr"), [backup], os.path.join(user, "lr"))):
            with self.subTest(method=method, name=name):
                failed = outcome(lambda: rpc.call(method, name, *params))
                self.assertEqual(failed[0], "error")
                path = name if os.path.isabs(name) else link
                self.assertIn("Cannot use the wallet \"%s\" at '%s': %s. Load it in the node whose data folder "
                              "that is, or choose a path outside that folder." % (name, path, in_link(link)),
                              failed[2])
        self.assertEqual(rpc.call("listwallets"), ["b"])
        self.assertFalse(on(rpc, "b", "getaddressinfo", own_address)["ismine"])
        self.assertEqual((sorted(os.listdir(wallets)), sorted(os.listdir(os.path.join(wallets, "wu")))), before)
        for empty in ("emc", "emr"):
            self.assertEqual(os.listdir(os.path.join(wallets, empty)), [])
        rpc_other.call("loadwallet", "wu")
        self.assertTrue(on(rpc_other, "wu", "getaddressinfo", own_address)["ismine"])
        rpc_other.call("unloadwallet", "wu")
        node.stop()

        link = os.path.join(user, "mywallet")
        starting = self.new_node(["-wallet=" + link])
        starting.start()
        self.assertNotEqual(starting.wait_for_exit(), 0)
        self.assertIn("Cannot use the wallet \"%s\" at '%s': %s. Load it in the node whose data folder that is, "
                      "or choose a path outside that folder." % (link, link, in_link(link)), starting.stderr())
        rpc_other.call("loadwallet", "wu")
        self.assertTrue(on(rpc_other, "wu", "getaddressinfo", own_address)["ismine"])
        other.stop()

    def test_wallet_files_that_are_links_or_second_names_of_another_running_nodes_files(self):
        """A createwallet whose wallet file is a link (dangling, into an empty
        folder of another running node's wallets folder, or to that node's
        .lock) is refused, naming the link, and nothing is made or
        written where it leads; a loadwallet of a second name (a hard link)
        of that node's unloaded wallet is refused, and that node then loads
        its wallet, whose address is its own only."""
        other = self.started_node()
        rpc_other = other.rpc()
        rpc_other.call("createwallet", "wu")
        other_address = on(rpc_other, "wu", "getnewaddress")
        rpc_other.call("unloadwallet", "wu")
        netdir = os.path.realpath(other.netdir)
        wallets = os.path.join(netdir, "wallets")
        os.mkdir(os.path.join(wallets, "new1"))
        lock = os.path.join(netdir, ".lock")
        with open(lock, "rb") as f:
            lock_bytes = f.read()
        user = os.path.realpath(tempfile.mkdtemp(prefix="zarnock_e2e_user_"))
        self.addCleanup(shutil.rmtree, user, ignore_errors=True)
        node = self.started_node()
        rpc = node.rpc()

        for folder, target in (("G1", os.path.join(wallets, "new1", "wallet.dat")), ("G2", lock)):
            with self.subTest(target=target):
                path = os.path.join(user, folder)
                os.mkdir(path)
                link = os.path.join(path, "wallet.dat")
                os.symlink(target, link)
                failed = outcome(lambda: rpc.call("createwallet", path))
                self.assertEqual(failed[0], "error")
                self.assertIn("Cannot create the wallet \"%s\" at '%s': its file '%s' is a link (to '%s'); a new "
                              "wallet is made only where no file is. Remove the link, or choose another path."
                              % (path, path, link, target), failed[2])
        self.assertEqual(os.listdir(os.path.join(wallets, "new1")), [])
        with open(lock, "rb") as f:
            self.assertEqual(f.read(), lock_bytes)
        self.assertNotIn("new1", [entry["name"] for entry in rpc_other.call("listwalletdir")["wallets"]])

        second = os.path.join(user, "F")
        os.mkdir(second)
        os.link(os.path.join(wallets, "wu", "wallet.dat"), os.path.join(second, "wallet.dat"))
        failed = outcome(lambda: rpc.call("loadwallet", second))
        self.assertEqual(failed[0], "error")
        self.assertIn("Cannot use the wallet \"%s\" at '%s': its file has 2 names (hard links), so another node "
                      "may use it under another name. Remove its other names (keep a copy with backupwallet "
                      "instead), or choose another path." % (second, second), failed[2])
        self.assertEqual(rpc.call("listwallets"), [])
        self.assertEqual(sorted(os.listdir(second)), ["wallet.dat"])
        os.remove(os.path.join(second, "wallet.dat"))
        rpc_other.call("loadwallet", "wu")
        self.assertTrue(on(rpc_other, "wu", "getaddressinfo", other_address)["ismine"])
        node.stop()
        other.stop()

    def held_call_with_link_re_pointed(self, holds, link, targets, call):
        """Runs `call` while `link` is re-pointed once at each hold of
        `holds` the node reaches, to the target of `targets` paired with
        that hold, in whatever order the holds are reached; once the call
        has answered, the holds not reached are let go. The call's outcome
        and the targets that were reached."""
        answered = []
        caller = threading.Thread(target=lambda: answered.append(outcome(call)))
        caller.start()
        reached = []
        waiting = list(zip(holds, targets))
        while waiting:
            wait_until(lambda: answered or any(os.path.exists(hold.gate + ".held") for hold, _ in waiting))
            held = [(hold, target) for hold, target in waiting if os.path.exists(hold.gate + ".held")]
            if not held:
                break
            hold, target = held[0]
            os.symlink(target, link + ".new")
            os.rename(link + ".new", link)
            reached.append(target)
            waiting.remove((hold, target))
            hold.release()
        caller.join()
        for hold in holds:
            hold.release()
        return answered[0], reached

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library (IO_FAULT_SHIM)")
    def test_a_wallet_link_re_pointed_at_each_open_of_its_file(self):
        """A link to this node's own wallet, re-pointed once at each of the
        first three opens of its wallet file (own, another running node's
        unloaded wallet, own), by path and by name: the load gives this
        node its own wallet or is refused, never the other node's; that node
        then loads its wallet, and the two give out different addresses."""
        other = self.started_node()
        rpc_other = other.rpc()
        rpc_other.call("createwallet", "wu")
        other_address = on(rpc_other, "wu", "getnewaddress")
        rpc_other.call("unloadwallet", "wu")
        wallets = os.path.join(os.path.realpath(other.netdir), "wallets")
        user = os.path.realpath(tempfile.mkdtemp(prefix="zarnock_e2e_user_"))
        self.addCleanup(shutil.rmtree, user, ignore_errors=True)
        own = os.path.join(user, "own")
        gates = os.path.join(user, "gates")
        os.mkdir(gates)

        for row, by_name in enumerate((False, True)):
            with self.subTest(by_name=by_name):
                node = self.new_node()
                link = (os.path.join(node.netdir, "wallets", "lnk") if by_name
                        else os.path.join(user, "L%d" % row))
                ending = os.path.join(os.path.basename(os.path.dirname(link)), os.path.basename(link),
                                      "wallet.dat")
                holds = [Hold("open", ending, os.path.join(gates, "r%dg%d" % (row, i))) for i in range(3)]
                start_with_holds(node, holds)
                rpc = node.rpc()
                if row == 0:
                    rpc.call("createwallet", own)
                    rpc.call("unloadwallet", own)
                name = os.path.basename(link) if by_name else link
                targets = [own, os.path.join(wallets, "wu"), own]
                os.symlink(targets[0], link)
                # The next row starts afresh whatever this one found.
                try:
                    before = sorted(os.listdir(wallets))
                    answer, reached = self.held_call_with_link_re_pointed(
                        holds, link, targets, lambda: node.rpc().call("loadwallet", name))
                    self.assertIn(os.path.join(wallets, "wu"), reached)
                    if answer[0] == "ok":
                        self.assertFalse(on(rpc, name, "getaddressinfo", other_address)["ismine"])
                    rpc_other.call("loadwallet", "wu")
                    self.assertTrue(on(rpc_other, "wu", "getaddressinfo", other_address)["ismine"])
                    if answer[0] == "ok":
                        self.assertNotEqual(on(rpc, name, "getnewaddress"), on(rpc_other, "wu", "getnewaddress"))
                    self.assertEqual(sorted(os.listdir(wallets)), before)
                finally:
                    node.stop()
                    os.remove(link)
                    if "wu" in rpc_other.call("listwallets"):
                        rpc_other.call("unloadwallet", "wu")
        other.stop()

    def other_nodes_folder_and_a_users_link(self):
        """Another running node with an empty folder `new` in its wallets
        folder; a user's folder with an empty folder `e`, a link `L` to it
        and a folder for the holds' gates."""
        other = self.started_node()
        new = os.path.join(os.path.realpath(other.netdir), "wallets", "new")
        os.mkdir(new)
        user = os.path.realpath(tempfile.mkdtemp(prefix="zarnock_e2e_user_"))
        self.addCleanup(shutil.rmtree, user, ignore_errors=True)
        empty, link, gates = (os.path.join(user, name) for name in ("e", "L", "gates"))
        os.mkdir(empty)
        os.mkdir(gates)
        os.symlink(empty, link)
        return other, new, user, empty, link, gates

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library (IO_FAULT_SHIM)")
    def test_a_restore_at_a_link_re_pointed_while_it_places_its_file(self):
        """A restore at a link to an empty folder of the user's, re-pointed
        to an empty folder of another running node's wallets folder as the
        restored copy is made, and back when the folder is next opened:
        nothing of the restore is left in that node's folder, which lists no
        wallet of it."""
        other, new, user, empty, link, gates = self.other_nodes_folder_and_a_users_link()
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "b")
        backup = os.path.join(node.datadir, "b.bak")
        self.assertIsNone(on(rpc, "b", "backupwallet", backup))
        node.stop()
        # Restarted with the holds, so that the restore's own opens are the
        # first ones they meet.
        folder = os.path.join(os.path.basename(user), "L")
        holds = [Hold("open", folder, os.path.join(gates, "f1")), Hold("open", folder, os.path.join(gates, "f2")),
                 Hold("open", ".tmp", os.path.join(gates, "copy")), Hold("open", folder, os.path.join(gates, "f3"))]
        start_with_holds(node, holds)

        answer, reached = self.held_call_with_link_re_pointed(
            holds, link, [empty, empty, new, empty], lambda: node.rpc().call("restorewallet", link, backup))
        self.assertIn(new, reached)
        self.assertEqual(os.listdir(new), [])
        if answer[0] == "ok":
            self.assertIn("wallet.dat", os.listdir(empty))
        self.assertNotIn("new", [entry["name"] for entry in other.rpc().call("listwalletdir")["wallets"]])
        node.stop()
        other.stop()

    @unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library (IO_FAULT_SHIM)")
    def test_a_creation_at_a_link_re_pointed_while_it_makes_its_file(self):
        """A creation at a link to an empty folder of the user's, re-pointed
        to an empty folder of another running node's wallets folder as the
        new file is made, and back when the folder is next opened: nothing
        is left in that node's folder, which lists no wallet of it."""
        other, new, user, empty, link, gates = self.other_nodes_folder_and_a_users_link()
        folder = os.path.join(os.path.basename(user), "L")
        holds = [Hold("open", os.path.join(folder, "wallet.dat"), os.path.join(gates, "file")),
                 Hold("open", folder, os.path.join(gates, "folder"))]
        node = self.new_node()
        start_with_holds(node, holds)

        answer, reached = self.held_call_with_link_re_pointed(
            holds, link, [new, empty], lambda: node.rpc().call("createwallet", link))
        # The folder is opened once whichever way the file is made.
        self.assertIn(empty, reached)
        self.assertEqual(os.listdir(new), [])
        if answer[0] == "ok":
            self.assertIn("wallet.dat", os.listdir(empty))
        self.assertNotIn("new", [entry["name"] for entry in other.rpc().call("listwalletdir")["wallets"]])
        node.stop()
        other.stop()

    def test_the_wallets_listed_after_a_move_of_the_data_directory(self):
        """The running node's data directory moved away and another node
        started at its old name with a wallet of its own: listwalletdir of
        the first node never lists the other node's wallets; it is refused
        as a load by name is, naming where its own wallets folder is now."""
        root, named, moved, node = self.started_node_to_be_moved()
        rpc = node.rpc()
        rpc.call("createwallet", "wa")
        rpc.call("createwallet", "wu")
        rpc.call("unloadwallet", "wu")
        os.rename(named, moved)
        os.mkdir(named)
        other = self.started_node(datadir=named)
        other.rpc().call("createwallet", "wb")
        self.assertEqual(sorted(entry["name"] for entry in other.rpc().call("listwalletdir")["wallets"]), ["wb"])
        listing = wr.outcome_on(rpc, "/", "listwalletdir")
        self.assertEqual(listing[:2], ("error", -4), listing)
        self.assertTrue(listing[2].startswith(
            "Cannot list the wallets folder: the wallets folder '%s' is no longer the folder the node has held "
            "since it started" % os.path.join(named, "regtest", "wallets")), listing)
        self.assertIn("the held folder is now at '%s'" % os.path.join(moved, "regtest", "wallets"), listing[2])
        other.stop()
        rpc.call("stop")
        self.assertEqual(node.wait_for_exit(), 0)

    def test_the_files_that_options_put_elsewhere(self):
        """-blocksdir, -settings, -conf, -pid and -debuglogfile outside the
        data directory: each of their files is refused, also through a link
        to its folder; an ordinary backup beside them is still written."""
        elsewhere = tempfile.mkdtemp(prefix="zarnock_e2e_elsewhere_")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        for folder in ("blocksdir", "conf", "logs", "run"):
            os.makedirs(os.path.join(elsewhere, folder))
        conf = os.path.join(elsewhere, "conf", "node.conf")
        with open(conf, "w") as f:
            f.write("# the configuration of one test node\n")
        log = os.path.join(elsewhere, "logs", "node.log")
        node = LogElsewhereNode(log, ["-blocksdir=" + os.path.join(elsewhere, "blocksdir"),
                                      "-settings=" + os.path.join(elsewhere, "conf", "settings.json"),
                                      "-conf=" + conf, "-pid=" + os.path.join(elsewhere, "run", "node.pid")])
        self.nodes.append(node)
        rpc = self.prepared_node(node)
        os.symlink(os.path.join(elsewhere, "conf"), os.path.join(elsewhere, "conflink"))
        blocks = os.path.join(elsewhere, "blocksdir", "regtest", "blocks")
        kept = [os.path.join(blocks, "blk00000.dat"), os.path.join(blocks, "rev00000.dat"),
                os.path.join(elsewhere, "conf", "settings.json"), conf,
                os.path.join(elsewhere, "run", "node.pid"), log,
                os.path.join(node.netdir, "blocks", "index", "CURRENT")]
        existing = [(path, path) for path in kept]
        existing.append((os.path.join(elsewhere, "conflink", "settings.json"), kept[2]))
        new = [os.path.join(blocks, "new.bak")]
        ordinary = os.path.join(elsewhere, "conf", "copy.bak")
        self.assertIsNone(on(rpc, "a", "backupwallet", ordinary))
        self.assertTrue(os.path.isfile(ordinary))
        self.assert_node_files_kept(node, rpc, existing, new, log)

    def test_the_files_another_running_node_names_outside_its_data_folder(self):
        """Another running node's -debuglogfile, -pid, -settings, -conf and
        the file that includes, all in a folder of no node's: a backup, a
        map export and a UTXO snapshot dump of this node onto each are
        refused by the lock that node holds on them and leave them as they
        were (its log only grows, and holds no wallet); that node then starts
        again with its own files."""
        folder = tempfile.mkdtemp(prefix="zarnock_e2e_held_")
        self.addCleanup(shutil.rmtree, folder, True)
        conf = os.path.join(folder, "a.conf")
        included = os.path.join(folder, "inc.conf")
        write_text(conf, "includeconf=%s\n" % included)
        write_text(included, "# included by the other node's configuration\n")
        log = os.path.join(folder, "a.log")
        pid = os.path.join(folder, "a.pid")
        settings = os.path.join(folder, "s.json")
        other = LogElsewhereNode(log, ["-conf=" + conf, "-pid=" + pid, "-settings=" + settings, "-debug=rpc"])
        self.nodes.append(other)
        rpc_other = self.restarted(other)
        # The log moved aside and reopened on a hang-up: the new file is held.
        os.rename(log, log + ".1")
        other.send_signal(signal.SIGHUP)
        wait_until(lambda: rpc_other.call("uptime") is not None and os.path.exists(log), timeout=120,
                   what="the reopened debug log")
        # A wallet loaded at start-up: the settings file is saved anew.
        rpc_other.call("createwallet", "wa", False, False, "", False, True, True)
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "b")
        with open(log, "rb") as f:
            log_before = f.read()
        kept = [pid, settings, conf, included]
        why = ("it is a file another running program holds with a lock (a running node's log, PID, cookie, "
               "settings or configuration file, or a database in use, perhaps)")
        self.assert_backups_refused(node, rpc, "b", kept + [log], victims=kept)
        for destination in kept + [log]:
            with self.subTest(destination=destination):
                lines = [line for line in node.log_lines() if "Refusing to write a backup to '%s'" % destination in line]
                self.assertTrue(any(line.endswith(why) for line in lines), lines)
                before = snapshot(destination) if destination != log else None
                self.assertEqual(
                    outcome(lambda: rpc.call("exportasmap", destination)),
                    ("error", -1, "The asmap export is not written to %s: %s. Choose another path" % (destination, why)))
                # A dump never replaces a file, and is not told to move another
                # program's file out of its way either.
                self.assertEqual(
                    outcome(lambda: rpc.call("dumptxoutset", destination, "latest")),
                    ("error", -8, "The snapshot is not written to %s: %s. Choose another path" % (destination, why)))
                if before is not None:
                    self.assertEqual(snapshot(destination), before)
        with open(log, "rb") as f:
            log_after = f.read()
        self.assertTrue(log_after.startswith(log_before), "the other node's log was replaced")
        self.assertNotIn(b"SQLite format 3", log_after)
        self.assertEqual(sorted(n for n in os.listdir(folder) if n.endswith(".tmp") or n.endswith(".incomplete")),
                         [])
        node.stop()
        rpc_other.call("getblockcount")
        other.stop()
        self.assertEqual(self.restarted(other).call("listwallets"), ["wa"])
        other.stop()

    def test_the_configuration_files_and_what_they_include(self):
        """The data directory's configuration file and the files that its
        default and network sections include, by a relative and an absolute
        name; then a -conf file elsewhere and the files it includes: each one
        is refused, also through a link to its folder or to the file, and
        with -conf elsewhere the data directory's own configuration file,
        which is not there, is never written. Each node starts again."""
        elsewhere = tempfile.mkdtemp(prefix="zarnock_e2e_conf_")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        os.symlink(elsewhere, os.path.join(elsewhere + "_link"))
        self.addCleanup(os.unlink, elsewhere + "_link")
        net_conf = os.path.join(elsewhere, "net.conf")
        real_conf = os.path.join(elsewhere, "real.conf")

        node = self.new_node()
        write_text(os.path.join(node.datadir, "zarnock.conf"), "includeconf=inc.conf\nincludeconf=linked.conf\n"
                   "[regtest]\nincludeconf=%s\n" % net_conf)
        write_text(os.path.join(node.datadir, "inc.conf"), "# included from the default section\n")
        write_text(real_conf, "# included through a link\n")
        os.symlink(real_conf, os.path.join(node.datadir, "linked.conf"))
        write_text(net_conf, "# included from the network section\n")
        rpc = self.prepared_node(node)
        linked = os.path.join(node.datadir, "linked.conf")
        existing = [(path, path) for path in (os.path.join(node.datadir, "zarnock.conf"),
                                              os.path.join(node.datadir, "inc.conf"), linked, real_conf, net_conf)]
        existing.append((os.path.join(elsewhere + "_link", "net.conf"), net_conf))
        self.assert_node_files_kept(node, rpc, existing, [], node.debug_log)

        main_conf = os.path.join(elsewhere, "node.conf")
        abs_conf = os.path.join(elsewhere, "abs.conf")
        node = self.new_node(["-conf=" + main_conf])
        rel_conf = os.path.join(node.datadir, "rel.conf")
        write_text(main_conf, "includeconf=%s\nincludeconf=rel.conf\n" % abs_conf)
        write_text(abs_conf, "# included by its absolute name\n")
        write_text(rel_conf, "# included by a name relative to the data directory\n")
        rpc = self.prepared_node(node)
        existing = [(path, path) for path in (main_conf, abs_conf, rel_conf)]
        existing.append((os.path.join(elsewhere + "_link", "abs.conf"), abs_conf))
        self.assert_node_files_kept(node, rpc, existing, [os.path.join(node.datadir, "zarnock.conf")],
                                    node.debug_log)

    def test_the_asmap_and_block_import_files_read_at_every_start(self):
        """-asmap by a name under the network data directory and two
        -loadblock files, one outside it: each is refused, by its own path
        and through a link to its folder or to the file, and left as it was;
        an ordinary backup beside them is still written. The node then
        starts again with the same options, takes the map and imports the
        blocks again."""
        elsewhere = tempfile.mkdtemp(prefix="zarnock_e2e_startfiles_")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        exporter = self.started_node(["-asmap"])
        exported = os.path.join(elsewhere, "exported.asmap")
        exporter.rpc().call("exportasmap", exported)
        exporter.stop()
        blocks = recent_chain(3)
        boot = os.path.join(elsewhere, "boot.dat")
        write_block_file(boot, blocks)
        os.symlink(boot, os.path.join(elsewhere, "boot_alias.dat"))
        os.symlink(elsewhere, elsewhere + "_link")
        self.addCleanup(os.unlink, elsewhere + "_link")

        node, feed = self.node_with_feed(blocks, ["-asmap=map.asmap", "-loadblock=" + boot])
        asmap = os.path.join(node.netdir, "map.asmap")
        shutil.copy(exported, asmap)
        tip = m.hash_to_hex(blocks[-1].hash())

        def start():
            node.start(["-loadblock=" + feed])
            node.wait_until_ready()
            wait_until(lambda: sum("blocks from external file" in line for line in node.log_lines()) == 2,
                       what="the import of both -loadblock files")
            self.assertTrue(any("Using asmap version " in line for line in node.log_lines()))
            return node.rpc()

        rpc = start()
        self.wait_for_tip(node, 3, tip)
        rpc.call("createwallet", "a")
        netdir_link = os.path.join(elsewhere, "netdir_link")
        os.symlink(node.netdir, netdir_link)
        self.assert_backups_refused(node, rpc, "a", [
            asmap, os.path.join(netdir_link, "map.asmap"),
            boot, os.path.join(elsewhere + "_link", "boot.dat"), os.path.join(elsewhere, "boot_alias.dat"),
            feed,
        ], victims=[asmap, boot, feed])
        ordinary = os.path.join(elsewhere, "copy.bak")
        self.assertIsNone(on(rpc, "a", "backupwallet", ordinary))
        self.assertTrue(os.path.isfile(ordinary))
        node.stop()
        rpc = start()
        self.assertEqual(rpc.call("getblockcount"), 3)
        node.stop()

    def test_the_files_of_the_data_directory_through_a_bind_mount(self):
        node = self.new_node()
        rpc = self.prepared_node(node)
        with contextlib.ExitStack() as stack:
            bound = self.mounted(stack, mounts.bind_mount(node.netdir, os.path.join(self.scratch_dir(stack), "bound")),
                                 "bind mount", nodes_inside=True)
            existing = [(os.path.join(bound, f), os.path.join(node.netdir, f))
                        for f in ("settings.json", "peers.dat", "blocks/blk00000.dat", "blocks/index/CURRENT",
                                  "chainstate/CURRENT", "debug.log")]
            new = [os.path.join(bound, "chainstate", "new.bak"), os.path.join(bound, "blocks", "new.bak")]
            self.assert_node_files_kept(node, rpc, existing, new, node.debug_log)

    def test_other_letter_cases_of_files_on_exfat(self):
        """The settings file, the debug log and the PID file on exFAT, which
        looks names up whatever their letter case: their files reached under
        another letter case are refused."""
        with contextlib.ExitStack() as stack:
            mount_point, _ = self.exfat_wallets(stack)
            for folder in ("conf", "logs", "run"):
                os.makedirs(os.path.join(mount_point, folder))
            log = os.path.join(mount_point, "logs", "node.log")
            node = LogElsewhereNode(log, ["-settings=" + os.path.join(mount_point, "conf", "settings.json"),
                                          "-pid=" + os.path.join(mount_point, "run", "node.pid")])
            self.nodes.append(node)
            rpc = self.prepared_node(node)
            settings = os.path.join(mount_point, "conf", "settings.json")
            pid = os.path.join(mount_point, "run", "node.pid")
            existing = [(os.path.join(mount_point, "conf", "SETTINGS.JSON"), settings),
                        (os.path.join(mount_point, "CONF", "settings.json"), settings),
                        (os.path.join(mount_point, "Logs", "node.log"), log),
                        (os.path.join(mount_point, "run", "Node.Pid"), pid)]
            self.assert_node_files_kept(node, rpc, existing, [], log)


if __name__ == "__main__":
    unittest.main()
