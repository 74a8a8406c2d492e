"""The wallet management commands over JSON-RPC against a real node: routing
by "/" and "/wallet/<percent-encoded name>" (with the framework's client and
with curl), the errors of each command by code and text, the createwallet
flag matrix read back through getwalletinfo and, from the unloaded file, by
Debian's sqlite3, the start-up setting across a restart, and the watch-only
export checked by sqlite3. A marker passphrase never reaches the debug log."""

import http.client
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from framework.rpc import RpcError, call_named
from framework.testcase import NodeTestCase

FLAGS_KEY = "x'05666c616773'"
NONE_LOADED = ("No wallet is loaded. Load a wallet using loadwallet or create a new one with createwallet. "
               "(Note: A default wallet is no longer automatically created)")
NOT_LOADED = "Requested wallet does not exist or is not loaded"
SEVERAL = ("Multiple wallets are loaded. Please select which wallet to use by requesting the RPC through the "
           "/wallet/<walletname> URI path.")
DIFFERENT = "The RPC endpoint wallet and the wallet name parameter specify different wallets"
NEITHER = "Either the RPC endpoint wallet or the wallet name parameter must be provided"


def call_on(rpc, path, method, *params):
    """One call posted to `path`; the result, or RpcError."""
    conn = http.client.HTTPConnection(rpc.host, rpc.port, timeout=rpc.timeout)
    try:
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)})
        conn.request("POST", path, body=body,
                     headers={"Content-Type": "application/json", "Authorization": rpc.auth})
        reply = conn.getresponse()
        data = reply.read()
        decoded = json.loads(data) if data else None
    finally:
        conn.close()
    if decoded is None or decoded.get("error") is not None:
        raise RpcError(reply.status, None if decoded is None else decoded.get("error"))
    return decoded["result"]


def outcome_on(rpc, path, method, *params):
    try:
        return ("ok", call_on(rpc, path, method, *params))
    except RpcError as e:
        return ("error", e.code, e.message)


def sqlite3(path, sql):
    return subprocess.run(["sqlite3", "-batch", path, sql], capture_output=True, text=True, check=True).stdout


class WalletRpcTest(NodeTestCase):
    def wallet_node(self, extra_args=()):
        node = self.started_node(list(extra_args))
        return node, node.rpc()

    def wallet_dir(self, node):
        return os.path.join(node.netdir, "wallets")

    # ---- routing -------------------------------------------------------------

    def test_routing_by_path_and_the_single_wallet_rule(self):
        node, rpc = self.wallet_node()
        self.assertEqual(outcome_on(rpc, "/", "getwalletinfo"), ("error", -18, NONE_LOADED))
        self.assertEqual(outcome_on(rpc, "/wallet/", "getwalletinfo"), ("error", -18, NOT_LOADED))
        rpc.call("createwallet", "w1")
        self.assertEqual(call_on(rpc, "/", "getwalletinfo")["walletname"], "w1")
        # "/wallet" without its slash is no JSON-RPC endpoint at all.
        with self.assertRaises(RpcError) as ctx:
            call_on(rpc, "/wallet", "getwalletinfo")
        self.assertEqual(ctx.exception.status, 404)
        # The empty name is a name of its own, and names match exactly.
        self.assertEqual(outcome_on(rpc, "/wallet/", "getwalletinfo"), ("error", -18, NOT_LOADED))
        self.assertEqual(outcome_on(rpc, "/wallet/W1", "getwalletinfo"), ("error", -18, NOT_LOADED))
        for name in ["my wallet", "a/b", "50%", "%zz"]:
            rpc.call("createwallet", name)
        self.assertEqual(outcome_on(rpc, "/", "getwalletinfo"), ("error", -19, SEVERAL))
        self.assertEqual(outcome_on(rpc, "/wallet/", "getwalletinfo"), ("error", -18, NOT_LOADED))
        for path, name in [("/wallet/my%20wallet", "my wallet"), ("/wallet/a%2Fb", "a/b"),
                           ("/wallet/a%2fb", "a/b"), ("/wallet/a/b", "a/b"), ("/wallet/50%", "50%"),
                           ("/wallet/%zz", "%zz"), ("/wallet/w%31", "w1")]:
            with self.subTest(path=path):
                self.assertEqual(call_on(rpc, path, "getwalletinfo")["walletname"], name)
        self.assertEqual(outcome_on(rpc, "/wallet/my+wallet", "getwalletinfo"), ("error", -18, NOT_LOADED))
        # listwallets and listwalletdir address no wallet.
        self.assertEqual(call_on(rpc, "/wallet/nothing", "listwallets"),
                         ["w1", "my wallet", "a/b", "50%", "%zz"])
        listed = sorted(w["name"] for w in call_on(rpc, "/wallet/nothing", "listwalletdir")["wallets"])
        self.assertEqual(listed, sorted(["w1", "my wallet", "a/b", "50%", "%zz"]))

        # The same through curl, on an encoded slash.
        with open(node.cookie_file) as f:
            cookie = f.read().strip()
        reply = subprocess.run(
            ["curl", "-s", "--user", cookie, "-H", "Content-Type: application/json", "--data-binary",
             '{"jsonrpc":"2.0","id":"c","method":"getwalletinfo","params":[]}',
             "http://127.0.0.1:%d/wallet/a%%2Fb" % rpc.port],
            capture_output=True, text=True, check=True).stdout
        self.assertEqual(json.loads(reply)["result"]["walletname"], "a/b")

    # ---- loading and unloading -----------------------------------------------

    def test_load_and_unload_errors_and_the_startup_setting(self):
        node, rpc = self.wallet_node()
        rpc.call("createwallet", "a")
        self.assert_rpc_error_table(rpc, [
            (-35, 'Wallet "a" is already loaded.', "loadwallet", "a"),
            (-8, NEITHER, "unloadwallet"),
            (-18, NOT_LOADED, "unloadwallet", "nope"),
        ])
        self.assertEqual(outcome_on(rpc, "/wallet/a", "unloadwallet", "b"), ("error", -8, DIFFERENT))
        self.assertEqual(outcome_on(rpc, "/wallet/x", "unloadwallet", "y"), ("error", -8, DIFFERENT))
        missing = outcome_on(rpc, "/", "loadwallet", "missing")
        self.assertEqual(missing[:2], ("error", -18))
        self.assertTrue(missing[2].startswith("Wallet file verification failed. "), missing)
        self.assertFalse(os.path.exists(os.path.join(self.wallet_dir(node), "missing")))

        self.assertEqual(call_named(rpc, "createwallet", wallet_name="boot", load_on_startup=True), {"name": "boot"})
        self.assertEqual(call_on(rpc, "/wallet/a", "unloadwallet"), {})
        self.assertEqual(rpc.call("listwallets"), ["boot"])
        with open(os.path.join(node.netdir, "settings.json")) as f:
            self.assertEqual(json.load(f)["wallet"], ["boot"])
        self.assertEqual(node.stop(), 0)
        node.start()
        node.wait_until_ready()
        rpc = node.rpc()
        self.assertEqual(rpc.call("listwallets"), ["boot"])
        self.assertEqual(rpc.call("loadwallet", "a", True), {"name": "a"})
        self.assertEqual(rpc.call("unloadwallet", "boot", False), {})
        with open(os.path.join(node.netdir, "settings.json")) as f:
            self.assertEqual(json.load(f)["wallet"], ["a"])

    # ---- createwallet ----------------------------------------------------------

    def test_createwallet_flags_through_getwalletinfo_and_sqlite3(self):
        node, rpc = self.wallet_node()
        cases = [
            ("plain", {}, ["last_hardened_xpub_cached", "descriptor_wallet"], "0400000004000000"),
            ("blank", {"blank": True}, ["last_hardened_xpub_cached", "blank", "descriptor_wallet"],
             "0400000006000000"),
            ("watch", {"disable_private_keys": True},
             ["last_hardened_xpub_cached", "disable_private_keys", "descriptor_wallet"], "0400000005000000"),
            ("reuse", {"avoid_reuse": True}, ["avoid_reuse", "last_hardened_xpub_cached", "descriptor_wallet"],
             "0500000004000000"),
        ]
        for name, args, flags, _ in cases:
            self.assertEqual(call_named(rpc, "createwallet", dict(args, wallet_name=name)), {"name": name})
            info = call_on(rpc, "/wallet/" + name, "getwalletinfo")
            self.assertEqual(info["flags"], flags, name)
            self.assertEqual(info["private_keys_enabled"], "disable_private_keys" not in args)
        self.assertEqual(call_named(rpc, "createwallet", wallet_name="e", passphrase=""),
                         {"name": "e", "warnings": ["Empty string given as passphrase, wallet will not be encrypted."]})
        self.assert_rpc_error_table(rpc, [
            (-4, 'descriptors argument must be set to "true"; it is no longer possible to create a legacy wallet.',
             "createwallet", "legacy", False, False, None, False, False),
            (-4, "Private keys must be disabled when using an external signer",
             "createwallet", "signer", False, False, None, False, True, None, True),
            (-4, "Passphrase provided but private keys are disabled. A passphrase is only used to encrypt private "
                 "keys, so cannot be used for wallets with private keys disabled.",
             "createwallet", "pk", True, False, "secret"),
            (-8, "Wallet name cannot be empty", "createwallet", ""),
        ])
        with self.assertRaises(RpcError) as ctx:
            rpc.call("createwallet", 5)
        self.assertEqual(ctx.exception.code, -3)
        for name, _, _, stored in cases:
            rpc.call("unloadwallet", name)
            path = os.path.join(self.wallet_dir(node), name, "wallet.dat")
            self.assertEqual(sqlite3(path, "SELECT hex(value) FROM main WHERE key = %s;" % FLAGS_KEY),
                             stored + "\n", name)
        self.assertFalse(os.path.exists(os.path.join(self.wallet_dir(node), "legacy")))

    def test_passphrases_reach_no_log_line(self):
        node, rpc = self.wallet_node(["-debug=rpc", "-debug=walletdb"])
        marker = "Marker-Passphrase-e2e-41c9"
        self.assertEqual(rpc.call("createwallet", "enc", False, False, marker), {"name": "enc"})
        self.assertEqual(call_on(rpc, "/wallet/enc", "getwalletinfo")["unlocked_until"], 0)
        with self.assertRaises(RpcError) as ctx:
            rpc.call("createwallet", "enc", False, False, marker)
        self.assertNotIn(marker, ctx.exception.message)
        with self.assertRaises(RpcError) as ctx:
            rpc.call("createwallet", "w", True, False, marker)
        self.assertNotIn(marker, ctx.exception.message)
        lines = node.log_lines()
        self.assertTrue(any("method=createwallet" in line for line in lines))
        self.assertEqual([line for line in lines if marker in line], [])

    # ---- flags ------------------------------------------------------------------

    def test_setwalletflag_help_and_errors(self):
        node, rpc = self.wallet_node()
        help_text = rpc.call("help", "setwalletflag")
        self.assertTrue(help_text.startswith(
            'setwalletflag "flag" ( value )\n\nChange the state of the given wallet flag for a wallet.\n\n'
            "Arguments:\n"
            "1. flag     (string, required) The name of the flag to change. Current available flags: avoid_reuse\n"
            "2. value    (boolean, optional, default=true) The new state.\n"), help_text)
        rpc.call("createwallet", "w")
        on = rpc.call("setwalletflag", "avoid_reuse")
        self.assertEqual(on["flag_state"], True)
        self.assertTrue(on["warnings"].startswith("You need to rescan the blockchain"))
        self.assertEqual(rpc.call("setwalletflag", "avoid_reuse", False),
                         {"flag_name": "avoid_reuse", "flag_state": False})
        cases = [(-8, "Wallet flag is already set to false: avoid_reuse", "setwalletflag", "avoid_reuse", False),
                 # A name of up to 32 characters that is no flag is shown
                 # as written: no private key is that short.
                 (-8, "Unknown wallet flag: Avoid_reuse", "setwalletflag", "Avoid_reuse"),
                 (-8, "Unknown wallet flag: avoid", "setwalletflag", "avoid")]
        for name in ["blank", "descriptor_wallet", "disable_private_keys", "external_signer", "key_origin_metadata",
                     "last_hardened_xpub_cached"]:
            cases.append((-8, "Wallet flag is immutable: " + name, "setwalletflag", name))
            cases.append((-8, "Wallet flag is immutable: " + name, "setwalletflag", name, False))
        self.assert_rpc_error_table(rpc, cases)

    # ---- export -------------------------------------------------------------------

    def test_export_watch_only_wallet(self):
        # The node runs in a directory of the test's own, where a relative
        # destination lands.
        workdir = tempfile.mkdtemp(prefix="zarnock_e2e_export_")
        self.addCleanup(shutil.rmtree, workdir, True)
        previous = os.getcwd()
        os.chdir(workdir)
        try:
            node, rpc = self.wallet_node()
        finally:
            os.chdir(previous)
        help_text = rpc.call("help", "exportwatchonlywallet")
        self.assertTrue(help_text.startswith(
            'exportwatchonlywallet "destination"\n\nCreates a wallet file at the specified destination containing '
            "a watchonly version of the current wallet."), help_text)
        rpc.call("createwallet", "w")
        dest = os.path.join(node.datadir, "export.dat")
        self.assertEqual(rpc.call("exportwatchonlywallet", dest), {"exported_file": dest})
        self.assertEqual(sqlite3(dest, "PRAGMA integrity_check;"), "ok\n")
        keys = sqlite3(dest, "SELECT count(*) FROM main WHERE instr(key, x'13' || CAST('walletdescriptorkey' AS "
                             "BLOB)) = 1 OR instr(key, x'14' || CAST('walletdescriptorckey' AS BLOB)) = 1;")
        self.assertEqual(keys, "0\n")
        flags = sqlite3(dest, "SELECT hex(value) FROM main WHERE key = %s;" % FLAGS_KEY)
        self.assertEqual(int.from_bytes(bytes.fromhex(flags.strip()), "little") & (1 << 32), 1 << 32)
        size = os.path.getsize(dest)
        self.assert_rpc_error_table(rpc, [
            (-4, "Error: Export destination cannot be empty", "exportwatchonlywallet", ""),
            (-4, "Error: Export destination '%s' already exists" % dest, "exportwatchonlywallet", dest),
            (-4, "Cannot write %s/none/x.dat: its folder '%s/none' cannot be opened: No such file or directory (2). "
                 "Choose another path." % (node.datadir, node.datadir),
             "exportwatchonlywallet",
             node.datadir + "/none/x.dat"),
        ])
        self.assertEqual(os.path.getsize(dest), size)
        # A second node restores the export as a watch-only wallet with the
        # same public descriptors, deriving the same next address.
        other, other_rpc = self.wallet_node()
        restored = other_rpc.call("restorewallet", "watch", dest)
        self.assertEqual(restored["name"], "watch")
        self.assertIs(other_rpc.call("getwalletinfo")["private_keys_enabled"], False)

        def public(listing):
            return sorted((d["desc"], d["active"], d.get("internal"), d.get("range"), d.get("next_index"))
                          for d in listing["descriptors"])
        self.assertEqual(public(other_rpc.call("listdescriptors")), public(call_on(rpc, "/wallet/w", "listdescriptors")))
        self.assertEqual(other_rpc.call("getnewaddress"), call_on(rpc, "/wallet/w", "getnewaddress"))
        # A relative destination is the node's working directory's, and the answer names the path written.
        self.assertEqual(rpc.call("exportwatchonlywallet", "relative-export.dat"),
                         {"exported_file": os.path.join(os.path.realpath(workdir), "relative-export.dat")})
        self.assertEqual(sqlite3(os.path.join(workdir, "relative-export.dat"), "PRAGMA integrity_check;"), "ok\n")
        rpc.call("createwallet", "blank", False, True)
        self.assertEqual(outcome_on(rpc, "/wallet/blank", "exportwatchonlywallet", dest + ".2"),
                         ("error", -4, "Error: Wallet has no descriptors to export"))


if __name__ == "__main__":
    unittest.main()
