"""Wallet creation and damaged wallet files on real zarnockd processes.

SIGKILLs at many moments of createwallet (plain, encrypted and blank
wallets): after each restart the wallet's name holds either no wallet (no
directory, no file, or a file that loadwallet refuses by name) and
createwallet takes the name again, or a whole wallet that loads with its
eight default descriptors, encrypted when a passphrase was given.

A wallet file that holds its schema and no record, or only its version
record, built with Debian's sqlite3 program, is refused by loadwallet and
restorewallet with errors that name the file and say that it holds no
wallet; the commands that once stopped the node on such a wallet answer
with JSON-RPC errors; the node stays up; and createwallet makes a whole
wallet under the name."""

import os
import random
import struct
import subprocess
import threading
import time
import unittest

import wallet_rpc_test as wr
from framework import messages as m
from framework.rpc import RpcError
from framework.testcase import NodeTestCase, wait_until

PASSPHRASE = "Kc7CreationPass"
ROUNDS = 30
#: The "version" record (key: the serialised string; value: 320100).
VERSION_RECORD = "INSERT INTO main VALUES(x'0776657273696f6e', x'64e20400');"


def application_id():
    """The application id of a regtest wallet file: the network's message
    start as a big-endian signed integer, as SQLite keeps it."""
    return struct.unpack(">i", m.REGTEST_MESSAGE_START)[0]


def build_schema_only_file(path, records=""):
    """A wallet file with the wallet's table and application id and the
    given records: none by default, as a creation killed before its first
    commit of records leaves it."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["sqlite3", "-batch", path,
                    "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL);"
                    "PRAGMA application_id = %d;" % application_id() + records],
                   check=True, capture_output=True)


def build_one_record_file(path):
    build_schema_only_file(path, VERSION_RECORD)


class WalletCreateKillTest(NodeTestCase):
    def rpc_of(self, node):
        rpc = node.rpc(timeout=120)
        rpc.timeout = 600
        return rpc

    def wallet_path(self, node, name):
        return os.path.join(node.netdir, "wallets", name, "wallet.dat")

    def expect_whole(self, rpc, name, encrypted, blank):
        info = wr.call_on(rpc, "/wallet/" + name, "getwalletinfo")
        self.assertTrue(info["descriptors"])
        self.assertEqual("unlocked_until" in info, encrypted)
        listing = wr.call_on(rpc, "/wallet/" + name, "listdescriptors")["descriptors"]
        self.assertEqual(len(listing), 0 if blank else 8)
        if encrypted:
            wr.call_on(rpc, "/wallet/" + name, "walletpassphrase", PASSPHRASE, 60)
        if not blank:
            wr.call_on(rpc, "/wallet/" + name, "getnewaddress")

    @staticmethod
    def create_until_killed(rpc, params):
        try:
            rpc.call("createwallet", *params)
        except (RpcError, OSError):
            pass

    def test_kills_during_createwallet_leave_no_wallet_or_a_whole_one(self):
        node = self.started_node()
        rpc = self.rpc_of(node)
        kinds = [("plain", []), ("encrypted", [False, False, PASSPHRASE]), ("blank", [False, True])]
        # How long each kind of creation takes: the span the kills fall in.
        durations = {}
        for kind, extra in kinds:
            start = time.monotonic()
            rpc.call("createwallet", "timed_" + kind, *extra)
            durations[kind] = time.monotonic() - start
            rpc.call("unloadwallet", "timed_" + kind)

        seed = random.randrange(1 << 30)
        rng = random.Random(seed)
        seen = {}
        for i in range(ROUNDS):
            kind, extra = kinds[i % len(kinds)]
            name = "k%d" % i
            directory = os.path.dirname(self.wallet_path(node, name))
            caller = threading.Thread(target=self.create_until_killed, args=(rpc, [name] + extra))
            # Kill points: as soon as the wallet's directory or its file
            # shows, or after a random share of a whole creation's time.
            point = i % 4
            caller.start()
            if point == 0:
                wait_until(lambda: os.path.exists(directory) or not caller.is_alive(), timeout=300,
                           what="wallet directory")
            elif point == 1:
                wait_until(lambda: os.path.exists(self.wallet_path(node, name)) or not caller.is_alive(),
                           timeout=300, what="wallet file")
            else:
                time.sleep(rng.uniform(0, durations[kind] * 1.2))
            node.process.kill()
            node.wait_for_exit()
            caller.join()

            node.start()
            node.wait_until_ready(timeout=300)
            rpc = self.rpc_of(node)
            with self.subTest(round=i, kind=kind, seed=seed):
                state = self.check_name_after_kill(rpc, name, kind, extra)
                seen[state] = seen.get(state, 0) + 1
            self.assertEqual(rpc.call("getblockcount"), 0)
        print("createwallet kill campaign (seed %d, %s): %s"
              % (seed, ", ".join("%s %.2f s" % kv for kv in durations.items()), seen))

    def check_name_after_kill(self, rpc, name, kind, extra):
        """The wallet `name` as a kill during its creation left it: no
        wallet, after which createwallet takes the name, or a whole one."""
        encrypted, blank = kind == "encrypted", kind == "blank"
        path = self.wallet_path(self.nodes[0], name)
        if os.path.exists(path):
            try:
                rpc.call("loadwallet", name)
            except RpcError as e:
                # A file without a committed wallet is refused by name: as
                # holding no wallet flags (-4) or, when even its set-up was
                # cut, as not a wallet file at all (-18).
                self.assertIn(e.code, (-4, -18), e.message)
                self.assertIn(os.path.dirname(path), e.message)
                state = "file without a wallet (%d)" % e.code
            else:
                self.expect_whole(rpc, name, encrypted, blank)
                rpc.call("unloadwallet", name)
                return "whole wallet"
        else:
            state = "no file"
        rpc.call("createwallet", name, *extra)
        self.expect_whole(rpc, name, encrypted, blank)
        rpc.call("unloadwallet", name)
        return state

    def test_a_file_without_a_wallet_is_refused_by_name(self):
        """A file with the schema and no record (a kill inside createwallet
        can leave one), and one with the version record alone: loadwallet
        and restorewallet refuse them with their codes and say that the file
        holds no wallet, which createwallet of that name then makes."""
        node = self.started_node()
        rpc = self.rpc_of(node)
        rpc.call("createwallet", "source")
        backup = os.path.join(node.datadir, "source.bak")
        rpc.call("backupwallet", backup)
        rpc.call("unloadwallet", "source")
        builders = {"schema": build_schema_only_file, "one": build_one_record_file}
        for name, build in builders.items():
            with self.subTest(file=name):
                path = self.wallet_path(node, name)
                build(path)
                rows = wr.sqlite3(path, "SELECT hex(key), hex(value) FROM main;")
                hint = "The file holds no wallet: createwallet \"%s\" makes a new wallet in it" % name
                self.assert_rpc_error_table(rpc, [
                    (-4, "Wallet loading failed. Error loading %s: Wallet corrupted. %s." % (path, hint),
                     "loadwallet", name),
                    (-36, "Failed to restore wallet. Database file exists in '%s'. %s; to restore the backup under "
                     "this name, remove the file first." % (path, hint), "restorewallet", name, backup),
                ])
                # Refusing the file wrote nothing to it.
                self.assertEqual(wr.sqlite3(path, "SELECT hex(key), hex(value) FROM main;"), rows)
        self.assertEqual(rpc.call("listwallets"), [])

        # The commands that stopped the node on such a wallet find none.
        calls = [("importdescriptors", [{"desc": "raw(51)", "timestamp": "now"}]),
                 ("addhdkey",), ("createwalletdescriptor", "bech32"), ("encryptwallet", PASSPHRASE)]
        for method, *params in calls:
            with self.subTest(method=method):
                outcome = wr.outcome_on(rpc, "/wallet/one", method, *params)
                self.assertEqual(outcome[:2], ("error", -18), outcome)
        self.assertEqual(rpc.call("getblockcount"), 0)
        self.assertEqual(rpc.call("listwallets"), [])

        # The name is not taken by a file that holds no wallet; once it holds
        # one, a restore onto it is refused without the hint.
        for name in builders:
            rpc.call("createwallet", name)
            self.expect_whole(rpc, name, encrypted=False, blank=False)
            rpc.call("unloadwallet", name)
            self.assert_rpc_error(rpc, -36, "Failed to restore wallet. Database file exists in '%s'."
                                  % self.wallet_path(node, name), "restorewallet", name, backup)
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
