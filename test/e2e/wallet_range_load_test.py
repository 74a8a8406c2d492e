"""Wallet files whose descriptor records ask for billions or tens of millions
of derived positions, over a real zarnockd: a backup edited that way (range
end 2^31-1, next index 2^31-1, range end 50,000,000) is refused by
restorewallet with the load's own message and nothing of it left behind, and
the same file is refused by loadwallet; the node stays up, and another loaded
wallet keeps its descriptors and goes on handing out addresses. The node
runs with no single allocation above 256 MiB allowed under AddressSanitizer,
so an expansion sized by such a range would end it at once."""

import os
import shutil
import sqlite3
import unittest

from framework.testcase import NodeTestCase
from wallet_rpc_test import call_on

INT32_TOP = 2**31 - 1
REFUSED = ("Wallet loading failed. Error loading %s: a descriptor's range or next index asks for more keys to be "
           "derived than any wallet holds. The file is damaged or was edited; the wallet was not loaded.")
RECORD_TYPE = b"\x10walletdescriptor"


def compact_size(data):
    """The value of the CompactSize at the start of `data` and its length."""
    first = data[0]
    if first < 253:
        return first, 1
    width = {253: 2, 254: 4, 255: 8}[first]
    return int.from_bytes(data[1:1 + width], "little"), 1 + width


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


class WalletRangeLoadTest(NodeTestCase):
    def limited_node(self):
        saved = os.environ.get("ASAN_OPTIONS")
        os.environ["ASAN_OPTIONS"] = ((saved + ":") if saved else "") + "max_allocation_size_mb=256"
        try:
            return self.started_node()
        finally:
            if saved is None:
                del os.environ["ASAN_OPTIONS"]
            else:
                os.environ["ASAN_OPTIONS"] = saved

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

        cases = [("range_end", {"end": INT32_TOP}),
                 ("next_index", {"next": INT32_TOP}),
                 ("fifty_million", {"end": 50000000})]
        for name, fields in cases:
            with self.subTest(case=name):
                edited = os.path.join(node.datadir, name + ".bak")
                shutil.copyfile(backup, edited)
                numbers = edit_receiving_record(edited, **fields)
                target = os.path.join(wallets, name, "wallet.dat")
                self.assert_rpc_error(rpc, -4, REFUSED % target, "restorewallet", name, edited)
                self.assertFalse(os.path.exists(os.path.join(wallets, name)))
                positions = max(numbers["end"], numbers["next"]) - numbers["start"]
                node.wait_for_log("[%s] Error: descriptor " % name)
                self.assertTrue(any("asks for %d positions to be derived at load" % positions in line
                                    for line in node.log_lines()), name)
        # The same file in the wallet directory, loaded by name.
        os.makedirs(os.path.join(wallets, "placed"))
        shutil.copyfile(os.path.join(node.datadir, "range_end.bak"), os.path.join(wallets, "placed", "wallet.dat"))
        self.assert_rpc_error(rpc, -4, REFUSED % os.path.join(wallets, "placed", "wallet.dat"), "loadwallet",
                              "placed")

        self.assertEqual(sorted(rpc.call("listwallets")), ["other", "w"])
        self.assertEqual(call_on(rpc, "/wallet/other", "listdescriptors"), descriptors)
        self.assertNotEqual(call_on(rpc, "/wallet/other", "getnewaddress"), first_address)
        self.assertEqual(rpc.call("getblockcount"), 0)
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
