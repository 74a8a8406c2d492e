"""Descriptor import, listing, backup and restore, pruned funds and simulated
transactions over JSON-RPC against real nodes: funds mined to a key before
its import appear after the rescan, backups are checked by Debian's sqlite3
and restored on a second node, the restore refusals leave the wallets
directory as it was, a SIGKILL during a backup or a restore leaves no damaged
file behind, restores of one name racing each other keep the loaded wallet's
file in place, names and paths that no file can have and damaged wallet files
fail with their own messages, and the imported private keys never reach the
debug log."""

import os
import re
import signal
import socket
import sqlite3 as sqlite_module
import stat
import subprocess
import threading
import time
import unittest
from urllib.parse import quote

import wallet_rpc_test as wr
from framework.deadline import deadline_after
from framework import addresses
from framework import io_fault
from framework.mining import with_descriptor_checksum
from framework.rpc import RpcError, outcome
from framework.testcase import NodeTestCase, recent_chain, wait_until
from prune_rpc_test import PRUNE_ARGS, padded_chain
from wallet_funding_test import WalletClient

# Marker secrets: their key texts must never show up in a log.
SECRET = 0x5EC2E7000000000000000000000000000000000000000000000000000000C0DE
HD_SECRET = 0x0BAC0B000000000000000000000000000000000000000000000000000000BEEF
REGTEST_APPLICATION_ID = int.from_bytes(bytes.fromhex("fabfb5da"), "big", signed=True)
DEPRECATED = ("DEPRECATION WARNING: This feature will be removed in the next major release. Start zarnockd with "
              "the `-deprecatedrpc=removeprunedfunds` option in order to use this.")


def wif(secret):
    return addresses.b58check_encode(bytes([239]) + secret.to_bytes(32, "big") + b"\x01")


def xprv(secret, chain_code=b"\x02" * 32):
    return addresses.b58check_encode(bytes.fromhex("04358394") + b"\0" * 9 + chain_code + b"\0" +
                                     secret.to_bytes(32, "big"))


def pubkey_hex(secret):
    return addresses.pubkey_of(secret).hex()


def wallet_address(secret):
    return addresses.segwit_address(0, addresses.hash160(addresses.pubkey_of(secret)))


def sqlite3(path, sql):
    return subprocess.run(["sqlite3", "-batch", path, sql], capture_output=True, text=True, check=True).stdout


def integrity(path):
    return subprocess.run(["sqlite3", "-batch", path, "PRAGMA integrity_check;"], capture_output=True,
                          text=True).stdout


def open_files_in(pid, directory):
    """(path, inode) of each file in `directory` that the process has open;
    the path ends with " (deleted)" for a file whose name is gone."""
    fd_dir = "/proc/%d/fd" % pid
    held = []
    for fd in os.listdir(fd_dir):
        try:
            link = os.readlink(os.path.join(fd_dir, fd))
            inode = os.stat(os.path.join(fd_dir, fd)).st_ino
        except FileNotFoundError:
            continue
        if link.startswith(directory + os.sep):
            held.append((link, inode))
    return held


def kill_during(node, call, started):
    """Runs `call` on a thread of its own and kills the node once
    `started()` holds; the call's failure from the kill is expected."""
    def run():
        try:
            call()
        except (RpcError, OSError, ConnectionError):
            pass

    worker = threading.Thread(target=run)
    worker.start()
    deadline = deadline_after(120)
    while not started() and time.monotonic() < deadline:
        time.sleep(0.001)
    node.send_signal(signal.SIGKILL)
    node.wait_for_exit()
    worker.join(timeout=30)


def wallet_holdings(wallet):
    """What a wallet holds and how its history stands: unspent coins,
    balances, and each transaction's confirmations and block."""
    history = wallet.call("listtransactions", "*", 100000, 0, True)
    return {
        "coins": len(wallet.call("listunspent", 0)),
        "balances": wallet.call("getbalances")["mine"],
        "orphans": sum(1 for entry in history if entry["category"] == "orphan"),
        "history": sorted((e["txid"], e["confirmations"], e.get("blockhash")) for e in history),
        "lastprocessedblock": wallet.call("getwalletinfo")["lastprocessedblock"],
    }


class WalletBackupTest(NodeTestCase):
    def funded_wallet(self, extra_args=()):
        """A node whose first three blocks pay the marker key, and a blank
        wallet "w" that imported the key (timestamp 0) and an active
        two-path HD descriptor."""
        node = self.started_node(["-debug=1", "-txindex"] + list(extra_args))
        rpc = node.rpc()
        rpc.call("generatetodescriptor", 3, with_descriptor_checksum("wpkh(%s)" % pubkey_hex(SECRET)))
        rpc.call("generatetodescriptor", 10, with_descriptor_checksum("raw(51)"))
        rpc.call("createwallet", "w", False, True)
        self.assertEqual(rpc.call("getwalletinfo")["txcount"], 0)
        result = rpc.call("importdescriptors", [
            {"desc": with_descriptor_checksum("wpkh(%s)" % wif(SECRET)), "timestamp": 0},
            {"desc": with_descriptor_checksum("wpkh(%s/<0;1>/*)" % xprv(HD_SECRET)), "timestamp": "now",
             "active": True, "range": [0, 4]},
        ])
        self.assertEqual(result, [{"success": True}, {"success": True}])
        return node, rpc

    def wallet_file(self, node, name):
        return os.path.join(node.netdir, "wallets", name, "wallet.dat")

    def test_import_rescans_and_keeps_keys_out_of_the_log(self):
        node, rpc = self.funded_wallet()
        # The three coinbases to the key were found by the rescan.
        self.assertEqual(rpc.call("getwalletinfo")["txcount"], 3)
        listed = rpc.call("listdescriptors")
        self.assertEqual(listed["wallet_name"], "w")
        descs = listed["descriptors"]
        self.assertEqual([d["desc"] for d in descs], sorted(d["desc"] for d in descs))
        self.assertEqual(len(descs), 3)
        hd = [d for d in descs if "range" in d]
        self.assertEqual(sorted(d["internal"] for d in hd), [False, True])
        single = [d for d in descs if "range" not in d][0]
        self.assertEqual(single["timestamp"], 1)
        self.assertNotIn("internal", single)
        private = rpc.call("listdescriptors", True)["descriptors"]
        self.assertTrue(any(wif(SECRET) in d["desc"] for d in private))
        # A refused request and one of a batch: order kept, "error" first.
        result = rpc.call("importdescriptors", [
            {"desc": with_descriptor_checksum("wpkh(%s)" % pubkey_hex(SECRET)), "timestamp": "now"},
            {"desc": with_descriptor_checksum("pkh(%s)" % wif(SECRET)), "timestamp": "now", "range": 2},
        ])
        self.assertEqual(result[0]["error"]["code"], -4)
        self.assertEqual(list(result[1]), ["success", "error"])
        self.assertEqual(result[1]["error"], {"code": -8, "message":
                                              "Range should not be specified for an un-ranged descriptor"})
        rpc.call("importdescriptors", [{"desc": with_descriptor_checksum("pkh(%s)" % wif(SECRET)),
                                        "timestamp": "now"}])
        with open(node.debug_log, errors="replace") as f:
            log = f.read()
        self.assertIn("importdescriptors", log)
        for secret_text in (wif(SECRET), xprv(HD_SECRET)):
            self.assertNotIn(secret_text, log)

    def test_abortrescan_from_another_connection_ends_the_import(self):
        node = self.node_with_chain(recent_chain(4000))
        rpc = node.rpc()
        rpc.call("createwallet", "w", False, True)
        # A scan of this chain takes a fraction of a second, so the calls
        # below may come too late; such a round proves nothing and is run
        # again with a descriptor of its own.
        for index in range(20):
            if self.import_abort_round(node, rpc, index):
                break
        else:
            self.fail("no round saw the import's rescan running")
        self.assertIs(rpc.call("getwalletinfo")["scanning"], False)

    def import_abort_round(self, node, rpc, index):
        """An import with a full rescan on one connection, aborted from
        another while it scans; False when the scan ended first."""
        outcome = {}
        request = [{"desc": with_descriptor_checksum("wpkh(%s/%d/*)" % (xprv(HD_SECRET), index)),
                    "timestamp": 0, "range": [0, 2]}]

        def run_import():
            try:
                outcome["result"] = node.rpc(timeout=600).call("importdescriptors", request)
            except RpcError as e:
                outcome["error"] = (e.code, e.message)

        thread = threading.Thread(target=run_import)
        thread.start()
        try:
            while rpc.call("getwalletinfo")["scanning"] is False:
                if outcome:
                    return False
            if not rpc.call("abortrescan"):
                return False
        finally:
            thread.join(600)
        if "result" in outcome:
            return False
        # The answer names the block from which the wallet lacks the
        # descriptor's transactions: where the scan stopped.
        self.assertEqual(list(outcome), ["error"])
        self.assertEqual(outcome["error"][0], -1)
        stops = [line.split("[w] Rescan aborted at block ")[1].split(".")[0] for line in node.log_lines()
                 if "[w] Rescan aborted at block " in line]
        self.assertEqual(outcome["error"][1], "Rescan aborted by user. The wallet may lack transactions from block "
                         "%s on: it rescans from there when it is next loaded, or run rescanblockchain %s."
                         % (stops[-1], stops[-1]))
        # The descriptor stays imported.
        descs = [d["desc"] for d in rpc.call("listdescriptors")["descriptors"]]
        self.assertTrue(any(d.startswith("wpkh(") and "/%d/*)" % index in d for d in descs), descs)
        return True

    def test_backup_checked_by_sqlite3_and_restored_on_a_second_node(self):
        node, rpc = self.funded_wallet()
        dest = os.path.join(node.datadir, "backup.dat")
        self.assertIsNone(rpc.call("backupwallet", dest))
        self.assertEqual(integrity(dest), "ok\n")
        self.assertEqual(int(sqlite3(dest, "PRAGMA application_id;")), REGTEST_APPLICATION_ID)
        self.assertEqual(sqlite3(dest, "PRAGMA user_version;"), "0\n")
        self.assertEqual(sqlite3(dest, "SELECT name FROM sqlite_master WHERE type = 'table';"), "main\n")
        descriptors = rpc.call("listdescriptors", True)
        missing = os.path.join(node.datadir, "missing", "b.dat")
        self.assert_rpc_error(rpc, -4, "Error: Wallet backup failed! Cannot write %s: its folder '%s' cannot be "
                              "opened: No such file or directory (2). Choose another path." % (missing, os.path.dirname(missing)),
                              "backupwallet", missing)
        own = self.wallet_file(node, "w")
        self.assert_rpc_error(rpc, -4, "Error: Wallet backup failed! Cannot write %s: it is the file '%s' of the "
                              "loaded wallet \"w\". Choose another path." % (own, own), "backupwallet", own)
        rpc.call("unloadwallet", "w")
        keys = "SELECT hex(key) FROM main ORDER BY 1;"
        self.assertEqual(sqlite3(dest, keys), sqlite3(self.wallet_file(node, "w"), keys))

        other = self.started_node()
        other_rpc = other.rpc()
        self.assertEqual(other_rpc.call("restorewallet", "restored", dest), {"name": "restored"})
        self.assertEqual(other_rpc.call("listdescriptors", True)["descriptors"], descriptors["descriptors"])
        self.assertEqual(other_rpc.call("listdescriptors")["wallet_name"], "restored")
        self.assertEqual(other_rpc.call("getwalletinfo")["txcount"], 3)

    def test_restore_while_the_node_syncs_ends_equal_to_the_source(self):
        # A backup taken at the tip is restored on a fresh node while it syncs
        # from the source: the wallet's best block is ahead of the node as it
        # loads, and blocks connect meanwhile. Synced, reloaded and restarted,
        # it equals the source's wallet, pruned or not.
        source = self.started_node(["-listen=1"])
        rpc = source.rpc(timeout=300)
        rpc.call("createwallet", "w")
        address = WalletClient(rpc, "w").call("getnewaddress")
        for _ in range(4):
            mined = rpc.call("generatetoaddress", 150, address)
        backup = os.path.join(source.datadir, "tip.dat")
        self.assertIsNone(rpc.call("backupwallet", backup))
        truth = wallet_holdings(WalletClient(rpc, "w"))
        # The last hundred coinbases are immature.
        self.assertEqual(truth["coins"], 500)
        for pruned in (False, True):
            with self.subTest(pruned=pruned):
                node = self.started_node(["-nowallet", "-connect=127.0.0.1:%d" % source.p2p_port] +
                                         (PRUNE_ARGS if pruned else []))
                node_rpc = node.rpc(timeout=300)
                wait_until(lambda: node_rpc.call("getblockcount") >= 50, what="the sync under way")
                self.assertEqual(node_rpc.call("restorewallet", "r", backup)["name"], "r")
                restored = WalletClient(node_rpc, "r")

                def synced():
                    wait_until(lambda: node_rpc.call("getbestblockhash") == mined[-1], what="the source's tip")
                    node_rpc.call("syncwithvalidationinterfacequeue")
                    wait_until(lambda: not restored.call("getwalletinfo")["scanning"], what="no scan")
                    return wallet_holdings(restored)

                self.assertEqual(synced(), truth)
                node_rpc.call("unloadwallet", "r")
                node_rpc.call("loadwallet", "r")
                self.assertEqual(synced(), truth)
                node.stop()
                node.start(["-wallet=r"])
                node.wait_until_ready()
                node_rpc = node.rpc(timeout=300)
                restored = WalletClient(node_rpc, "r")
                self.assertEqual(synced(), truth)

    def test_backup_replaces_only_a_regular_file_and_says_why_not(self):
        """A pipe, a device node, a socket or a folder at the destination is
        left as it was and the error names it and why; a regular file is
        replaced, the copy readable by its owner alone; no temporary copy or
        journal stays beside it."""
        node, rpc = self.funded_wallet()
        odd = os.path.join(node.datadir, "odd")
        os.mkdir(odd)
        os.mkdir(os.path.join(odd, "folder"))
        os.mkfifo(os.path.join(odd, "pipe"))
        # A device node of the test's own, like the system's null device.
        os.mknod(os.path.join(odd, "device"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listening.close)
        listening.bind(os.path.join(odd, "socket"))
        kinds = {}
        for name in ("folder", "pipe", "device", "socket"):
            kinds[name] = stat.S_IFMT(os.lstat(os.path.join(odd, name)).st_mode)
        cases = [
            ("pipe", "it is a pipe or a device, not a file"),
            ("device", "it is a pipe or a device, not a file"),
            ("socket", "it is a socket, not a file"),
            ("folder", "it is a folder, not a file"),
            ("folder/", "it is a folder, not a file"),
        ]
        for name, reason in cases:
            destination = os.path.join(odd, name)
            with self.subTest(destination=destination):
                self.assert_rpc_error(rpc, -4, "Error: Wallet backup failed! Cannot write %s: %s. Choose "
                                      "another path." % (destination, reason), "backupwallet", destination)
        for name, kind in kinds.items():
            self.assertEqual(stat.S_IFMT(os.lstat(os.path.join(odd, name)).st_mode), kind, name)
        self.assertEqual(os.listdir(os.path.join(odd, "folder")), [])

        dest = os.path.join(odd, "b.dat")
        self.assertIsNone(rpc.call("backupwallet", dest))
        address = rpc.call("getnewaddress")
        self.assertIsNone(rpc.call("backupwallet", dest))
        self.assertEqual(stat.S_IMODE(os.stat(dest).st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(odd)), ["b.dat", "device", "folder", "pipe", "socket"])
        self.assertEqual(rpc.call("restorewallet", "copy", dest), {"name": "copy"})
        self.assertTrue(wr.call_on(rpc, "/wallet/copy", "getaddressinfo", address)["ismine"])

    def test_first_backup_after_a_load_beside_the_wallets_own_file(self):
        """The first backup after a load into the wallet's own folder, beside
        its wallet.dat, is written: the journal the wallet's first write
        makes there is the node's own and no change of the destination."""
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "w")
        folder = os.path.join(node.netdir, "wallets", "w")

        def restart():
            node.stop()
            node.start()
            node.wait_until_ready()
            return node.rpc()

        def unload():
            rpc.call("unloadwallet", "w")
            return rpc

        for name, reload in (("restart", restart), ("unload", unload)):
            with self.subTest(after=name):
                rpc = reload()
                self.assertEqual(rpc.call("loadwallet", "w")["name"], "w")
                dest = os.path.join(folder, "bk-%s.dat" % name)
                self.assertIsNone(wr.call_on(rpc, "/wallet/w", "backupwallet", dest))
                self.assertEqual(integrity(dest), "ok\n")
                self.assertGreater(int(sqlite3(dest, "SELECT count(*) FROM main;")), 0)
        self.assertEqual(sorted(n for n in os.listdir(folder) if n.startswith("bk-")),
                         ["bk-restart.dat", "bk-unload.dat"])

    @unittest.skipUnless(io_fault.IO_FAULT_SHIM, "needs the I/O fault library")
    def test_another_file_coming_into_the_folder_leaves_a_backup_written(self):
        """Another file that comes into a backup's folder while the backup is
        copied (a second backup to another name, a user's save) is no change
        at the backup's name: both backups are written, and the user's file
        stays. Each first backup is held at the making of its unnamed copy
        while the other file comes."""
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "w")
        rpc.call("createwallet", "v")
        node.stop()
        two = os.path.join(node.datadir, "bk2")
        user = os.path.join(node.datadir, "bk4")
        os.mkdir(two)
        os.mkdir(user)
        holds = [io_fault.Hold("unnamed", "/bk2", os.path.join(node.datadir, "gate2")),
                 io_fault.Hold("unnamed", "/bk4", os.path.join(node.datadir, "gate4"))]
        io_fault.start_with_holds(node, holds)
        rpc = node.rpc()
        for name in ("w", "v"):
            self.assertEqual(rpc.call("loadwallet", name)["name"], name)

        # The second backup is of another wallet: backups of one wallet take
        # its lock in turn.
        def second_backup():
            self.assertIsNone(wr.call_on(rpc, "/wallet/v", "backupwallet", os.path.join(two, "b1.dat")))

        def users_save():
            with open(os.path.join(user, "notes.txt"), "w") as notes:
                notes.write("the user's notes")

        cases = [(holds[0], two, "a1.dat", second_backup, ["a1.dat", "b1.dat"]),
                 (holds[1], user, "w.bak", users_save, ["notes.txt", "w.bak"])]
        for hold, folder, name, meanwhile, left in cases:
            with self.subTest(name=name):
                dest = os.path.join(folder, name)
                result = []
                first = threading.Thread(
                    target=lambda: result.append(outcome(lambda: wr.call_on(rpc, "/wallet/w", "backupwallet", dest))))
                first.start()
                hold.wait_held()
                meanwhile()
                hold.release()
                first.join(300)
                self.assertFalse(first.is_alive())
                self.assertEqual(result, [("ok", None)])
                self.assertEqual(sorted(os.listdir(folder)), left)
                for entry in left:
                    if entry.endswith(".txt"):
                        with open(os.path.join(folder, entry)) as notes:
                            self.assertEqual(notes.read(), "the user's notes")
                    else:
                        self.assertEqual(integrity(os.path.join(folder, entry)), "ok\n")

    def test_backup_never_replaces_a_file_of_another_wallet(self):
        """backupwallet of wallet "a" refuses, under every spelling, the
        files of the other loaded wallets (one in the wallet directory, one
        outside it), their side files, and wallet database files in the
        wallet directory; the refusals are logged with their reason, every
        wallet keeps its own keys, and an ordinary backup file is still
        replaced."""
        node = self.started_node()
        rpc = node.rpc()
        wallets = os.path.join(node.netdir, "wallets")
        outside = os.path.join(node.datadir, "elsewhere", "x")
        for name in ("a", "b", "c", outside):
            rpc.call("createwallet", name)
        rpc.call("unloadwallet", "c")
        on = lambda name, method, *params: wr.call_on(rpc, "/wallet/" + quote(name, safe=""), method, *params)
        listed = {name: on(name, "listdescriptors", True)["descriptors"] for name in ("a", "b", outside)}
        b_file = os.path.join(wallets, "b", "wallet.dat")
        c_file = os.path.join(wallets, "c", "wallet.dat")
        b_inode = os.stat(b_file).st_ino
        os.symlink(os.path.join(wallets, "b"), os.path.join(node.datadir, "b_dir_link"))
        os.symlink(b_file, os.path.join(node.datadir, "b_file_link"))
        os.link(b_file, os.path.join(node.datadir, "b_hard_link"))
        os.link(c_file, os.path.join(node.datadir, "c_hard_link"))
        os.makedirs(os.path.join(wallets, "fresh"))
        # What the node takes for a legacy wallet file: the format's magic
        # number at offset 12 of a file of at least 4096 bytes.
        legacy = os.path.join(wallets, "old.dat")
        legacy_bytes = bytes(12) + bytes.fromhex("62310500") + bytes(4080)
        with open(legacy, "wb") as f:
            f.write(legacy_bytes)
        node_cwd = os.readlink("/proc/%d/cwd" % node.process.pid)
        refused = [
            b_file,
            os.path.relpath(b_file, node_cwd),
            os.path.join(wallets, "a", "..", "b", "wallet.dat"),
            os.path.join(node.datadir, "b_dir_link", "wallet.dat"),
            os.path.join(node.datadir, "b_file_link"),
            os.path.join(node.datadir, "b_hard_link"),
            b_file + "-journal",
            os.path.relpath(b_file + "-wal", node_cwd),
            os.path.join(node.datadir, "b_dir_link", "wallet.dat-shm"),
            os.path.join(outside, "wallet.dat"),
            os.path.join(outside, "..", "x", "wallet.dat-journal"),
            os.path.join(wallets, "b", "..", "a", "wallet.dat"),
            # Files of wallets that are not loaded, and a new wallet's.
            c_file,
            os.path.join(node.datadir, "c_hard_link"),
            os.path.join(wallets, "fresh", "wallet.dat"),
            os.path.join(wallets, "wallet.dat"),
            os.path.join(wallets, "b", "..", "old.dat"),
        ]
        for destination in refused:
            with self.subTest(destination=destination):
                outcome = wr.outcome_on(rpc, "/wallet/a", "backupwallet", destination)
                self.assertEqual(outcome[:2], ("error", -4))
                self.assertTrue(outcome[2].startswith("Error: Wallet backup failed! Cannot write %s: it "
                                                      % destination), outcome)
        log = "".join(node.log_lines())
        for destination in refused:
            self.assertIn("Refusing to write a backup to '%s': it " % destination, log)
        self.assertFalse(os.path.exists(os.path.join(wallets, "fresh", "wallet.dat")))
        self.assertFalse(os.path.exists(os.path.join(wallets, "wallet.dat")))
        with open(legacy, "rb") as f:
            self.assertEqual(f.read(), legacy_bytes)

        # B's file is the one the node writes, under its own name.
        self.assertEqual(os.stat(b_file).st_ino, b_inode)
        held = open_files_in(node.process.pid, os.path.join(wallets, "b"))
        self.assertIn((b_file, b_inode), held)
        self.assertFalse([link for link, _ in held if link.endswith(" (deleted)")])
        # A wallet file with a second name is not loaded (another node may
        # use it under that name), so the hard links go before the reloads.
        for name in ("b_hard_link", "c_hard_link"):
            os.remove(os.path.join(node.datadir, name))
        for name in ("b", outside):
            rpc.call("unloadwallet", name)
            rpc.call("loadwallet", name)
            self.assertEqual(on(name, "listdescriptors", True)["descriptors"], listed[name], name)
        rpc.call("loadwallet", "c")
        self.assertEqual(len(on("c", "listdescriptors")["descriptors"]), 8)

        # An existing backup file, also one inside a wallet's directory, is
        # replaced by the new copy.
        for destination in (os.path.join(node.datadir, "backup.dat"), os.path.join(wallets, "b", "backup.dat")):
            self.assertIsNone(on("b", "backupwallet", destination))
            before = os.stat(destination).st_ino
            self.assertIsNone(on("a", "backupwallet", destination))
            self.assertNotEqual(os.stat(destination).st_ino, before)
            restored = "from_" + str(before)
            self.assertEqual(rpc.call("restorewallet", restored, destination)["name"], restored)
            self.assertEqual(on(restored, "listdescriptors", True)["descriptors"], listed["a"])

    def test_restore_refusals_create_and_remove_nothing(self):
        node, rpc = self.funded_wallet()
        dest = os.path.join(node.datadir, "backup.dat")
        rpc.call("backupwallet", dest)
        wallets = os.path.join(node.netdir, "wallets")
        with open(os.path.join(wallets, "afile"), "w") as f:
            f.write("x")
        os.makedirs(os.path.join(wallets, "locked_parent"))
        os.chmod(os.path.join(wallets, "locked_parent"), 0o500)
        before = sorted(os.listdir(wallets))
        missing = os.path.join(node.datadir, "nothing.dat")
        w_file = self.wallet_file(node, "w")
        self.assert_rpc_error_table(rpc, [
            (-8, "Wallet name cannot be empty", "restorewallet", "", missing),
            (-8, "Backup file does not exist", "restorewallet", "fresh", missing),
            (-36, "Failed to restore wallet. Database file exists in '%s'." % w_file, "restorewallet", "w", dest),
            (-36, "Failed to restore wallet. Database file exists '%s'." % os.path.join(wallets, "afile"),
             "restorewallet", "afile", dest),
        ])
        if os.geteuid() != 0:
            target = os.path.join(wallets, "locked_parent", "child")
            self.assert_rpc_error(rpc, -36, "Failed to restore database path '%s': Permission denied" % target,
                                  "restorewallet",
                                  os.path.join("locked_parent", "child"), dest)
        self.assertEqual(sorted(os.listdir(wallets)), before)
        self.assertEqual(sorted(f for f in os.listdir(os.path.dirname(w_file)) if not f.endswith("-journal")),
                         ["wallet.dat"])
        os.chmod(os.path.join(wallets, "locked_parent"), 0o700)

    def test_pruned_funds_with_proofs_of_the_node(self):
        node, rpc = self.funded_wallet(["-deprecatedrpc=removeprunedfunds"])
        block = rpc.call("getblock", rpc.call("getblockhash", 1), 2)
        coinbase = block["tx"][0]
        other_block = rpc.call("getblock", rpc.call("getblockhash", 5), 2)
        proof = rpc.call("gettxoutproof", [coinbase["txid"]])
        self.assert_rpc_error_table(rpc, [
            (-22, "TX decode failed. Make sure the tx has at least one input.", "importprunedfunds", "zz", "zz"),
            (-8, "proof must be hexadecimal string (not 'zz')", "importprunedfunds", coinbase["hex"], "zz"),
            (-5, "Transaction given doesn't exist in proof", "importprunedfunds", coinbase["hex"],
             rpc.call("gettxoutproof", [other_block["tx"][0]["txid"]])),
            (-5, "No addresses in wallet correspond to included transaction", "importprunedfunds",
             other_block["tx"][0]["hex"], rpc.call("gettxoutproof", [other_block["tx"][0]["txid"]])),
            (-8, "txid must be of length 64 (not 3, for 'abc')", "removeprunedfunds", "abc"),
            (-4, "Transaction <64 characters> does not belong to this wallet",
             "removeprunedfunds", other_block["tx"][0]["txid"]),
        ])
        self.assertIsNone(rpc.call("removeprunedfunds", coinbase["txid"]))
        self.assertEqual(rpc.call("getwalletinfo")["txcount"], 2)
        self.assertIsNone(rpc.call("importprunedfunds", coinbase["hex"], proof + "00ff"))
        self.assertEqual(rpc.call("getwalletinfo")["txcount"], 3)
        # Importing it again keeps one transaction.
        self.assertIsNone(rpc.call("importprunedfunds", coinbase["hex"], proof))
        self.assertEqual(rpc.call("getwalletinfo")["txcount"], 3)

        plain = self.started_node()
        plain_rpc = plain.rpc()
        plain_rpc.call("createwallet", "p")
        self.assert_rpc_error(plain_rpc, -32, DEPRECATED, "removeprunedfunds", "x")
        self.assertIn("(DEPRECATED)", plain_rpc.call("help", "removeprunedfunds"))

    def test_simulated_balance_changes(self):
        node, rpc = self.funded_wallet()
        coinbase = rpc.call("getblock", rpc.call("getblockhash", 2), 2)["tx"][0]
        value = coinbase["vout"][0]["value"]
        mine = wallet_address(SECRET)
        elsewhere = addresses.segwit_address(0, b"\x07" * 20)
        parent = rpc.call("createrawtransaction", [{"txid": coinbase["txid"], "vout": 0}],
                          [{mine: 10}, {elsewhere: 5}])
        parent_txid = rpc.call("decoderawtransaction", parent)["txid"]
        child = rpc.call("createrawtransaction", [{"txid": parent_txid, "vout": 0}], [{mine: 3}])
        # Amounts in whole units of eight decimals, summed by the test.
        as_units = lambda amount: round(amount * 100000000)
        cases = [
            ([], 0),
            ([parent], 10 * 100000000 - as_units(value)),
            ([parent, child], 3 * 100000000 - as_units(value)),
        ]
        for txs, expected in cases:
            change = rpc.call("simulaterawtransaction", txs)["balance_change"]
            self.assertEqual(as_units(change), expected, txs)
        self.assert_rpc_error_table(rpc, [
            (-8, "One or more transaction inputs are missing or have been spent already", "simulaterawtransaction",
             [child, parent]),
            (-8, "Transaction(s) are spending the same output more than once", "simulaterawtransaction",
             [parent, parent]),
            (-22, "Transaction hex string decoding failure.", "simulaterawtransaction", ["0"]),
        ])

    def test_rescan_failure_on_a_pruned_node(self):
        blocks = padded_chain(400)
        node = self.node_with_chain(blocks, PRUNE_ARGS)
        rpc = node.rpc()
        pruned = rpc.call("pruneblockchain", 100)
        self.assertGreater(pruned, 0)
        rpc.call("createwallet", "p", False, True)
        now = rpc.call("getblockheader", rpc.call("getbestblockhash"))["mediantime"]
        refused = {"success": False, "error": {"code": -8, "message": "Ranged descriptors should not have a label"}}
        result = rpc.call("importdescriptors", [
            {"desc": with_descriptor_checksum("wpkh(%s)" % wif(SECRET)), "timestamp": 0},
            {"desc": with_descriptor_checksum("wpkh(%s/0/*)" % xprv(HD_SECRET)), "timestamp": 0, "label": "",
             "range": 2},
            {"desc": with_descriptor_checksum("wpkh(%s/1/*)" % xprv(HD_SECRET)), "timestamp": "now"},
        ])
        self.assertEqual(len(result), 3)
        self.assertEqual(result[1], refused)
        pattern = re.compile(
            r"Rescan failed for descriptor with timestamp (\d+)\. There was an error reading a block from time "
            r"(\d+), which is after or within 7200 seconds of key creation, and could contain transactions "
            r"pertaining to the desc\. As a result, transactions and coins using this desc may not appear in the "
            r"wallet\. This error could be caused by pruning or data corruption \(see zarnockd log for details\) "
            r"and could be dealt with by downloading and rescanning the relevant blocks \(see -reindex option and "
            r"rescanblockchain RPC\)\. The wallet may lack transactions from block (\d+) on: blocks it needs from "
            r"there on were pruned, so its next load is refused until the node is restarted with -reindex\.$")
        pruned_times = {b.time for b in blocks[:pruned]}
        for index, timestamp in ((0, 0), (2, now)):
            rewritten = result[index]
            # Rewritten results carry no warnings, whatever the import said.
            self.assertEqual(sorted(rewritten), ["error", "success"])
            self.assertFalse(rewritten["success"])
            self.assertEqual(rewritten["error"]["code"], -1)
            match = pattern.match(rewritten["error"]["message"])
            self.assertIsNotNone(match, rewritten["error"]["message"])
            self.assertEqual(int(match.group(1)), timestamp)
            self.assertIn(int(match.group(2)), pruned_times)
            # The import's record of unscanned blocks stays from the first
            # block it could not read: genesis here, the first pruned.
            self.assertEqual(int(match.group(3)), 0)
        # The descriptors stay imported.
        self.assertEqual(len(rpc.call("listdescriptors")["descriptors"]), 2)

    def test_kill_during_backup_leaves_old_or_new_copy(self):
        node, rpc = self.funded_wallet()
        dest = os.path.join(node.datadir, "backup.dat")
        rpc.call("backupwallet", dest)
        old_rows = sqlite3(dest, "SELECT count(*) FROM main;")

        counter = {"backups": 0}

        def backups():
            while True:
                rpc.call("backupwallet", dest)
                counter["backups"] += 1

        # Killed while the backups follow each other, a few of them done.
        kill_during(node, backups, lambda: counter["backups"] >= 3)
        # The old copy or a complete new one: either holds every record.
        self.assertEqual(integrity(dest), "ok\n")
        self.assertEqual(sqlite3(dest, "SELECT count(*) FROM main;"), old_rows)

    def test_kill_during_restore_never_blocks_a_later_restore(self):
        node, rpc = self.funded_wallet()
        dest = os.path.join(node.datadir, "backup.dat")
        rpc.call("backupwallet", dest)
        # A large backup makes the copy take long enough to be cut.
        big = os.path.join(node.datadir, "big.dat")
        subprocess.run(["cp", dest, big], check=True)
        sqlite3(big, "CREATE TABLE padding(x); INSERT INTO padding SELECT randomblob(1048576) FROM "
                     "(WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 200) SELECT n FROM c);")

        wallet_dir = os.path.join(node.netdir, "wallets", "r")
        kill_during(node, lambda: rpc.call("restorewallet", "r", big), lambda: os.path.isdir(wallet_dir))
        target = os.path.join(wallet_dir, "wallet.dat")
        if os.path.exists(target):
            self.assertEqual(integrity(target), "ok\n")
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        if os.path.exists(target):
            self.assertEqual(rpc.call("loadwallet", "r")["name"], "r")
        else:
            self.assertEqual(rpc.call("restorewallet", "r", dest), {"name": "r"})
        self.assertEqual(len(rpc.call("listdescriptors")["descriptors"]), 3)

    def restore_race_round(self, rpc, clients, backups, name, spellings):
        """One round of restores of `name` at once, racer i restoring
        backups[i] under spellings[i]; returns the winner's index after
        checking the refusals and what is left on disk."""
        results = [None] * len(spellings)
        barrier = threading.Barrier(len(spellings))

        def run(i):
            barrier.wait()
            results[i] = outcome(lambda: clients[i].call("restorewallet", spellings[i], backups[i][0]))

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(spellings))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        winners = [i for i, result in enumerate(results) if result[0] == "ok"]
        self.assertEqual(len(winners), 1, (name, results))
        for result in results:
            if result[0] == "ok":
                continue
            # Refused for the name being taken, nothing else.
            _, code, message = result
            self.assertTrue((code, message) == (-4, "Wallet already loading.") or
                            (code == -36 and (message.startswith("Failed to restore wallet. Database file exists in '")
                                              or message.startswith("Failed to restore database path '"))),
                            (name, result))
        return winners[0]

    def test_concurrent_restores_of_one_name_keep_the_loaded_file(self):
        """Two and three restores of one name at once from backups of
        different wallets, round after round, under one spelling of the
        name or several of the same path: one loads, the others are refused
        and leave nothing behind, and the loaded wallet's file is the one on
        disk, taking new keys and loading again with them."""
        node = self.started_node()
        rpc = node.rpc()
        backups = []
        for i in range(3):
            rpc.call("createwallet", "source%d" % i)
            address = rpc.call("getnewaddress")
            path = os.path.join(node.datadir, "source%d.bak" % i)
            rpc.call("backupwallet", path)
            rpc.call("unloadwallet", "source%d" % i)
            backups.append((path, address))
        wallets = os.path.join(node.netdir, "wallets")
        clients = [node.rpc() for _ in range(3)]
        rounds = [(2, index) for index in range(150)] + [(3, index) for index in range(150, 300)]
        for racers, index in rounds:
            name = "race%d" % index
            spellings = [name + "/" * i if index % 2 else name for i in range(racers)]
            winner = self.restore_race_round(rpc, clients, backups, name, spellings)
            # Only the wallet file (and its journal): no restore's copy.
            self.assertLessEqual(set(os.listdir(os.path.join(wallets, name))), {"wallet.dat", "wallet.dat-journal"},
                                 name)
            # The node holds the file that is on disk under the wallet's name.
            held = open_files_in(node.process.pid, os.path.join(wallets, name))
            wallet_file = os.path.join(wallets, name, "wallet.dat")
            self.assertIn((wallet_file, os.stat(wallet_file).st_ino), held, name)
            self.assertFalse([link for link, _ in held if link.endswith(" (deleted)")], name)
            for i in range(racers):
                self.assertEqual(rpc.call("getaddressinfo", backups[i][1])["ismine"], i == winner, (name, i))
            if index % 10 == 0:
                # A new key goes into that file, which loads again with it.
                address = rpc.call("getnewaddress")
                rpc.call("unloadwallet", spellings[winner])
                rpc.call("loadwallet", spellings[winner])
                self.assertTrue(rpc.call("getaddressinfo", address)["ismine"], name)
            rpc.call("unloadwallet", spellings[winner])
        expected = {"source%d" % i for i in range(3)} | {"race%d" % index for _, index in rounds}
        self.assertEqual(set(os.listdir(wallets)), expected)
        with open(node.debug_log, errors="replace") as f:
            self.assertNotIn("unlinked while open", f.read())

    def test_names_and_paths_no_file_can_have_fail_with_their_cause(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "w")
        dest = os.path.join(node.datadir, "backup.dat")
        rpc.call("backupwallet", dest)
        wallets = os.path.join(node.netdir, "wallets")
        before = sorted(os.listdir(wallets))
        nul = "bad\0name"
        long_name = "n" * 300
        long_path = os.path.join(wallets, long_name)
        nul_message = "Wallet name cannot contain a NUL character"
        too_long = "Failed to access database path '%s': File name too long" % long_path
        self.assert_rpc_error_table(rpc, [
            (-4, "Wallet file verification failed. " + nul_message, "createwallet", nul),
            (-4, "Wallet file verification failed. " + too_long, "createwallet", long_name),
            (-4, "Wallet file verification failed. " + nul_message, "loadwallet", nul),
            (-4, "Wallet file verification failed. " + too_long, "loadwallet", long_name),
            (-4, nul_message, "restorewallet", nul, dest),
            (-4, too_long, "restorewallet", long_name, dest),
            (-8, "Backup file path cannot contain a NUL character", "restorewallet", "fresh", dest + "\0x"),
            (-8, "Backup file does not exist", "restorewallet", "fresh", os.path.join(node.datadir, long_name)),
            (-18, "Requested wallet does not exist or is not loaded", "unloadwallet", nul),
            (-18, "Requested wallet does not exist or is not loaded", "unloadwallet", long_name),
            (-4, nul_message, "migratewallet", nul),
            (-4, "Error: Wallet does not exist", "migratewallet", long_name),
            (-4, "Backup destination cannot contain a NUL character", "backupwallet", dest + "\0x"),
            (-4, "Error: Wallet backup failed! Cannot write %s: it cannot be looked at: File name too long (36). Choose "
             "another path." % os.path.join(node.datadir, long_name), "backupwallet", os.path.join(node.datadir, long_name)),
            (-4, "Export destination cannot contain a NUL character", "exportwatchonlywallet", dest + "\0x"),
            (-1, "Export path cannot contain a NUL character", "exportasmap", dest + "\0x"),
            (-1, "Snapshot path cannot contain a NUL character", "dumptxoutset", dest + "\0x", "latest"),
        ])
        self.assertEqual(sorted(os.listdir(wallets)), before)

    def test_damaged_wallet_files_are_reported_as_such_and_locked_ones_as_locked(self):
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "w")
        for _ in range(50):
            rpc.call("getnewaddress")
        dest = os.path.join(node.datadir, "backup.dat")
        rpc.call("backupwallet", dest)
        rpc.call("unloadwallet", "w")
        with open(dest, "rb") as f:
            whole = f.read()
        wallets = os.path.join(node.netdir, "wallets")
        # Each keeps the header, so the node's format check passes and
        # SQLite is what finds the damage.
        damaged = {
            "cut": whole[:len(whole) // 2],
            "short": whole[:1024],
            "garbage": whole[:100] + bytes((i * 131 + 7) % 251 for i in range(16384)),
        }
        for name, data in damaged.items():
            os.makedirs(os.path.join(wallets, name))
            with open(os.path.join(wallets, name, "wallet.dat"), "wb") as f:
                f.write(data)
            backup = os.path.join(node.datadir, name + ".bak")
            with open(backup, "wb") as f:
                f.write(data)
            unrecognised = "Failed to load database path '%s'. Data is not in recognized format."
            self.assert_rpc_error(rpc, -18, "Wallet file verification failed. " +
                                  unrecognised % os.path.join(wallets, name), "loadwallet", name)
            self.assert_rpc_error(rpc, -18, "Wallet file verification failed. " +
                                  unrecognised % os.path.join(wallets, name + "_restored"),
                                  "restorewallet", name + "_restored", backup)
            self.assertFalse(os.path.exists(os.path.join(wallets, name + "_restored")))
        # A file another program holds locked keeps the lock message.
        holder = sqlite_module.connect(os.path.join(wallets, "w", "wallet.dat"), isolation_level=None)
        try:
            holder.execute("PRAGMA locking_mode = EXCLUSIVE")
            holder.execute("BEGIN EXCLUSIVE")
            self.assert_rpc_error(rpc, -4, "Wallet file verification failed. SQLiteDatabase: Unable to obtain an "
                                  "exclusive lock on the database, is it being used by another instance of "
                                  "Vornalith? The file '%s' is held locked by another program or another node."
                                  % os.path.join(wallets, "w", "wallet.dat"), "loadwallet", "w")
        finally:
            holder.close()
        self.assertEqual(rpc.call("loadwallet", "w")["name"], "w")


if __name__ == "__main__":
    unittest.main()
