"""Wallet verification and loading at start-up and unloading at shutdown in
real zarnockd processes on regtest: the -walletdir and -wallet checks with
their exact errors, warnings and exit codes, the unnamed default wallet
loaded without touching the settings file, -nowallet and -disablewallet,
and several wallets unloaded last-loaded first, their files intact after
shutdown (read with the sqlite3 program)."""

import json
import os
import subprocess
import unittest

from framework.node import TestNode


def wallet_tool():
    return os.environ["WALLET_TOOL"]


def make_wallet(path):
    subprocess.run([wallet_tool(), "create", path], check=True, capture_output=True, timeout=60)


def break_index_match(path):
    """Renames the "version" key inside the table's leaf page of a wallet
    file: the file still opens, but its integrity check finds a row missing
    from the key index."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    for start in range(4096, len(data), 4096):
        if data[start] != 0x0D:  # a table leaf page
            continue
        at = data.find(b"\x07version", start, start + 4096)
        if at >= 0:
            data[at + 7] = ord("o")
            with open(path, "wb") as f:
                f.write(data)
            return
    raise AssertionError("no table page holds the version record")


class WalletStartupTest(unittest.TestCase):
    def node(self, *args):
        node = TestNode(list(args))
        self.addCleanup(node.cleanup)
        os.makedirs(node.netdir, exist_ok=True)
        return node

    def failed_start(self, node, *extra):
        node.start(list(extra))
        code = node.wait_for_exit()
        return code, node.stderr()

    def ready(self, node, *extra):
        node.start(list(extra))
        node.wait_until_ready()

    def walletdir(self, node):
        return os.path.join(node.netdir, "wallets")

    def test_walletdir_checks(self):
        node = self.node()
        missing = os.path.join(node.datadir, "nowhere")
        a_file = os.path.join(node.datadir, "plain_file")
        with open(a_file, "w") as f:
            f.write("x")
        os.makedirs(os.path.join(node.datadir, "reldir"))
        cases = [
            ("-walletdir=" + missing, 'Error: Specified -walletdir "%s" does not exist\n' % missing),
            ("-walletdir=" + a_file, 'Error: Specified -walletdir "%s" is not a directory\n' % a_file),
        ]
        for arg, expected in cases:
            with self.subTest(arg=arg):
                code, err = self.failed_start(node, arg)
                self.assertEqual(code, 1)
                self.assertIn(expected, err)
        # A relative path is refused even though it names a directory
        # (from the data directory, where the node runs).
        # A relative path that names nothing is told as relative too: making
        # the folder it names would not let the node start.
        rel = os.path.relpath(os.path.join(node.datadir, "reldir"))
        rel_missing = os.path.relpath(os.path.join(node.datadir, "relnowhere"))
        absolute = "; -walletdir must name the folder by an absolute path\n"
        for arg, expected in [
            (rel, 'Error: Specified -walletdir "%s" is a relative path' % rel + absolute),
            (rel_missing, 'Error: Specified -walletdir "%s" does not exist and is a relative path' % rel_missing
             + absolute),
        ]:
            with self.subTest(arg=arg):
                code, err = self.failed_start(node, "-walletdir=" + arg)
                self.assertEqual(code, 1)
                self.assertIn(expected, err)

    def test_wallet_values(self):
        node = self.node()
        make_wallet(os.path.join(self.walletdir(node), "w1"))
        self.ready(node, "-wallet=w1", "-wallet=w1", "-wallet=missing")
        err = node.stderr()
        self.assertIn("Warning: Ignoring duplicate -wallet w1.\n", err)
        self.assertIn("Warning: Skipping -wallet path that doesn't exist. ", err)
        log = node.log_lines()
        self.assertTrue(any("Using wallet directory " + os.path.realpath(self.walletdir(node)) in line
                            for line in log))
        self.assertTrue(any("init message: Loading wallet…" in line for line in log))
        self.assertEqual(node.stop(), 0)

    def test_one_wallet_listed_under_other_spellings_is_loaded_once(self):
        # A trailing separator, the wallet's path, or a link to its folder
        # names the same wallet as its plain name: the start loads it once
        # and tells the repeat (before, the second load of the same file was
        # refused as held by another program, and the start stopped).
        node = self.node()
        wallets = self.walletdir(node)
        make_wallet(os.path.join(wallets, "w1"))
        link = os.path.join(node.datadir, "to_w1")
        os.symlink(os.path.join(wallets, "w1"), link)
        for spelling in ("w1/", os.path.join(wallets, "w1"), link):
            with self.subTest(spelling=spelling):
                self.ready(node, "-wallet=w1", "-wallet=" + spelling)
                self.assertIn("Warning: Ignoring duplicate -wallet %s.\n" % spelling, node.stderr())
                self.assertEqual(node.rpc().call("listwallets"), ["w1"])
                self.assertEqual(node.stop(), 0)

    def test_non_string_setting(self):
        node = self.node()
        with open(os.path.join(node.netdir, "settings.json"), "w") as f:
            json.dump({"wallet": 5}, f)
        code, err = self.failed_start(node)
        self.assertEqual(code, 1)
        # Refused where the settings file is read, by the file's name.
        self.assertIn("Error: Settings file %s: the member wallet holds a whole number, which the option -wallet "
                      "cannot take; it takes a wallet name (a string), an array of wallet names, or false for no "
                      "wallet. Correct or remove the member, or remove the file, which will reset settings to "
                      "default values.\n" % os.path.join(node.netdir, "settings.json"), err)

    def test_legacy_file_is_warned_and_skipped(self):
        node = self.node()
        legacy = os.path.join(self.walletdir(node), "old")
        os.makedirs(legacy)
        # The first page of a legacy B-tree file: its magic number at byte 12.
        page = bytearray(4096)
        page[12:16] = bytes([0x62, 0x31, 0x05, 0x00])
        with open(os.path.join(legacy, "wallet.dat"), "wb") as f:
            f.write(page)
        make_wallet(os.path.join(self.walletdir(node), "w1"))
        self.ready(node, "-wallet=old", "-wallet=w1")
        warnings = [line for line in node.stderr().splitlines() if line.startswith("Warning: ")]
        self.assertEqual(len(warnings), 1, warnings)
        self.assertTrue(warnings[0].startswith("Warning: Failed to open database path '"), warnings[0])
        self.assertIn("The wallet appears to be a Legacy wallet, please use the wallet migration tool", warnings[0])
        self.assertTrue(any("[w1]" in line for line in node.log_lines()))
        self.assertFalse(any("[old]" in line for line in node.log_lines()))
        self.assertEqual(node.stop(), 0)

    def test_default_wallet_loads_without_settings_change(self):
        node = self.node()
        make_wallet(self.walletdir(node))
        settings = os.path.join(node.netdir, "settings.json")
        self.ready(node)
        self.assertTrue(any("[default wallet]" in line for line in node.log_lines()))
        with open(settings) as f:
            before = f.read()
        self.assertEqual(node.stop(), 0)
        with open(settings) as f:
            self.assertEqual(f.read(), before)
        self.assertNotIn("wallet", json.loads(before))
        # -nowallet loads nothing, not even the unnamed wallet.
        self.ready(node, "-nowallet")
        self.assertFalse(any("[default wallet]" in line for line in node.log_lines()))
        self.assertEqual(node.stop(), 0)

    def test_disablewallet_loads_nothing(self):
        node = self.node()
        make_wallet(os.path.join(self.walletdir(node), "w1"))
        self.ready(node, "-disablewallet", "-wallet=w1")
        log = node.log_lines()
        self.assertFalse(any("[w1]" in line for line in log))
        self.assertFalse(any("Verifying wallet(s)" in line for line in log))
        self.assertEqual(node.stop(), 0)

    def test_damaged_wallet_stops_startup_before_loading(self):
        node = self.node()
        make_wallet(os.path.join(self.walletdir(node), "good"))
        bad = os.path.join(self.walletdir(node), "bad", "wallet.dat")
        make_wallet(os.path.dirname(bad))
        break_index_match(bad)
        with open(bad, "rb") as f:
            before = f.read()
        for extra in ([], ["-reindex"]):
            with self.subTest(extra=extra):
                code, err = self.failed_start(node, "-wallet=good", "-wallet=bad", *extra)
                self.assertEqual(code, 1)
                errors = [line for line in err.splitlines() if line.startswith("Error: ")]
                self.assertEqual(errors, ["Error: Failed to verify database"], err)
                self.assertIn("missing from index", err)
                log = node.log_lines()
                self.assertFalse(any("init message: Loading wallet…" in line for line in log))
                self.assertFalse(any("[good]" in line or "[bad]" in line for line in log))
                if extra:
                    # With a rebuild asked for, the damage is found before
                    # the block index is touched.
                    self.assertFalse(any("Loading block index" in line for line in log))
                with open(bad, "rb") as f:
                    self.assertEqual(f.read(), before)
        # The good wallet alone still loads.
        self.ready(node, "-wallet=good")
        self.assertTrue(any("[good]" in line for line in node.log_lines()))
        self.assertEqual(node.stop(), 0)

    def test_wallets_unload_last_loaded_first(self):
        node = self.node()
        names = ["w1", "w2", "w3"]
        for name in names:
            make_wallet(os.path.join(self.walletdir(node), name))
        self.ready(node, *["-wallet=" + name for name in names])
        loaded = [name for name in names if any("[%s]" % name in line for line in node.log_lines())]
        self.assertEqual(loaded, names)
        start = len(node.log_lines())
        self.assertEqual(node.stop(), 0)
        order = []
        for line in node.log_lines()[start:]:
            for name in names:
                if ("[%s] Releasing wallet" % name) in line:
                    order.append(name)
        self.assertEqual(order, ["w3", "w2", "w1"])
        for name in names:
            result = subprocess.run(["sqlite3", "-batch", os.path.join(self.walletdir(node), name, "wallet.dat"),
                                     "PRAGMA integrity_check;"], capture_output=True, text=True, timeout=60)
            self.assertEqual(result.stdout.strip(), "ok")


if __name__ == "__main__":
    unittest.main()
