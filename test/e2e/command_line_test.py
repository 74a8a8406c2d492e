"""zarnockd's answers that come before the node starts: parse errors,
configuration errors, stray tokens, -help, -version and -daemon, with their
exit codes and exact texts on the standard error stream."""

import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from framework.node import ISOLATION_OPTIONS, cli_path, daemon_path, free_port

PTRACE_TRACEME, PTRACE_PEEKTEXT, PTRACE_POKETEXT, PTRACE_CONT = 0, 1, 4, 7


def command_line_at_main(program, args):
    """Starts `program` with `args` under the process tracer, stops it at
    the first instruction of its main() and returns its command line as
    /proc shows it then (each word followed by a zero byte); the program
    is killed afterwards."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.restype = ctypes.c_long
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    symbols = subprocess.run(["nm", "--defined-only", program], capture_output=True, text=True, check=True).stdout
    main_offset = next(int(line.split()[0], 16) for line in symbols.splitlines()
                       if line.split()[1:] == ["T", "main"])
    process = subprocess.Popen([program] + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               preexec_fn=lambda: libc.ptrace(PTRACE_TRACEME, 0, None, None))
    try:
        # Stopped by the exec, before any of the program's code has run.
        _, status = os.waitpid(process.pid, 0)
        assert os.WIFSTOPPED(status) and os.WSTOPSIG(status) == signal.SIGTRAP, status
        real = os.path.realpath(program)
        with open("/proc/%d/maps" % process.pid) as f:
            base = next(int(line.split("-")[0], 16) for line in f
                        if line.split()[-1] == real and int(line.split()[2], 16) == 0)
        address = base + main_offset
        ctypes.set_errno(0)
        word = libc.ptrace(PTRACE_PEEKTEXT, process.pid, address, None)
        assert ctypes.get_errno() == 0, ctypes.get_errno()
        trap = (word & ~0xff) | 0xcc
        assert libc.ptrace(PTRACE_POKETEXT, process.pid, address, ctypes.c_void_p(trap & (2 ** 64 - 1))) == 0
        assert libc.ptrace(PTRACE_CONT, process.pid, None, None) == 0
        _, status = os.waitpid(process.pid, 0)
        assert os.WIFSTOPPED(status) and os.WSTOPSIG(status) == signal.SIGTRAP, status
        with open("/proc/%d/cmdline" % process.pid, "rb") as f:
            return f.read()
    finally:
        process.kill()
        process.wait()


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.datadir = tempfile.mkdtemp(prefix="zarnock_e2e_")

    def tearDown(self):
        shutil.rmtree(self.datadir, ignore_errors=True)

    def run_daemon(self, *args, datadir=True):
        argv = [daemon_path()] + (["-datadir=" + self.datadir] if datadir else []) + list(args)
        result = subprocess.run(argv, capture_output=True, timeout=60)
        return result.returncode, result.stdout.decode(), result.stderr.decode()

    def write_conf(self, text):
        with open(os.path.join(self.datadir, "zarnock.conf"), "w") as f:
            f.write(text)

    def test_password_values_are_blank_when_main_starts(self):
        # A password given on the command line is blanked by the program's
        # first constructor: by the time main() runs (before the static
        # objects of the program, option parsing and logging) /proc shows
        # the option's name with zero bytes for its value. Only the moment
        # between the exec and the program's first instruction remains.
        secret = "hunter2-secret"
        rows = [(program, spelling) for program in (daemon_path(), cli_path())
                for spelling in ("-rpcpassword", "--rpcpassword", "-torpassword", "--torpassword",
                                 "-RPCPASSWORD", "-norpcpassword", "--NoTorPassword")]
        for program, spelling in rows:
            with self.subTest(program=os.path.basename(program), spelling=spelling):
                args = ["-datadir=" + self.datadir, spelling + "=" + secret, "-rpcport=1", "getblockcount"]
                blanked = [(spelling + "=").encode() + b"\0" * len(secret) if arg.startswith(spelling)
                           else arg.encode() for arg in args]
                self.assertEqual(command_line_at_main(program, args),
                                 b"".join(word + b"\0" for word in [program.encode()] + blanked))

    def test_unexpected_token(self):
        # Shown as typed only when it reads as an option's name without its
        # "-"; any other may be a password, named by its length.
        for token, shown in (("stray", "<5 characters>"), ("regtest", "'regtest'"), ("dbcach", "'dbcach'")):
            with self.subTest(token=token):
                code, out, err = self.run_daemon("-regtest", token, "-version")
                self.assertEqual(code, 1)
                self.assertEqual(err, "Error: Command line contains unexpected token %s, "
                                      "see zarnockd -h for a list of options.\n" % shown)
                self.assertEqual(out, "")

    def test_slash_prefix_is_no_stray_token(self):
        # A word beginning with "/" is an option in the platform's other
        # form, not a stray token.
        code, out, err = self.run_daemon("/regtest", "-version")
        self.assertEqual(err, "")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("Vornalith daemon version "), out)

    def test_unknown_option(self):
        code, out, err = self.run_daemon("-regtest", "-nosuchoption=1")
        self.assertEqual(code, 1)
        self.assertEqual(err, "Error: Error parsing command line arguments: Invalid parameter -nosuchoption=<1 character>\n")

    def test_a_lone_dash_is_refused(self):
        # "-" names no option, as "--" does not: the options after it are
        # not dropped unseen (a node on the default folder and network).
        # The ports and the isolation come before it, so that a build that
        # drops the rest starts a node of this test only.
        port = free_port()
        before = ["-datadir=" + self.datadir, "-regtest", "-rpcport=%d" % port, "-port=%d" % free_port(),
                  "-bind=127.0.0.1:%d" % free_port()] + ISOLATION_OPTIONS
        for lone in ("-", "--"):
            for program in (daemon_path(), cli_path()):
                with self.subTest(lone=lone, program=os.path.basename(program)):
                    words = before if program == daemon_path() else ["-datadir=" + self.datadir, "-regtest",
                                                                     "-rpcport=%d" % port]
                    result = subprocess.run([program] + words + [lone, "-version"],
                                            capture_output=True, text=True, timeout=60)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stdout, "")
                    self.assertIn("Error parsing command line arguments: Invalid parameter %s\n" % lone,
                                  result.stderr)

    def test_configuration_error_comes_before_stray_token(self):
        self.write_conf("regtest=1\nthis line is not an option\n")
        code, _, err = self.run_daemon("stray")
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("Error: Error reading configuration file: "), err)
        self.assertNotIn("unexpected token", err)

    def test_missing_data_directory(self):
        missing = os.path.join(self.datadir, "missing")
        code, _, err = self.run_daemon("-datadir=" + missing, "-regtest", datadir=False)
        self.assertEqual(code, 1)
        self.assertEqual(err, 'Error: Specified data directory "%s" does not exist.\n' % missing)

    def test_version_text(self):
        code, out, err = self.run_daemon("-regtest", "-version")
        self.assertEqual((code, err), (0, ""))
        first, rest = out.split("\n", 1)
        self.assertRegex(first, r"^Vornalith daemon version v\d+\.\d+\.\d+\S* \(.*\) zarnockd$")
        self.assertNotIn("Usage:", out)
        self.assertTrue(rest.strip(), "no licence text")
        self.assertTrue(all(len(line) <= 79 for line in rest.splitlines()), rest)

    def test_help_and_version_make_no_folder(self):
        # Only a text is asked for: no data folder is made, neither the
        # default one in the user's home nor a network's below -datadir.
        home = os.path.join(self.datadir, "home")
        for args in (["-version"], ["-help"], ["-help-debug"], ["-regtest", "-help"], ["-regtest", "-version"]):
            for datadir in (False, True):
                with self.subTest(args=args, datadir=datadir):
                    os.makedirs(home, exist_ok=True)
                    result = subprocess.run([daemon_path()] + (["-datadir=" + self.datadir] if datadir else []) +
                                            args, capture_output=True, timeout=60,
                                            env=dict(os.environ, HOME=home))
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    made = sorted(os.path.relpath(os.path.join(root, name), self.datadir)
                                  for root, dirs, _ in os.walk(self.datadir) for name in dirs)
                    # The platform's own application-data folder may be made
                    # by the default folder's query; nothing inside it is.
                    self.assertEqual([path for path in made if path not in ("home", "home/.local",
                                                                            "home/.local/share")], [])

    def test_version_wins_over_help(self):
        _, version_only, _ = self.run_daemon("-regtest", "-version")
        code, out, err = self.run_daemon("-regtest", "-version", "-help")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, version_only)

    def test_help_text(self):
        code, out, err = self.run_daemon("-regtest", "-help")
        self.assertEqual((code, err), (0, ""))
        self.assertIn("\nThe Vornalith daemon (zarnockd) is a headless program", out)
        self.assertIn("\nUsage: zarnockd [options]\n\nOptions:\n", out)
        self.assertIn("-datadir=<dir>", out)
        # Nothing is created or locked when only the help is asked for.
        self.assertFalse(os.path.exists(os.path.join(self.datadir, "regtest", ".lock")))

    def test_daemon_is_refused(self):
        for option in ("-daemon", "-daemon=1", "-daemonwait"):
            with self.subTest(option=option):
                code, _, err = self.run_daemon("-regtest", option, *ISOLATION_OPTIONS)
                self.assertEqual(code, 1)
                self.assertEqual(err, "Error: -daemon is not supported on this operating system\n")
                self.assertFalse(os.path.exists(os.path.join(self.datadir, "regtest", "zarnockd.pid")))

    def test_a_chain_beside_regtest_is_refused_with_both_places(self):
        """-regtest with a -chain that the configuration file's [regtest]
        section or the regtest settings file holds: a refusal naming both
        places, before anything is loaded."""
        combination = ("Error: Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. "
                       "Can use at most one. Given: -regtest on the command line, -chain ")
        self.write_conf("[regtest]\nchain=regtest\n")
        code, _, err = self.run_daemon("-regtest", "-rpcport=1", *ISOLATION_OPTIONS)
        conf = os.path.join(self.datadir, "zarnock.conf")
        self.assertEqual((code, err), (1, combination + "in the [regtest] section of the configuration file. (the "
                                          "value on line 2 of \"%s\"; change or remove that line)\n" % conf))
        self.write_conf("")
        os.makedirs(os.path.join(self.datadir, "regtest"), exist_ok=True)
        with open(os.path.join(self.datadir, "regtest", "settings.json"), "w") as f:
            f.write('{"chain": "main"}\n')
        code, _, err = self.run_daemon("-regtest", "-rpcport=1", *ISOLATION_OPTIONS)
        # The settings file is named by its path and member too, with the way out.
        settings = os.path.join(self.datadir, "regtest", "settings.json")
        self.assertEqual((code, err), (1, combination + "in the settings file. (the member \"chain\" of the settings "
                                          "file %s; change or remove that member)\n" % settings))
        self.assertFalse(os.path.exists(os.path.join(self.datadir, "regtest", "blocks", "index")))

    def test_a_configuration_files_refused_value_names_its_line_and_file(self):
        """A value a start refuses that a configuration file gave names the
        line and the file it stands in, the main file or one it includes
        (by the path read); one given on the command line, or beside the
        file's values of a list, is told in the refusal's words alone."""
        conf = os.path.join(self.datadir, "zarnock.conf")
        included = os.path.join(self.datadir, "more.conf")
        with open(included, "w") as f:
            f.write("# more\nuacomment=a/b\n")
        rows = [
            ("maxmempool=1\n", [], "Error: -maxmempool must be at least 5 MB (the value on line 1 of \"%s\"; "
             "change or remove that line)\n" % conf),
            ("[regtest]\ndebug=net\ndebug=xyz\n", [], "Error: Unsupported logging category -debug=xyz. (the "
             "values on line 2 of \"%s\" and on line 3 of \"%s\"; change or remove the line at fault)\n" % (conf, conf)),
            ("includeconf=more.conf\n", [], "Error: User Agent comment (a/b) contains unsafe characters. (the "
             "value on line 2 of \"%s\"; change or remove that line)\n" % included),
            ("maxmempool=300\n", ["-maxmempool=1"], "Error: -maxmempool must be at least 5 MB\n"),
            ("debug=net\n", ["-debug=xyz"], "Error: Unsupported logging category -debug=xyz.\n"),
        ]
        for text, extra, expected in rows:
            with self.subTest(conf=text, extra=extra):
                self.write_conf(text)
                code, _, err = self.run_daemon("-regtest", "-rpcport=1", *ISOLATION_OPTIONS, *extra)
                self.assertEqual((code, err), (1, expected))
                self.assertFalse(os.path.exists(os.path.join(self.datadir, "regtest", "blocks", "index")))

    def test_refused_start_up_options(self):
        cases = [
            (["-maxuploadtarget=5Q"], "Unable to parse -maxuploadtarget: '5Q'"),
            # The block-creation options are checked before anything is
            # loaded.
            (["-blockmintxfee=abc"], "Invalid amount for -blockmintxfee=<amount>: 'abc'"),
            (["-blockreservedweight=1999"], "-blockreservedweight (1999) is lower than minimum safety value of (2000)"),
            (["-blockreservedweight=4000001"],
             "-blockreservedweight (4000001) exceeds consensus maximum block weight (4000000)"),
            (["-blockmaxweight=4000001"], "-blockmaxweight (4000001) exceeds consensus maximum block weight (4000000)"),
            (["-blockreservedweight=5000", "-blockmaxweight=4000"],
             "-blockreservedweight (5000) exceeds -blockmaxweight (4000)"),
            # A key pool larger than a wallet may load would take gigabytes
            # at the first createwallet.
            (["-keypool=100000000"], "-keypool (100000000) exceeds the largest key pool a wallet may load (250000)"),
            # The transaction graph holds 1 to 64 transactions a cluster, and
            # the mempool multiplies the cluster size by 40 000; a text that
            # is no number reads as 0.
            (["-limitclustercount=0"], "limitclustercount must be at least 1 and at most 64"),
            (["-limitclustercount=abc"], "limitclustercount must be at least 1 and at most 64"),
            (["-limitclustersize=0"], "limitclustersize must be at least 1 and at most 230584300921369"),
            (["-limitclustersize=9223372036854775"],
             "limitclustersize must be at least 1 and at most 230584300921369"),
        ]
        # Digits that make no port: the port option's text, then the cause.
        out_of_range = "\nThe port is out of range: a port is a number from 1 to 65535."
        cases += [
            (["-port=99999"], "Invalid port specified in -port: '99999'" + out_of_range),
            (["-port=0"], "Invalid port specified in -port: '0'" + out_of_range),
            (["-port=12ab"], "Invalid port specified in -port: '12ab'"),
        ]
        for options, text in cases:
            with self.subTest(options=options):
                code, _, err = self.run_daemon("-regtest", *options, "-rpcport=1", *ISOLATION_OPTIONS)
                self.assertEqual(code, 1)
                self.assertEqual(err, "Error: %s\n" % text)
                self.assertFalse(os.path.exists(os.path.join(self.datadir, "regtest", "blocks", "index")))
        code, _, err = self.run_daemon("-regtest", "-rpcport=99999", *ISOLATION_OPTIONS)
        self.assertEqual((code, err), (1, "Error: Invalid port specified in -rpcport: '99999'" + out_of_range + "\n"))


if __name__ == "__main__":
    unittest.main()
