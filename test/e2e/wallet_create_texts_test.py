"""What createwallet and loadwallet say about a file they refuse, on real
zarnockd processes, and that the refusal changes nothing.

Another program's SQLite database keeps part of its state beside its file:
a write-ahead log and its shared memory file, or a journal still to be
played back. createwallet refuses such a file by what lies beside it, and
every name and byte there stays as it was (the engine never opened it to
play them in). A load of an empty wallet file with a second name says so
instead of sending to createwallet, which refuses it for those names too; a
load of an empty wallet folder says it is empty. A creation whose empty
file trades places with another wallet's file after the lock was taken is
refused naming the wallet, its path and its file. The journal a creation
killed part-way leaves serves that creation's file only: another node's
wallet file moved over the leftover is never given it."""

import os
import shutil
import sqlite3
import struct
import threading
import unittest

import wallet_rpc_test as wr
from framework.exchange import exchange
from framework.io_fault import Hold, start_with_fault
from framework.testcase import NodeTestCase

JOURNAL_MAGIC = bytes([0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7])


def folder_bytes(folder):
    """Every name in `folder` with its bytes."""
    result = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            result[name] = f.read()
    return result


def copy_while_open(source, folder, statements):
    """Runs `statements` on the database `source` and copies it with the
    files beside it into `folder` as wallet.dat while the connection still
    has it open, as a user copying a running program's database does."""
    db = sqlite3.connect(source, isolation_level=None)
    for statement in statements:
        db.execute(statement)
    for suffix in ("", "-wal", "-shm", "-journal"):
        if os.path.exists(source + suffix):
            with open(source + suffix, "rb") as f, open(os.path.join(folder, "wallet.dat" + suffix), "wb") as out:
                out.write(f.read())
    db.close()


def wal_database(scratch, folder):
    """A database whose only table is still in its write-ahead log."""
    copy_while_open(os.path.join(scratch, "wal.db"), folder, [
        "PRAGMA journal_mode=WAL", "PRAGMA wal_autocheckpoint=0", "CREATE TABLE notes(x)",
        "INSERT INTO notes VALUES('only in the log')"])
    return "its write-ahead log '%s' is beside it" % os.path.join(folder, "wallet.dat-wal")


def journal_checksum(nonce, page):
    total, at = nonce, len(page) - 200
    while at > 0:
        total = (total + page[at]) & 0xffffffff
        at -= 200
    return total


def hot_journal_database(scratch, folder):
    """A database whose transaction dropping its only table was killed
    after the schema page was written: the file shows no tables, and its
    journal, to be played back, gives the table back."""
    source = os.path.join(scratch, "journal.db")
    db = sqlite3.connect(source)
    db.execute("CREATE TABLE notes(x)")
    db.execute("INSERT INTO notes VALUES('precious')")
    db.commit()
    db.close()
    bare = os.path.join(scratch, "bare.db")
    db = sqlite3.connect(bare)
    db.execute("PRAGMA user_version=0")
    db.execute("VACUUM")
    db.close()
    with open(source, "rb") as f:
        before = f.read()
    with open(bare, "rb") as f:
        page_size = struct.unpack(">H", before[16:18])[0]
        dropped = bytearray(f.read()[:page_size])
    dropped[28:32] = before[28:32]
    with open(os.path.join(folder, "wallet.dat"), "wb") as f:
        f.write(bytes(dropped) + before[page_size:])
    nonce = 0x5a5a1234
    header = JOURNAL_MAGIC + struct.pack(">IIIII", 1, nonce, len(before) // page_size, 512, page_size)
    old_page = before[:page_size]
    record = struct.pack(">I", 1) + old_page + struct.pack(">I", journal_checksum(nonce, old_page))
    journal = os.path.join(folder, "wallet.dat-journal")
    with open(journal, "wb") as f:
        f.write(header.ljust(512, b"\0") + record)
    return "its journal '%s' is beside it, to be played back into it" % journal


def kill_creation_until_journal(test, node, folder, pages=0):
    """Kills createwallet x on the stopped `node` at one write after another
    until it leaves a journal to be played back that gives its file back
    `pages` pages; the journal's bytes."""
    journal = os.path.join(folder, "wallet.dat-journal")
    for write in range(16):
        start_with_fault(node, "kill-write:wallets/x/wallet.dat:%d" % write)
        try:
            wr.outcome_on(node.rpc(), "/", "createwallet", "x")
        except (ConnectionError, OSError):
            pass  # the node was killed while it answered
        node.wait_for_exit()
        if os.path.exists(journal):
            with open(journal, "rb") as f:
                head = f.read(28)
            if len(head) == 28 and head[0] != 0 and head[16:20] == struct.pack(">I", pages):
                with open(journal, "rb") as f:
                    return f.read()
        shutil.rmtree(folder)
    test.fail("no kill left the journal of a creation")


class WalletCreateTextsTest(NodeTestCase):
    def test_a_refused_creation_leaves_another_programs_database_and_its_side_files_as_they_were(self):
        node = self.started_node()
        rpc = node.rpc()
        wallets = os.path.join(node.netdir, "wallets")
        scratch = os.path.join(node.datadir, "scratch")
        os.makedirs(scratch)
        for name, make in (("wal", wal_database), ("hot_journal", hot_journal_database)):
            with self.subTest(name=name):
                folder = os.path.join(wallets, name)
                os.makedirs(folder)
                what = make(scratch, folder)
                before = folder_bytes(folder)
                outcome = wr.outcome_on(rpc, "/", "createwallet", name)
                # Every name and byte first: the engine played nothing in, removed nothing.
                self.assertEqual(sorted(folder_bytes(folder)), sorted(before))
                self.assertEqual(folder_bytes(folder), before)
                self.assertEqual(
                    outcome,
                    ("error", -4, "Wallet file verification failed. Cannot create the wallet \"%s\" at '%s': its "
                     "file '%s' is a database of another program (%s); a new wallet is made only where no file "
                     "is. Move it away, or choose another name." % (
                         name, folder, os.path.join(folder, "wallet.dat"), what)))
        self.assertEqual(rpc.call("listwallets"), [])

    def test_a_load_of_an_empty_file_with_two_names_does_not_send_to_createwallet(self):
        node = self.started_node()
        rpc = node.rpc()
        folder = os.path.join(node.netdir, "wallets", "w1")
        os.makedirs(folder)
        file = os.path.join(folder, "wallet.dat")
        open(file, "wb").close()
        os.link(file, os.path.join(node.datadir, "other_name.dat"))
        self.assertEqual(
            wr.outcome_on(rpc, "/", "loadwallet", "w1"),
            ("error", -18, "Wallet file verification failed. Failed to load database path '%s'. Data is not in "
             "recognized format. The file '%s' holds no wallet, and it has 2 names (hard links), so another "
             "node may use it under another name: no wallet is made in it. Remove its other names, or choose "
             "another path." % (folder, file)))
        # What a creation says of it agrees: refused for its names.
        outcome = wr.outcome_on(rpc, "/", "createwallet", "w1")
        self.assertEqual(outcome[0], "error", outcome)
        self.assertIn("its file (empty: it holds no wallet yet) has 2 names (hard links)", outcome[2])
        self.assertEqual(os.path.getsize(file), 0)

    def test_a_load_of_an_empty_folder_says_it_is_empty(self):
        node = self.started_node()
        rpc = node.rpc()
        folder = os.path.join(node.datadir, "elsewhere", "w")
        os.makedirs(folder)
        self.assertEqual(
            wr.outcome_on(rpc, "/", "loadwallet", folder),
            ("error", -18, "Wallet file verification failed. The wallet folder '%s' holds no wallet database: it "
             "is empty (no file 'wallet.dat' is in it). Put the wallet's file there, or make a wallet in it with "
             "createwallet \"%s\" or restorewallet \"%s\" <backup file>." % (folder, folder, folder)))
        # The ways out named work.
        self.assertEqual(rpc.call("createwallet", folder)["name"], folder)

    def test_a_file_replaced_while_opened_is_named(self):
        # The creation's empty file trades places with another wallet's file
        # after the lock was taken on it (at its third opening).
        node = self.started_node()
        node.rpc().call("createwallet", "bw")
        node.rpc().call("unloadwallet", "bw")
        self.assertEqual(node.stop(), 0)
        wallets = os.path.join(node.netdir, "wallets")
        theirs = os.path.join(wallets, "bw", "wallet.dat")
        folder = os.path.join(wallets, "w1")
        own = os.path.join(folder, "wallet.dat")
        os.makedirs(folder)
        open(own, "wb").close()
        with open(theirs, "rb") as f:
            their_bytes = f.read()
        hold = Hold("open", "wallets/w1/wallet.dat", os.path.join(node.datadir, "gate"), after=2)
        hold.start(node)
        outcome = []
        create = threading.Thread(
            target=lambda: outcome.append(wr.outcome_on(node.rpc(), "/", "createwallet", "w1")))
        create.start()
        hold.wait_held()
        exchange(own, theirs)
        hold.release()
        create.join()
        self.assertEqual(outcome, [
            ("error", -4, "Wallet file verification failed. Cannot use the wallet \"%s\" at '%s': its file '%s' "
             "was removed or replaced while it was being opened (by another program, or another node); nothing "
             "was written in it. Look at the file, and load the wallet again." % (folder, folder, own))])
        self.assertEqual(node.stop(), 0)
        exchange(own, theirs)
        with open(theirs, "rb") as f:
            self.assertEqual(f.read(), their_bytes)

    def test_a_leftovers_folder_traded_for_another_wallets_is_refused_before_anything_is_written(self):
        # The leftover of x is judged, then its folder trades places with the
        # folder of y (a leftover too), before the engine opens the file.
        node = self.started_node()
        self.assertEqual(node.stop(), 0)
        wallets = os.path.join(node.netdir, "wallets")
        own_folder = os.path.join(wallets, "x")
        their_folder = os.path.join(wallets, "y")
        for folder in (own_folder, their_folder):
            os.makedirs(folder)
            open(os.path.join(folder, "wallet.dat"), "wb").close()
        hold = Hold("open", "wallets/x/wallet.dat", os.path.join(node.datadir, "gate"))
        hold.start(node)
        outcome = []
        create = threading.Thread(
            target=lambda: outcome.append(wr.outcome_on(node.rpc(), "/", "createwallet", "x")))
        create.start()
        hold.wait_held()
        exchange(own_folder, their_folder)
        hold.release()
        create.join()
        exchange(own_folder, their_folder)
        self.assertEqual(folder_bytes(their_folder), {"wallet.dat": b""})
        self.assertEqual(folder_bytes(own_folder), {"wallet.dat": b""})
        self.assertEqual(outcome, [
            ("error", -4, "Wallet file verification failed. Cannot create the wallet \"x\" at '%s': its file "
             "'%s' was removed or replaced while it was being looked at (by another program, or another node); "
             "nothing was written in it. Look at the folder, and create the wallet again." % (
                 own_folder, os.path.join(own_folder, "wallet.dat")))])
        self.assertEqual(node.rpc().call("listwallets"), [])

    def test_a_users_file_at_the_journals_name_keeps_a_creation_from_making_its_file(self):
        # The engine would write its journal over it, or remove it, as the
        # new file's own.
        node = self.started_node()
        for name, journal in (("text", b"my notes, years of them\n"), ("nul", b"\0notes\n")):
            folder = os.path.join(node.netdir, "wallets", name)
            os.makedirs(folder)
            with open(os.path.join(folder, "wallet.dat-journal"), "wb") as f:
                f.write(journal)
            outcome = wr.outcome_on(node.rpc(), "/", "createwallet", name)
            self.assertEqual(outcome[0], "error", outcome)
            self.assertEqual(outcome[2], (
                "Wallet file verification failed. Cannot use the wallet \"%s\" at '%s': its journal '%s' was not "
                "left by this node for this file (opening the file would play it back into it, or remove it); "
                "nothing was read from it or written in it. Move it away, or choose another path, and try again."
                % (folder, folder, os.path.join(folder, "wallet.dat-journal"))))
            self.assertEqual(folder_bytes(folder), {"wallet.dat-journal": journal})
        self.assertEqual(node.rpc().call("listwallets"), [])

    def test_a_killed_creations_journal_is_never_played_into_another_nodes_wallet(self):
        other = self.started_node()
        wr.call_on(other.rpc(), "/", "createwallet", "w")
        wr.call_on(other.rpc(), "/", "unloadwallet", "w")
        their_file = os.path.join(other.netdir, "wallets", "w", "wallet.dat")
        node = self.started_node()
        self.assertEqual(node.stop(), 0)
        folder = os.path.join(node.netdir, "wallets", "x")
        journal = os.path.join(folder, "wallet.dat-journal")
        journal_bytes = kill_creation_until_journal(self, node, folder)
        # The other node's unloaded wallet is moved over the leftover.
        with open(their_file, "rb") as f:
            their_bytes = f.read()
        os.replace(their_file, os.path.join(folder, "wallet.dat"))
        node.start()
        node.wait_until_ready()
        self.assertEqual(wr.outcome_on(node.rpc(), "/", "loadwallet", "x"), (
            "error", -4, "Wallet file verification failed. Cannot use the wallet \"%s\" at '%s': its journal '%s' "
            "was not left by this node for this file (opening the file would play it back into it, or remove it); "
            "nothing was read from it or written in it. Move it away, or choose another path, and try again."
            % (folder, folder, journal)))
        self.assertEqual(node.stop(), 0)
        with open(os.path.join(folder, "wallet.dat"), "rb") as f:
            self.assertEqual(f.read(), their_bytes)
        with open(journal, "rb") as f:
            self.assertEqual(f.read(), journal_bytes)
        # Back where it was, it is the other node's whole wallet still.
        os.replace(os.path.join(folder, "wallet.dat"), their_file)
        self.assertEqual(wr.call_on(other.rpc(), "/", "loadwallet", "w")["name"], "w")
        self.assertTrue(wr.call_on(other.rpc(), "/wallet/w", "getwalletinfo")["descriptors"])


    def test_a_backup_copied_over_a_killed_creations_leftover_keeps_its_keys(self):
        """cp onto the leftover writes into the same file (its inode and
        birth time, which the creation's mark names): the creation's journal
        is never played into the copy by a load, a start with the wallet or
        a creation, whether it gives the file back no page or the creation's
        first one."""
        node = self.started_node()
        rpc = node.rpc()
        wr.call_on(rpc, "/", "createwallet", "old")
        address = wr.call_on(rpc, "/wallet/old", "getnewaddress")
        backup = os.path.join(node.datadir, "old.bak")
        wr.call_on(rpc, "/wallet/old", "backupwallet", backup)
        wr.call_on(rpc, "/", "unloadwallet", "old")
        self.assertEqual(node.stop(), 0)
        folder = os.path.join(node.netdir, "wallets", "x")
        file = os.path.join(folder, "wallet.dat")
        journal = file + "-journal"
        mark = file + "-creation"
        for pages in (0, 1):
            with self.subTest(pages=pages):
                kill_creation_until_journal(self, node, folder, pages)
                inode = os.stat(file).st_ino
                shutil.copyfile(backup, file)
                self.assertEqual(os.stat(file).st_ino, inode)
                left = folder_bytes(folder)
                self.assertEqual(sorted(left), ["wallet.dat", "wallet.dat-creation", "wallet.dat-journal"])
                node.start()
                node.wait_until_ready()
                rpc = node.rpc()
                refused = (
                    "Cannot use the wallet \"%s\" at '%s': its file '%s' was written in after the creation of a "
                    "wallet that made it was stopped, and the journal '%s' that creation left beside it would be "
                    "played back into it and take away what the file holds now; nothing was read from it or written "
                    "in it. If the file is yours (a wallet or another database copied there), move that journal and "
                    "the mark '%s' away, and load it again; if not, move the file away, and create the wallet again."
                    % (folder, folder, file, journal, mark))
                self.assertEqual(wr.outcome_on(rpc, "/", "loadwallet", "x"),
                                 ("error", -4, "Wallet file verification failed. " + refused))
                self.assertEqual(wr.outcome_on(rpc, "/", "createwallet", "x"), (
                    "error", -4, "Wallet file verification failed. Cannot create the wallet \"x\" at '%s': its file "
                    "'%s' is a wallet database, written in after the creation that made it was stopped (that "
                    "creation's journal '%s' beside it would be played back into it and take that away); a new "
                    "wallet is made only where no file is. Move it away, or choose another name."
                    % (folder, file, journal)))
                self.assertEqual(folder_bytes(folder), left)
                # A start with the wallet in its list does not open it either.
                self.assertEqual(node.stop(), 0)
                node.start(["-wallet=x"])
                self.assertNotEqual(node.wait_for_exit(), 0)
                self.assertIn("Error: " + refused + "\n", node.stderr())
                self.assertEqual(folder_bytes(folder), left)
                node.start()
                node.wait_until_ready()
                rpc = node.rpc()
                # The way out for a file of the user's: the journal and the mark moved away.
                os.replace(journal, os.path.join(node.datadir, "x.journal"))
                os.replace(mark, os.path.join(node.datadir, "x.creation"))
                self.assertEqual(wr.call_on(rpc, "/", "loadwallet", "x")["name"], "x")
                self.assertTrue(wr.call_on(rpc, "/wallet/x", "getaddressinfo", address)["ismine"])
                wr.call_on(rpc, "/", "unloadwallet", "x")
                self.assertEqual(node.stop(), 0)
                shutil.rmtree(folder)

if __name__ == "__main__":
    unittest.main()
