"""Path options whose value is not UTF-8 text (a Latin-1 "\\xe9" in a folder
name, as a file copied from an old system has it). Such a value names no
path the node can convert: read as the empty path, a -conf was passed over
with a warning naming nothing, a -debuglogfile stopped the node on an
assertion with its PID file left behind, a -settings gave up the settings
file in silence. Each is refused at start, by the node and by zarnock-cli,
with the option named and the stray byte shown as \\xe9, before any file or
folder is made. A UTF-8 path with letters beyond ASCII is used as before."""

import os
import subprocess
import time
import unittest

from framework.deadline import deadline_after
from framework.node import cli_path
from framework.rpc import RpcError
from framework.testcase import NodeTestCase

# Python hands "\udce9" to the program as the single byte 0xe9.
STRAY = "\udce9"
SHOWN = "\\xe9"
CAFE = "caf\u00e9"


def refusal(option, shown_path):
    return ("The path given with %s, '%s', is not UTF-8 text and cannot be used; give the path as UTF-8 "
            "text with %s (rename a folder or file whose name is not)." % (option, shown_path, option))


def run_cli(*args, timeout=120):
    result = subprocess.run([cli_path()] + list(args), capture_output=True, timeout=timeout)
    return result.returncode, result.stdout.decode(), result.stderr.decode("utf-8", "replace")


class NonUtf8PathOptionsTest(NodeTestCase):
    def place(self, node, name):
        """A path below the node's data folder with the stray byte in a
        folder's name (made, so that "does not exist" is no reason), and
        that path as the refusal shows it."""
        folder = os.path.join(node.datadir, "d" + STRAY)
        os.makedirs(folder, exist_ok=True)
        return os.path.join(folder, name), os.path.join(node.datadir, "d" + SHOWN, name)

    def assert_refused(self, node, extra_args, text):
        node.start(extra_args)
        self.assertEqual(node.wait_for_exit(), 1, node.stderr())
        stderr = node.stderr()
        self.assertIn("Error: " + text, stderr)
        self.assertNotIn("Assertion", stderr)
        # Refused before the network's folder, its PID file or its log.
        self.assertFalse(os.path.exists(node.netdir), os.listdir(node.datadir))

    def test_each_path_option_of_the_node_is_refused_by_name(self):
        for option, name in [("-conf", "have.conf"), ("-conf", "missing.conf"), ("-debuglogfile", "debug.log"),
                             ("-settings", "s.json"), ("-pid", "node.pid"), ("-walletdir", "wallets"),
                             ("-blocksdir", "blocks"), ("-wallet", "w"), ("-rpccookiefile", ".cookie"),
                             ("-loadblock", "feed.dat"), ("-asmap", "ip_asn.map")]:
            with self.subTest(option=option, name=name):
                node = self.new_node()
                path, shown = self.place(node, name)
                if name == "have.conf":
                    with open(path, "w") as f:
                        f.write("uacomment=FROMCONF\n")
                if option in ("-walletdir", "-blocksdir"):
                    os.makedirs(path)
                self.assert_refused(node, [option + "=" + path], refusal(option, shown))

    def test_a_data_folder_that_exists_is_refused_by_name(self):
        node = self.new_node()
        path, shown = self.place(node, "data")
        os.makedirs(path)
        self.assert_refused(node, ["-datadir=" + path], refusal("-datadir", shown))
        self.assertEqual(os.listdir(path), [])

    def test_lines_of_the_configuration_file_are_refused_by_name(self):
        for line_name, option in [("includeconf", "-includeconf"), ("walletdir", "-walletdir"),
                                  ("debuglogfile", "-debuglogfile")]:
            with self.subTest(line=line_name):
                node = self.new_node()
                path, shown = self.place(node, "inc.conf")
                with open(path, "w") as f:
                    f.write("uacomment=FROMINC\n")
                with open(os.path.join(node.datadir, "zarnock.conf"), "w", errors="surrogateescape") as f:
                    f.write("[regtest]\n%s=%s\n" % (line_name, path))
                self.assert_refused(node, [], "Error reading configuration file: " + refusal(option, shown))

    def test_utf8_paths_beyond_ascii_are_used(self):
        node = self.new_node()
        folder = os.path.join(node.datadir, CAFE)
        os.makedirs(folder)
        log = os.path.join(folder, "debug-%s.log" % CAFE)
        pid = os.path.join(folder, "%s.pid" % CAFE)
        conf = os.path.join(folder, "%s.conf" % CAFE)
        with open(conf, "w") as f:
            f.write("uacomment=FROMCONF\n")
        node.start(["-conf=" + conf, "-debuglogfile=" + log, "-pid=" + pid,
                    "-settings=" + os.path.join(folder, "%s.json" % CAFE)])
        rpc = None
        try:
            self.wait_for_file(node, log)
            self.assertTrue(os.path.isfile(pid))
            rpc = node.rpc()
            self.wait_for_rpc(node, rpc)
            self.assertIn("(FROMCONF)", rpc.call("getnetworkinfo")["subversion"])
            rpc.call("createwallet", "w1", False, False, "", False, True, True)
            self.assertTrue(os.path.isfile(os.path.join(folder, "%s.json" % CAFE)))
            # The client reads its -conf beyond ASCII as well.
            with open(os.path.join(folder, "cli-%s.conf" % CAFE), "w") as f:
                f.write("[regtest]\nrpcport=%d\n" % node.rpc_port)
            self.assertEqual(run_cli("-regtest", "-datadir=" + node.datadir,
                                     "-conf=" + os.path.join(folder, "cli-%s.conf" % CAFE), "getblockcount"),
                             (0, "0\n", ""))
        finally:
            if rpc is not None:
                rpc.call("stop")
            self.assertEqual(node.wait_for_exit(), 0, node.stderr())

    def wait_for_file(self, node, path):
        deadline = deadline_after(240)
        while not os.path.exists(path):
            self.assertIsNone(node.process.poll(), node.stderr())
            self.assertLess(time.monotonic(), deadline, "no %s" % path)
            time.sleep(0.05)

    def wait_for_rpc(self, node, rpc):
        deadline = deadline_after(240)
        while True:
            try:
                rpc.call("getblockcount")
                return
            except (RpcError, OSError):
                self.assertIsNone(node.process.poll(), node.stderr())
                self.assertLess(time.monotonic(), deadline, "no RPC answer")
                time.sleep(0.1)

    def test_each_path_option_of_the_client_is_refused_by_name(self):
        node = self.new_node()
        conf, shown_conf = self.place(node, "missing.conf")
        datadir, shown_datadir = self.place(node, "data")
        os.makedirs(datadir)
        for args, text in [
            (["-datadir=" + node.datadir, "-conf=" + conf], refusal("-conf", shown_conf)),
            (["-datadir=" + datadir], refusal("-datadir", shown_datadir)),
        ]:
            with self.subTest(args=args):
                code, out, err = run_cli("-regtest", *args, "getblockcount")
                self.assertEqual((code, out, err), (1, "", "Error: %s\n" % text))
        # An existing -conf is refused as well, and a datadir= line of the
        # file it reads.
        have, shown_have = self.place(node, "have.conf")
        with open(have, "w") as f:
            f.write("rpcport=1\n")
        self.assertEqual(run_cli("-regtest", "-datadir=" + node.datadir, "-conf=" + have, "getblockcount"),
                         (1, "", "Error: %s\n" % refusal("-conf", shown_have)))
        with open(os.path.join(node.datadir, "zarnock.conf"), "w", errors="surrogateescape") as f:
            f.write("datadir=%s\n" % datadir)
        self.assertEqual(run_cli("-regtest", "-datadir=" + node.datadir, "getblockcount"),
                         (1, "", "Error reading configuration file: %s\n" % refusal("-datadir", shown_datadir)))
        self.assertEqual(os.listdir(datadir), [])


if __name__ == "__main__":
    unittest.main()
