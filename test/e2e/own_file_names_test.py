"""-debuglogfile, -pid and -rpccookiefile at the name of one of the node's
own files or folders (there now or not) are refused at the start, with the
file they name, and nothing is written there: the node's files stay as they
were and it starts again without the option. A configuration file that is
no configuration file is refused with its path."""

import hashlib
import os
import subprocess
import time
import unittest

from framework.deadline import deadline_after
from framework.node import TestNode, cli_path

# (option, value, the refusal's cause with {net} and {base} for the
# network data folder and the data folder)
OWN = "it is the name of the node's own "
WRITES = "'), which the node writes there"
WALLET = ("it lies in the node's wallet directory ('{net}/wallets') and has the name of a wallet database file "
          "or of a file its database engine keeps beside one ('wallet.dat', '*-journal', '*-wal', '*-shm'), "
          "which the wallets write there")
ROWS = [
    ("-debuglogfile", "mempool.dat", OWN + "mempool file ('{net}/mempool.dat" + WRITES),
    ("-debuglogfile", "wallets/w/wallet.dat-journal", WALLET),
    ("-debuglogfile", "../zarnock.conf",
     OWN + "configuration file ('{base}/zarnock.conf'), which the node reads at its start"),
    ("-rpccookiefile", "anchors.dat", OWN + "anchors file ('{net}/anchors.dat" + WRITES),
    ("-rpccookiefile", "banlist.json", OWN + "ban list file ('{net}/banlist.json" + WRITES),
    ("-pid", "peers.dat", OWN + "peers file ('{net}/peers.dat" + WRITES),
    ("-pid", "fees", OWN + "fee estimates directory ('{net}/fees'), which the node keeps its files in"),
    ("-pid", "wallets/w/wallet.dat-journal", WALLET),
]
WHAT = {"-debuglogfile": "the debug log file", "-pid": "the PID file", "-rpccookiefile": "the cookie file"}


def listing(datadir):
    """Every file and folder under `datadir` but the test's own output
    files, with a digest of each file's bytes."""
    found = {}
    for top, dirs, files in os.walk(datadir):
        for name in dirs:
            found[os.path.relpath(os.path.join(top, name), datadir)] = "folder"
        for name in files:
            if name.startswith(("stderr.", "stdout.")):
                continue
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, datadir)] = hashlib.sha256(f.read()).hexdigest()
    return found


class OwnFileNamesTest(unittest.TestCase):
    def setUp(self):
        self.node = TestNode()
        self.addCleanup(self.node.cleanup)
        with open(os.path.join(self.node.datadir, "zarnock.conf"), "w") as f:
            f.write("# this node's own settings\n")

    def test_an_option_at_an_own_files_name_is_refused_and_the_files_stay(self):
        node = self.node
        # A node that ran and stopped: its peers, bans, anchors, mempool and
        # fee estimates are there.
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.stop(), 0)
        before = listing(node.datadir)
        for name in ("peers.dat", "banlist.json", "anchors.dat", "mempool.dat", "fees"):
            self.assertIn(os.path.join("regtest", name), before)
        for option, value, why in ROWS:
            with self.subTest(option=option, value=value):
                node.start([option + "=" + value])
                self.assertNotEqual(node.wait_for_exit(), 0)
                path = os.path.join(node.netdir, value)
                cause = why.format(net=node.netdir, base=node.datadir)
                self.assertEqual(node.stderr(),
                                 "Error: Cannot use %s '%s': %s; nothing is written there. Choose another path "
                                 "with %s=<file>.\n" % (WHAT[option], path, cause, option))
                self.assertEqual(listing(node.datadir), before)
        # Without the option the node starts on its files as they were.
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.stop(), 0)

    def refused_start(self, option, log):
        """Starts the node with `option` and returns its standard error once
        it exited; fails (the node killed) when it finished loading instead,
        as its log `log` tells."""
        node = self.node
        node.start([option])
        deadline = deadline_after(240)
        while node.process.poll() is None:
            with open(log, "rb") if os.path.isfile(log) else open(os.devnull, "rb") as f:
                loaded = b"init message: Done loading" in f.read()
            if loaded:
                node.process.kill()
                node.wait_for_exit()
                self.fail("the node started with %s" % option)
            if time.monotonic() > deadline:
                self.fail("the node neither exited nor started with %s" % option)
            time.sleep(0.05)
        self.assertNotEqual(node.wait_for_exit(), 0)
        return node.stderr()

    def test_a_free_name_of_an_own_file_is_refused_at_the_first_start(self):
        # The names are free: the node never ran in this data folder, and
        # nothing is made at them.
        node = self.node
        os.makedirs(node.netdir)
        before = listing(node.datadir)
        for option, value, why in [ROWS[0], ROWS[3], ROWS[6]]:
            with self.subTest(option=option, value=value):
                cause = why.format(net=node.netdir, base=node.datadir)
                path = os.path.join(node.netdir, value)
                log = path if option == "-debuglogfile" else node.debug_log
                self.assertEqual(self.refused_start(option + "=" + value, log),
                                 "Error: Cannot use %s '%s': %s; nothing is written there. Choose another path "
                                 "with %s=<file>.\n" % (WHAT[option], path, cause, option))
                self.assertEqual(listing(node.datadir), before)
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.stop(), 0)
        self.assertTrue(os.path.isfile(os.path.join(node.netdir, "mempool.dat")))

    def test_a_configuration_file_that_is_none_is_named(self):
        node = self.node
        conf = os.path.join(node.datadir, "zarnock.conf")
        # A log written over the configuration file by an earlier build.
        logged = "2027-01-02T16:00:00Z Zarnock version v1"
        with open(conf, "w") as f:
            f.write("# settings\n\n%s\n" % logged)
        node.start()
        self.assertNotEqual(node.wait_for_exit(), 0)
        line = "parse error on line 3: <%d characters>" % len(logged)
        self.assertEqual(node.stderr(), "Error: Error reading configuration file: \"%s\": %s\n" % (conf, line))
        done = subprocess.run([cli_path(), "-regtest", "-datadir=" + node.datadir, "getblockcount"],
                              capture_output=True, timeout=300)
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(done.stderr.decode(), "Error reading configuration file: \"%s\": %s\n" % (conf, line))


if __name__ == "__main__":
    unittest.main()
