"""Wallet files whose descriptor records ask for billions or tens of millions
of derived positions, alone or together, over a real zarnockd: a backup edited
that way (range end 2^31-1, range end 50,000,000, all eight records 1,600,000
wide, at 0 and a million positions from 0) is refused by restorewallet with
the load's own message (for the eight records, which load with a larger key
pool, the message names it) and nothing of it left behind, and the same
file is refused by loadwallet; the node stays up, and another loaded wallet
keeps its descriptors and goes on handing out addresses. Named at start-up
with -keypool=0 (or -5, or 1), the eight records' refusal names the key pool
of 1 the load used, and why. Windows of 999 and 1,024 positions just below
2^31-1, active or not, load and own no address below their range start: the
top-up of an active one goes on from the window's end. A wallet named for
start-up (by -wallet or by the settings' list) whose eight records of
11,999,999 positions each stay within the bound but together are far beyond
it stops the start-up with the load's error, nothing of it read ahead or
expanded. A
record whose range the wallet never writes (next index, range start and end
all -2^31; a start at -2^31 under a wide window, which would also be far
beyond the bound; a next index of 2^31-1 past an end of 1000) is refused as
damaged by restorewallet and loadwallet with the node up, and stops the
start-up with the same error. The node runs under AddressSanitizer with no
single allocation above 256 MiB and its resident memory held to 3 GiB, so
an expansion sized by such records, or a read-ahead that never ends, would
end it within seconds.

Ranges far from 0 imported by importdescriptors into watch-only wallets
derive their own positions only: an inactive range [20000, 20100], after a
payment to its first address and across an unload and a restart, never
makes an address below it (position 500, position 19999) the wallet's; an
active one hands out its first address first; ranges of 100 just below
2^31, active and inactive, import, are paid and load again like any
other; and an active range at the top hands out its addresses up to
position 2^31-2 and then refuses, the next index never passing 2^31-1.
keypoolrefill there fills a pool up to the positions left below 2^31-1 and
refuses a larger one by saying how many are left, the same before and after
a restart; with no size it asks for the key pool (1000, or 3 after a restart
with -keypool=3) and answers as for that size given; a wallet with no active
descriptor answers that the keypool was not refreshed, with a size or
without, before and after a restart too. The addresses are derived here
from the extended public key."""

import contextlib
import json
import os
import shutil
import sqlite3
import unittest

from framework import addresses as a
from framework.mining import with_descriptor_checksum
from framework.rpc import RpcError, call_named
from framework.testcase import NodeTestCase, wait_until
from wallet_rpc_test import call_on, outcome_on

INT32_TOP = 2**31 - 1
INT32_BOTTOM = -2**31
BEYOND = ("Error loading %s: a descriptor's range or next index asks for more keys to be derived than any wallet "
          "holds. The file is damaged or was edited; the wallet was not loaded.")
REFUSED = "Wallet loading failed. " + BEYOND
LOADS_WITH_KEYPOOL = ("Wallet loading failed. Error loading %s: with -keypool=1000 its descriptors ask for more keys "
                      "to be derived than a wallet with that key pool may load. The file was written with a larger "
                      "key pool and loads with -keypool=%d; the wallet was not loaded.")
CORRUPTED = "Error loading %s: Wallet corrupted"
SMALLEST_KEYPOOL = "-keypool=1 (the smallest key pool; a lower -keypool counts as 1)"
LOADS_WITH_KEYPOOL_AT_START = ("Error: Error loading %s: with %s its descriptors ask for more keys to be derived "
                               "than a wallet with that key pool may load. The file was written with a larger key "
                               "pool and loads with -keypool=%d; the wallet was not loaded.")
RECORD_TYPE = b"\x10walletdescriptor"
ACTIVE_RECEIVING = b"\x11activeexternalspk"
# The positions the seven records left as created derive (their key pools).
OTHERS = 7 * 1000
KEYPOOL = 1000
# The extended key of the watch-only descriptors of the far-range tests.
XPUB = a.ExtPub(0, b"\0" * 4, 0, b"\x0e" * 32, a.pubkey_of(61))


def far_desc(branch):
    """The watch-only descriptor over XPUB's child `branch`."""
    return with_descriptor_checksum("wpkh(%s/%d/*)" % (XPUB.encode(), branch))


def p2wpkh_at(branch, position):
    """The P2WPKH address of the child `position` of the extended key `branch`."""
    return a.segwit_address(0, a.hash160(branch.derive(position).key))


def address_at(position, branch=0):
    """The P2WPKH address of far_desc(branch) at `position`."""
    return p2wpkh_at(XPUB.derive(branch), position)


def receiving_address(desc, position):
    """The address at `position` of a listed "wpkh([origin]tpub.../0/*)#..."
    descriptor."""
    key = desc[desc.index("]") + 1:desc.index("/0/*)")]
    return p2wpkh_at(a.ExtPub.parse(key).derive(0), position)


def compact_size(data):
    """The value of the CompactSize at the start of `data` and its length."""
    first = data[0]
    if first < 253:
        return first, 1
    width = {253: 2, 254: 4, 255: 8}[first]
    return int.from_bytes(data[1:1 + width], "little"), 1 + width


def records(db):
    """The descriptor records of an open wallet file: key, value, the text
    and the offset of the next index."""
    for key, value in db.execute("SELECT key, value FROM main"):
        if not key.startswith(RECORD_TYPE) or len(key) != len(RECORD_TYPE) + 32:
            continue
        length, size = compact_size(value)
        yield key, value, value[size:size + length].decode(), size + length + 8


def edit_numbers(db, key, value, at, fields):
    numbers = {name: int.from_bytes(value[at + 4 * i:at + 4 * i + 4], "little", signed=True)
               for i, name in enumerate(("next", "start", "end"))}
    numbers.update(fields)
    edited = value[:at] + b"".join(numbers[name].to_bytes(4, "little", signed=True)
                                   for name in ("next", "start", "end"))
    db.execute("UPDATE main SET value = ? WHERE key = ?", (edited, key))
    return numbers


def edit_every_record(path, **fields):
    """Rewrites the fields of every descriptor record of the file."""
    db = sqlite3.connect(path)
    try:
        edited = [edit_numbers(db, key, value, at, fields) for key, value, _, at in list(records(db))]
        db.commit()
        return edited
    finally:
        db.close()


def make_receiving_record_inactive(path):
    """Erases the record that makes the P2WPKH receiving descriptor active."""
    db = sqlite3.connect(path)
    try:
        for key, _, text, _ in list(records(db)):
            if text.startswith("wpkh(") and "/0/*)" in text:
                removed = db.execute("DELETE FROM main WHERE substr(key, 1, ?) = ? AND value = ?",
                                     (len(ACTIVE_RECEIVING), ACTIVE_RECEIVING, key[len(RECORD_TYPE):])).rowcount
                db.commit()
                assert removed == 1, removed
                return
    finally:
        db.close()
    raise AssertionError("no receiving descriptor record in %s" % path)


def edit_receiving_record(path, **fields):
    """Rewrites the next index, range start or range end of the wallet's
    P2WPKH receiving descriptor record in place (the record: the text, the
    creation time, then next index, start and end as signed 32-bit
    little-endian numbers)."""
    db = sqlite3.connect(path)
    try:
        for key, value in db.execute("SELECT key, value FROM main"):
            if not key.startswith(RECORD_TYPE) or len(key) != len(RECORD_TYPE) + 32:
                continue
            length, size = compact_size(value)
            text = value[size:size + length].decode()
            if not (text.startswith("wpkh(") and "/0/*)" in text):
                continue
            at = size + length + 8
            numbers = {name: int.from_bytes(value[at + 4 * i:at + 4 * i + 4], "little", signed=True)
                       for i, name in enumerate(("next", "start", "end"))}
            numbers.update(fields)
            edited = value[:at] + b"".join(numbers[name].to_bytes(4, "little", signed=True)
                                           for name in ("next", "start", "end"))
            db.execute("UPDATE main SET value = ? WHERE key = ?", (edited, key))
            db.commit()
            return numbers
    finally:
        db.close()
    raise AssertionError("no receiving descriptor record in %s" % path)


@contextlib.contextmanager
def memory_limits():
    """Nodes started inside run with no single allocation above 256 MiB and
    their resident memory held to 3 GiB (AddressSanitizer's limits)."""
    saved = os.environ.get("ASAN_OPTIONS")
    os.environ["ASAN_OPTIONS"] = ((saved + ":") if saved else "") + "max_allocation_size_mb=256:hard_rss_limit_mb=3072"
    try:
        yield
    finally:
        if saved is None:
            del os.environ["ASAN_OPTIONS"]
        else:
            os.environ["ASAN_OPTIONS"] = saved


class LimitedNodeTestCase(NodeTestCase):
    """Nodes under AddressSanitizer with no single allocation above 256 MiB
    and resident memory held to 3 GiB."""

    def limited_node(self, node=None, extra_args=None):
        """A new node started so, or `node` (stopped) started again so, with
        `extra_args`."""
        with memory_limits():
            if node is None:
                return self.started_node(extra_args)
            node.start(extra_args)
            node.wait_until_ready()
            return node


class WalletRangeLoadTest(LimitedNodeTestCase):
    def failed_start(self, node, *extra):
        """Starts `node` under the memory limits and waits for it to end by
        itself: its exit code and standard error."""
        with memory_limits():
            node.start(list(extra))
        code = node.wait_for_exit(timeout=300)
        return code, node.stderr()

    def made_wallet(self, name):
        """A node stopped after creating wallet `name`, and the path of its
        file."""
        node = self.limited_node()
        node.rpc().call("createwallet", name)
        self.assertEqual(node.stop(), 0)
        return node, os.path.join(node.netdir, "wallets", name, "wallet.dat")

    def test_edited_ranges_are_refused_and_the_node_and_other_wallets_go_on(self):
        node = self.limited_node()
        rpc = node.rpc(timeout=300)
        wallets = os.path.join(node.netdir, "wallets")
        rpc.call("createwallet", "other")
        rpc.call("createwallet", "w")
        backup = os.path.join(node.datadir, "w.bak")
        call_on(rpc, "/wallet/w", "backupwallet", backup)
        first_address = call_on(rpc, "/wallet/other", "getnewaddress")
        descriptors = call_on(rpc, "/wallet/other", "listdescriptors")

        top = {"start": INT32_TOP - 999, "end": INT32_TOP, "next": INT32_TOP}
        # Each case: how the backup is edited, and the positions its load
        # would derive in all.
        cases = [("range_end", lambda path: edit_receiving_record(path, end=INT32_TOP), INT32_TOP + OTHERS),
                 ("fifty_million", lambda path: edit_receiving_record(path, end=50000000), 50000000 + OTHERS),
                 # Each record well within the bound, all eight beyond it;
                 # a key pool of 100,000 may load them.
                 ("eight_records", lambda path: edit_every_record(path, end=1600000), 8 * 1600000, 100000),
                 # The same widths a million positions from 0: counted by
                 # their width, so the same key pool may load them.
                 ("eight_records_far_from_0",
                  lambda path: edit_every_record(path, start=1000000, end=2600000, next=1000000), 8 * 1600000,
                  100000)]
        for name, edit, positions, *keypool in cases:
            with self.subTest(case=name):
                edited = os.path.join(node.datadir, name + ".bak")
                shutil.copyfile(backup, edited)
                edit(edited)
                target = os.path.join(wallets, name, "wallet.dat")
                refused = LOADS_WITH_KEYPOOL % (target, keypool[0]) if keypool else REFUSED % target
                self.assert_rpc_error(rpc, -4, refused, "restorewallet", name, edited)
                self.assertFalse(os.path.exists(os.path.join(wallets, name)))
                node.wait_for_log("[%s] Error: the 8 descriptors of this wallet ask for %d positions to be derived "
                                  "at load" % (name, positions))
        # The same file in the wallet directory, loaded by name.
        os.makedirs(os.path.join(wallets, "placed"))
        shutil.copyfile(os.path.join(node.datadir, "range_end.bak"), os.path.join(wallets, "placed", "wallet.dat"))
        self.assert_rpc_error(rpc, -4, REFUSED % os.path.join(wallets, "placed", "wallet.dat"), "loadwallet",
                              "placed")

        # Windows at the top of the index space load like any other, read
        # ahead: one that no top-up carries on (its record made inactive),
        # and active ones, whose top-up goes on from the window's end and
        # has nothing to add below 2^31-1. None of them owns the address
        # just below its range start.
        loadable = [("inactive_top", top, False),
                    ("active_top", top, True),
                    ("active_1024_below_the_top", {"start": INT32_TOP - 1024, "end": INT32_TOP,
                                                   "next": INT32_TOP - 1024}, True)]
        for name, fields, active in loadable:
            with self.subTest(case=name):
                edited = os.path.join(node.datadir, name + ".bak")
                shutil.copyfile(backup, edited)
                edit_receiving_record(edited, **fields)
                if not active:
                    make_receiving_record_inactive(edited)
                self.assertEqual(rpc.call("restorewallet", name, edited)["name"], name)
                receiving = [d for d in call_on(rpc, "/wallet/" + name, "listdescriptors")["descriptors"]
                             if d["desc"].startswith("wpkh(") and "/0/*)" in d["desc"]]
                self.assertEqual([(d["active"], d["range"]) for d in receiving],
                                 [(active, [fields["start"], INT32_TOP - 1])])
                owned = {position: call_on(rpc, "/wallet/" + name, "getaddressinfo",
                                           receiving_address(receiving[0]["desc"], position))["ismine"]
                         for position in (fields["start"], INT32_TOP - 1, fields["start"] - 1, 500)}
                self.assertEqual(owned, {fields["start"]: True, INT32_TOP - 1: True, fields["start"] - 1: False,
                                         500: False})
                call_on(rpc, "/wallet/" + name, "unloadwallet")

        self.assertEqual(sorted(rpc.call("listwallets")), ["other", "w"])
        self.assertEqual(call_on(rpc, "/wallet/other", "listdescriptors"), descriptors)
        self.assertNotEqual(call_on(rpc, "/wallet/other", "getnewaddress"), first_address)
        self.assertEqual(rpc.call("getblockcount"), 0)
        self.assertEqual(node.stop(), 0)

    def test_an_over_bound_wallet_named_at_start_up_stops_the_start_up(self):
        node, path = self.made_wallet("e")
        with open(path, "rb") as f:
            created = f.read()
        # Each window within the bound for any key pool, the eight together
        # eight times beyond it: read ahead, some five gigabytes of windows
        # before the load's count.
        edit_every_record(path, end=11999999)
        settings = os.path.join(node.netdir, "settings.json")
        for source, extra in (("-wallet", ["-wallet=e"]), ("settings", [])):
            with self.subTest(source=source):
                if not extra:
                    with open(settings, "w") as f:
                        json.dump({"wallet": ["e"]}, f)
                code, err = self.failed_start(node, *extra)
                self.assertEqual(code, 1, err)
                errors = [line for line in err.splitlines() if line.startswith("Error: ")]
                self.assertEqual(errors, ["Error: " + BEYOND % path], err)
                self.assertNotIn("AddressSanitizer", err)
                log = node.log_lines()
                self.assertTrue(any("[e] Error: the 8 descriptors of this wallet ask for %d positions to be derived "
                                    "at load" % (8 * 11999999) in line for line in log), log[-10:])
                self.assertTrue(any("Shutdown done" in line for line in log), log[-10:])
        # The file as created loads from the same list.
        with open(path, "wb") as f:
            f.write(created)
        self.limited_node(node)
        self.assertEqual(node.rpc().call("listwallets"), ["e"])
        self.assertEqual(node.stop(), 0)

    def test_a_wallet_written_with_a_larger_key_pool_names_the_key_pool_the_load_used(self):
        node, path = self.made_wallet("k")
        # Eight windows a key pool of 100,000 may load.
        edit_every_record(path, end=1600000)
        for extra, named in (([], "-keypool=1000"), (["-keypool=1"], SMALLEST_KEYPOOL),
                             (["-keypool=0"], SMALLEST_KEYPOOL), (["-keypool=-5"], SMALLEST_KEYPOOL)):
            with self.subTest(extra=extra):
                code, err = self.failed_start(node, "-wallet=k", *extra)
                self.assertEqual(code, 1, err)
                errors = [line for line in err.splitlines() if line.startswith("Error: ")]
                self.assertEqual(errors, [LOADS_WITH_KEYPOOL_AT_START % (path, named, 100000)], err)

    def test_a_range_the_wallet_never_writes_is_refused_as_damaged(self):
        node, path = self.made_wallet("w")
        # Each: the receiving record's fields, whether it stays active. Those
        # starting at -2^31 under a window would also ask for two billion
        # positions: the damaged record decides, not the bound.
        damaged = [("bottom", {"next": INT32_BOTTOM, "start": INT32_BOTTOM, "end": INT32_BOTTOM}, True),
                   ("wide_bottom", {"next": 0, "start": INT32_BOTTOM, "end": 1000}, True),
                   ("inactive_bottom", {"next": INT32_BOTTOM, "start": INT32_BOTTOM, "end": -1}, False),
                   ("next_index", {"next": INT32_TOP, "start": 0, "end": 1000}, True)]
        backups = {}
        for name, fields, active in damaged:
            backups[name] = os.path.join(node.datadir, name + ".bak")
            shutil.copyfile(path, backups[name])
            self.assertEqual(edit_receiving_record(backups[name], **fields), fields)
            if not active:
                make_receiving_record_inactive(backups[name])
        placed = {}
        for name in ("bottom", "wide_bottom"):
            placed[name] = os.path.join(node.netdir, "wallets", "placed_" + name, "wallet.dat")
            os.makedirs(os.path.dirname(placed[name]))
            shutil.copyfile(backups[name], placed[name])

        self.limited_node(node, ["-wallet=w"])
        rpc = node.rpc(timeout=300)
        for name, fields, _ in damaged:
            with self.subTest(case=name):
                restored = os.path.join(node.netdir, "wallets", name, "wallet.dat")
                self.assert_rpc_error(rpc, -4, "Wallet loading failed. " + CORRUPTED % restored, "restorewallet",
                                      name, backups[name])
                self.assertFalse(os.path.exists(os.path.dirname(restored)))
                node.wait_for_log("has range start %d, end %d and next index %d, which the wallet never writes"
                                  % (fields["start"], fields["end"], fields["next"]))
                self.assertTrue(any("[%s] Error: descriptor " % name in line for line in node.log_lines()
                                    if "which the wallet never writes" in line))
        self.assertFalse(any("positions to be derived at load" in line for line in node.log_lines()))
        for name, wallet_file in placed.items():
            self.assert_rpc_error(rpc, -4, "Wallet loading failed. " + CORRUPTED % wallet_file, "loadwallet",
                                  "placed_" + name)
        # The node is up, and its own wallet goes on.
        self.assertEqual(rpc.call("listwallets"), ["w"])
        call_on(rpc, "/wallet/w", "getnewaddress")
        self.assertEqual(node.stop(), 0)

        # At start-up, where the file checks read windows ahead: refused as
        # damaged too, nothing read ahead.
        for name, wallet_file in placed.items():
            with self.subTest(start_up=name):
                code, err = self.failed_start(node, "-wallet=placed_" + name)
                self.assertEqual(code, 1, err)
                errors = [line for line in err.splitlines() if line.startswith("Error: ")]
                self.assertEqual(errors, ["Error: " + CORRUPTED % wallet_file], err)
                self.assertNotIn("AddressSanitizer", err)


class FarRangeTest(LimitedNodeTestCase):
    """Imported ranges far from 0 on one node: a funded wallet pays them."""

    def setUp(self):
        super().setUp()
        # Fees from the fallback rate: a fresh chain has no estimates.
        self.node = self.limited_node(extra_args=["-fallbackfee=0.0001"])
        self.rpc = self.node.rpc(timeout=300)
        self.branches = {}
        self.rpc.call("createwallet", "payer")
        self.rpc.call("generatetoaddress", 101, call_on(self.rpc, "/wallet/payer", "getnewaddress"))

    def watch_only(self, name, start, end, active, branch=0):
        """A blank watch-only wallet `name` holding far_desc(branch) over
        [start, end]; its wallets' descriptors do not share addresses."""
        self.branches[name] = branch
        call_named(self.rpc, "createwallet", wallet_name=name, disable_private_keys=True, blank=True,
                   load_on_startup=True)
        request = {"desc": far_desc(branch), "timestamp": "now", "range": [start, end], "active": active}
        result = call_on(self.rpc, "/wallet/" + name, "importdescriptors", [request])
        self.assertEqual([r["success"] for r in result], [True], result)

    def is_mine(self, name, position):
        return call_on(self.rpc, "/wallet/" + name, "getaddressinfo",
                       address_at(position, self.branches[name]))["ismine"]

    def assert_window(self, name, start, end, below=()):
        """The wallet owns positions start and end - 1 of the range, not end,
        and none of `below`; listdescriptors shows [start, end - 1]."""
        listed = [d for d in call_on(self.rpc, "/wallet/" + name, "listdescriptors")["descriptors"]
                  if d["desc"] == far_desc(self.branches[name])]
        self.assertEqual([d["range"] for d in listed], [[start, end - 1]], name)
        owned = {position: self.is_mine(name, position) for position in (start, end - 1, end) + tuple(below)}
        expected = {start: True, end - 1: True, end: False}
        expected.update((position, False) for position in below)
        self.assertEqual(owned, expected)

    def pay(self, name, position):
        """Pays the address at `position` and waits until wallet `name` has
        the payment."""
        txid = call_on(self.rpc, "/wallet/payer", "sendtoaddress", address_at(position, self.branches[name]), 1)

        def seen():
            try:
                return call_on(self.rpc, "/wallet/" + name, "gettransaction", txid)
            except RpcError:
                return None
        wait_until(seen, timeout=300, what="the payment to position %d in wallet %s" % (position, name))

    def assert_no_new_address(self, name):
        with self.assertRaises(RpcError) as refused:
            call_on(self.rpc, "/wallet/" + name, "getnewaddress")
        self.assertEqual((refused.exception.code, refused.exception.message),
                         (-4, "Error: This wallet has no available keys"))

    def reload(self, name):
        call_on(self.rpc, "/wallet/" + name, "unloadwallet")
        self.rpc.call("loadwallet", name)

    def restart(self, *extra):
        """Stops the node and starts it again, with `extra` options: the
        wallets load at start-up."""
        self.assertEqual(self.node.stop(), 0)
        self.limited_node(self.node, list(extra))
        self.rpc = self.node.rpc(timeout=300)

    def test_an_inactive_range_far_from_0_never_owns_an_address_below_it(self):
        below = (0, 500, 19999)
        self.watch_only("far", 20000, 20100, active=False)
        # Its import's top-up: up to the next index plus the key pool.
        self.assert_window("far", 20000, 20000 + KEYPOOL, below)
        self.pay("far", 20000)
        # The next index moves past the paid address; the window goes on
        # from its end, never below its start.
        self.assert_window("far", 20000, 20001 + KEYPOOL, below)
        self.reload("far")
        self.assert_window("far", 20000, 20001 + KEYPOOL, below)
        self.pay("far", 20000)
        self.assert_window("far", 20000, 20001 + KEYPOOL, below)
        self.pay("far", 20500)
        self.assert_window("far", 20000, 20501 + KEYPOOL, below)
        self.restart()
        self.assert_window("far", 20000, 20501 + KEYPOOL, below)

    def test_an_active_range_far_from_0_hands_out_its_first_address_first(self):
        below = (0, 500, 19999)
        self.watch_only("active", 20000, 20100, active=True)
        self.assert_window("active", 20000, 20000 + KEYPOOL, below)
        # A new address is topped up for before the next index moves on.
        self.assertEqual(call_on(self.rpc, "/wallet/active", "getnewaddress"), address_at(20000))
        self.assert_window("active", 20000, 20000 + KEYPOOL, below)
        # The load's top-up of an active descriptor starts at the window's
        # end.
        self.reload("active")
        self.assert_window("active", 20000, 20001 + KEYPOOL, below)
        self.assertEqual(call_on(self.rpc, "/wallet/active", "getnewaddress"), address_at(20001))
        self.pay("active", 20001)
        self.assert_window("active", 20000, 20002 + KEYPOOL, below)

    def test_ranges_of_100_near_2_to_the_31_import_and_load(self):
        start = INT32_TOP - 1099
        below = (0, 500, start - 1)
        for branch, name, active in ((0, "top_inactive", False), (1, "top_active", True)):
            self.watch_only(name, start, start + 99, active, branch)
            self.assert_window(name, start, start + KEYPOOL, below)
            self.pay(name, start)
            self.assert_window(name, start, start + 1 + KEYPOOL, below)
        self.assertEqual(call_on(self.rpc, "/wallet/top_active", "getnewaddress"), address_at(start + 1, 1))
        self.restart()
        self.assert_window("top_inactive", start, start + 1 + KEYPOOL, below)
        self.assert_window("top_active", start, start + 2 + KEYPOOL, below)
        self.assertEqual(call_on(self.rpc, "/wallet/top_active", "getnewaddress"), address_at(start + 2, 1))

    def test_an_active_range_at_the_top_hands_out_its_last_addresses_and_then_none(self):
        # The key pool carries the window to 2^31-1 (exclusive): its last
        # three positions are handed out, then no address is left.
        self.watch_only("top_end", INT32_TOP - 3, INT32_TOP - 2, active=True)
        self.assert_window("top_end", INT32_TOP - 3, INT32_TOP, (0, 500, INT32_TOP - 4))
        handed = [call_on(self.rpc, "/wallet/top_end", "getnewaddress") for _ in range(3)]
        self.assertEqual(handed, [address_at(INT32_TOP - 3 + i) for i in range(3)])
        for _ in range(2):
            self.assert_no_new_address("top_end")
        self.reload("top_end")
        self.assert_no_new_address("top_end")
        self.assertFalse(self.is_mine("top_end", INT32_TOP))

    def test_keypoolrefill_at_the_top_answers_the_same_before_and_after_a_restart(self):
        # Imported three positions below 2^31-1, the key pool carries the
        # window to it: "three_left" hands out none of the three addresses,
        # "one_left" two, "none_left" all three; "inactive" has no active
        # descriptor.
        for name, branch, handed in (("three_left", 3, 0), ("one_left", 0, 2), ("none_left", 1, 3)):
            self.watch_only(name, INT32_TOP - 3, INT32_TOP - 2, active=True, branch=branch)
            for _ in range(handed):
                call_on(self.rpc, "/wallet/" + name, "getnewaddress")
        self.watch_only("inactive", INT32_TOP - 3, INT32_TOP - 2, active=False, branch=2)

        def fewer(next_index, left, asked):
            return ("error", -4, "Error refreshing keypool: an active descriptor (range [%d, %d], next index %d) has "
                    "%s left below index 2147483647, fewer than the %d asked for; nothing was derived"
                    % (INT32_TOP - 3, INT32_TOP - 1, next_index, left, asked))

        def expected(keypool):
            """The answers with -keypool=`keypool`: no size asks for the key
            pool and is answered as that size given, except that a wallet with
            no active descriptor has nothing to refill."""
            return {
                # A pool of what is left is there already; one more never can be.
                ("three_left", 3): ("ok", None),
                ("three_left", 4): fewer(INT32_TOP - 3, "only 3 positions", 4),
                ("one_left", 1): ("ok", None),
                ("one_left", 2): fewer(INT32_TOP - 1, "only 1 position", 2),
                ("one_left", 5): fewer(INT32_TOP - 1, "only 1 position", 5),
                ("none_left", 1): fewer(INT32_TOP, "no positions", 1),
                ("none_left", 5): fewer(INT32_TOP, "no positions", 5),
                ("inactive", 5): ("error", -4, "Error refreshing keypool."),
                ("three_left", None): ("ok", None) if keypool <= 3 else fewer(INT32_TOP - 3, "only 3 positions",
                                                                              keypool),
                ("one_left", None): fewer(INT32_TOP - 1, "only 1 position", keypool),
                ("none_left", None): fewer(INT32_TOP, "no positions", keypool),
                # Nothing to refill: no size is done, as before the top.
                ("inactive", None): ("ok", None),
            }

        def answers():
            return {(name, size): outcome_on(self.rpc, "/wallet/" + name, "keypoolrefill",
                                              *(() if size is None else (size,)))
                    for name, size in expected(KEYPOOL)}
        self.assertEqual(answers(), expected(KEYPOOL))
        self.restart()
        self.assertEqual(answers(), expected(KEYPOOL))
        self.restart("-keypool=3")
        self.assertEqual(answers(), expected(3))


if __name__ == "__main__":
    unittest.main()
