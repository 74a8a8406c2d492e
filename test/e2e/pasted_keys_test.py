"""A private key pasted into a field that holds an id, a hash, hex data, a
raw transaction or an address, or a name from a fixed list (a command, a
parameter, a category, a mode, a type, a flag, an option), a label or a
number, asked of a real regtest node through zarnock-cli run as a program,
over JSON-RPC and of its REST interface: for every command and argument
that reads such a field, and each key form as is and after a stray space,
the error names the text by its length and keeps the rest of its words,
and neither the reply nor the node's debug.log, which logs every HTTP
request and RPC call, holds more than eight characters of the key in a
row. zarnock-cli refuses a Base58 key at a place that takes none before
anything is sent, showing nothing of it; the node's own answer to such a
call is asked of it over JSON-RPC, with the parameters the client would
have sent. The forms are those of framework.private_keys; the secret's 64 hex
digits are an id and hex data, so for those fields that form may be
accepted or refused for another reason, never echoed."""

import collections
import concurrent.futures
import hashlib
import hmac
import http.client
import json
import re
import subprocess
import unittest
import urllib.parse

from framework import private_keys
from framework.node import TestNode, cli_path
from framework.rpc import RpcClient, shown_text
from framework.testcase import NodeTestCase

# How zarnock-cli refuses a key in the value of one of its options.
CLIENT_OPTION_REFUSAL = ("Error parsing command line arguments: The value of the option -%s holds a private "
                         "key, which no option of zarnock-cli takes; the value is not shown, and nothing was read "
                         "or sent.")

J = json.dumps


class PastedKeysTest(NodeTestCase):
    @classmethod
    def setUpClass(cls):
        # Every HTTP request and RPC call is logged: the log must hold no
        # key pasted into a URL or a method's name either.
        cls.node = TestNode(["-server", "-rest", "-blockfilterindex=1", "-coinstatsindex=1",
                             "-fallbackfee=0.0002", "-deprecatedrpc=removeprunedfunds", "-debug=http",
                             "-debug=rpc"])
        cls.node.start()
        cls.node.wait_until_ready()
        cls.rpc = cls.node.rpc()
        cls.rpc.call("createwallet", "w")
        cls.address = cls.rpc.call("getnewaddress")
        cls.blocks = cls.rpc.call("generatetoaddress", 101, cls.address)
        block = cls.rpc.call("getblock", cls.blocks[0], 2)
        cls.txid = block["tx"][0]["txid"]
        cls.coinbase_hex = block["tx"][0]["hex"]
        # A transaction with an input, as the signing commands read only
        # the witness form, in which one without inputs does not decode.
        cls.raw = cls.rpc.call("createrawtransaction", [{"txid": cls.txid, "vout": 0}], [{cls.address: 1}])
        cls.psbt = cls.rpc.call("createpsbt", [{"txid": cls.txid, "vout": 0}], [{cls.address: 1}])
        cls.pubkey = cls.rpc.call("getaddressinfo", cls.address)["pubkey"]
        secret = private_keys.secret_without_runs(b"a private key pasted into the wrong field")
        cls.keys = private_keys.key_texts(secret)

    @classmethod
    def tearDownClass(cls):
        cls.node.cleanup()

    # ---- the calls ------------------------------------------------------------

    def cli(self, *args, port=True):
        """zarnock-cli with `args`, and the node's port unless `port` is
        false: (exit code, everything it printed)."""
        options = ["-regtest", "-datadir=" + self.node.datadir]
        if port:
            options.append("-rpcport=%d" % self.node.rpc_port)
        done = subprocess.run([cli_path()] + options + list(args), capture_output=True, timeout=300)
        return done.returncode, done.stdout.decode() + done.stderr.decode()

    def rest(self, path):
        return self.node.rest_get(path)

    # The client's refusal of a private key where none belongs.
    KEY_REFUSAL = (" holds a private key, which that place does not take; the word is not shown, and nothing "
                   "was sent.")

    @staticmethod
    def word_value(word):
        """A word as the client's conversion sends it for these rows: the
        JSON value it is, else a string."""
        try:
            return json.loads(word)
        except ValueError:
            return word

    def node_outcome(self, words):
        """What the node answers the call of the client's `words`, sent over
        JSON-RPC: (the client's exit code for it, what it would print)."""
        named = words[0] == "-named"
        method, rest = (words[1], words[2:]) if named else (words[0], words[1:])
        if named:
            params = {w.split("=", 1)[0]: self.word_value(w.split("=", 1)[1]) for w in rest}
        else:
            params = [self.word_value(w) for w in rest]
        status, reply = self.post(J({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}))
        error = reply.get("error")
        if error is None:
            return 0, reply["result"]
        return abs(error["code"]) % 256 or 1, "error code: %d\nerror message:\n%s\n" % (error["code"],
                                                                                       error["message"])

    def cli_then_node(self, name, key, words):
        """The outcome of `words`: zarnock-cli's for the secret's hex digits,
        which are no key to it; for a Base58 key, the client's refusal is checked
        (nothing of the key shown) and the node's own answer returned."""
        status, printed = self.cli(*words)
        if name.startswith("hex secret"):
            return status, printed
        self.assertEqual(status, 1, printed)
        self.assertTrue(printed.startswith("error: A word at ") and self.KEY_REFUSAL in printed, printed)
        self.assertEqual(private_keys.pieces(printed, key), [], printed)
        return self.node_outcome(words)

    def pasted(self):
        """(name, key, text) of every key form as is and after a stray space."""
        for name, key in self.keys.items():
            yield name, key, key
            yield name + " after a space", key, " " + key

    def inputs(self, text):
        return J([{"txid": text, "vout": 0}])

    def prevtx(self, **fields):
        """A previous output of the signing commands; of no coin the node
        has, so that its script is the caller's."""
        return dict({"txid": "11" * 32, "vout": 0, "scriptPubKey": "00", "amount": 1}, **fields)

    # ---- the rows ---------------------------------------------------------------
    #
    # Each row: the command and argument, the error it gives every text that
    # is no id (or no hex, no transaction, no address) of the field, and the
    # words of zarnock-cli for a text.

    def hash_rows(self):
        """The fields of ids and block hashes, with the name their error gives."""
        add = J([{self.address: 1}])
        return [
            ("getblock", "blockhash", lambda t: ["getblock", t]),
            ("getblockheader", "hash", lambda t: ["getblockheader", t]),
            ("getblockfilter", "blockhash", lambda t: ["getblockfilter", t]),
            ("getblockstats", "hash_or_height", lambda t: ["getblockstats", t]),
            ("getchaintxstats", "blockhash", lambda t: ["getchaintxstats", "null", t]),
            ("getdeploymentinfo", "blockhash", lambda t: ["getdeploymentinfo", t]),
            ("preciousblock", "blockhash", lambda t: ["preciousblock", t]),
            ("invalidateblock", "blockhash", lambda t: ["invalidateblock", t]),
            ("reconsiderblock", "blockhash", lambda t: ["reconsiderblock", t]),
            ("waitforblock", "blockhash", lambda t: ["waitforblock", t, "1"]),
            ("waitfornewblock", "current_tip", lambda t: ["waitfornewblock", "1", t]),
            ("getdescriptoractivity", "blockhash",
             lambda t: ["getdescriptoractivity", J([t]), J(["addr(%s)" % self.address])]),
            ("gettxoutsetinfo", "hash_or_height", lambda t: ["gettxoutsetinfo", "none", t]),
            ("gettxoutproof txids", "txid", lambda t: ["gettxoutproof", J([t])]),
            ("gettxoutproof blockhash", "blockhash", lambda t: ["gettxoutproof", J([self.txid]), t]),
            ("getmempoolentry", "txid", lambda t: ["getmempoolentry", t]),
            ("getmempoolancestors", "txid", lambda t: ["getmempoolancestors", t]),
            ("getmempooldescendants", "txid", lambda t: ["getmempooldescendants", t]),
            ("getmempoolcluster", "txid", lambda t: ["getmempoolcluster", t]),
            ("gettxout", "txid", lambda t: ["gettxout", t, "0"]),
            ("getrawtransaction", "parameter 1", lambda t: ["getrawtransaction", t]),
            ("getrawtransaction blockhash", "parameter 3", lambda t: ["getrawtransaction", self.txid, "0", t]),
            ("prioritisetransaction", "txid", lambda t: ["prioritisetransaction", t, "0", "1000"]),
            ("gettxspendingprevout", "txid", lambda t: ["gettxspendingprevout", self.inputs(t)]),
            ("getblocktemplate longpollid", "longpollid",
             lambda t: ["getblocktemplate", J({"rules": ["segwit"], "longpollid": t})]),
            ("abandontransaction", "txid", lambda t: ["abandontransaction", t]),
            ("bumpfee", "txid", lambda t: ["bumpfee", t]),
            ("psbtbumpfee", "txid", lambda t: ["psbtbumpfee", t]),
            ("gettransaction", "txid", lambda t: ["gettransaction", t]),
            ("listsinceblock", "blockhash", lambda t: ["listsinceblock", t]),
            ("removeprunedfunds", "txid", lambda t: ["removeprunedfunds", t]),
            ("createpsbt inputs", "txid", lambda t: ["createpsbt", self.inputs(t), "[]"]),
            ("createrawtransaction inputs", "txid", lambda t: ["createrawtransaction", self.inputs(t), "[]"]),
            ("walletcreatefundedpsbt inputs", "txid", lambda t: ["walletcreatefundedpsbt", self.inputs(t), add]),
            ("send inputs", "txid",
             lambda t: ["-named", "send", "outputs=" + add,
                        "options=" + J({"inputs": [{"txid": t, "vout": 0}], "add_to_wallet": False})]),
            ("sendall inputs", "txid",
             lambda t: ["-named", "sendall", "recipients=" + J([self.address]),
                        "options=" + J({"inputs": [{"txid": t, "vout": 0}]})]),
            ("lockunspent", "txid", lambda t: ["lockunspent", "false", self.inputs(t)]),
            ("fundrawtransaction input_weights", "txid",
             lambda t: ["fundrawtransaction", self.raw,
                        J({"input_weights": [{"txid": t, "vout": 0, "weight": 500}]})]),
            ("signrawtransactionwithkey prevtxs", "txid",
             lambda t: ["signrawtransactionwithkey", self.raw, "[]", J([self.prevtx(txid=t)])]),
            ("signrawtransactionwithwallet prevtxs", "txid",
             lambda t: ["signrawtransactionwithwallet", self.raw, J([self.prevtx(txid=t)])]),
        ]

    def hex_rows(self):
        """The fields of hex data, with the name their error gives."""
        p2sh = "a914" + "11" * 20 + "87"
        p2wsh = "0020" + "22" * 32
        return [
            ("createrawtransaction data", "Data", lambda t: ["createrawtransaction", "[]", J([{"data": t}])]),
            ("createpsbt data", "Data", lambda t: ["createpsbt", "[]", J([{"data": t}])]),
            ("walletcreatefundedpsbt data", "Data", lambda t: ["walletcreatefundedpsbt", "[]", J([{"data": t}])]),
            ("send data", "Data",
             lambda t: ["-named", "send", "outputs=" + J([{"data": t}]), "options=" + J({"add_to_wallet": False})]),
            ("decodescript", "argument", lambda t: ["decodescript", t]),
            ("verifytxoutproof", "proof", lambda t: ["verifytxoutproof", t]),
            ("importprunedfunds", "proof", lambda t: ["importprunedfunds", self.coinbase_hex, t]),
            ("signrawtransactionwithkey scriptPubKey", "scriptPubKey",
             lambda t: ["signrawtransactionwithkey", self.raw, "[]", J([self.prevtx(scriptPubKey=t)])]),
            ("signrawtransactionwithwallet scriptPubKey", "scriptPubKey",
             lambda t: ["signrawtransactionwithwallet", self.raw, J([self.prevtx(scriptPubKey=t)])]),
            ("signrawtransactionwithkey redeemScript", "redeemScript",
             lambda t: ["signrawtransactionwithkey", self.raw, "[]",
                        J([self.prevtx(scriptPubKey=p2sh, redeemScript=t)])]),
            ("signrawtransactionwithkey witnessScript", "witnessScript",
             lambda t: ["signrawtransactionwithkey", self.raw, "[]",
                        J([self.prevtx(scriptPubKey=p2wsh, witnessScript=t)])]),
        ]

    def address_rows(self):
        """The fields of addresses."""
        return [
            ("createrawtransaction outputs", lambda t: ["createrawtransaction", "[]", J([{t: 1}])]),
            ("createpsbt outputs", lambda t: ["createpsbt", "[]", J([{t: 1}])]),
            ("walletcreatefundedpsbt outputs", lambda t: ["walletcreatefundedpsbt", "[]", J([{t: 1}])]),
            ("send outputs",
             lambda t: ["-named", "send", "outputs=" + J([{t: 1}]), "options=" + J({"add_to_wallet": False})]),
            ("sendmany amounts", lambda t: ["sendmany", "", J({t: 1})]),
            ("sendmany subtractfeefrom", lambda t: ["sendmany", "", J({t: 1}), "1", "", J([t])]),
            ("sendall recipient", lambda t: ["sendall", J([t])]),
            ("sendall recipient with an amount", lambda t: ["sendall", J([self.address, {t: 1}])]),
            ("sendtoaddress", lambda t: ["sendtoaddress", t, "1"]),
            ("listunspent addresses", lambda t: ["listunspent", "1", "9999", J([t])]),
            ("bumpfee outputs", lambda t: ["bumpfee", self.txid, J({"outputs": [{t: 1}]})]),
            ("psbtbumpfee outputs", lambda t: ["psbtbumpfee", self.txid, J({"outputs": [{t: 1}]})]),
        ]

    def rows(self):
        """(row, code, the message of any text that is no value of the field,
        words)."""
        def named(t):
            # Every key text is too long to show: named by its length.
            return shown_text(t)

        def length(name):
            return lambda t: "%s must be of length 64 (not %d, for %s)" % (name, len(t), named(t))

        def hex_text(name):
            return lambda t: "%s must be hexadecimal string (not %s)" % (name, named(t))

        def longpollid(t):
            # The id is a block hash in its first 64 characters.
            return length("longpollid")(t) if len(t) < 64 else hex_text("longpollid")(t[:64])
        decode = "TX decode failed: %s Make sure the tx has at least one input."
        rows = [(row, -8, longpollid if name == "longpollid" else length(name), words)
                for row, name, words in self.hash_rows()]
        rows += [(row, -8, hex_text(name), words) for row, name, words in self.hex_rows()]
        rows += [(row, -5, lambda t: "Invalid Zarnock address: " + named(t), words)
                 for row, words in self.address_rows()]
        rows += [
            ("testmempoolaccept", -22, lambda t: decode % named(t), lambda t: ["testmempoolaccept", J([t])]),
            ("submitpackage", -22, lambda t: decode % named(t), lambda t: ["submitpackage", J([t])]),
            ("generateblock", -22,
             lambda t: "Transaction decode failed for %s. Make sure the tx has at least one input." % named(t),
             lambda t: ["generateblock", self.address, J([t])]),
            ("sendmany subtractfeefrom alone", -8,
             lambda t: ("Invalid parameter 'subtract fee from output', destination %s not found in tx outputs"
                        % named(t)),
             lambda t: ["sendmany", "", J({self.address: 1}), "1", "", J([t])]),
            ("gettxoutproof twice", -8, length("txid"), lambda t: ["gettxoutproof", J([t, t])]),
        ]
        return rows

    # What the secret's 64 hex digits as they are get where their error
    # still names the text: where any 64 hex digits are a txid that the
    # node then does not have, and where they are no transaction.
    HEX_SECRET_NAMED = {
        "generateblock": (-5, "Transaction <64 characters> not in mempool."),
        "gettxoutproof twice": (-8, "Invalid parameter, duplicated txid: <64 characters>"),
        "sendall inputs": (-8, "Input not found. UTXO (<64 characters>:0) is not part of wallet."),
        "removeprunedfunds": (-4, "Transaction <64 characters> does not belong to this wallet"),
        "testmempoolaccept": (-22, "TX decode failed: <64 characters> Make sure the tx has at least one input."),
        "submitpackage": (-22, "TX decode failed: <64 characters> Make sure the tx has at least one input."),
    }

    def test_every_field_names_a_pasted_key_by_its_length(self):
        calls = [(row, code, expected, name, key, text, words(text))
                 for row, code, expected, words in self.rows() for name, key, text in self.pasted()]
        # The calls are independent: four clients at a time.
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda call: self.cli_then_node(call[3], call[4], call[-1]), calls))
        accepted = set()
        for (row, code, expected, name, _, text, _), (status, printed) in zip(calls, results):
            with self.subTest(row=row, key=name):
                if name != "hex secret":
                    self.assertEqual((status, printed),
                                     (abs(code) % 256 or 1,
                                      "error code: %d\nerror message:\n%s\n" % (code, expected(text))))
                elif status == 0:
                    # 64 hex digits are an id and hex data: the command's
                    # own answer.
                    accepted.add(row)
                    continue
                elif row in self.HEX_SECRET_NAMED:
                    want_code, message = self.HEX_SECRET_NAMED[row]
                    self.assertEqual(printed, "error code: %d\nerror message:\n%s\n" % (want_code, message))
                # Any other refusal of a sound id or of sound hex data (not
                # found, not in the wallet, no proof) holds no piece either,
                # but for the node's short form of an outpoint, which shows
                # the first ten digits of any txid ("Not found pre-selected
                # input COutPoint(0123456789, 0)").
                shown = printed.replace("COutPoint(%s, 0)" % text[:10], "COutPoint(..., 0)")
                for form in self.keys.values():
                    self.assertEqual(private_keys.pieces(shown, form), [], printed)
        # The hex secret makes a txid and data, and an id that a lookup
        # answers for without an error.
        for row in ("createrawtransaction inputs", "createrawtransaction data", "gettxout", "decodescript"):
            self.assertIn(row, accepted)
        self.assert_log_holds_no_key()

    # ---- names, labels and numbers ------------------------------------------------
    #
    # Fields whose values are a command, a parameter's name, a name from a
    # fixed list, a label or a number: a text that is none of them is named
    # by its length, whatever its form (64 hex digits are no name either).

    def name_rows(self):
        """(row, code, the message of a text that names nothing, words)."""
        add = J([{self.address: 1}])

        def named(message):
            return lambda t: message % shown_text(t)

        address_type = named("Unknown address type %s")
        change_type = named("Unknown change type %s")
        sighash = named("%s is not a valid sighash parameter.")
        unexpected = named("Unexpected key %s")

        def option(t):
            return J({t: 1})
        return [
            ("method", -32601, lambda t: "Method not found", lambda t: [t]),
            ("named parameter", -8, named("Unknown named parameter %s"),
             lambda t: ["-named", "getblockcount", t + "=1"]),
            ("logging include", -8, named("unknown logging category %s"), lambda t: ["logging", J([t])]),
            ("logging exclude", -8, named("unknown logging category %s"), lambda t: ["logging", "[]", J([t])]),
            ("getmemoryinfo", -8, named("unknown mode %s"), lambda t: ["getmemoryinfo", t]),
            ("getnodeaddresses", -8, named("Network not recognized: %s"), lambda t: ["getnodeaddresses", "1", t]),
            ("getblockstats stats", -8, named("Invalid selected statistic %s"),
             lambda t: ["getblockstats", "1", J([t])]),
            ("gettxoutsetinfo", -8, named("%s is not a valid hash_type"), lambda t: ["gettxoutsetinfo", t]),
            ("scantxoutset", -8, named("Invalid action %s"), lambda t: ["scantxoutset", t]),
            ("scanblocks", -8, named("Invalid action %s"), lambda t: ["scanblocks", t]),
            ("dumptxoutset", -8,
             named('Invalid snapshot type %s specified. Please specify "rollback" or "latest"'),
             lambda t: ["dumptxoutset", "never.dat", t]),
            ("dumptxoutset rollback", -8, named("Invalid snapshot type %s specified with rollback option"),
             lambda t: ["-named", "dumptxoutset", "path=never.dat", "type=" + t, "rollback=1"]),
            ("createmultisig", -5, address_type, lambda t: ["createmultisig", "1", J([self.pubkey]), t]),
            ("getnewaddress", -5, address_type, lambda t: ["getnewaddress", "", t]),
            ("getrawchangeaddress", -5, address_type, lambda t: ["getrawchangeaddress", t]),
            ("createwalletdescriptor", -5, address_type, lambda t: ["createwalletdescriptor", t]),
            ("fundrawtransaction change_type", -5, change_type,
             lambda t: ["fundrawtransaction", self.raw, J({"change_type": t})]),
            ("walletcreatefundedpsbt change_type", -5, change_type,
             lambda t: ["walletcreatefundedpsbt", "[]", add, "0", J({"change_type": t})]),
            ("send change_type", -5, change_type,
             lambda t: ["-named", "send", "outputs=" + add,
                        "options=" + J({"change_type": t, "add_to_wallet": False})]),
            ("setwalletflag", -8, named("Unknown wallet flag: %s"), lambda t: ["setwalletflag", t]),
            ("getaddressesbylabel", -11, named("No addresses with label %s"), lambda t: ["getaddressesbylabel", t]),
            ("signrawtransactionwithkey sighashtype", -8, sighash,
             lambda t: ["signrawtransactionwithkey", self.raw, "[]", "[]", t]),
            ("signrawtransactionwithwallet sighashtype", -8, sighash,
             lambda t: ["signrawtransactionwithwallet", self.raw, "[]", t]),
            ("walletprocesspsbt sighashtype", -8, sighash, lambda t: ["walletprocesspsbt", self.psbt, "true", t]),
            ("descriptorprocesspsbt sighashtype", -8, sighash,
             lambda t: ["descriptorprocesspsbt", self.psbt, "[]", t]),
            ("estimatesmartfee options", -3, unexpected, lambda t: ["estimatesmartfee", "2", "economical", option(t)]),
            ("gettxspendingprevout options", -3, unexpected,
             lambda t: ["gettxspendingprevout", self.inputs(self.txid), option(t)]),
            ("gettxspendingprevout outputs", -3, unexpected,
             lambda t: ["gettxspendingprevout", J([{"txid": self.txid, "vout": 0, t: 1}])]),
            ("listunspent query_options", -3, unexpected,
             lambda t: ["listunspent", "1", "9", "[]", "true", option(t)]),
            ("fundrawtransaction options", -3, unexpected, lambda t: ["fundrawtransaction", self.raw, option(t)]),
            ("walletcreatefundedpsbt options", -3, unexpected,
             lambda t: ["walletcreatefundedpsbt", "[]", add, "0", option(t)]),
            ("send options", -3, unexpected, lambda t: ["-named", "send", "outputs=" + add, "options=" + option(t)]),
            ("bumpfee options", -3, unexpected, lambda t: ["bumpfee", self.txid, option(t)]),
            ("psbtbumpfee options", -3, unexpected, lambda t: ["psbtbumpfee", self.txid, option(t)]),
        ]

    def test_every_name_field_names_a_pasted_key_by_its_length(self):
        calls = [(row, code, expected(text), name, key, text, words(text))
                 for row, code, expected, words in self.name_rows() for name, key, text in self.pasted()]

        def outcome(call):
            # A key as the method's name or a parameter's name is the
            # client's own refusal, below; at a place, the node's answer.
            if call[0] in ("method", "named parameter"):
                return self.cli(*call[-1])
            return self.cli_then_node(call[3], call[4], call[-1])
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(outcome, calls))
        for (row, code, message, name, _, text, _), (status, printed) in zip(calls, results):
            with self.subTest(row=row, key=name):
                if row == "named parameter":
                    # getblockcount has no parameter of that name (nor of
                    # any): the client sends nothing and shows nothing of the
                    # word (the node's own refusal of such a name is sent to
                    # it directly below).
                    self.assertEqual(status, 1)
                    self.assertTrue(printed.startswith('error: A word of getblockcount holds "=", and what comes '
                                                       'before it names no parameter of getblockcount; the word is '
                                                       'not shown, and nothing was sent.'), printed)
                    continue
                if row == "method" and not re.fullmatch(r"[a-z0-9_.]+", text):
                    # A key holds other characters than a method's name may:
                    # the client sends nothing and shows nothing of it (the
                    # node's own answer to such a method is sent to it
                    # directly below).
                    self.assertEqual(status, 1)
                    self.assertTrue(printed.startswith("error: the word taken as the method's name (%d characters, "
                                                       "not shown:" % len(text)), printed)
                    self.assertNotIn(text.strip(), printed)
                    continue
                self.assertEqual((status, printed),
                                 (abs(code) % 256 or 1, "error code: %d\nerror message:\n%s\n" % (code, message)))
        # help's answer for a name of no command is a result, not an error.
        for name, key, text in self.pasted():
            with self.subTest(row="help", key=name):
                if name.startswith("hex secret"):
                    self.assertEqual(self.cli("help", text), (0, "help: unknown command: %s\n" % shown_text(text)))
                else:
                    self.assertEqual(self.cli_then_node(name, key, ["help", text]),
                                     (0, "help: unknown command: %s" % shown_text(text)))
        # The calls of an unknown method, sent to the node directly, reached
        # the log by their length.
        for name, key, text in self.pasted():
            self.assertEqual(self.post(J({"jsonrpc": "2.0", "id": 1, "method": text})),
                             (200, {"jsonrpc": "2.0", "id": 1, "error": {"code": -32601,
                                                                         "message": "Method not found"}}))
        lines = self.logged_lines()
        for name, key, text in self.pasted():
            self.assert_logged(lines, "ThreadRPCServer method=%s user=__cookie__ id=1" % shown_text(text))
        self.assert_log_holds_no_key(lines)

    def post(self, body, path="/"):
        """A JSON-RPC request whose body is the text `body`, as the cookie's
        user: (status, decoded reply)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.node.rpc_port, timeout=300)
        try:
            conn.request("POST", path, body=body, headers={"Authorization": self.rpc.auth})
            reply = conn.getresponse()
            return reply.status, json.loads(reply.read())
        finally:
            conn.close()

    def test_json_rpc_names_a_pasted_parameter_name_by_its_length(self):
        for name, key, text in self.pasted():
            with self.subTest(key=name):
                member = J(text)
                for params, message in (("{%s: 1}" % member, "Unknown named parameter %s"),
                                        ("{%s: 1, %s: 2}" % (member, member), "Parameter %s specified multiple times")):
                    status, reply = self.post('{"jsonrpc": "2.0", "id": 7, "method": "getblockcount", '
                                              '"params": %s}' % params)
                    self.assertEqual((status, reply), (200, {"jsonrpc": "2.0", "id": 7, "error": {
                        "code": -8, "message": message % shown_text(text)}}))
                # A batch element with the key as its method.
                status, reply = self.post(J([{"jsonrpc": "2.0", "id": 8, "method": text}]))
                self.assertEqual((status, reply), (200, [{"jsonrpc": "2.0", "id": 8, "error": {
                    "code": -32601, "message": "Method not found"}}]))
        self.assert_log_holds_no_key()

    def test_the_node_logs_a_pasted_id_by_its_length(self):
        """The id of a call (the client's -rpcid, a JSON-RPC request's own)
        is the caller's text: the -debug=rpc line names a long one by its
        length."""
        for name, key, text in self.pasted():
            with self.subTest(key=name):
                # zarnock-cli refuses a key in -rpcid before sending anything;
                # the secret's hex digits are no key to it, and are sent.
                code, printed = self.cli("-rpcid=" + text, "getblockcount")
                if name.startswith("hex secret"):
                    self.assertEqual(code, 0)
                else:
                    self.assertEqual(code, 1)
                    self.assertTrue(printed.startswith(CLIENT_OPTION_REFUSAL % "rpcid"), printed)
                self.assertEqual(self.post(J({"jsonrpc": "2.0", "id": text, "method": "getbestblockhash"})),
                                 (200, {"jsonrpc": "2.0", "id": text, "result": self.rpc.call("getbestblockhash")}))
                status, reply = self.post(J([{"jsonrpc": "2.0", "id": text, "method": "getconnectioncount"}]))
                self.assertEqual((status, reply), (200, [{"jsonrpc": "2.0", "id": text, "result": 0}]))
        lines = self.logged_lines()
        for name, key, text in self.pasted():
            for method in ("getblockcount", "getbestblockhash", "getconnectioncount"):
                if method == "getblockcount" and not name.startswith("hex secret"):
                    continue
                self.assert_logged(lines, "ThreadRPCServer method=%s user=__cookie__ id=%s"
                                   % (method, shown_text(text, quoted=False)))
        self.assert_log_holds_no_key(lines)

    def test_the_client_names_a_pasted_port_by_its_length(self):
        """A key given as -rpcport, or as -rpcconnect's port: the client's
        own error, before anything is sent, names it by its length; the host
        reads as given."""
        for name, key, text in self.pasted():
            with self.subTest(key=name):
                if not name.startswith("hex secret"):
                    # A key in any option's value is refused as it is read.
                    for option in ("rpcport", "rpcconnect"):
                        code, printed = self.cli("-%s=127.0.0.1:%s" % (option, text) if option == "rpcconnect"
                                                 else "-rpcport=" + text, "getblockcount", port=False)
                        self.assertEqual(code, 1)
                        self.assertTrue(printed.startswith(CLIENT_OPTION_REFUSAL % option), printed)
                        self.assertEqual(private_keys.pieces(printed, key), [], printed)
                    continue
                self.assertEqual(self.cli("-rpcport=" + text, "getblockcount", port=False),
                                 (1, "error: Invalid port provided in -rpcport: %s\n" % shown_text(text)))
                self.assertEqual(self.cli("-rpcconnect=127.0.0.1:" + text, "getblockcount", port=False),
                                 (1, "error: Invalid port provided in -rpcconnect: 127.0.0.1:%s\n"
                                  % shown_text(text)))

    def test_the_client_names_a_key_where_json_belongs_by_its_length(self):
        """A key where zarnock-cli reads a JSON value (the list of keys of
        signrawtransactionwithkey): its own error names the word."""
        for name, key, text in self.pasted():
            for words in (["signrawtransactionwithkey", self.raw, text],
                          ["-named", "signrawtransactionwithkey", "hexstring=" + self.raw, "privkeys=" + text]):
                with self.subTest(key=name, named=words[0] == "-named"):
                    status, printed = self.cli(*words)
                    self.assertEqual((status, printed),
                                     (1, "error: Error parsing JSON: %s\n" % shown_text(text)))

    def test_rest_names_a_pasted_key_by_its_length(self):
        # Each endpoint with what it answers the secret's 64 hex digits as
        # they are: a hash of no block or transaction.
        not_found = (404, "<64 characters> not found\r\n")
        paths = {
            "/rest/tx/%s.json": not_found,
            "/rest/block/%s.json": not_found,
            "/rest/block/notxdetails/%s.json": not_found,
            "/rest/blockpart/%s.bin?offset=0&size=1": not_found,
            "/rest/headers/%s.json": (200, "[]\n"),
            "/rest/spenttxouts/%s.json": not_found,
            "/rest/blockfilter/basic/%s.json": not_found,
            "/rest/blockfilterheaders/basic/%s.json": (200, "[]\n"),
            "/rest/deploymentinfo/%s.json": (400, "Block not found\r\n"),
        }
        for name, _, text in self.pasted():
            # The URI holds the text percent-encoded, and the error names
            # the text as it stands there.
            quoted = urllib.parse.quote(text)
            for path, hex_secret in paths.items():
                with self.subTest(key=name, path=path):
                    reply = self.rest(path % quoted)
                    if name == "hex secret":
                        self.assertEqual(reply, hex_secret)
                    else:
                        self.assertEqual(reply, (400, "Invalid hash: %s\r\n" % shown_text(quoted)))
        self.assert_log_holds_no_key()

    def test_rest_names_a_pasted_name_or_number_by_its_length(self):
        block = self.blocks[0]
        count_error = "Header count is invalid or out of acceptable range (1-2000): %s"
        # Each path, with whether its error names the text as the query
        # decodes it rather than as the path holds it.
        paths = [
            ("/rest/blockhashbyheight/%s.json", "Invalid height: %s", False),
            ("/rest/blockfilter/%s/" + block + ".json", "Unknown filtertype %s", False),
            ("/rest/blockfilterheaders/%s/" + block + ".json", "Unknown filtertype %s", False),
            ("/rest/blockfilterheaders/basic/" + block + ".json?count=%s", count_error, True),
            ("/rest/blockfilterheaders/basic/%s/" + block + ".json", count_error, False),
            ("/rest/headers/" + block + ".json?count=%s", count_error, True),
            ("/rest/headers/%s/" + block + ".json", count_error, False),
        ]
        for name, _, text in self.pasted():
            # The URI holds the text percent-encoded.
            quoted = urllib.parse.quote(text)
            for path, message, decoded in paths:
                with self.subTest(key=name, path=path):
                    self.assertEqual(self.rest(path % quoted),
                                     (400, message % shown_text(text if decoded else quoted) + "\r\n"))
        # The HTTP server's lines name the rest of the target after the
        # endpoint's prefix by its length.
        lines = self.logged_lines()
        for name, _, text in self.pasted():
            self.assert_logged(lines, "Received a GET request for /rest/blockhashbyheight/%s from" % shown_text(
                urllib.parse.quote(text) + ".json"))
        self.assert_log_holds_no_key(lines)

    def test_refused_methods_are_logged_by_their_length(self):
        """A user whose whitelist refuses a method: the warning names a method
        the node knows as written, any other name by its length."""
        salt, password = "5a17", "a limited user's password"
        digest = hmac.new(salt.encode(), password.encode(), hashlib.sha256).hexdigest()
        node = TestNode(["-rpcauth=limited:%s$%s" % (salt, digest), "-rpcwhitelist=limited:getblockcount",
                         "-rpcwhitelistdefault=0", "-debug=rpc"])
        try:
            node.start()
            node.wait_until_ready()
            limited = RpcClient("127.0.0.1", node.rpc_port, "limited", password)
            self.assertEqual(limited.post({"jsonrpc": "2.0", "id": 1, "method": "getblockchaininfo"}), (403, None))
            for name, key, text in self.pasted():
                with self.subTest(key=name):
                    for body in ({"jsonrpc": "2.0", "id": 1, "method": text},
                                 [{"jsonrpc": "2.0", "id": 1, "method": text}]):
                        self.assertEqual(limited.post(body), (403, None))
            # One warning for each refusal; keys of one length read alike.
            lines = self.logged_lines(node)
            wanted = collections.Counter("RPC User limited not allowed to call method %s" % shown_text(text)
                                         for _, _, text in self.pasted() for _ in range(2))
            wanted["RPC User limited not allowed to call method getblockchaininfo"] = 1
            for line_text, count in wanted.items():
                self.assertEqual(sum(line.endswith(line_text) for line in lines), count, line_text)
            log = "\n".join(lines)
            for name, key in self.keys.items():
                self.assertEqual(private_keys.pieces(log, key), [], name)
        finally:
            node.cleanup()

    # ---- the log ------------------------------------------------------------------

    markers = 0

    def logged_lines(self, node=None):
        """The lines of `node`'s debug log (the class's node by default) once
        those of every call answered so far are in it. A marker call made
        after them, with an id no other call has, proves it: the log is
        written in order, so once the marker's -debug=rpc line is there,
        theirs are. Waits for it within the framework's deadline, which
        names the line when it never comes."""
        node = node or self.node
        PastedKeysTest.markers += 1
        # At most eight characters, so that the line shows it as written.
        marker = "mark%04d" % PastedKeysTest.markers
        self.assertEqual(node.rpc().post({"jsonrpc": "2.0", "id": marker, "method": "getblockcount"})[0], 200)
        node.wait_for_log("ThreadRPCServer method=getblockcount user=__cookie__ id=%s" % marker)
        return node.log_lines()

    def assert_logged(self, lines, wanted):
        self.assertTrue(any(wanted in line for line in lines), "no log line holds %r" % wanted)

    def assert_log_holds_no_key(self, lines=None):
        if lines is None:
            lines = self.logged_lines()
        # An accepted prioritisation records its txid, as it does for every
        # id: the hex secret given as one is an id there.
        lines = [line for line in lines if "PrioritiseTransaction: " not in line]
        log = "\n".join(lines)
        for name, key in self.keys.items():
            self.assertEqual(private_keys.pieces(log, key), [], name)


if __name__ == "__main__":
    unittest.main()
