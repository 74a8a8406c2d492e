"""enumeratesigners over JSON-RPC against real regtest nodes and a signer
program of the tests' own (Python 3 behind -signer). The program writes
its whole argument vector and its process id to files and answers as the
case file in its directory says: arrays of signers, duplicates, bad
fingerprints, errors, exit codes, JSON on the second line, a hang that a
stop must end, and 100 MiB of output that the node must not keep."""

import json
import os
import stat
import tempfile
import textwrap
import threading
import time
import unittest

from framework.deadline import deadline_after
from framework.rpc import outcome
from framework.testcase import NodeTestCase

PYTHON = "/usr/bin/python3"

# The case file holds {"stdout": text, "stderr": text, "exit": code} and
# optionally "flood" (bytes of output without a line end) or "hang".
SIGNER = textwrap.dedent("""\
    import json, os, sys, time
    here = sys.argv[1]
    with open("/proc/self/cmdline", "rb") as f:
        words = f.read().split(b"\\0")[:-1]
    with open(os.path.join(here, "argv.json"), "w") as f:
        json.dump([w.decode() for w in words], f)
    with open(os.path.join(here, "case.json")) as f:
        case = json.load(f)
    with open(os.path.join(here, "pid.tmp"), "w") as f:
        f.write(str(os.getpid()))
    os.rename(os.path.join(here, "pid.tmp"), os.path.join(here, "pid"))
    if case.get("hang"):
        while True:
            time.sleep(1)
    chunk = b"7" * (1 << 20)
    for _ in range(case.get("flood", 0) // len(chunk)):
        sys.stdout.buffer.write(chunk)
    sys.stdout.write(case["stdout"])
    sys.stderr.write(case.get("stderr", ""))
    sys.exit(case.get("exit", 0))
""")


class SignerRpcTest(NodeTestCase):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="zarnock_signer_")
        self.script = os.path.join(self.dir, "signer.py")
        with open(self.script, "w") as f:
            f.write(SIGNER)
        os.chmod(self.script, stat.S_IRWXU)

    def tearDown(self):
        super().tearDown()
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        os.rmdir(self.dir)

    def answer(self, stdout, exit_code=0, stderr="", **extra):
        with open(os.path.join(self.dir, "case.json"), "w") as f:
            json.dump(dict({"stdout": stdout, "exit": exit_code, "stderr": stderr}, **extra), f)

    def signer_pid(self, timeout=120):
        """The process id of the running signer program, once it wrote it."""
        path = os.path.join(self.dir, "pid")
        deadline = deadline_after(timeout)
        while not os.path.exists(path):
            self.assertLess(time.monotonic(), deadline, "the signer program did not start")
            time.sleep(0.01)
        with open(path) as f:
            return int(f.read())

    def argv(self):
        with open(os.path.join(self.dir, "argv.json")) as f:
            return json.load(f)

    def test_without_a_signer_program(self):
        for extra in [[], ["-signer="]]:
            node = self.started_node(["-server"] + extra)
            rpc = node.rpc()
            self.assertEqual(outcome(lambda: rpc.call("enumeratesigners")),
                             ("error", -1, "Error: restart zarnockd with -signer=<cmd>"), extra)
            # The command takes no arguments.
            self.assertEqual(outcome(lambda: rpc.call("enumeratesigners", 1))[:2], ("error", -1))
            node.stop()

    def test_replies_of_the_signer_program(self):
        # Two blanks in a row give an empty word, which the program receives.
        command = "%s %s %s  extra" % (PYTHON, self.script, self.dir)
        node = self.started_node(["-server", "-signer=" + command])
        rpc = node.rpc()

        def signers(*entries):
            return ("ok", {"signers": [{"fingerprint": f, "name": n} for f, n in entries]})

        def failure(text):
            return ("error", -1, text % command)

        cases = [
            ("[]\n", signers()),
            ('[{"fingerprint": "0a1b2c3d", "model": "ledger"}, {"fingerprint": "ffffffff", "model": "trezor"}]\n',
             signers(("0a1b2c3d", "ledger"), ("ffffffff", "trezor"))),
            # The first of two equal fingerprints wins; letter case makes them differ.
            ('[{"fingerprint": "00000001", "model": "A"}, {"fingerprint": "00000001", "model": "B"},'
             ' {"fingerprint": "abcdef01", "model": "C"}, {"fingerprint": "ABCDEF01", "model": "D"}]',
             signers(("00000001", "A"), ("abcdef01", "C"), ("ABCDEF01", "D"))),
            ('[{"fingerprint": "00000002"}, {"fingerprint": "00000003", "model": 7}]',
             signers(("00000002", ""), ("00000003", ""))),
            ('[{"fingerprint": "0000000"}]', failure("'%s' received invalid fingerprint, must be 8 hex characters")),
            ('[{"fingerprint": "000000000"}]',
             failure("'%s' received invalid fingerprint, must be 8 hex characters")),
            ('[{"fingerprint": "0000000g"}]', failure("'%s' received invalid fingerprint, must be 8 hex characters")),
            # One bad element fails the whole command.
            ('[{"fingerprint": "00000004"}, {"model": "x"}]',
             failure("'%s' received invalid response, missing signer fingerprint")),
            ('[{"fingerprint": null}]', failure("'%s' received invalid response, missing signer fingerprint")),
            ('[{"fingerprint": 12345678}]', ("error", -1, "JSON value of type number is not of expected type string")),
            ('{"fingerprint": "00000005"}', failure("'%s' received invalid response, expected array of signers")),
            ('[{"fingerprint": "00000006", "error": "device busy"}]', failure("'%s' error: device busy")),
            ('[{"fingerprint": "00000007", "error": 3}]', failure("'%s' error")),
            ('[{"fingerprint": "00000008", "error": null}]', signers(("00000008", ""))),
            ("not json\n[]\n", ("error", -1, "Unable to parse JSON: not json")),
            ("\n[]\n", ("error", -1, "Unable to parse JSON: ")),
        ]
        for stdout, expected in cases:
            self.answer(stdout)
            self.assertEqual(outcome(lambda: rpc.call("enumeratesigners")), expected, stdout)
            self.assertEqual(self.argv(), [PYTHON, self.script, self.dir, "", "extra", "enumerate"])

        words = command.split(" ") + ["enumerate"]
        self.answer("[]", exit_code=1, stderr="no device\nsecond line\n")
        self.assertEqual(outcome(lambda: rpc.call("enumeratesigners")),
                         ("error", -1, "RunCommandParseJSON error: process(%s) returned 1: no device\n"
                          % " ".join(words)))
        self.answer("", exit_code=3)
        self.assertEqual(outcome(lambda: rpc.call("enumeratesigners")),
                         ("error", -1, "RunCommandParseJSON error: process(%s) returned 3: \n" % " ".join(words)))
        node.stop()

    def test_a_program_that_cannot_start(self):
        missing = os.path.join(self.dir, "no-such-program")
        node = self.started_node(["-server", "-signer=" + missing])
        kind, code, message = outcome(lambda: node.rpc().call("enumeratesigners"))
        self.assertEqual((kind, code), ("error", -1))
        self.assertTrue(message, "an empty error text")
        # The node goes on answering.
        self.assertEqual(node.rpc().call("echo", "still"), ["still"])
        node.stop()

    def test_a_hanging_program_does_not_hold_shutdown(self):
        command = "%s %s %s" % (PYTHON, self.script, self.dir)
        node = self.started_node(["-server", "-signer=" + command])
        self.answer("[]", hang=True)
        replies = []

        def run():
            try:
                replies.append(outcome(lambda: node.rpc().call("enumeratesigners")))
            except OSError:
                replies.append(("closed",))
        thread = threading.Thread(target=run)
        thread.start()
        pid = self.signer_pid()
        self.assertTrue(os.path.exists("/proc/%d" % pid))
        started = time.monotonic()
        node.rpc().call("stop")
        self.assertEqual(node.wait_for_exit(timeout=10), 0)
        self.assertLess(time.monotonic() - started, 10)
        thread.join(timeout=30)
        self.assertFalse(thread.is_alive())
        self.assertIn(replies, [
            [("error", -1, "RunCommandParseJSON error: process(%s enumerate) stopped: the node is shutting down"
              % command)],
            [("error", -28, "Shutting down")], [("closed",)]])
        # The node reaped its child before it exited.
        self.assertFalse(os.path.exists("/proc/%d" % pid))

    def test_a_flood_of_output_is_cut_off(self):
        command = "%s %s %s" % (PYTHON, self.script, self.dir)
        # A sanitized node keeps freed memory in quarantine, which would
        # count as resident here; this node frees at once.
        saved = os.environ.get("ASAN_OPTIONS")
        os.environ["ASAN_OPTIONS"] = ((saved + ":") if saved else "") + "quarantine_size_mb=0"
        try:
            node = self.started_node(["-server", "-signer=" + command])
        finally:
            if saved is None:
                del os.environ["ASAN_OPTIONS"]
            else:
                os.environ["ASAN_OPTIONS"] = saved
        rpc = node.rpc()
        rpc.timeout = 120

        def peak_resident_kib():
            with open("/proc/%d/status" % node.process.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1])
            raise AssertionError("no VmHWM")

        self.answer("[]\n", flood=100 << 20)
        before = peak_resident_kib()
        self.assertEqual(outcome(lambda: rpc.call("enumeratesigners")),
                         ("error", -1, "RunCommandParseJSON error: process(%s enumerate) wrote more than %d bytes to "
                          "standard output" % (command, 32 << 20)))
        # Keeping all of it would raise the peak by at least 100 MiB.
        self.assertLess(peak_resident_kib() - before, 100 << 10)
        # The node answers the next call as before.
        self.answer("[]\n")
        self.assertEqual(rpc.call("enumeratesigners"), {"signers": []})
        node.stop()


if __name__ == "__main__":
    unittest.main()
