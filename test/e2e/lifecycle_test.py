"""A running zarnockd: the PID file and the data-directory lock, RPC with
the cookie, and the ways to stop it (the stop command, SIGTERM, SIGINT,
a second SIGTERM), each ending with exit code 0, "Shutdown done" as the
last log line and no PID file left. SIGHUP reopens the debug log. The
cookie and PID file of a killed run are replaced at the next start; files
put in their places while the node runs stay. Passwords given on the
command line are not readable in it while the node runs."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from framework.deadline import deadline_after
from framework.node import cli_path
from framework.rpc import RpcClient
from framework.testcase import NodeTestCase


class LifecycleTest(NodeTestCase):
    def assert_clean_exit(self, node, code):
        self.assertEqual(code, 0, node.stderr())
        lines = node.log_lines()
        self.assertTrue(lines and lines[-1].endswith("Shutdown done"), lines[-5:])
        self.assertFalse(os.path.exists(node.pid_file))
        self.assertFalse(os.path.exists(node.cookie_file))
        self.assertEqual(node.stderr(), "")

    def test_rpc_with_cookie_and_stop(self):
        node = self.started_node()
        with open(node.pid_file) as f:
            self.assertEqual(f.read(), "%d\n" % node.process.pid)
        rpc = node.rpc()
        uptime = rpc.call("uptime")
        self.assertIsInstance(uptime, int)
        self.assertGreaterEqual(uptime, 0)
        info = rpc.call("getrpcinfo")
        self.assertEqual([c["method"] for c in info["active_commands"]], ["getrpcinfo"])
        self.assertEqual(os.path.realpath(info["logpath"]), os.path.realpath(node.debug_log))
        # A wrong password is refused with 401 and no body.
        wrong = type(rpc)("127.0.0.1", node.rpc_port, "__cookie__", "wrong")
        status, body = wrong.post({"method": "uptime", "id": 1})
        self.assertEqual((status, body), (401, None))
        self.assertEqual(rpc.call("stop"), "Vornalith stopping")
        self.assert_clean_exit(node, node.wait_for_exit())

    def test_passwords_on_the_command_line_are_not_shown_while_it_runs(self):
        # Once read, the values of the password options are overwritten in
        # the node's own command line (their names stay); the password still
        # logs in. The salted hash of -rpcauth is no password and stays.
        rpcauth = "bob:0123456789abcdef$" + "ab" * 32
        node = self.started_node(["-rpcuser=alice", "-rpcpassword=NodeSecretPw991", "-TORPASSWORD=TorSecret42",
                                  "-rpcauth=" + rpcauth])
        with open("/proc/%d/cmdline" % node.process.pid, "rb") as f:
            words = f.read().split(b"\0")
        self.assertNotIn(b"NodeSecretPw991", b" ".join(words))
        self.assertNotIn(b"TorSecret42", b" ".join(words))
        self.assertIn(b"-rpcpassword=", words)
        self.assertIn(b"-TORPASSWORD=", words)
        self.assertIn(b"-rpcauth=" + rpcauth.encode(), words)
        client = RpcClient("127.0.0.1", node.rpc_port, "alice", "NodeSecretPw991")
        self.assertEqual(client.call("getblockcount"), 0)
        client.call("stop")
        self.assertEqual(node.wait_for_exit(), 0)

    def test_a_negated_password_means_the_cookie(self):
        # A negated -rpcpassword means no password: the node writes its
        # cookie and takes it, as without the option, and no guessable
        # password ("0", or "1" after "=0") logs in.
        for negation in ("-norpcpassword", "-norpcpassword=0"):
            with self.subTest(negation=negation):
                node = self.started_node([negation])
                self.assertEqual(node.rpc().call("getblockcount"), 0)
                for password in ("0", "1"):
                    guess = RpcClient("127.0.0.1", node.rpc_port, "", password)
                    self.assertEqual(guess.post({"method": "uptime", "id": 1}), (401, None))
                result = subprocess.run([cli_path(), "-regtest", "-datadir=" + node.datadir,
                                         "-rpcport=%d" % node.rpc_port, negation, "getblockcount"],
                                        capture_output=True, text=True, timeout=120)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "0\n", ""))
                self.assert_clean_exit(node, node.stop())

    def test_no_cookie_and_no_password_is_told_in_the_log(self):
        # Without the cookie and with no password or -rpcauth no login can
        # pass: the log says so, naming the option and the way out; a stop
        # by signal still ends the node.
        node = self.new_node(["-norpccookiefile"])
        node.start()
        node.wait_for_log("No RPC login can pass: the cookie file is not written (-norpccookiefile), and neither "
                          "-rpcpassword nor -rpcauth is given. Remove -norpccookiefile, or give "
                          "-rpcauth=<user>:<salt>$<hash>, and start again.")
        node.wait_for_log("init message: Done loading")
        node.send_signal(signal.SIGTERM)
        self.assertEqual(node.wait_for_exit(), 0, node.stderr())

    def test_stop_answers_after_its_wait(self):
        # The shutdown is requested first; the reply still waits the whole
        # time asked for, and the node then stops as usual.
        node = self.started_node()
        rpc = node.rpc()
        start = time.monotonic()
        self.assertEqual(rpc.call("stop", 2000), "Vornalith stopping")
        self.assertGreaterEqual(time.monotonic() - start, 2.0)
        self.assert_clean_exit(node, node.wait_for_exit())

    def test_fresh_data_directory_is_owner_only(self):
        # Started with no file-creation mask of its own, the node still
        # creates nothing that another user may read, enter or write.
        old_mask = os.umask(0)
        try:
            node = self.new_node(["-txindex=1", "-blockfilterindex=1"])
            node.start()
        finally:
            os.umask(old_mask)
        node.wait_until_ready()
        # The test's own output files of the process are not the node's.
        harness = {os.path.basename(node.stdout_path), os.path.basename(node.stderr_path)}

        def open_to_others():
            found = []
            for root, dirs, files in os.walk(node.datadir):
                for name in dirs + files:
                    if root == node.datadir and name in harness:
                        continue
                    path = os.path.join(root, name)
                    mode = os.lstat(path).st_mode & 0o777
                    if mode & 0o077:
                        found.append("%s %o" % (os.path.relpath(path, node.datadir), mode))
            return found

        for name in ("settings.json", ".cookie", "zarnockd.pid", "debug.log", "blocks", "chainstate",
                     "indexes"):
            self.assertTrue(os.path.exists(os.path.join(node.netdir, name)), name)
        self.assertEqual(open_to_others(), [])
        self.assert_clean_exit(node, node.stop())
        # What the shutdown wrote (mempool, fee estimates, peers, bans).
        self.assertTrue(os.path.exists(os.path.join(node.netdir, "peers.dat")))
        self.assertEqual(open_to_others(), [])

    def test_signals_stop_the_node(self):
        for name, signals in (("SIGTERM", [signal.SIGTERM]), ("SIGINT", [signal.SIGINT]),
                              ("second SIGTERM", [signal.SIGTERM, signal.SIGTERM])):
            with self.subTest(name):
                node = self.started_node()
                for sig in signals:
                    node.send_signal(sig)
                self.assert_clean_exit(node, node.wait_for_exit())

    def test_signal_during_start_up(self):
        # A stop signal that arrives while the node starts is kept until the
        # signal thread runs, and the node still stops cleanly.
        node = self.new_node()
        node.start()
        node.wait_for_blocked_signal(signal.SIGTERM)
        node.send_signal(signal.SIGTERM)
        self.assertEqual(node.wait_for_exit(), 0)
        self.assertFalse(os.path.exists(node.pid_file))

    def test_hangup_reopens_the_debug_log(self):
        node = self.started_node(["-debug=rpc"])
        rotated = node.debug_log + ".1"
        os.rename(node.debug_log, rotated)
        node.send_signal(signal.SIGHUP)
        rpc = node.rpc()
        deadline = deadline_after(120)
        while not os.path.exists(node.debug_log):
            self.assertLess(time.monotonic(), deadline, "the debug log was not reopened")
            rpc.call("uptime")
            time.sleep(0.05)
        # The node still runs and stops normally after the hang-up.
        self.assertIsInstance(rpc.call("uptime"), int)
        self.assert_clean_exit(node, node.stop())

    def test_second_process_is_refused_by_the_lock(self):
        first = self.started_node()
        settings = os.path.join(first.netdir, "settings.json")
        before = os.stat(settings)
        with open(settings, "rb") as f:
            content = f.read()
        names_before = sorted(os.listdir(first.netdir))

        second = self.new_node(datadir=first.datadir)
        second.start()
        self.assertEqual(second.wait_for_exit(), 1)
        self.assertEqual(second.stderr(),
                         "Error: Cannot obtain a lock on directory %s. Vornalith is probably already running.\n"
                         % first.netdir)
        # The running node's files are untouched: the same settings file
        # (no rewrite, no rename over it), its PID file, and nothing new.
        after = os.stat(settings)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        with open(settings, "rb") as f:
            self.assertEqual(f.read(), content)
        with open(first.pid_file) as f:
            self.assertEqual(f.read(), "%d\n" % first.process.pid)
        self.assertEqual(sorted(os.listdir(first.netdir)), names_before)
        self.assertFalse(any("Shutdown" in line for line in first.log_lines()))

        self.assertIsInstance(first.rpc().call("uptime"), int)
        self.assert_clean_exit(first, first.stop())

    def test_settings_written_back_after_the_lock(self):
        node = self.new_node()
        os.makedirs(node.netdir)
        settings = os.path.join(node.netdir, "settings.json")
        with open(settings, "w") as f:
            f.write('{"mystery": 1}')
        node.start()
        node.wait_until_ready()
        with open(settings) as f:
            text = f.read()
        self.assertIn('"_warning_"', text)
        self.assertIn('"mystery": 1', text)
        # No temporary file is left; the settings file's lock stays beside it.
        self.assertEqual([n for n in os.listdir(node.netdir) if n.startswith("settings.json.")],
                         ["settings.json.lock"])
        self.assert_clean_exit(node, node.stop())

    def test_a_failure_during_start_up_shuts_down(self):
        # A settings value of the wrong JSON type once threw while the
        # network components were made; it is now refused when the file is
        # read, with the file and the member named, before anything is
        # started: no banner and no pid file left.
        node = self.new_node()
        os.makedirs(node.netdir)
        settings = os.path.join(node.netdir, "settings.json")
        with open(settings, "w") as f:
            f.write('{"bantime": [1]}')
        node.start()
        self.assertEqual(node.wait_for_exit(), 1)
        err = node.stderr()
        self.assertNotIn("EXCEPTION: ", err)
        self.assertIn("Settings file %s: the member bantime holds an array" % settings, err)
        self.assertFalse(os.path.exists(node.pid_file))

    def test_pid_file_options(self):
        node = self.new_node(["-pid=custom.pid"])
        node.start()
        node.wait_until_ready()
        custom = os.path.join(node.netdir, "custom.pid")
        with open(custom) as f:
            self.assertEqual(f.read(), "%d\n" % node.process.pid)
        self.assertFalse(os.path.exists(node.pid_file))
        self.assertEqual(node.stop(), 0)
        self.assertFalse(os.path.exists(custom))

        quiet = self.started_node(["-nopid"])
        self.assertFalse(os.path.exists(quiet.pid_file))
        self.assertEqual(quiet.stop(), 0)

    def test_files_left_by_a_killed_node_are_replaced(self):
        # The normal case after a crash: the cookie and the PID file of the
        # killed run are still there; the next start replaces them, and its
        # own temporary cookie file does not stay.
        node = self.started_node()
        killed = node.process.pid
        node.process.kill()
        node.wait_for_exit()
        with open(node.cookie_file) as f:
            old_cookie = f.read()
        with open(node.pid_file) as f:
            self.assertEqual(f.read(), "%d\n" % killed)
        node.start()
        node.wait_until_ready()
        with open(node.pid_file) as f:
            self.assertEqual(f.read(), "%d\n" % node.process.pid)
        with open(node.cookie_file) as f:
            self.assertNotEqual(f.read(), old_cookie)
        self.assertFalse(os.path.exists(node.cookie_file + ".%d.tmp" % node.process.pid))
        # The client reads the new cookie.
        result = subprocess.run([cli_path(), "-regtest", "-datadir=" + node.datadir, "-rpcport=%d" % node.rpc_port,
                                 "getblockcount"], capture_output=True, text=True, timeout=120)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "0\n", ""))
        self.assert_clean_exit(node, node.stop())

    def folder_in_base(self, name):
        """A new data folder `name` in a folder of its own that the test
        removes at its end, with room beside it for a moved or a copied one."""
        base = tempfile.mkdtemp(prefix="zarnock_e2e_")
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        os.mkdir(os.path.join(base, name))
        return base, os.path.join(base, name)

    def test_pid_file_of_a_killed_run_in_a_moved_data_directory_is_replaced(self):
        # The data folder of a running node is moved, the node killed: its
        # PID file and record moved with the folder are a killed run's, and
        # the start on the folder at its new place replaces them.
        base, folder = self.folder_in_base("L")
        first = self.started_node(datadir=folder)
        first.process.kill()
        first.wait_for_exit()
        moved = os.path.join(base, "Aold")
        os.rename(first.datadir, moved)
        node = self.new_node(datadir=moved)
        node.start()
        node.wait_until_ready()
        with open(node.pid_file) as f:
            self.assertEqual(f.read(), "%d\n" % node.process.pid)
        self.assertIn("The PID file %s is the one a killed earlier run of this node left; it is replaced."
                      % node.pid_file, [line.split(" ", 1)[-1] for line in node.log_lines()])
        self.assert_clean_exit(node, node.stop())

    def test_pid_file_and_record_copied_with_a_running_node_data_directory(self):
        # A copy of a running node's data folder holds copies of its PID
        # file and record: neither is this folder's. The start on the copy
        # refuses the copied PID file, naming both copies; once they are
        # removed it starts, and the first node's own files are untouched.
        base, folder = self.folder_in_base("D1")
        first = self.started_node(datadir=folder)
        clone = os.path.join(base, "D2")
        subprocess.run(["cp", "-a", first.datadir, clone], check=True)
        node = self.new_node(datadir=clone)
        node.start()
        self.assertNotEqual(node.wait_for_exit(), 0)
        record = os.path.join(node.netdir, "pidfile.json")
        self.assertIn(
            "Error: The file '%s' is not a PID file this node wrote: it and the PID record '%s' were copied from "
            "another data directory, whose node wrote them as '%s', and won't be replaced; remove both copies "
            "(that node's own files stay where they are), or choose another path with -pid."
            % (node.pid_file, record, first.pid_file), node.stderr())
        with open(node.pid_file) as f:
            self.assertEqual(f.read(), "%d\n" % first.process.pid)

        first_pid = (os.stat(first.pid_file).st_ino, "%d\n" % first.process.pid)
        os.remove(node.pid_file)
        os.remove(record)
        node.start()
        node.wait_until_ready()
        with open(node.pid_file) as f:
            self.assertEqual(f.read(), "%d\n" % node.process.pid)
        with open(first.pid_file) as f:
            self.assertEqual((os.stat(first.pid_file).st_ino, f.read()), first_pid)
        self.assert_clean_exit(node, node.stop())
        self.assert_clean_exit(first, first.stop())

    def test_files_put_in_the_places_while_running_stay(self):
        # The user's files put where the cookie and the PID file were, while
        # the node runs: the shutdown removes neither.
        node = self.started_node()
        rpc = node.rpc()
        kept = {}
        for path, text in ((node.cookie_file, "__cookie__:" + "c" * 64), (node.pid_file, "my notes\n")):
            with open(path + ".mine", "w") as f:
                f.write(text)
            os.replace(path + ".mine", path)
            kept[path] = (os.stat(path).st_ino, text)
        self.assertEqual(rpc.call("stop"), "Vornalith stopping")
        self.assertEqual(node.wait_for_exit(), 0, node.stderr())
        for path, (inode, text) in kept.items():
            with open(path) as f:
                self.assertEqual((os.stat(path).st_ino, f.read()), (inode, text))
        lines = node.log_lines()
        for what, path in (("cookie file", node.cookie_file), ("PID file", node.pid_file)):
            self.assertTrue(any(line.endswith("The %s %s is no longer the one this node wrote; it is left in place."
                                              % (what, path)) for line in lines), what)

    def test_failed_start_still_shuts_down(self):
        # The RPC port is taken: the HTTP server cannot bind, start-up
        # fails with its message and the shutdown sequence still runs.
        blocker = self.started_node()
        node = self.new_node(["-rpcport=%d" % blocker.rpc_port, "-rpcbind=127.0.0.1",
                              "-rpcallowip=127.0.0.1"])
        node.start()
        self.assertEqual(node.wait_for_exit(), 1)
        self.assertIn("Error: Unable to start HTTP server. See debug log for details.\n", node.stderr())
        self.assertTrue(node.log_lines()[-1].endswith("Shutdown done"))
        self.assertFalse(os.path.exists(node.pid_file))
        self.assertEqual(blocker.stop(), 0)


if __name__ == "__main__":
    unittest.main()
