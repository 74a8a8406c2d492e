"""Wallet files whose descriptor records ask for billions or tens of millions
of derived positions, alone or together, over a real zarnockd: a backup edited
that way (range end 2^31-1, next index 2^31-1, range end 50,000,000, all eight
records at 1,600,000, a short window at the top of the index space whose
top-up would derive up to 2^31-1) is refused by restorewallet with the load's
own message (for the eight records, which load with a larger key pool, the
message names it) and nothing of it left behind, and the same file is refused
by loadwallet; the node stays up, and another loaded wallet keeps its
descriptors and goes on handing out addresses. A window at the top of the
index space that no top-up carries on (its record made inactive) loads. A
wallet named for start-up (by -wallet or by the settings' list) whose eight
records of 11,999,999 positions each stay within the bound but together are
far beyond it stops the start-up with the load's error, nothing of it read
ahead or expanded. A record whose next index, range start and end are all
-2^31 is refused as damaged by restorewallet and loadwallet with the node
up, and stops the start-up with the same error. The node runs under
AddressSanitizer with no single allocation above 256 MiB and its resident
memory held to 3 GiB, so an expansion sized by such records, or a read-ahead
that never ends, would end it within seconds."""

import contextlib
import json
import os
import shutil
import sqlite3
import unittest

from framework.testcase import NodeTestCase
from wallet_rpc_test import call_on

INT32_TOP = 2**31 - 1
INT32_BOTTOM = -2**31
BEYOND = ("Error loading %s: a descriptor's range or next index asks for more keys to be derived than any wallet "
          "holds. The file is damaged or was edited; the wallet was not loaded.")
REFUSED = "Wallet loading failed. " + BEYOND
LOADS_WITH_KEYPOOL = ("Wallet loading failed. Error loading %s: with -keypool=1000 its descriptors ask for more keys "
                      "to be derived than a wallet with that key pool may load. The file was written with a larger "
                      "key pool and loads with -keypool=%d; the wallet was not loaded.")
CORRUPTED = "Error loading %s: Wallet corrupted"
RECORD_TYPE = b"\x10walletdescriptor"
ACTIVE_RECEIVING = b"\x11activeexternalspk"
# The positions the seven records left as created derive (their key pools).
OTHERS = 7 * 1000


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


class WalletRangeLoadTest(NodeTestCase):
    def limited_node(self):
        with memory_limits():
            return self.started_node()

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
                 ("next_index", lambda path: edit_receiving_record(path, next=INT32_TOP), INT32_TOP + OTHERS),
                 ("fifty_million", lambda path: edit_receiving_record(path, end=50000000), 50000000 + OTHERS),
                 # Each record well within the bound, all eight beyond it;
                 # a key pool of 100,000 may load them.
                 ("eight_records", lambda path: edit_every_record(path, end=1600000), 8 * 1600000, 100000),
                 # 999 positions at the top: the top-up after the load would
                 # derive from position 999 up to 2^31-1.
                 ("top_of_the_index_space", lambda path: edit_receiving_record(path, **top), INT32_TOP + OTHERS),
                 ("window_of_1024_below_the_top",
                  lambda path: edit_receiving_record(path, start=INT32_TOP - 1024, end=INT32_TOP,
                                                     next=INT32_TOP - 1024), INT32_TOP + OTHERS)]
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

        # The window at the top of the index space without a top-up after
        # it: read ahead and loaded, 999 positions.
        inactive = os.path.join(node.datadir, "inactive_top.bak")
        shutil.copyfile(backup, inactive)
        edit_receiving_record(inactive, **top)
        make_receiving_record_inactive(inactive)
        self.assertEqual(rpc.call("restorewallet", "inactive_top", inactive)["name"], "inactive_top")
        ranges = [d["range"] for d in call_on(rpc, "/wallet/inactive_top", "listdescriptors")["descriptors"]
                  if not d["active"]]
        self.assertEqual(ranges, [[INT32_TOP - 999, INT32_TOP - 1]])
        call_on(rpc, "/wallet/inactive_top", "unloadwallet")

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
        self.start_limited(node)
        self.assertEqual(node.rpc().call("listwallets"), ["e"])
        self.assertEqual(node.stop(), 0)

    def test_a_range_at_the_bottom_of_the_index_space_is_refused_as_damaged(self):
        node, path = self.made_wallet("w")
        bottom = os.path.join(node.datadir, "bottom.bak")
        shutil.copyfile(path, bottom)
        self.assertEqual(edit_receiving_record(bottom, next=INT32_BOTTOM, start=INT32_BOTTOM, end=INT32_BOTTOM),
                         {"next": INT32_BOTTOM, "start": INT32_BOTTOM, "end": INT32_BOTTOM})
        placed = os.path.join(node.netdir, "wallets", "placed", "wallet.dat")
        os.makedirs(os.path.dirname(placed))
        shutil.copyfile(bottom, placed)

        self.start_limited(node, "-wallet=w")
        rpc = node.rpc(timeout=300)
        restored = os.path.join(node.netdir, "wallets", "restored", "wallet.dat")
        self.assert_rpc_error(rpc, -4, "Wallet loading failed. " + CORRUPTED % restored, "restorewallet",
                              "restored", bottom)
        self.assertFalse(os.path.exists(os.path.dirname(restored)))
        self.assert_rpc_error(rpc, -4, "Wallet loading failed. " + CORRUPTED % placed, "loadwallet", "placed")
        node.wait_for_log("[placed] Error: descriptor ")
        self.assertTrue(any("has range start %d, end %d and next index %d, which the wallet never writes"
                            % (INT32_BOTTOM, INT32_BOTTOM, INT32_BOTTOM) in line for line in node.log_lines()))
        # The node is up, and its own wallet goes on.
        self.assertEqual(rpc.call("listwallets"), ["w"])
        call_on(rpc, "/wallet/w", "getnewaddress")
        self.assertEqual(node.stop(), 0)

        code, err = self.failed_start(node, "-wallet=placed")
        self.assertEqual(code, 1, err)
        errors = [line for line in err.splitlines() if line.startswith("Error: ")]
        self.assertEqual(errors, ["Error: " + CORRUPTED % placed], err)

    def start_limited(self, node, *extra):
        """Starts `node` (stopped) again under the memory limits."""
        with memory_limits():
            node.start(list(extra))
        node.wait_until_ready()


if __name__ == "__main__":
    unittest.main()
