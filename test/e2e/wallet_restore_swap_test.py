"""What a restorewallet loads when the files it works with are exchanged or
replaced while it runs, on real zarnockd processes.

The restore places its copy of the backup under the wallet's name and loads
it; the load opens the file by that name again. When the name is made to
lead to another node's wallet file at any of those opens, the wallet the
engine opened is refused before anything is read from it or written into it:
nothing is loaded, and both files stay byte for byte as they are. A backup
replaced by a named pipe, a folder or a socket after it was looked at is
judged by what was opened, and named as such. A backup is a file no node
has in use: a running node's loaded wallet file, or one in its wallets
folder, is refused as what was opened, whatever path led to it. A failed
restore removes the journal beside its file only when the engine left it.
A wallet folder whose name becomes a link while the restore makes it is
refused with the cause."""

import fcntl
import os
import shutil
import socket
import sqlite3
import struct
import threading
import unittest

import wallet_rpc_test as wr
from framework.exchange import exchange
from framework.file_digest import digest
from framework.io_fault import IO_FAULT_SHIM, Hold, start_with_fault
from framework.rpc import RpcError
from framework.testcase import NodeTestCase

LEGACY_FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "legacy_wallet.dat")


def held_call(node, hold, method, *params):
    """Runs the call on `node` in a thread; returns the thread and the list
    its outcome goes into."""
    outcome = []
    call = threading.Thread(target=lambda: outcome.append(wr.outcome_on(node.rpc(), "/", method, *params)))
    call.start()
    hold.wait_held()
    return call, outcome


def moved_text(name, placed):
    """The answer of a restore whose wallet file's name led to another file
    than the one it placed, once the load was refused."""
    return ("Failed to restore wallet \"%s\": the name '%s' leads to another file now, not the one the restore "
            "placed there (that one was exchanged or replaced right after it was placed, and is elsewhere now). "
            "Nothing was loaded or removed, and the files were left as they are: look at them, and restore again."
            % (name, placed))


def end_row(node):
    """Ends a row whose checks failed with the node still running, so that
    the next row starts its own."""
    if node.process is not None:
        if node.process.poll() is None:
            node.process.kill()
        node.wait_for_exit()


def kill_creation(node, name, fault):
    """Runs createwallet `name` on the stopped `node` started with the fault
    library's `fault` (a kill at one of the creation's writes), until the
    node is gone: the creation's leftover stays as the kill left it."""
    start_with_fault(node, fault)
    try:
        node.rpc().call("createwallet", name)
    except (RpcError, OSError):
        pass
    node.wait_for_exit()


@unittest.skipUnless(IO_FAULT_SHIM, "needs the I/O fault library")
class WalletRestoreSwapTest(NodeTestCase):
    def backup_node(self):
        """A stopped node with no wallet loaded and the backup of its wallet
        "src"; the backup's path."""
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "src")
        backup = os.path.join(node.datadir, "src.bak")
        wr.call_on(rpc, "/wallet/src", "backupwallet", backup)
        rpc.call("unloadwallet", "src")
        self.assertEqual(node.stop(), 0)
        return node, backup

    def test_a_restore_loads_no_wallet_file_exchanged_in_at_its_opens(self):
        other = self.started_node()
        other.rpc().call("createwallet", "bw")
        theirs = wr.call_on(other.rpc(), "/wallet/bw", "getnewaddress")
        self.assertEqual(other.stop(), 0)
        b_file = os.path.join(other.netdir, "wallets", "bw", "wallet.dat")
        b_digest = digest(b_file)
        node, backup = self.backup_node()
        wallets = os.path.join(node.netdir, "wallets")
        # The first opens of the placed file: the load's look at its format,
        # the engine's opening, and the opening of the file's lock.
        for after in (0, 1, 2):
            name = "w%d" % after
            placed = os.path.join(wallets, name, "wallet.dat")
            with self.subTest(after=after):
                hold = Hold("open", "wallets/%s/wallet.dat" % name, os.path.join(node.datadir, "gate%d" % after),
                            after=after)
                hold.start(node)
                restore, outcome = held_call(node, hold, "restorewallet", name, backup)
                exchange(placed, b_file)
                try:
                    hold.release()
                    restore.join()
                    # The engine took no file but the one placed: the
                    # restore tells of the name leading elsewhere.
                    self.assertEqual(outcome, [("error", -4, moved_text(name, placed))])
                    self.assertEqual(node.rpc().call("listwallets"), [])
                    self.assertEqual(node.stop(), 0)
                    # The other node's file, now under A's name, is as it
                    # was; the restored copy, now at the other node's path,
                    # is the backup's bytes.
                    self.assertEqual(digest(placed), b_digest)
                    self.assertEqual(digest(b_file), digest(backup))
                finally:
                    end_row(node)
                    exchange(placed, b_file)
                self.assertEqual(digest(b_file), b_digest)
        # The other wallet is still its node's own.
        other.start()
        other.wait_until_ready()
        other.rpc().call("loadwallet", "bw")
        self.assertTrue(wr.call_on(other.rpc(), "/wallet/bw", "getaddressinfo", theirs)["ismine"])
        self.assertEqual(other.stop(), 0)

    def test_a_table_less_user_database_exchanged_in_at_the_load_is_left_as_it_was(self):
        node, backup = self.backup_node()
        wallets = os.path.join(node.netdir, "wallets")
        user_db = os.path.join(node.datadir, "user", "fresh.db")
        os.makedirs(os.path.dirname(user_db))
        with sqlite3.connect(user_db) as db:
            db.execute("PRAGMA user_version = 42")
        db.close()
        user_digest = digest(user_db)
        # The load's look at the format, the engine's opening, the lock's
        # and the opens after it, each with the user's file exchanged in.
        for after in (0, 1, 2, 3):
            name = "t%d" % after
            placed = os.path.join(wallets, name, "wallet.dat")
            with self.subTest(after=after):
                hold = Hold("open", "wallets/%s/wallet.dat" % name, os.path.join(node.datadir, "gate-t%d" % after),
                            after=after)
                hold.start(node)
                restore, outcome = held_call(node, hold, "restorewallet", name, backup)
                exchange(placed, user_db)
                try:
                    hold.release()
                    restore.join()
                    self.assertEqual(node.rpc().call("listwallets"), [])
                    self.assertEqual(node.stop(), 0)
                    # Nothing was written into the user's database.
                    self.assertEqual(digest(placed), user_digest)
                    self.assertEqual(outcome, [("error", -4, moved_text(name, placed))])
                finally:
                    end_row(node)
                    exchange(placed, user_db)

    def test_a_file_exchanged_in_as_soon_as_the_restore_names_its_copy_is_neither_loaded_nor_removed(self):
        other = self.started_node()
        other_rpc = other.rpc()
        other_wallets = os.path.join(other.netdir, "wallets")
        other_rpc.call("createwallet", "bw")
        theirs = wr.call_on(other_rpc, "/wallet/bw", "getnewaddress")
        other_rpc.call("unloadwallet", "bw")
        other_rpc.call("createwallet", "bl")
        node, backup = self.backup_node()
        wallets = os.path.join(node.netdir, "wallets")
        user_db = os.path.join(node.datadir, "user", "notes.db")
        os.makedirs(os.path.dirname(user_db))
        with sqlite3.connect(user_db) as db:
            db.execute("create table notes(t)")
            db.execute("insert into notes values('my notes, years of them')")
        db.close()
        # Another node's wallet file, unloaded or loaded there, and a user's
        # own database: each is exchanged with the restored copy the moment
        # the copy has the wallet file's name, before the restore's next step.
        for kind, victim in [("unloaded", os.path.join(other_wallets, "bw", "wallet.dat")),
                             ("loaded", os.path.join(other_wallets, "bl", "wallet.dat")),
                             ("user", user_db)]:
            name = "x" + kind
            placed = os.path.join(wallets, name, "wallet.dat")
            with self.subTest(kind=kind):
                victim_inode = os.stat(victim).st_ino
                victim_digest = digest(victim) if kind != "loaded" else None
                hold = Hold("name", "/wallet.dat", os.path.join(node.datadir, "gate-" + kind))
                hold.start(node)
                restore, outcome = held_call(node, hold, "restorewallet", name, backup)
                exchanged = threading.Event()

                def race():
                    while not exchanged.is_set():
                        try:
                            exchange(placed, victim)
                            exchanged.set()
                        except FileNotFoundError:
                            pass
                racer = threading.Thread(target=race)
                racer.start()
                try:
                    hold.release()
                    restore.join()
                    exchanged.set()
                    racer.join()
                    # Mostly the exchange comes before the restore's look at
                    # its placed file; a racer that ran later meets the
                    # load's own refusals instead. Each says what happened.
                    self.assertEqual(len(outcome), 1)
                    self.assertEqual(outcome[0][0], "error")
                    text = outcome[0][2]
                    refusals = [
                        "Failed to restore wallet \"%s\": the name '%s' leads to another file now, not the one the "
                        "restore placed there (that one was exchanged or replaced right after it was placed, and is "
                        "elsewhere now). Nothing was loaded or removed, and the files were left as they are: look "
                        "at them, and restore again." % (name, placed),
                        "Failed to restore wallet \"%s\": the file the wallet's database opened is not the one the "
                        "restore placed at '%s' (it was exchanged or replaced while the wallet was loaded); nothing "
                        "was loaded, and the files were left as they are: look at them, and restore again."
                        % (name, placed)]
                    note = (" The name '%s' leads to another file now, not the restored one (that one is "
                            "elsewhere): it is not this restore's, so nothing was loaded from it and it was not "
                            "removed." % placed)
                    self.assertTrue(text in refusals or text.endswith(note), text)
                    self.assertEqual(node.rpc().call("listwallets"), [])
                    self.assertEqual(node.stop(), 0)
                    # The exchanged-in file is under A's name, the same file
                    # with the same bytes; the restored copy is at its place.
                    self.assertEqual(os.stat(placed).st_ino, victim_inode)
                    if victim_digest:
                        self.assertEqual(digest(placed), victim_digest)
                    self.assertEqual(digest(victim), digest(backup))
                finally:
                    exchanged.set()
                    racer.join()
                    end_row(node)
                    if os.path.lexists(placed) and os.stat(placed).st_ino == victim_inode:
                        exchange(placed, victim)
                self.assertEqual(os.stat(victim).st_ino, victim_inode)
        with sqlite3.connect(user_db) as db:
            self.assertEqual(db.execute("select t from notes").fetchall(), [("my notes, years of them",)])
        db.close()
        self.assertEqual(other.stop(), 0)
        # Both of the other node's wallets are still its own.
        other.start()
        other.wait_until_ready()
        other.rpc().call("loadwallet", "bw")
        self.assertTrue(wr.call_on(other.rpc(), "/wallet/bw", "getaddressinfo", theirs)["ismine"])
        self.assertEqual(other.stop(), 0)

    def test_a_load_failed_on_a_file_exchanged_in_says_that_file_is_not_the_restored_one(self):
        other = self.started_node()
        other.rpc().call("createwallet", "bl")
        node, backup = self.backup_node()
        wallets = os.path.join(node.netdir, "wallets")
        user_db = os.path.join(node.datadir, "user", "notes.db")
        os.makedirs(os.path.dirname(user_db))
        with sqlite3.connect(user_db) as db:
            db.execute("create table notes(t)")
        db.close()
        # Exchanged at the load's first opening of the placed file: the load
        # then fails on the other node's loaded wallet (its lock) or on the
        # user's database (its format), and the restore's clean-up finds
        # another file under the name.
        # A legacy wallet file of the other node, which a load refuses.
        legacy = os.path.join(other.netdir, "wallets", "lw", "wallet.dat")
        os.makedirs(os.path.dirname(legacy))
        shutil.copyfile(LEGACY_FIXTURE, legacy)
        for kind, victim in [("loaded", os.path.join(other.netdir, "wallets", "bl", "wallet.dat")),
                             ("user", user_db), ("legacy", legacy)]:
            name = "n" + kind
            placed = os.path.join(wallets, name, "wallet.dat")
            with self.subTest(kind=kind):
                victim_inode = os.stat(victim).st_ino
                hold = Hold("open", "wallets/%s/wallet.dat" % name, os.path.join(node.datadir, "gate-n" + kind))
                hold.start(node)
                restore, outcome = held_call(node, hold, "restorewallet", name, backup)
                exchange(placed, victim)
                try:
                    hold.release()
                    restore.join()
                    # Told of the restored file, not of the file the load
                    # failed on.
                    self.assertEqual(outcome, [("error", -4, moved_text(name, placed))])
                    self.assertEqual(node.rpc().call("listwallets"), [])
                    self.assertEqual(node.stop(), 0)
                    self.assertEqual(os.stat(placed).st_ino, victim_inode)
                    self.assertEqual(digest(victim), digest(backup))
                finally:
                    end_row(node)
                    if os.path.lexists(placed) and os.stat(placed).st_ino == victim_inode:
                        exchange(placed, victim)
                self.assertEqual(os.stat(victim).st_ino, victim_inode)
        self.assertEqual(other.stop(), 0)

    def test_a_backup_replaced_after_it_was_looked_at_is_named_by_what_was_opened(self):
        node, backup = self.backup_node()
        wallets = os.path.join(node.netdir, "wallets")
        places = []

        def put_socket(path):
            sock = socket.socket(socket.AF_UNIX)
            sock.bind(path)
            places.append(sock)

        kind_text = ("Failed to restore wallet. The backup file '%s' is %s, not a regular file; nothing was read "
                     "from it. Give the path of a file that backupwallet wrote.")
        for kind, text, make in [
                ("pipe", kind_text % (backup, "a named pipe"), os.mkfifo),
                ("folder", kind_text % (backup, "a folder"), os.makedirs),
                ("socket", kind_text % (backup, "a socket"), put_socket),
                # Gone: the backup's failed open names the backup.
                ("missing", "Failed to restore wallet. Unable to read the backup file '%s': No such file or "
                 "directory; nothing was placed." % backup, lambda path: None)]:
            name = "r" + kind
            with self.subTest(kind=kind):
                hold = Hold("open", "src.bak", os.path.join(node.datadir, "gate-" + kind))
                hold.start(node)
                restore, outcome = held_call(node, hold, "restorewallet", name, backup)
                os.rename(backup, backup + ".kept")
                make(backup)
                try:
                    hold.release()
                    restore.join()
                    self.assertEqual(outcome, [("error", -8, text)])
                    self.assertFalse(os.path.lexists(os.path.join(wallets, name)))
                    self.assertEqual(node.rpc().call("listwallets"), [])
                    self.assertEqual(node.stop(), 0)
                finally:
                    end_row(node)
                    if os.path.isdir(backup):
                        os.rmdir(backup)
                    elif os.path.lexists(backup):
                        os.remove(backup)
                    os.rename(backup + ".kept", backup)
        for sock in places:
            sock.close()

    def test_a_file_that_a_running_node_has_in_use_is_no_backup(self):
        other = self.started_node()
        other_rpc = other.rpc()
        other_wallets = os.path.join(other.netdir, "wallets")
        other_rpc.call("createwallet", "bu")
        other_rpc.call("unloadwallet", "bu")
        other_rpc.call("createwallet", "bl")
        loaded = os.path.join(other_wallets, "bl", "wallet.dat")
        unloaded = os.path.join(other_wallets, "bu", "wallet.dat")
        node, backup = self.backup_node()
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        links = os.path.join(node.datadir, "links")
        os.makedirs(links)
        # A plain backup kept in the other node's wallets folder, and one in
        # a user's folder that a program which is no node locks as a node
        # marks its wallets folder.
        kept = os.path.join(other_wallets, "a.bak")
        shutil.copyfile(backup, kept)
        users = os.path.join(node.datadir, "users")
        os.makedirs(users)
        in_users = os.path.join(users, "a.bak")
        shutil.copyfile(backup, in_users)
        users_lock = os.open(users, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, users_lock)
        fcntl.fcntl(users_lock, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0))
        lock_reason = "a program holds the lock on it that a node holds on the database of a wallet it has loaded"
        marked_reason = ("it lies in the folder '%s', which a running node holds as its wallets folder, or another "
                         "program holds with the same lock")
        on_the_node = "Run backupwallet on the node that has this wallet, and restore that backup."
        copy_out = ("If it is the wallet of a node that uses that folder, run backupwallet on that node and restore "
                    "that backup; otherwise (a copy kept there, or a folder no node uses) copy the file out of that "
                    "folder and restore the copy.")
        self.maxDiff = None
        for kind, given, victim, reason, way_out in [
                ("loaded", loaded, loaded, lock_reason, on_the_node),
                ("link", os.path.join(links, "bl.bak"), loaded, lock_reason, on_the_node),
                ("unloaded", unloaded, unloaded, marked_reason % other_wallets, copy_out),
                ("kept", kept, kept, marked_reason % other_wallets, copy_out),
                ("program", in_users, in_users, marked_reason % users, copy_out)]:
            name = "r" + kind
            with self.subTest(kind=kind):
                if given != victim:
                    os.symlink(victim, given)
                before = digest(victim)
                self.assertEqual(wr.outcome_on(rpc, "/", "restorewallet", name, given), (
                    "error", -8, "Failed to restore wallet. The file '%s' is no backup: %s. A backup is a file that "
                    "no node has in use; nothing was read from it. %s" % (given, reason, way_out)))
                self.assertEqual(rpc.call("listwallets"), [])
                self.assertFalse(os.path.lexists(os.path.join(node.netdir, "wallets", name)))
                self.assertEqual(digest(victim), before)
        # The way out of a copy kept in a marked folder: its copy outside it
        # is restored.
        for kind, given in [("kept", kept), ("program", in_users)]:
            with self.subTest(way_out=kind):
                copied = os.path.join(node.datadir, kind + ".copy.bak")
                shutil.copyfile(given, copied)
                rpc.call("restorewallet", "c" + kind, copied)
                self.assertEqual(rpc.call("listwallets"), ["c" + kind])
                rpc.call("unloadwallet", "c" + kind)
        # The other node's wallet is its own alone: nothing here gives out
        # its addresses.
        address = wr.call_on(other_rpc, "/wallet/bl", "getnewaddress")
        self.assertTrue(wr.call_on(other_rpc, "/wallet/bl", "getaddressinfo", address)["ismine"])
        self.assertEqual(node.stop(), 0)
        self.assertEqual(other.stop(), 0)

    def test_a_failed_restore_leaves_a_file_put_at_its_journal_name(self):
        node = self.started_node()
        self.assertEqual(node.stop(), 0)
        wallets = os.path.join(node.netdir, "wallets")
        text = os.path.join(node.datadir, "notes.bak")
        with open(text, "w") as out:
            out.write("not a wallet\n" * 100)
        user_db = os.path.join(node.datadir, "user.bak")
        with sqlite3.connect(user_db) as db:
            db.execute("create table notes(t)")
        db.close()
        notes = b"my notes, keep them\n" * 40
        for kind, backup, after in [("text", text, 0), ("text", text, 1), ("sqlite", user_db, 1)]:
            name = "j%s%d" % (kind, after)
            folder = os.path.join(wallets, name)
            journal = os.path.join(folder, "wallet.dat-journal")
            with self.subTest(kind=kind, after=after):
                hold = Hold("open", "wallets/%s/wallet.dat" % name, os.path.join(node.datadir, "gate-" + name),
                            after=after)
                hold.start(node)
                restore, outcome = held_call(node, hold, "restorewallet", name, backup)
                with open(journal, "wb") as out:
                    out.write(notes)
                inode = os.stat(journal).st_ino
                try:
                    hold.release()
                    restore.join()
                    self.assertEqual(node.rpc().call("listwallets"), [])
                    self.assertEqual(node.stop(), 0)
                    # The restored file went; the user's file is there as
                    # it was put, and the answer names it.
                    self.assertEqual(os.listdir(folder), ["wallet.dat-journal"])
                    self.assertEqual(os.stat(journal).st_ino, inode)
                    with open(journal, "rb") as kept:
                        self.assertEqual(kept.read(), notes)
                    self.assertEqual(len(outcome), 1)
                    self.assertEqual(outcome[0][0], "error")
                    self.assertTrue(outcome[0][2].endswith(
                        " The restored file was removed; the file '%s' beside it was left as it is: it is no "
                        "journal the wallet's database engine left there, so it is not the restore's to remove."
                        % journal), outcome[0][2])
                finally:
                    end_row(node)

    def test_a_restore_beside_a_stopped_journal_places_nothing(self):
        node, backup = self.backup_node()
        kill_creation(node, "x", "kill-write:x/wallet.dat:2")
        wallets = os.path.join(node.netdir, "wallets")
        os.remove(os.path.join(wallets, "x", "wallet.dat"))
        user = os.path.join(wallets, "u")
        os.makedirs(user)
        with open(os.path.join(user, "wallet.dat-journal"), "w") as out:
            out.write("my notes, keep them\n" * 40)
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        rpc.call("loadwallet", "src")
        address = wr.call_on(rpc, "/wallet/src", "getnewaddress")
        before = digest(backup)
        # The killed creation left its journal and the set-up mark that ties
        # that journal to the creation; the user's folder only its notes.
        for name, left, text in [
                ("x", ["wallet.dat-creation", "wallet.dat-journal"],
                 "Failed to restore wallet. The folder '{0}' holds the journal '{1}' and the set-up mark '{2}' left "
                 "by a creation of a wallet there that was stopped; the database engine would play that journal "
                 "into the restored file. Nothing was placed, and the backup was only read. Remove that journal "
                 "and that mark (they hold nothing of a wallet), and restore again; or restore the backup under "
                 "another name."),
                ("u", ["wallet.dat-journal"],
                 "Failed to restore wallet. The folder '{0}' holds '{1}' at the name of its database's "
                 "journal, which the database engine would take for its own and write over. Nothing was placed, "
                 "and the backup was only read. Move it away, and restore again; or restore the backup under "
                 "another name.")]:
            folder = os.path.join(wallets, name)
            journal = os.path.join(folder, "wallet.dat-journal")
            mark = os.path.join(folder, "wallet.dat-creation")
            with self.subTest(name=name):
                digests = {entry: digest(os.path.join(folder, entry)) for entry in left}
                self.assertEqual(wr.outcome_on(rpc, "/", "restorewallet", name, backup),
                                 ("error", -36, text.format(folder, journal, mark)))
                self.assertEqual(sorted(os.listdir(folder)), left)
                self.assertEqual({entry: digest(os.path.join(folder, entry)) for entry in left}, digests)
                self.assertEqual(digest(backup), before)
                # The way out: once what the answer names is gone, the backup
                # restores there and is the wallet backed up.
                for entry in left:
                    os.remove(os.path.join(folder, entry))
                self.assertEqual(wr.outcome_on(rpc, "/", "restorewallet", name, backup), ("ok", {"name": name}))
                self.assertTrue(wr.call_on(rpc, "/wallet/" + name, "getaddressinfo", address)["ismine"])
        self.assertEqual(node.stop(), 0)

    def test_a_restore_onto_a_stopped_creations_file_names_that_creation(self):
        """A creation killed after it made its file (empty, or its first
        page only) leaves that file with its set-up mark: a restore at that
        name says the file is that creation's leftover holding no wallet,
        places nothing, and once the file, its journal and the mark are
        removed as it says, the backup restores there."""
        node, backup = self.backup_node()
        for kill in (2, 6):
            name = "x%d" % kill
            kill_creation(node, name, "kill-write:%s/wallet.dat:%d" % (name, kill))
        wallets = os.path.join(node.netdir, "wallets")
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        rpc.call("loadwallet", "src")
        address = wr.call_on(rpc, "/wallet/src", "getnewaddress")
        before = digest(backup)
        for kill in (2, 6):
            name = "x%d" % kill
            folder = os.path.join(wallets, name)
            file = os.path.join(folder, "wallet.dat")
            with self.subTest(kill=kill):
                left = sorted(os.listdir(folder))
                self.assertIn("wallet.dat-creation", left)
                digests = {entry: digest(os.path.join(folder, entry)) for entry in left}
                self.assertEqual(wr.outcome_on(rpc, "/", "restorewallet", name, backup), (
                    "error", -36,
                    "Failed to restore wallet. The file '%s' is what a creation of a wallet there left when it "
                    "was stopped (its set-up mark '%s-creation' is beside it): it holds no wallet. Nothing was "
                    "placed, and the backup was only read. Remove that file, its journal '%s-journal' if there "
                    "is one, and that mark, then restore again; or restore the backup under another name."
                    % (file, file, file)))
                self.assertEqual({entry: digest(os.path.join(folder, entry)) for entry in left}, digests)
                self.assertEqual(digest(backup), before)
                for entry in left:
                    os.remove(os.path.join(folder, entry))
                self.assertEqual(wr.outcome_on(rpc, "/", "restorewallet", name, backup), ("ok", {"name": name}))
                self.assertTrue(wr.call_on(rpc, "/wallet/" + name, "getaddressinfo", address)["ismine"])
        self.assertEqual(node.stop(), 0)

    def test_a_restore_onto_a_stopped_creations_file_written_over_keeps_the_users_file(self):
        """A creation killed after it made its file leaves it with its set-up
        mark; the user then writes a file of their own into it in place (a
        copy over it keeps its identity). A restore at that name tells the
        file from the leftover: it says the file was written in since and is
        kept, places nothing, and never tells the user to remove it; once it
        is moved out as the answer says (and what the creation left beside
        it removed), the backup restores there."""
        node, backup = self.backup_node()
        kill_creation(node, "c2", "kill-write:c2/wallet.dat:2")
        folder = os.path.join(node.netdir, "wallets", "c2")
        file = os.path.join(folder, "wallet.dat")
        self.assertIn("wallet.dat-creation", os.listdir(folder))
        inode = os.stat(file).st_ino
        with open(file, "r+b") as out:
            out.truncate(0)
            out.write(b"my own notes, copied over that file\n")
        self.assertEqual(os.stat(file).st_ino, inode)
        mine = digest(file)
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        rpc.call("loadwallet", "src")
        address = wr.call_on(rpc, "/wallet/src", "getnewaddress")
        self.assertEqual(wr.outcome_on(rpc, "/", "restorewallet", "c2", backup), (
            "error", -36,
            "Failed to restore wallet. The file '%s' was written in after the creation of a wallet that made it "
            "was stopped (its set-up mark '%s-creation' is beside it): it is not what that creation left, and "
            "is kept as it is. Nothing was placed, and the backup was only read. Move that file out of the "
            "folder (or, if it is a wallet of yours to use there, move that mark and the journal '%s-journal' "
            "away and load it), then restore again; or restore the backup under another name."
            % (file, file, file)))
        self.assertEqual(digest(file), mine)
        kept = os.path.join(node.datadir, "kept_notes")
        os.rename(file, kept)
        for entry in os.listdir(folder):
            os.remove(os.path.join(folder, entry))
        self.assertEqual(wr.outcome_on(rpc, "/", "restorewallet", "c2", backup), ("ok", {"name": "c2"}))
        self.assertTrue(wr.call_on(rpc, "/wallet/c2", "getaddressinfo", address)["ismine"])
        self.assertEqual(digest(kept), mine)
        self.assertEqual(node.stop(), 0)

    def test_a_restore_whose_folder_is_moved_at_the_load_names_the_move(self):
        """restorewallet into a folder of the user's (by its absolute path)
        held at the load's first open of the placed file while the user
        moves the folder above it elsewhere: the answer says the folder was
        moved, as a creation's does; the restored file and the folder the
        restore made are gone from where they went, the user's other file
        there stays."""
        node, backup = self.backup_node()
        home = os.path.join(node.datadir, "home")
        above = os.path.join(home, "X")
        os.makedirs(above)
        with open(os.path.join(above, "notes.txt"), "w") as out:
            out.write("my notes\n")
        target = os.path.join(above, "e")
        hold = Hold("open", "X/e/wallet.dat", os.path.join(node.datadir, "gate-moved"))
        hold.start(node)
        restore, outcome = held_call(node, hold, "restorewallet", target, backup)
        elsewhere = os.path.join(node.datadir, "elsewhere")
        os.makedirs(elsewhere)
        try:
            os.rename(above, os.path.join(elsewhere, "X"))
            hold.release()
            restore.join()
            self.assertEqual(outcome, [(
                "error", -4,
                "Wallet file verification failed. Failed to restore database path '%s': the folder was moved or "
                "replaced while the backup was restored in it; nothing was loaded, and the restored file was "
                "removed, with the folder the restore made." % target)])
            self.assertEqual(os.listdir(os.path.join(elsewhere, "X")), ["notes.txt"])
            self.assertFalse(os.path.exists(above))
            self.assertEqual(node.rpc().call("listwallets"), [])
            self.assertEqual(node.stop(), 0)
        finally:
            end_row(node)

    def test_a_wallet_folder_made_a_link_while_it_is_made_is_refused_with_the_cause(self):
        other = self.started_node()
        other_folder = os.path.join(other.netdir, "wallets", "emptyB")
        os.makedirs(other_folder)
        node, backup = self.backup_node()
        wallets = os.path.join(node.netdir, "wallets")
        user_folder = os.path.join(node.datadir, "user-folder")
        os.makedirs(user_folder)
        for name, target, code, text in [
                ("c", other_folder, -4,
                 "Cannot use the wallet \"c\" at '{0}': it leads (through the link '{0}') into the data folder "
                 "'{1}' of another node (the folder holds its .lock file). Load it in the node whose data folder "
                 "that is, or choose a path outside that folder.".format(os.path.join(wallets, "c"), other.netdir)),
                ("u", user_folder, -36,
                 "Failed to restore database path '%s': a link to '%s' was put under its name while the restore "
                 "made the wallet's folder; nothing was written there. Look at it, and restore again."
                 % (os.path.join(wallets, "u"), user_folder)),
                ("f", None, -36,
                 "Failed to restore database path '%s': a file was put under its name while the restore made the "
                 "wallet's folder; nothing was written there. Look at it, and restore again."
                 % os.path.join(wallets, "f"))]:
            with self.subTest(name=name):
                hold = Hold("mkdir", "wallets/" + name, os.path.join(node.datadir, "gate-" + name))
                hold.start(node)
                restore, outcome = held_call(node, hold, "restorewallet", name, backup)
                if target is None:
                    with open(os.path.join(wallets, name), "w") as out:
                        out.write("my notes\n")
                else:
                    os.symlink(target, os.path.join(wallets, name))
                try:
                    hold.release()
                    restore.join()
                    self.assertEqual(outcome, [("error", code, text)])
                    if target is None:
                        with open(os.path.join(wallets, name)) as kept:
                            self.assertEqual(kept.read(), "my notes\n")
                    else:
                        self.assertEqual(os.listdir(target), [])
                    self.assertEqual(node.rpc().call("listwallets"), [])
                    self.assertEqual(node.stop(), 0)
                finally:
                    end_row(node)
        # A dangling link or an empty file put there: told by what it is, the
        # link's place and the file left as they are. Each row has a name of
        # its own: the rows above left "f" (and its gate) behind, and a row
        # reusing them would take the old gate for its hold.
        nowhere = os.path.join(user_folder, "nothing-here")
        for name, put, what in [
                ("d", lambda path: os.symlink(nowhere, path), "a link to '%s' (where nothing is)" % nowhere),
                ("e", lambda path: open(path, "w").close(), "a file")]:
            with self.subTest(name=name):
                hold = Hold("mkdir", "wallets/" + name, os.path.join(node.datadir, "gate-" + name))
                hold.start(node)
                restore, outcome = held_call(node, hold, "restorewallet", name, backup)
                put(os.path.join(wallets, name))
                try:
                    hold.release()
                    restore.join()
                    self.assertEqual(outcome, [("error", -36, "Failed to restore database path '%s': %s was put "
                                                "under its name while the restore made the wallet's folder; "
                                                "nothing was written there. Look at it, and restore again."
                                                % (os.path.join(wallets, name), what))])
                    self.assertFalse(os.path.lexists(nowhere))
                    placed = os.path.join(wallets, name)
                    self.assertEqual((os.path.islink(placed), os.path.isfile(placed)), (name == "d", name == "e"))
                    self.assertEqual(node.rpc().call("listwallets"), [])
                    self.assertEqual(node.stop(), 0)
                finally:
                    end_row(node)
        self.assertEqual(other.stop(), 0)


if __name__ == "__main__":
    unittest.main()
