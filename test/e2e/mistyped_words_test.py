"""A word a user mistypes where the programs expect one from a known set (an
option, a section, a command, a parameter, a logging category, a network, a
mode, a type, a flag, an action, a statistic, a deployment) or a number
written as text: the error or warning shows it as written while it has at
most 32 characters, so that it says what is wrong. Each row is run as typed,
of zarnockd and zarnock-cli at start-up and of a running regtest node over
RPC and REST, once with a mistyped word of more than eight characters and
once with each private-key form in its place (framework.private_keys, as
is and after a stray quote), which the same error names by its length: no
key form is that short. The value of an unknown option is never shown, so
that a mistyped -rpcpassword does not print the password."""

import collections
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from framework import private_keys
from framework.deadline import scaled
from framework.node import ISOLATION_OPTIONS, TestNode, cli_path, daemon_path, free_port
from framework.rpc import call_named, outcome
from framework.testcase import NodeTestCase

J = json.dumps

# The longest word an error shows as written; every key form is longer.
MAX_WORD = 32

# The start-up listing of the options in debug.log shows a host (as -bind
# takes) whole, as the node was configured; every other value, section and
# settings name as the errors show them, so its lines are searched for keys
# too.
# The client's refusal of a -named word whose name no parameter of the
# method has, at `place` of `method` (a place that takes no text, or past the
# method's parameters).
def no_such_name(place, method):
    return ('error: %s holds "=", and what comes before it names no parameter of %s; the word is not shown, and '
            'nothing was sent. If it names a parameter, write that name as the method has it; to give the word as '
            'it stands, give it by the name of the parameter it is for, or give the parameters by position, with '
            '-named=0.\n' % (place, method))


NO_SUCH_NAME = no_such_name("A word of getblockcount", "getblockcount")
WHOLE_VALUE = re.compile(r"(Command-line|Config file|Setting file) arg: (\[[^\]]*\] )?bind ?=")


def shown(text, quote=""):
    """How an error shows a word: as written, in its quotes, up to MAX_WORD
    characters, else by its length without quotes."""
    if len(text.encode()) > MAX_WORD:
        return "<%d characters>" % len(text.encode())
    return quote + text + quote


def by_length(text):
    return "<%d characters>" % len(text.encode())


class Row:
    """One place a word goes: `build(t)` gives what is typed (the command
    words, the configuration text), `message(s)` the error line for the
    word as `s` shows it; `word` is the mistyped word; a key goes where the
    word went, after `key_prefix` (for a number, digits that keep it one);
    `wallet` marks an option that a wallet reads when it is loaded;
    `whole(t)` is the text the program splits into words and shows whole or
    by its length (the word itself by default)."""

    def __init__(self, name, word, build, message, quote="", key_prefix="", wallet=False, whole=None):
        self.name, self.word, self.build, self.message = name, word, build, message
        self.quote, self.key_prefix, self.wallet = quote, key_prefix, wallet
        self.whole = whole or (lambda t: t)

    def cases(self, keys):
        """(what, text, expected message) for the word and each key form."""
        yield "the word", self.word, self.message(self.whole(self.word))
        for name, key in keys.items():
            for stray in ("", "'"):
                text = self.key_prefix + stray + key
                yield name + (" after a stray quote" if stray else ""), text, self.message(by_length(self.whole(text)))


def key_texts():
    secret = private_keys.secret_without_runs(b"a private key pasted where a word belongs")
    return private_keys.key_texts(secret)


def base58_key(what):
    """Whether the case `what` of Row.cases gives a key in a Base58 form,
    which zarnock-cli sends to no place that takes none (the secret's hex
    digits are no key to it)."""
    return what != "the word" and not what.startswith("hex secret")


def holds_a_key(text, keys):
    return [name for name, key in keys.items() if private_keys.pieces(text, key)]


class StartUpWordsTest(unittest.TestCase):
    """Errors that end a start of zarnockd or zarnock-cli."""

    @classmethod
    def setUpClass(cls):
        cls.keys = key_texts()
        # The wallet options are read by each wallet as it is loaded: their
        # rows load this wallet, made once, at the start.
        cls.wallet_node = TestNode()
        cls.wallet_node.start()
        cls.wallet_node.wait_until_ready()
        cls.wallet_node.rpc().call("createwallet", "w")
        assert cls.wallet_node.stop() == 0
        cls.wallet = os.path.join(cls.wallet_node.netdir, "wallets", "w")

    @classmethod
    def tearDownClass(cls):
        cls.wallet_node.cleanup()

    def run_program(self, argv, conf="", wallet=False):
        """A program run on a fresh data directory, with the wallet "w" in
        it when `wallet` is set: (exit code, stderr, the rest of what it
        printed and logged). Every run is meant to fail at start-up; one
        still running after minutes is stopped and reported as such."""
        datadir = tempfile.mkdtemp(prefix="zarnock_e2e_")
        try:
            with open(os.path.join(datadir, "zarnock.conf"), "w") as f:
                f.write(conf)
            if wallet:
                shutil.copytree(self.wallet, os.path.join(datadir, "regtest", "wallets", "w"))
            try:
                done = subprocess.run(argv[:1] + ["-datadir=" + datadir] + argv[1:], capture_output=True,
                                      timeout=scaled(120))
            except subprocess.TimeoutExpired:
                return None, "still running after %.0fs" % scaled(120), ""
            try:
                with open(os.path.join(datadir, "regtest", "debug.log"), "rb") as f:
                    log = f.read().decode("utf-8", "replace")
            except FileNotFoundError:
                log = ""
            rest = "\n".join(line for line in (done.stdout.decode() + log).splitlines()
                             if not WHOLE_VALUE.search(line))
            return done.returncode, done.stderr.decode(), rest
        finally:
            shutil.rmtree(datadir, ignore_errors=True)

    def rows(self):
        daemon = [daemon_path()] + ISOLATION_OPTIONS + ["-regtest"]
        cli = [cli_path(), "-regtest"]
        parsing = "Error: Error parsing command line arguments: "

        def with_wallet(option):
            def build(t):
                # Ports of its own, so that a start that wrongly goes on
                # takes no port another start needs.
                port = free_port()
                return daemon + ["-port=%d" % port, "-bind=127.0.0.1:%d" % port, "-rpcport=%d" % free_port(),
                                 "-wallet=w", option + t]
            return build
        return [
            Row("unknown option", "fallbackfeee", lambda t: daemon + ["-%s=0.0002" % t],
                lambda s: parsing + "Invalid parameter -%s=<6 characters>" % s),
            Row("unknown option of the client", "rpcconect", lambda t: cli + ["-%s=127.0.0.1" % t, "getblockcount"],
                lambda s: "Error parsing command line arguments: Invalid parameter -%s=<9 characters>" % s),
            Row("unknown section of an option", "regtestnet", lambda t: daemon + ["-%s.dbcache=4" % t],
                lambda s: parsing + "Invalid parameter -%s.dbcache=<1 character>" % s),
            Row("-debug", "mempoolxx", lambda t: daemon + ["-debug=" + t],
                lambda s: "Error: Unsupported logging category -debug=%s." % s),
            Row("-debugexclude", "mempoolxx", lambda t: daemon + ["-debugexclude=" + t],
                lambda s: "Error: Unsupported logging category -debugexclude=%s." % s),
            Row("-onlynet", "onionxyzw", lambda t: daemon + ["-onlynet=" + t],
                lambda s: "Error: Unknown network specified in -onlynet: %s" % s, quote="'"),
            Row("-chain", "regtestnet", lambda t: [daemon_path()] + ISOLATION_OPTIONS + ["-chain=" + t],
                lambda s: "Error: Unknown chain %s." % s),
            Row("-chain of the client", "regtestnet", lambda t: [cli_path(), "-chain=" + t, "getblockcount"],
                lambda s: "Error: Unknown chain %s." % s),
            Row("-blockfilterindex", "basicfilter", lambda t: daemon + ["-blockfilterindex=" + t],
                lambda s: "Error: Unknown -blockfilterindex value %s." % s),
            Row("-addresstype", "bech32mmm", with_wallet("-addresstype="),
                lambda s: "Error: Unknown address type %s" % s, quote="'", wallet=True),
            Row("-changetype", "bech32mmm", with_wallet("-changetype="),
                lambda s: "Error: Unknown change type %s" % s, quote="'", wallet=True),
            Row("-vbparams deployment", "TestDummy", lambda t: daemon + ["-vbparams=%s:1:2" % t],
                lambda s: "Error: Invalid deployment (%s)" % s),
            Row("-vbparams start", "16000000000x", lambda t: daemon + ["-vbparams=testdummy:%s:2" % t],
                lambda s: "Error: Invalid nStartTime (%s)" % s),
            Row("-testactivationheight height", "2147483647", lambda t: daemon + ["-testactivationheight=nope@" + t],
                lambda s: "Error: Invalid height value (%s) for -testactivationheight=name@height." % s,
                whole=lambda t: "nope@" + t),
            Row("-testactivationheight name", "segwittaproot",
                lambda t: daemon + ["-testactivationheight=%s@9" % t],
                lambda s: "Error: Invalid name (%s) for -testactivationheight=name@height." % s,
                whole=lambda t: t + "@9"),
            Row("-port", "abcdefghij", lambda t: daemon + ["-port=" + t],
                lambda s: "Error: Invalid port specified in -port: %s" % s, quote="'"),
            Row("-bind port", "abcdefghij", lambda t: daemon + ["-bind=127.0.0.1:" + t],
                lambda s: "Error: Invalid port specified in -bind: '127.0.0.1:%s'" % s),
            Row("-minrelaytxfee amount", "0.00001000x", lambda t: daemon + ["-minrelaytxfee=" + t],
                lambda s: "Error: Invalid amount for -minrelaytxfee=<amount>: %s" % s, quote="'"),
            Row("-maxuploadtarget size", "5000megabytes", lambda t: daemon + ["-maxuploadtarget=" + t],
                lambda s: "Error: Unable to parse -maxuploadtarget: %s" % s, quote="'"),
            Row("-rpcthreads number", "99999999999", lambda t: daemon + ["-server", "-rpcthreads=" + t],
                lambda s: "Error: Invalid value for -rpcthreads: %s (at most 2147483647)" % s,
                key_prefix="99999999999"),
            Row("-rpcport of the client", "abcdefghij", lambda t: cli + ["-rpcport=" + t, "getblockcount"],
                lambda s: "error: Invalid port provided in -rpcport: %s" % s),
        ]

    def test_start_up_errors_name_the_word(self):
        calls = []
        for row in self.rows():
            for what, text, message in row.cases(self.keys):
                # The quotes of a word shown as written.
                if text == row.word and row.quote:
                    message = row.message(shown(text, row.quote))
                # zarnock-cli refuses a key in any option's value as it reads
                # it, naming the option only.
                client_options = {"-rpcport of the client": "rpcport", "-chain of the client": "chain"}
                if row.name in client_options and base58_key(what):
                    message = ("Error parsing command line arguments: The value of the option -%s holds a "
                               "private key, which no option of zarnock-cli takes; the value is not shown, and "
                               "nothing was read or sent. Remove the key from -%s: a key is never sent or shown "
                               "as a host, a path, a wallet's name, an id or any other option's value. Import it "
                               "into a wallet with importdescriptors (a descriptor holding it, as the request's "
                               "\"desc\"), add an extended private key with addhdkey, or sign with "
                               "signrawtransactionwithkey or signmessagewithprivkey."
                               % (client_options[row.name], client_options[row.name]))
                calls.append((row.name, what, row.build(text), message, row.wallet))
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda call: self.run_program(call[2], wallet=call[4]), calls))
        for (row, what, _, message, _), (code, err, rest) in zip(calls, results):
            with self.subTest(row=row, text=what):
                self.assertNotEqual(code, 0)
                self.assertIn(message + "\n", err)
                self.assertEqual(holds_a_key(err + rest, self.keys), [])

    def test_the_value_of_an_unknown_option_is_never_shown(self):
        """A mistyped secret option carries a password, however short: the
        command line and a configuration line name the option and the
        value's length only."""
        daemon = [daemon_path()] + ISOLATION_OPTIONS + ["-regtest"]
        parsing = "Error: Error parsing command line arguments: "
        rows = [
            (daemon + ["-rpcpasword=hunter2"], "", parsing + "Invalid parameter -rpcpasword=<7 characters>"),
            (daemon + ["-regtest.rpcpassword=hunter2"], "",
             parsing + "Invalid parameter -regtest.rpcpassword=<7 characters>"),
            ([cli_path(), "-regtest", "-rpcpasword=hunter2", "getblockcount"], "",
             "Error parsing command line arguments: Invalid parameter -rpcpasword=<7 characters>"),
            # A letter dropped or two swapped in a secret option's name
            # before its "=": the name as typed, as the other slips.
            *[(daemon + ["-%s=hunter2" % name], "", parsing + "Invalid parameter -%s=<7 characters>" % name)
              for name in ("rpcpasswrd", "rpcpassowrd", "walletpasswrd")],
            *[([cli_path(), "-regtest", "-%s=hunter2" % name, "getblockcount"], "",
               "Error parsing command line arguments: Invalid parameter -%s=<7 characters>" % name)
              for name in ("rpcpasswrd", "rpcpassowrd", "walletpasswrd")],
            # The same slips typed alone, without "=" or a value: named.
            *[(daemon + ["-%s" % name], "", parsing + "Invalid parameter -%s" % name)
              for name in ("rpcpasswrd", "rpcpassowrd")],
            *[([cli_path(), "-regtest", "-%s" % name, "getblockcount"], "",
               "Error parsing command line arguments: Invalid parameter -%s" % name)
              for name in ("rpcpasswrd", "rpcpassowrd")],
            (daemon, "-rpcpassword=hunter2\n",
             "zarnock.conf\": parse error on line 1: -rpcpassword=<7 characters>, "
             "options in configuration file must be specified without leading -"),
            # A slip longer than the name may end in the password: cut
            # after the word read, with its "=" too.
            *[(argv, "", prefix + "Invalid parameter " + shown)
              for typed, shown in (("-rpcpassworQz", "-rpcpass<5 characters>"),
                                   ("--rpcpassworQz", "--rpcpass<5 characters>"),
                                   ("-rpcpassworQz=", "-rpcpassword<1 character>"),
                                   ("-rpcpasswrdQ", "-rpcpass<4 characters>"),
                                   ("-rpcpassowrdQ", "-rpcpass<5 characters>"),
                                   ("-torpasswrdQ", "-torpass<4 characters>"))
              for argv, prefix in ((daemon + [typed], parsing),
                                   ([cli_path(), "-regtest", typed, "getblockcount"],
                                    "Error parsing command line arguments: "))
              if not (typed.startswith("-tor") and argv[0] == cli_path())],
            # A password after its option and a blank, not "=": by length.
            *[(daemon + words, "", "Error: Command line contains unexpected token <8 characters> after %s (not "
               "shown: it may be its value; write %s=<value>), see zarnockd -h for a list of options." %
               (option, option))
              for words, option in ((["-rpcpassword", "hunter2x"], "-rpcpassword"),
                                    (["-torpassword", "hunter2x"], "-torpassword"),
                                    (["-rpcpassword=correct", "hunter2x"], "-rpcpassword"))],
            *[(argv, "", prefix + "Invalid parameter <13 characters> after -rpcpassword written without its "
               "\"=\" (not shown: it may be its value; write -rpcpassword=<value>)")
              for argv, prefix in ((daemon + ["-rpcpassword", "-hunter2xLong"], parsing),
                                   ([cli_path(), "-regtest", "-rpcpassword", "-hunter2xLong", "getblockcount"],
                                    "Error parsing command line arguments: "))],
            # A negated secret option with a password is refused, not read
            # as a double negative setting the password to "1".
            *[(argv, conf, prefix + "Negating of -%s takes no value but 0 or 1: the value given (<9 "
               "characters>) is not shown, as it may be the secret; write -%s=<value> to set it" % (name, name))
              for argv, conf, prefix, name in (
                  (daemon + ["-norpcpassword=hunter2xY"], "", parsing, "rpcpassword"),
                  (daemon + ["-notorpassword=hunter2xY"], "", parsing, "torpassword"),
                  ([cli_path(), "-regtest", "-norpcpassword=hunter2xY", "getblockcount"], "",
                   "Error parsing command line arguments: ", "rpcpassword"),
                  (daemon, "norpcpassword=hunter2xY\n", "",
                   "rpcpassword"))],
            # A line without "=" that names no option may be a password on
            # a line of its own, or the wrapped end of one.
            (daemon, "rpcpassword=\nhunter2\n", "zarnock.conf\": parse error on line 2: <7 characters>"),
            ([cli_path(), "-regtest", "getblockcount"], "rpcpassword=Kwz9\nhunter2\n",
             "zarnock.conf\": parse error on line 2: <7 characters>"),
        ]
        for argv, conf, message in rows:
            with self.subTest(argv=argv[1:], conf=conf):
                code, err, rest = self.run_program(argv, conf)
                self.assertNotEqual(code, 0)
                self.assertIn(message + "\n", err)
                self.assertNotIn("hunter2", err + rest)


class WarningWordsTest(unittest.TestCase):
    """Warnings of a start that goes on: an unknown -test option, section
    of the configuration file, name in it, and member of settings.json, all
    in one start of the node."""

    def test_a_secret_options_slip_in_the_configuration_file_is_named(self):
        # A slip of the password option's name is named, as a slip of any
        # known option's is; its value is never shown, and a name that runs
        # on past a slip may hold the password and is shown by its length.
        node = TestNode([])
        try:
            with open(os.path.join(node.datadir, "zarnock.conf"), "w") as f:
                f.write("[regtest]\nrpcpasswrd=hunter2\nrpcpassowrd=hunter2\nrpcpasswordhunter2=1\n")
            node.start()
            node.wait_until_ready()
            log = "\n".join(node.log_lines())
            for line, name in ((2, "regtest.rpcpasswrd"), (3, "regtest.rpcpassowrd"),
                               (4, "regtest.<18 characters>")):
                with self.subTest(name=name):
                    self.assertIn("Ignoring unknown configuration value %s on line %d of " % (name, line), log)
            self.assertEqual(node.stop(), 0)
            self.assertNotIn("hunter2", "\n".join(node.log_lines(all_runs=True)) + node.stderr())
        finally:
            node.cleanup()

    def test_warnings_name_the_word(self):
        keys = key_texts()
        # "fallbackfeee" is a slip of an option's name; "unknownsection" is
        # none, which a configuration file's warning names by its length
        # (such a line may be a password a paste wrapped onto it).
        texts = {"the word": "unknownsection", "a slip": "fallbackfeee"}
        for name, key in keys.items():
            texts[name] = key
            texts[name + " after a stray quote"] = "'" + key
        node = TestNode(["-test=%s" % t for t in texts.values()])
        try:
            # Names of unknown options first: after a header, a name
            # belongs to its section.
            conf = "".join("%s=1\n" % t for t in texts.values()) + "".join("[%s]\n" % t for t in texts.values())
            with open(os.path.join(node.datadir, "zarnock.conf"), "w") as f:
                f.write(conf)
            os.makedirs(node.netdir)
            with open(os.path.join(node.netdir, "settings.json"), "w") as f:
                json.dump({t: 1 for t in texts.values()}, f)
            node.start()
            node.wait_until_ready()
            log = "\n".join(node.log_lines())
            for what, text in texts.items():
                with self.subTest(text=what):
                    s = shown(text)
                    in_config = by_length(text) if what == "the word" else s
                    # settings.json's names are shown as the configuration
                    # file's are: a name that is no slip by its length.
                    self.assertIn("Ignoring unknown rw_settings value %s" % in_config, log)
                    self.assertIn("Ignoring unknown configuration value %s on line " % in_config, log)
                    self.assertIn("Unrecognised option %s provided in -test=<option>." % shown(text, '"'), log)
                    self.assertIn("Section [%s] is not recognized." % s, node.stderr() + log)
            self.assertEqual(node.stop(), 0)
            everything = "\n".join(line for line in node.log_lines(all_runs=True) + node.stdout().splitlines()
                                   if not WHOLE_VALUE.search(line)) + node.stderr()
            self.assertEqual(holds_a_key(everything, keys), [])
        finally:
            node.cleanup()


class RunningNodeWordsTest(NodeTestCase):
    """Errors of a running node's commands, asked through zarnock-cli, and
    of its REST interface."""

    @classmethod
    def setUpClass(cls):
        cls.node = TestNode(["-server", "-rest", "-blockfilterindex=1", "-coinstatsindex=1", "-debug=rpc"])
        cls.node.start()
        cls.node.wait_until_ready()
        cls.rpc = cls.node.rpc()
        cls.rpc.call("createwallet", "w")
        address = cls.rpc.call("getnewaddress")
        blocks = cls.rpc.call("generatetoaddress", 1, address)
        txid = cls.rpc.call("getblock", blocks[0])["tx"][0]
        cls.raw = cls.rpc.call("createrawtransaction", [{"txid": txid, "vout": 0}], [{address: 1}])
        cls.keys = key_texts()

    @classmethod
    def tearDownClass(cls):
        cls.node.cleanup()

    def cli(self, *args):
        done = subprocess.run([cli_path(), "-regtest", "-datadir=" + self.node.datadir,
                               "-rpcport=%d" % self.node.rpc_port] + list(args), capture_output=True, timeout=300)
        return done.returncode, done.stdout.decode() + done.stderr.decode()

    def rest(self, path):
        return self.node.rest_get(path)

    # The client's refusal of a private key where none belongs.
    KEY_REFUSAL = (" holds a private key, which that place does not take; the word is not shown, and nothing "
                   "was sent.")

    def refused_as_a_key(self, printed, text):
        """Checks that zarnock-cli refused a word holding a private key at a
        place that takes none, showing nothing of it."""
        self.assertTrue(printed.startswith("error: A word at ") and self.KEY_REFUSAL in printed, printed)
        self.assertEqual(holds_a_key(printed, self.keys), [], printed)

    def node_outcome(self, words):
        """The node's own answer to the call of the client's positional
        `words` (a word is the JSON value it is, else a string), sent over
        JSON-RPC: (the client's exit code for it, what it would print)."""
        def value(word):
            try:
                return json.loads(word)
            except ValueError:
                return word
        found = outcome(lambda: self.rpc.call(words[0], *[value(w) for w in words[1:]]))
        if found[0] == "ok":
            return 0, found[1]
        return abs(found[1]) % 256 or 1, "error code: %d\nerror message:\n%s\n" % (found[1], found[2])

    def rpc_rows(self):
        """(row, error code) of the commands' errors."""
        return [
            (Row("named parameter", "blockhashh", lambda t: ["-named", "getblockcount", t + "=1"],
                 lambda s: "Unknown named parameter %s" % s), -8),
            (Row("logging category", "mempoolxx", lambda t: ["logging", J([t])],
                 lambda s: "unknown logging category %s" % s), -8),
            (Row("logging category excluded", "mempoolxx", lambda t: ["logging", "[]", J([t])],
                 lambda s: "unknown logging category %s" % s), -8),
            (Row("getmemoryinfo mode", "mallocinfoo", lambda t: ["getmemoryinfo", t],
                 lambda s: "unknown mode %s" % s), -8),
            (Row("getnodeaddresses network", "onionxyzw", lambda t: ["getnodeaddresses", "1", t],
                 lambda s: "Network not recognized: %s" % s), -8),
            (Row("getblockstats statistic", "avgfeeratee", lambda t: ["getblockstats", "1", J([t])],
                 lambda s: "Invalid selected statistic %s" % s, quote="'"), -8),
            (Row("gettxoutsetinfo hash type", "hash_serializedd", lambda t: ["gettxoutsetinfo", t],
                 lambda s: "%s is not a valid hash_type" % s, quote="'"), -8),
            (Row("scantxoutset action", "startscan", lambda t: ["scantxoutset", t],
                 lambda s: "Invalid action %s" % s, quote="'"), -8),
            (Row("scanblocks action", "startscan", lambda t: ["scanblocks", t],
                 lambda s: "Invalid action %s" % s, quote="'"), -8),
            (Row("dumptxoutset snapshot type", "latestsnap", lambda t: ["dumptxoutset", "never.dat", t],
                 lambda s: 'Invalid snapshot type %s specified. Please specify "rollback" or "latest"' % s,
                 quote='"'), -8),
            (Row("address type", "bech32mmm", lambda t: ["getnewaddress", "", t],
                 lambda s: "Unknown address type %s" % s, quote="'"), -5),
            (Row("change type", "bech32mmm", lambda t: ["fundrawtransaction", self.raw, J({"change_type": t})],
                 lambda s: "Unknown change type %s" % s, quote="'"), -5),
            (Row("wallet flag", "avoid_reusee", lambda t: ["setwalletflag", t],
                 lambda s: "Unknown wallet flag: %s" % s), -8),
            (Row("sighash name", "SINGLE|anyonecanpay",
                 lambda t: ["signrawtransactionwithkey", self.raw, "[]", "[]", t],
                 lambda s: "%s is not a valid sighash parameter." % s, quote="'"), -8),
            (Row("options key", "estimate_modee", lambda t: ["estimatesmartfee", "2", "economical", J({t: 1})],
                 lambda s: "Unexpected key %s" % s), -3),
        ]

    def cases(self, row):
        for what, text, message in row.cases(self.keys):
            if text == row.word and row.quote:
                message = row.message(shown(text, row.quote))
            yield what, text, message

    def test_command_errors_name_the_word(self):
        calls = [(row.name, what, row.build(text), code, message, text)
                 for row, code in self.rpc_rows() for what, text, message in self.cases(row)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda call: self.cli(*call[2]), calls))
        row_words = {(row, what): words for row, what, words, _, _, _ in calls}
        for (row, what, _, code, message, text), (status, printed) in zip(calls, results):
            with self.subTest(row=row, text=what):
                if row == "named parameter":
                    # getblockcount has no parameter of that name (nor of
                    # any): the client sends nothing and shows nothing of the
                    # word. The node's own refusal of the name, to a caller
                    # that sends it, names it as the other errors do.
                    self.assertEqual((status, printed), (1, NO_SUCH_NAME))
                    self.assertEqual(outcome(lambda: call_named(self.rpc, "getblockcount", {text: 1})),
                                     ("error", code, message))
                    continue
                if base58_key(what):
                    # The client sends no private key where none belongs;
                    # the node's own answer to a caller that sends one
                    # names it as the other errors do.
                    self.assertEqual(status, 1)
                    self.refused_as_a_key(printed, text)
                    status, printed = self.node_outcome(row_words[(row, what)])
                self.assertEqual((status, printed),
                                 (abs(code) % 256 or 1, "error code: %d\nerror message:\n%s\n" % (code, message)))

    def test_a_name_no_parameter_of_the_method_has_is_never_sent(self):
        """Under -named, a name=value word whose name none of the method's
        parameters has (a secret typed as one, say) is refused by the
        client, which sends nothing and shows nothing of it, at a place that
        takes JSON or past the method's parameters, in a method without a
        passphrase too: the node's refusal would name it up to its "=". The
        names of the method's parameters, and any name given to a method
        the client does not know, reach the node as before."""
        best = self.rpc.call("getbestblockhash")
        address = self.rpc.call("getnewaddress")
        refused = [
            (["getblockcount", "Blue7Horse=2024"], "A word of getblockcount", "Blue7Horse"),
            (["sendtoaddress", address, "MySecret4x=x"],
             'A word at the place of the parameter "amount" of sendtoaddress', "MySecret4x"),
            (["getblock", best, "Verb0seKey_=1"], 'A word at the place of the parameter "verbosity" of getblock',
             "Verb0seKey_"),
            (["getblockhash", "0", "Tail5Secret=1"], "A word of getblockhash", "Tail5Secret"),
        ]
        for words, place, secret in refused:
            with self.subTest(words=words):
                status, printed = self.cli("-rpcid=nosend", "-named", *words)
                self.assertEqual((status, printed), (1, no_such_name(place, words[0])))
                self.assertNotIn(secret, printed)
        # A name of the method's parameters, one without a conversion row
        # (the block's hash) too.
        self.assertEqual(self.cli("-named", "getblockhash", "height=0"),
                         (0, self.rpc.call("getblockhash", 0) + "\n"))
        self.assertEqual(self.cli("-named", "getblock", "blockhash=" + best, "verbosity=0"),
                         (0, self.rpc.call("getblock", best, 0) + "\n"))
        # A method the client does not know: the node says it has none.
        self.assertEqual(self.cli("-named", "nosuchmethod", "x=1"),
                         (32601 % 256, "error code: -32601\nerror message:\nMethod not found\n"))
        # A marker call after them proves that the log is complete up to it
        # (an id of up to eight characters is logged as it is).
        self.assertEqual(self.cli("-rpcid=namemark", "getblockcount")[0], 0)
        self.node.wait_for_log("ThreadRPCServer method=getblockcount user=__cookie__ id=namemark")
        log = "\n".join(self.node.log_lines())
        self.assertNotIn("id=nosend", log)
        for _, _, secret in refused:
            self.assertNotIn(secret, log)

    def test_values_given_as_a_method_or_as_a_name_are_never_sent(self):
        """A passphrase written where the method goes (or after an option
        whose value belongs after its "="), a base64 passphrase one place off
        at a text place that takes no base64, and a passphrase named with a
        colon, a blank, a wide "=" or as JSON at another place of a method
        that takes one: the client refuses each, sending nothing and showing
        nothing of it; the ways out its texts give work."""
        wallets = os.path.join(self.node.netdir, "wallets")
        before = sorted(os.listdir(wallets))
        refused = [
            (["my pass phrase", "60"], "my pass phrase",
             "error: the word taken as the method's name (14 characters, not shown:"),
            (["-rpcwallet", "Hunter2Pw", "getbalance"], "Hunter2Pw",
             "error: the word taken as the method's name (9 characters, not shown:"),
            (["GetBlockCount"], "GetBlockCount", "error: the word taken as the method's name (13 characters"),
            (["-named", "createwallet", "q83vEjRWeJA3y93vEjRWeB==", "load_on_startup=false"], "q83vEjRWeJA3y",
             'error: A word at the place of the parameter "wallet_name" of createwallet holds "="'),
            (["-named", "getnewaddress", "Hunter2Pw="], "Hunter2Pw",
             'error: A word at the place of the parameter "label" of getnewaddress holds "="'),
            (["createwallet", "passphrase:S3cretColon"], "S3cretColon",
             'error: A word at the place of the parameter "wallet_name" of createwallet reads as a passphrase'),
            (["-named", "createwallet", "passphrase\uff1dS3cretWide"], "S3cretWide",
             'error: A word at the place of the parameter "wallet_name" of createwallet reads as a passphrase'),
            (["createwallet", '{"passphrase":"S3cretJs0n"}'], "S3cretJs0n",
             'error: A word at the place of the parameter "wallet_name" of createwallet reads as a passphrase'),
        ]
        for words, secret, start in refused:
            with self.subTest(words=words):
                status, printed = self.cli("-rpcid=valsend", *words)
                self.assertEqual(status, 1, printed)
                self.assertTrue(printed.startswith(start), printed)
                self.assertIn("Nothing was sent" if "method's name" in start else "nothing was sent", printed)
                self.assertNotIn(secret, printed)
        # A near method's name is offered for a slip of case.
        self.assertIn("the method nearest to it is getblockcount", self.cli("GetBlockCount")[1])
        # The ways out: the option's value after its "=", a name given by
        # its parameter's name.
        self.assertEqual(self.cli("-rpcwallet=w", "getbalance")[0], 0)
        self.assertEqual(self.cli("-named", "createwallet", "wallet_name=passphrase x", "load_on_startup=false"),
                         (0, json.dumps({"name": "passphrase x"}, indent=2) + "\n"))
        self.assertEqual(outcome(lambda: self.rpc.call("unloadwallet", "passphrase x"))[0], "ok")
        self.assertEqual(sorted(os.listdir(wallets)), sorted(before + ["passphrase x"]))
        # A base64 text's padding at a signature's place is taken whole: the
        # node judges the signature.
        status, printed = self.cli("-named", "verifymessage", self.rpc.call("getnewaddress"),
                                   "IE3kVGm7OX2o35StDaIl1Spw=", "m")
        self.assertTrue(printed.startswith("error code: -"), printed)
        self.assertEqual(self.cli("-rpcid=valmark", "getblockcount")[0], 0)
        self.node.wait_for_log("ThreadRPCServer method=getblockcount user=__cookie__ id=valmark")
        log = "\n".join(self.node.log_lines())
        self.assertNotIn("id=valsend", log)
        for _, secret, _ in refused:
            self.assertNotIn(secret, log)

    def test_help_and_the_log_name_an_unknown_command(self):
        row = Row("command", "getblockcountt", lambda t: [t], lambda s: s)
        for what, text, message in self.cases(row):
            with self.subTest(text=what):
                if not base58_key(what):
                    self.assertEqual(self.cli("help", text), (0, "help: unknown command: %s\n" % message))
                else:
                    # A key is no command's name: the client sends it to no
                    # place, and the node's help names it by its length.
                    status, printed = self.cli("help", text)
                    self.assertEqual(status, 1)
                    self.refused_as_a_key(printed, text)
                    self.assertEqual(self.rpc.call("help", text), "help: unknown command: %s" % message)
                if re.fullmatch(r"[a-z0-9_.]+", text):
                    self.assertEqual(self.cli(text)[0], 32601 % 256)
                else:
                    # No method's name holds other characters (a key does):
                    # the client sends nothing, and the node's own answer is
                    # asked for directly.
                    status, printed = self.cli(text)
                    self.assertEqual(status, 1)
                    self.assertTrue(printed.startswith("error: the word taken as the method's name (%d characters, "
                                                       "not shown:" % len(text)), printed)
                    self.assertEqual(outcome(lambda: call_named(self.rpc, text, {}))[0], "error")
        # A marker call after them proves their lines are in the log.
        self.assertEqual(self.cli("-rpcid=wordmark", "getblockcount")[0], 0)
        self.node.wait_for_log("ThreadRPCServer method=getblockcount user=__cookie__ id=wordmark")
        log = self.node.log_lines()
        # A log line keeps only the characters a log allows: the stray quote
        # is dropped from the method's text before it is named, so such a
        # key is named by the length of the rest, as the key alone is.
        expected = collections.Counter("ThreadRPCServer method=%s user=__cookie__ id=1" % shown(text.replace("'", ""))
                                       for _, text, _ in self.cases(row))
        for line, count in expected.items():
            with self.subTest(line=line):
                self.assertEqual(sum(1 for logged in log if logged.endswith(" " + line)), count)
        self.assertEqual(holds_a_key("\n".join(log), self.keys), [])

    def test_rest_errors_name_the_word(self):
        rows = [
            (Row("height", "1000000000000", lambda t: "/rest/blockhashbyheight/%s.json" % t,
                 lambda s: "Invalid height: %s" % s), 400, False),
            (Row("header count", "10000000000", lambda t: "/rest/headers/%s.json?count=%s" % ("0" * 64, t),
                 lambda s: "Header count is invalid or out of acceptable range (1-2000): %s" % s), 400, True),
            (Row("filter type", "basicfilter", lambda t: "/rest/blockfilter/%s/%s.json" % (t, "0" * 64),
                 lambda s: "Unknown filtertype %s" % s), 400, False),
        ]
        for row, status, decoded in rows:
            for what, text, message in self.cases(row):
                # A stray quote travels as "%27": the value of a query is
                # decoded before it is read, a part of the path is named as
                # it was sent.
                sent = text.replace("'", "%27")
                if not decoded:
                    message = row.message(shown(sent, row.quote))
                with self.subTest(row=row.name, text=what):
                    self.assertEqual(self.rest(row.build(sent)), (status, message + "\r\n"))


if __name__ == "__main__":
    unittest.main()
