"""Files the node makes or removes in its data folder are its own: a user's
file hard-linked at the next file names of a database is never written
into (the database's error names it), another node's database log put in
a database's folder is never read into it, a user's file at anchors.dat is moved
aside rather than deleted, and a user's file named like a wallet folder's
restore mark is left by loadwallet, restorewallet and migratewallet."""

import os
import re
import shutil
import stat
import tempfile
import time
import unittest

from framework import io_fault, mining
from framework.deadline import deadline_after
from framework.testcase import NodeTestCase, wait_until

LEGACY_FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "legacy_wallet.dat")
USER_NOTES = b"my thesis, chapter 2\n" * 20
#: How many of a database's next file numbers get a planted name.
PLANTED_NUMBERS = 6


def highest_file_number(folder):
    numbers = [int(match.group(1)) for name in os.listdir(folder)
               for match in [re.fullmatch(r"(?:MANIFEST-)?([0-9]{6})(?:\..*)?", name)] if match]
    return max(numbers)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class OwnStoreFilesTest(NodeTestCase):
    def test_users_file_at_next_database_file_names_is_never_written(self):
        for store in ("chainstate", os.path.join("blocks", "index")):
            with self.subTest(store=store):
                node = self.started_node()
                rpc = node.rpc()
                rpc.call("generatetoaddress", 5, mining.P2WSH_TRUE_ADDRESS)
                user_file = os.path.join(node.datadir, "thesis.txt")
                with open(user_file, "wb") as f:
                    f.write(USER_NOTES)
                folder = os.path.join(node.netdir, store)
                highest = highest_file_number(folder)
                planted = []
                for n in range(highest + 1, highest + 1 + PLANTED_NUMBERS):
                    for name in ("%06d.log" % n, "%06d.ldb" % n, "MANIFEST-%06d" % n):
                        os.link(user_file, os.path.join(folder, name))
                        planted.append(os.path.join(folder, name))
                rpc.call("generatetoaddress", 50, mining.P2WSH_TRUE_ADDRESS)
                node.stop()
                self.assertEqual(read(user_file), USER_NOTES)

                # The next opening makes new files: each planted name is refused.
                node.start()
                self.assertNotEqual(node.wait_for_exit(), 0)
                self.assertEqual(read(user_file), USER_NOTES)
                names = 1 + len(planted)
                refusals = [line for line in node.log_lines(all_runs=True)
                            if "has %d names (hard links), so it is not a file this database made: the node does "
                               "not write its database into it. Remove its names in this folder (" % names in line]
                self.assertTrue(refusals, node.stderr())
                self.assertTrue(any("'%s'" % path in refusals[0] for path in planted), refusals[0])
                self.assertIn("Fatal LevelDB error: IO error: '", refusals[0])
                # Every planted name is told at once, so that one removal of
                # them is the whole way out, for this start and the next.
                told = [path for path in planted if "'%s'" % os.path.basename(path) in refusals[0]]
                self.assertEqual(told, planted, refusals[0])
                self.assertIn(") and start again; the file keeps its 1 other name, outside this folder.", refusals[0])
                for path in told:
                    os.remove(path)
                for run in ("after the removal", "a plain restart"):
                    with self.subTest(run=run):
                        node.start()
                        node.wait_until_ready()
                        self.assertEqual(node.stop(), 0, node.stderr())
                self.assertEqual(read(user_file), USER_NOTES)

    def linked_copy_base(self):
        """A folder of the test's own, to hold a node's data folder and the
        copies of its folders beside it."""
        base = tempfile.mkdtemp(prefix="zarnock_e2e_linked_")
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        os.makedirs(os.path.join(base, "node"))
        return base

    def test_a_databases_folder_copied_with_linked_files_is_kept_by_the_way_out(self):
        # A copy of a database's folder made with its files linked (as cp -al
        # and snapshot tools do) outside the data folder: the start is refused,
        # naming the copy when it lies near, with a way out that keeps every
        # file of the database; followed, the node starts with its chain.
        for store, way_out in (("chainstate", "copy again"), (os.path.join("blocks", "index"), "remove the copy")):
            with self.subTest(store=store, way_out=way_out):
                base = self.linked_copy_base()
                node = self.started_node(datadir=os.path.join(base, "node"))
                rpc = node.rpc()
                rpc.call("generatetoaddress", 12, mining.P2WSH_TRUE_ADDRESS)
                best = rpc.call("getbestblockhash")
                self.assertEqual(node.stop(), 0, node.stderr())
                folder = os.path.join(node.netdir, store)
                copy = os.path.join(base, "snap", os.path.basename(store))
                shutil.copytree(folder, copy, copy_function=os.link)
                copied = {name: read(os.path.join(copy, name)) for name in os.listdir(copy)}

                node.start()
                self.assertNotEqual(node.wait_for_exit(), 0)
                # The chainstate's copy lies beside the data folder: it is
                # named. The index's is further up than is looked.
                where = " (in '%s')" % copy if store == "chainstate" else ""
                told = ("Fatal LevelDB error: IO error: '%s' has 2 names (hard links), 1 of them outside this "
                        "folder%s: this database's folder was copied with its files linked (as cp -al does), or its "
                        "file was linked from another folder, so what the node writes would change the linked copy "
                        "too; nothing was written to it. Copy the folder again without linking (cp -a), or remove "
                        "the linked copy, and start again; keep this folder's names ('LOCK'): they are this "
                        "database's files." % (os.path.join(folder, "LOCK"), where))
                texts = node.stderr() + "\n".join(node.log_lines())
                self.assertIn(told, texts)
                self.assertNotIn("Remove its names in this folder", texts)
                if way_out == "copy again":
                    shutil.copytree(folder, folder + ".again", symlinks=True)
                    shutil.rmtree(folder)
                    os.rename(folder + ".again", folder)
                else:
                    shutil.rmtree(copy)
                node.start()
                node.wait_until_ready()
                self.assertEqual(node.rpc().call("getblockcount"), 12)
                self.assertEqual(node.rpc().call("getbestblockhash"), best)
                self.assertEqual(node.stop(), 0, node.stderr())
                if way_out == "copy again":
                    self.assertEqual({name: read(os.path.join(copy, name)) for name in os.listdir(copy)}, copied)

    def test_a_data_folder_copied_with_linked_files_starts_after_each_way_out(self):
        # The whole network folder copied with its files linked: each start
        # names one folder whose files are linked, and its way out (copying
        # that folder again without linking) keeps its files; the node comes
        # back with its chain, and the copy is as it was.
        base = self.linked_copy_base()
        node = self.started_node(datadir=os.path.join(base, "node"))
        rpc = node.rpc()
        rpc.call("generatetoaddress", 12, mining.P2WSH_TRUE_ADDRESS)
        best = rpc.call("getbestblockhash")
        self.assertEqual(node.stop(), 0, node.stderr())
        copy = os.path.join(base, "snapshot")
        shutil.copytree(node.netdir, copy, copy_function=os.link)

        def database_files(top):
            # The copy's debug log and settings are not looked at: the
            # databases' and blocks' files are what a way out must keep.
            return {os.path.relpath(os.path.join(root, name), top): read(os.path.join(root, name))
                    for sub in ("blocks", "chainstate") for root, _, names in os.walk(os.path.join(top, sub))
                    for name in names}

        copied = database_files(copy)
        told = []
        while True:
            self.assertLess(len(told), 8, told)
            node.start()
            try:
                node.wait_until_ready()
                break
            except AssertionError:
                self.assertNotEqual(node.wait_for_exit(), 0)
            texts = node.stderr() + "\n".join(node.log_lines())
            self.assertNotIn("Remove its names in this folder", texts)
            # A file of the node's own outside its databases (the debug log)
            # asks for its other names to go: the copy's are removed.
            other_names = re.search(r"Cannot use the [a-z ]+ '([^']*)': it has \d+ names \(hard links\).*Remove its "
                                    r"other names", texts)
            if other_names:
                told.append(other_names.group(1))
                os.remove(os.path.join(copy, os.path.relpath(other_names.group(1), node.netdir)))
                continue
            self.assertIn("Copy the folder again without linking (cp -a)", texts)
            store = re.search(r"IO error: '([^']*)' has \d+ names \(hard links\)", texts)
            blocks = re.search(r"Cannot use the (blocks directory|[a-z ]+ file) '([^']*)'", texts)
            self.assertTrue(store or blocks, texts)
            if store:
                folder = os.path.dirname(store.group(1))
            else:
                folder = blocks.group(2) if blocks.group(1) == "blocks directory" else os.path.dirname(blocks.group(2))
            told.append(folder)
            shutil.copytree(folder, folder + ".again", symlinks=True)
            shutil.rmtree(folder)
            os.rename(folder + ".again", folder)
        self.assertIn(os.path.join(node.netdir, "chainstate"), told)
        self.assertEqual(node.rpc().call("getblockcount"), 12)
        self.assertEqual(node.rpc().call("getbestblockhash"), best)
        self.assertEqual(node.stop(), 0, node.stderr())
        self.assertEqual(database_files(copy), copied)

    def test_another_nodes_log_in_a_database_folder_is_never_read(self):
        other = self.started_node()
        other.rpc().call("generatetoaddress", 45, mining.P2WSH_TRUE_ADDRESS)
        self.assertEqual(other.stop(), 0, other.stderr())
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("generatetoaddress", 30, mining.P2WSH_TRUE_ADDRESS)
        best = rpc.call("getbestblockhash")
        self.assertEqual(node.stop(), 0, node.stderr())
        for store in ("chainstate", os.path.join("blocks", "index")):
            folder = os.path.join(node.netdir, store)
            other_folder = os.path.join(other.netdir, store)
            other_log = os.path.join(other_folder, max(name for name in os.listdir(other_folder)
                                                       if name.endswith(".log")))
            other_bytes = read(other_log)
            for kind, put, text in (
                    ("copy", shutil.copyfile, "is not a log this database wrote (its writes are numbered from "),
                    ("symbolic link", os.symlink, "is a link (to '%s')" % other_log),
                    ("hard link", os.link, "has 2 names (hard links)")):
                with self.subTest(store=store, kind=kind):
                    planted = os.path.join(folder, "000099.log")
                    put(other_log, planted)
                    node.start()
                    self.assertNotEqual(node.wait_for_exit(), 0)
                    refusals = [line for line in node.log_lines()
                                if "Fatal LevelDB error: IO error: '%s' %s" % (planted, text) in line]
                    self.assertTrue(refusals, node.log_lines()[-5:])
                    if kind == "copy":
                        self.assertIn("; nothing was read from it. Move it out of the folder and start again.",
                                      refusals[0])
                    self.assertTrue(os.path.lexists(planted))
                    self.assertEqual(read(other_log), other_bytes)

                    # The way out the text gives: the node comes back with its own chain.
                    os.rename(planted, os.path.join(node.datadir, "moved-out.log"))
                    node.start()
                    node.wait_until_ready()
                    self.assertEqual(node.rpc().call("getblockcount"), 30)
                    self.assertEqual(node.rpc().call("getbestblockhash"), best)
                    self.assertEqual(node.stop(), 0, node.stderr())
                    os.remove(os.path.join(node.datadir, "moved-out.log"))

    def test_pipe_swapped_in_at_a_held_read_is_refused_without_waiting(self):
        """A database's read open is held by the fault library; meanwhile its
        file is moved away and a named pipe is put at its name. Let go, the
        open meets the pipe: the start is refused naming it (it never waits
        for a program at the pipe's other end), and once the file is back
        the node comes up."""
        node = self.started_node()
        node.rpc().call("generatetoaddress", 20, mining.P2WSH_TRUE_ADDRESS)
        self.assertEqual(node.stop(), 0, node.stderr())
        index = os.path.join(node.netdir, "blocks", "index")
        for store in (os.path.join("blocks", "index"), "chainstate"):
            folder = os.path.join(node.netdir, store)
            for kind in ("CURRENT", "manifest", "log"):
                # Each opening writes a new manifest and log: the names are those of now.
                name = {"CURRENT": "CURRENT",
                        "manifest": read(os.path.join(folder, "CURRENT")).decode().strip(),
                        "log": max(name for name in os.listdir(folder) if name.endswith(".log"))}[kind]
                with self.subTest(store=store, name=name):
                    # The block index opens first: a name it has too is held at its next open.
                    after = 1 if store == "chainstate" and os.path.exists(os.path.join(index, name)) else 0
                    gate = os.path.join(node.datadir, "gate-%s-%s" % (store.replace("/", "_"), name))
                    hold = io_fault.Hold("open", "/" + name, gate, after=after)
                    io_fault.start_with_holds(node, [hold], wait=False)
                    hold.wait_held()
                    path = os.path.join(folder, name)
                    aside = os.path.join(node.datadir, "aside")
                    os.rename(path, aside)
                    os.mkfifo(path)
                    hold.release()
                    self.assertNotEqual(node.wait_for_exit(), 0)
                    told = "Fatal LevelDB error: IO error: '%s' is a named pipe, not a regular file: " % path
                    self.assertTrue(any(told in line for line in node.log_lines()), node.log_lines()[-5:])
                    self.assertIn("Move it out of the folder and start again.", node.stderr() +
                                  "".join(node.log_lines()))
                    os.remove(path)
                    os.rename(aside, path)
                    node.start()
                    node.wait_until_ready()
                    self.assertEqual(node.rpc().call("getblockcount"), 20)
                    self.assertEqual(node.stop(), 0, node.stderr())

    def test_what_is_not_a_databases_own_lock_is_refused(self):
        """A database's LOCK replaced by a link to a name in a user's folder
        that does not exist yet, or by a socket (with and without -reindex):
        the start is refused naming LOCK by its path and what stands there,
        nothing is made in the user's folder, and with the LOCK removed the
        node comes up. An index says its folder holds a file the node did not
        make, with the way out the refusal gives (no rebuild)."""
        for store, kind, extra in ((os.path.join("blocks", "index"), "link", []),
                                   (os.path.join("blocks", "index"), "link", ["-reindex"]),
                                   ("chainstate", "link", []),
                                   ("chainstate", "link", ["-reindex-chainstate"]),
                                   (os.path.join("indexes", "txindex"), "link", []),
                                   (os.path.join("indexes", "txindex"), "link", ["-reindex"]),
                                   (os.path.join("blocks", "index"), "socket", ["-reindex"]),
                                   ("chainstate", "socket", [])):
            with self.subTest(store=store, kind=kind, extra=extra):
                node = self.started_node(["-txindex"])
                node.rpc().call("generatetoaddress", 5, mining.P2WSH_TRUE_ADDRESS)
                best = node.rpc().call("getbestblockhash")
                self.assertEqual(node.stop(), 0, node.stderr())
                documents = os.path.join(node.datadir, "documents")
                os.makedirs(documents)
                lock = os.path.join(node.netdir, store, "LOCK")
                os.remove(lock)
                user_name = os.path.join(documents, store.replace("/", "_") + "-lock")
                if kind == "link":
                    os.symlink(user_name, lock)
                    told = ("'%s' is a link (to '%s'): the node writes its database files only under names of "
                            "its own, never through a link. Remove the link and start again." % (lock, user_name))
                else:
                    os.mknod(lock, 0o600 | stat.S_IFSOCK)
                    told = ("'%s' is a socket, not a regular file: the node keeps its database only in files "
                            "of its own there, and nothing was read from it or written to it. Move it out of "
                            "the folder and start again." % lock)
                node.start(extra)
                self.assertNotEqual(node.wait_for_exit(), 0)
                texts = node.stderr() + "".join(node.log_lines())
                self.assertIn("Fatal LevelDB error: IO error: " + told, texts)
                self.assertNotIn("/proc/self/fd", texts)
                if store.startswith("indexes"):
                    self.assertIn("The txindex cannot be started: its folder holds a file the node did not "
                                  "make: Fatal LevelDB error: IO error: " + told, node.stderr())
                    self.assertNotIn("damaged", node.stderr())
                self.assertEqual(os.listdir(documents), [])
                os.remove(lock)
                node.start(extra)
                node.wait_until_ready()
                # A reindex goes on after the node answers.
                deadline = deadline_after(240)
                while node.rpc().call("getbestblockhash") != best:
                    self.assertLess(time.monotonic(), deadline, "the chain did not come back")
                    time.sleep(0.05)

    def test_a_younger_nodes_log_over_the_log_the_manifest_names_is_never_read(self):
        for store, rebuild in (("chainstate", "-reindex-chainstate"), (os.path.join("blocks", "index"), "-reindex")):
            with self.subTest(store=store):
                node = self.started_node()
                for _ in range(3):
                    node.rpc().call("generatetoaddress", 20, mining.P2WSH_TRUE_ADDRESS)
                    self.assertEqual(node.stop(), 0, node.stderr())
                    node.start()
                    node.wait_until_ready()
                best = node.rpc().call("getbestblockhash")
                self.assertEqual(node.stop(), 0, node.stderr())
                younger = self.started_node()
                younger.rpc().call("generatetoaddress", 10, mining.P2WSH_TRUE_ADDRESS)
                self.assertEqual(younger.stop(), 0, younger.stderr())
                folder = os.path.join(node.netdir, store)
                younger_folder = os.path.join(younger.netdir, store)
                younger_log = os.path.join(younger_folder, max(name for name in os.listdir(younger_folder)
                                                               if name.endswith(".log")))
                # The log the store's manifest names: the one its last writes are in.
                logs = [name for name in os.listdir(folder) if name.endswith(".log")]
                self.assertEqual(len(logs), 1, logs)
                named_log = os.path.join(folder, logs[0])
                shutil.copyfile(younger_log, named_log)
                files = {name: read(os.path.join(folder, name)) for name in os.listdir(folder)}

                node.start()
                self.assertNotEqual(node.wait_for_exit(), 0)
                refusals = [line for line in node.log_lines()
                            if "Fatal LevelDB error: IO error: '%s' is not a log this database wrote (its writes "
                               "are numbered from 1, where this database's next write is " % named_log in line]
                self.assertTrue(refusals, node.log_lines()[-5:])
                self.assertIn("; nothing was read from it. It is at the name of this database's log of its newest "
                              "writes, which are lost with that log: move the file out of the folder and start "
                              "again with -reindex (or -reindex-chainstate if the folder is the chainstate) to "
                              "rebuild what is lost.", refusals[0])
                self.assertNotIn("removed or replaced", node.stderr())
                self.assertEqual({name: read(os.path.join(folder, name)) for name in os.listdir(folder)}, files)

                # The way out the text gives: the node comes back with its own chain.
                os.rename(named_log, os.path.join(node.datadir, "moved-out.log"))
                node.start([rebuild])
                node.wait_until_ready()
                wait_until(lambda: node.rpc().call("getblockcount") == 60, what="the 60 blocks")
                self.assertEqual(node.rpc().call("getbestblockhash"), best)
                self.assertEqual(node.rpc().call("verifychain", 4, 0), True)
                self.assertEqual(node.stop(), 0, node.stderr())

    def test_users_file_at_anchors_is_moved_aside(self):
        for size in (1, 40):
            with self.subTest(lines=size):
                node = self.started_node()
                self.assertEqual(node.stop(), 0, node.stderr())
                anchors = os.path.join(node.netdir, "anchors.dat")
                notes = b"my notes, not the node's\n" * size
                with open(anchors, "wb") as f:
                    f.write(notes)
                with open(anchors + ".bak", "wb") as f:
                    f.write(b"an older backup")
                node.start()
                node.wait_until_ready()
                node.wait_for_log("Moved the unreadable anchors file \"%s\" (Invalid network magic number) to "
                                  "\"%s.bak.1\"; the node's next save of its anchors takes its place."
                                  % (anchors, anchors))
                self.assertEqual(read(anchors + ".bak.1"), notes)
                self.assertEqual(read(anchors + ".bak"), b"an older backup")
                self.assertEqual(node.stop(), 0, node.stderr())
                self.assertEqual(read(anchors + ".bak.1"), notes)

    def test_users_file_at_a_restore_mark_is_left(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "w")
        backup = os.path.join(node.datadir, "w.bak")
        rpc.call("backupwallet", backup)
        rpc.call("unloadwallet", "w")
        wallets = os.path.join(node.netdir, "wallets")
        notes = b"my notes for this wallet: seed words are in the safe\n"
        os.makedirs(os.path.join(wallets, "r"))
        # A legacy wallet for the migration.
        os.makedirs(os.path.join(wallets, "m"))
        shutil.copyfile(LEGACY_FIXTURE, os.path.join(wallets, "m", "wallet.dat"))
        for command, args, folder, key in (("loadwallet", ["w"], "w", "name"),
                                           ("restorewallet", ["r", backup], "r", "name"),
                                           ("migratewallet", ["m"], "m", "wallet_name")):
            with self.subTest(command=command):
                mark = os.path.join(wallets, folder, ".restore-mark")
                with open(mark, "wb") as f:
                    f.write(notes)
                self.assertEqual(rpc.call(command, *args)[key], folder)
                self.assertEqual(read(mark), notes)
                node.wait_for_log("The file %s is not a restore mark of this node's (it does not hold one); it "
                                  "is left as it is. Move it away if it is not needed: a restore into this folder "
                                  "marks what it places under that name." % mark)
        self.assertLessEqual({"m", "r", "w"}, set(rpc.call("listwallets")))
        self.assertEqual(node.stop(), 0, node.stderr())


if __name__ == "__main__":
    unittest.main()
