"""A private key pasted as the value of a start-up option of zarnockd or
zarnock-cli, on a line of the configuration file, as a section's name or
into settings.json: the error or the warning about it names it by its
length and keeps the rest of its words, and neither the program's output
nor the node's debug.log holds more than eight characters of the key in a
row. Each refused option ends its start early; the warnings are gathered
into one start that goes on to its end. The forms are those of
framework.private_keys."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from framework import private_keys
from framework.node import ISOLATION_OPTIONS, TestNode, cli_path, daemon_path
from framework.rpc import shown_text


# The start-up listing of the options in debug.log shows a host (as -bind
# takes) whole, as the node was configured; every other value, section and
# settings name as the errors show them, so its lines are searched for keys
# too.
WHOLE_VALUE = re.compile(r"(Command-line|Config file|Setting file) arg: (\[[^\]]*\] )?bind ?=")


def without_dump(lines):
    return "\n".join(line for line in lines if not WHOLE_VALUE.search(line))


def named(text):
    """How the errors show a key: by its length, without quotes."""
    return shown_text(text, quoted=False)


class PastedKeysOptionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        secret = private_keys.secret_without_runs(b"a private key pasted into a start-up option")
        cls.keys = private_keys.key_texts(secret)

    def setUp(self):
        self.datadir = tempfile.mkdtemp(prefix="zarnock_e2e_")

    def tearDown(self):
        shutil.rmtree(self.datadir, ignore_errors=True)

    def assert_holds_no_key(self, text, what):
        for name, key in self.keys.items():
            self.assertEqual(private_keys.pieces(text, key), [], "%s holds a piece of the %s" % (what, name))

    def run_program(self, argv, conf=""):
        """A program run on a fresh data directory holding `conf` as its
        configuration file: (exit code, stdout, stderr, debug.log)."""
        shutil.rmtree(self.datadir, ignore_errors=True)
        os.makedirs(self.datadir)
        with open(os.path.join(self.datadir, "zarnock.conf"), "w") as f:
            f.write(conf)
        # Before the words: zarnock-cli reads a command's arguments after it.
        done = subprocess.run(argv[:1] + ["-datadir=" + self.datadir] + argv[1:], capture_output=True, timeout=300)
        try:
            with open(os.path.join(self.datadir, "regtest", "debug.log"), "rb") as f:
                log = without_dump(f.read().decode("utf-8", "replace").splitlines())
        except FileNotFoundError:
            log = ""
        # The node prints its log to stdout as well.
        return done.returncode, without_dump(done.stdout.decode().splitlines()), done.stderr.decode(), log

    def test_refused_options_name_a_pasted_key_by_its_length(self):
        # -chain names the network itself.
        daemon_anywhere = [daemon_path()] + ISOLATION_OPTIONS
        daemon = daemon_anywhere + ["-regtest"]
        cli = [cli_path(), "-regtest"]
        conf_path = os.path.join(self.datadir, "zarnock.conf")
        for name, key in self.keys.items():
            n = named(key)
            # (argv, configuration text, the error line on stderr)
            rows = [
                (daemon + ["-foo=" + key], "",
                 "Error: Error parsing command line arguments: Invalid parameter -foo=%s" % n),
                (daemon + ["-" + key], "", "Error: Error parsing command line arguments: Invalid parameter -%s" % n),
                (daemon + ["-main.dbcache=" + key], "",
                 "Error: Error parsing command line arguments: Invalid parameter -main.dbcache=%s" % n),
                (daemon + [key], "",
                 "Error: Command line contains unexpected token %s, see zarnockd -h for a list of options." % n),
                (daemon + ["-port=" + key], "", "Error: Invalid port specified in -port: %s" % n),
                (daemon + ["-bind=127.0.0.1:" + key], "",
                 "Error: Invalid port specified in -bind: '127.0.0.1:%s'" % n),
                (daemon + ["-minrelaytxfee=" + key], "",
                 "Error: Invalid amount for -minrelaytxfee=<amount>: %s" % n),
                (daemon + ["-debug=" + key], "", "Error: Unsupported logging category -debug=%s." % n),
                (daemon + ["-blockfilterindex=" + key], "", "Error: Unknown -blockfilterindex value %s." % n),
                (daemon + ["-onlynet=" + key], "", "Error: Unknown network specified in -onlynet: %s" % n),
                (daemon_anywhere + ["-chain=" + key], "", "Error: Unknown chain %s." % n),
                (daemon, key + "\n", "Error: Error reading configuration file: \"%s\": parse error on line 1: %s"
                 % (conf_path, n)),
                (daemon, "-" + key + "\n",
                 "Error: Error reading configuration file: \"%s\": parse error on line 1: %s, options in "
                 "configuration file must be specified without leading -" % (conf_path, named("-" + key))),
                (cli + ["-foo=" + key, "getblockcount"], "",
                 "Error parsing command line arguments: Invalid parameter -foo=%s" % n),
                # zarnock-cli refuses a key in any option's value as it reads
                # it, naming the option; the secret's hex digits are no key.
                ([cli_path(), "-chain=" + key, "getblockcount"], "",
                 "Error: Unknown chain %s." % n if name == "hex secret" else
                 "Error parsing command line arguments: The value of the option -chain holds a private key, which "
                 "no option of zarnock-cli takes; the value is not shown, and nothing was read or sent. Remove "
                 "the key from -chain: a key is never sent or shown as a host, a path, a wallet's name, an id or "
                 "any other option's value. Import it into a wallet with importdescriptors (a descriptor holding "
                 "it, as the request's \"desc\"), add an extended private key with addhdkey, or sign with "
                 "signrawtransactionwithkey or signmessagewithprivkey."),
                (cli + ["getblockcount"], key + "\n",
                 "Error reading configuration file: \"%s\": parse error on line 1: %s" % (conf_path, n)),
            ]
            # The secret's 64 hex digits are a block hash.
            if name != "hex secret":
                rows.append((daemon + ["-assumevalid=" + key], "",
                             "Error: Invalid assumevalid block hash specified (%s), must be up to 64 hex digits "
                             "(or 0 to disable)" % n))
            for argv, conf, line in rows:
                with self.subTest(key=name, argv=argv[1:], conf=bool(conf)):
                    code, out, err, log = self.run_program(argv, conf)
                    self.assertNotEqual(code, 0)
                    self.assertIn(line + "\n", err)
                    self.assert_holds_no_key(out + err + log, "the output")

    def test_warnings_name_pasted_keys_by_their_length(self):
        """A settings member, a section of the configuration file, a dotted
        name's section, a -test value and a double negative: each a
        warning, all in one start of the node, which starts."""
        keys = list(self.keys.values())
        # Dotted names first: after a header, a name belongs to its section.
        conf = "".join("%s.dbcache=4\n" % key for key in keys[3:]) + "".join("[%s]\n" % key for key in keys[:3])
        # Free text: commands, which may carry a secret, and a settings
        # member that names no option (a mistyped -rpcpassword).
        commands = {"-blocknotify": "echo " + keys[0], "-startupnotify": "exit 3 # " + keys[1],
                    "-shutdownnotify": "exit 4 # " + keys[2]}
        node = TestNode(["-test=" + key for key in keys] + ["-nolisten=0x" + keys[0]] +
                        ["%s=%s" % option for option in commands.items()])
        try:
            with open(os.path.join(node.datadir, "zarnock.conf"), "w") as f:
                f.write(conf)
            os.makedirs(node.netdir)
            with open(os.path.join(node.netdir, "settings.json"), "w") as f:
                json.dump(dict({key: 1 for key in keys}, rpcpasword=keys[3]), f)
            node.start()
            node.wait_until_ready()
            node.wait_for_log("runCommand error: system(%s) returned 3" % named(commands["-startupnotify"]))
            lines = node.log_lines()
            log = "\n".join(lines)
            for key in keys:
                self.assertIn("Ignoring unknown rw_settings value %s" % named(key), log)
                self.assertIn("Unrecognised option %s provided in -test=<option>." % named(key), log)
                self.assertIn("Section [%s] is not recognized." % named(key), node.stderr() + log)
            self.assertIn("Parsed potentially confusing double-negative -listen=%s" % named("0x" + keys[0]), log)
            # The start-up listing of the options names them by their length.
            for option, command in commands.items():
                self.assertIn("Command-line arg: %s=%s" % (option[1:], named(command)), log)
            self.assertIn("Setting file arg: rpcpasword = %s" % named(keys[3]), log)
            for key in keys:
                self.assertIn("Setting file arg: %s = <1 character>" % named(key), log)
                self.assertIn("Command-line arg: test=%s" % named(key), log)
            self.assertEqual(node.stop(), 0)
            self.assertIn("runCommand error: system(%s) returned 4" % named(commands["-shutdownnotify"]),
                          "\n".join(node.log_lines()))
            self.assert_holds_no_key(without_dump(node.log_lines(all_runs=True)) + node.stderr() +
                                     without_dump(node.stdout().splitlines()), "the output")
        finally:
            node.cleanup()


if __name__ == "__main__":
    unittest.main()
