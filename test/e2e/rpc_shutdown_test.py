"""`stop` and SIGTERM while a command works through a large input: a
decodepsbt of 2.8 million unknown records and a decoderawtransaction of
1.5 million outputs (each close to the largest request body) end with -9
"Shutting down", and the node exits with 0 within ten seconds of the
request to stop. The request is sent once
getrpcinfo lists the command as running."""

import base64
import signal
import struct
import threading
import time
import unittest

from framework import messages as m
from framework.node import RpcError
from framework.testcase import NodeTestCase, wait_until

#: Records of the PSBT and outputs of the transaction: reading and showing
#: either takes longer than ten seconds on the test build, and its text
#: still fits the largest request body.
RECORDS = 2_800_000
OUTPUTS = 1_500_000
#: How long the node may take to exit once asked to stop.
EXIT_LIMIT = 10


def unsigned_tx(outputs=1):
    """A version 2 transaction with one input and `outputs` outputs of no
    value paying to OP_TRUE."""
    return (bytes.fromhex("02000000" "01" + "11" * 32 + "00000000" "00" "ffffffff") + m.ser_compact_size(outputs)
            + (b"\x00" * 8 + b"\x01\x51") * outputs + b"\x00\x00\x00\x00")


def unknown_records_psbt(count):
    """A version 0 PSBT whose global map holds `count` records of an unknown
    type, each under a key of its own."""
    records = b"".join(b"\x05\xf0" + struct.pack(">I", i) + b"\x01\x01" for i in range(count))
    data = b"psbt\xff" + m.ser_bytes(b"\x00") + m.ser_bytes(unsigned_tx()) + records + b"\x00\x00\x00"
    return base64.b64encode(data).decode()


class CallInThread(threading.Thread):
    """One call on a connection of its own; `reply` or `error` once joined."""

    def __init__(self, node, method, *params):
        super().__init__(daemon=True)
        self.rpc = node.rpc()
        # Only bounds a failure: the reply comes within seconds of the stop.
        self.rpc.timeout = 900
        self.method, self.params = method, params
        self.reply = self.error = None
        self.start()

    def run(self):
        try:
            self.reply = self.rpc.call(self.method, *self.params)
        except RpcError as e:
            self.error = e


class RpcShutdownTest(NodeTestCase):
    CASES = {
        "decodepsbt": lambda: ("decodepsbt", unknown_records_psbt(RECORDS)),
        "decoderawtransaction": lambda: ("decoderawtransaction", unsigned_tx(OUTPUTS).hex(), False),
    }

    def stop_during(self, case, how):
        method, *params = self.CASES[case]()
        node = self.started_node()
        rpc = node.rpc()
        call = CallInThread(node, method, *params)
        # The proof that the command runs: it is listed among the active
        # ones (the wait bounds only a failure to start it).
        wait_until(lambda: any(c["method"] == method for c in rpc.call("getrpcinfo")["active_commands"]),
                   timeout=300, what=method + " to run")
        started = time.monotonic()
        if how == "stop":
            self.assertEqual(rpc.call("stop"), "Vornalith stopping")
        else:
            node.send_signal(signal.SIGTERM)
        self.assertEqual(node.wait_for_exit(900), 0)
        elapsed = time.monotonic() - started
        call.join(60)
        self.assertFalse(call.is_alive())
        self.assertLess(elapsed, EXIT_LIMIT)
        self.assertTrue(call.reply is None, method + " ran to its end")
        self.assertEqual((call.error.code, call.error.message), (-9, "Shutting down"))

    def test_stop_ends_long_commands(self):
        for case in self.CASES:
            with self.subTest(case=case):
                self.stop_during(case, "stop")

    def test_sigterm_ends_long_commands(self):
        for case in self.CASES:
            with self.subTest(case=case):
                self.stop_during(case, "sigterm")


if __name__ == "__main__":
    unittest.main()
