"""`stop` and SIGTERM while a command works through a large input: a
decodepsbt of 2.8 million unknown records, a decoderawtransaction of 1.5
million outputs, and a combinepsbt and a joinpsbts of two PSBTs of 1.4
million records each (each close to the largest request body) end with -9
"Shutting down", and the node exits with 0 within ten seconds of the
request to stop. The request is sent once getrpcinfo lists the command as
running. While a reply of tens of megabytes waits for a client that does
not read it, the node drops the client after thirty seconds at most and
exits with 0."""

import base64
import json
import re
import signal
import socket
import struct
import threading
import time
import unittest

from framework import messages as m
from framework.deadline import busy_scaled
from framework.node import RpcError
from framework.testcase import NodeTestCase, wait_until

#: Records of the PSBT and outputs of the transaction: reading and showing
#: either takes longer than ten seconds on the test build, and its text
#: still fits the largest request body.
RECORDS = 2_800_000
OUTPUTS = 1_500_000
#: How long the node may take to exit once asked to stop, on a machine
#: with no more work than cores (busy_scaled stretches it beyond that).
EXIT_LIMIT = 10


def unsigned_tx(outputs=1):
    """A version 2 transaction with one input and `outputs` outputs of no
    value paying to OP_TRUE."""
    return (bytes.fromhex("02000000" "01" + "11" * 32 + "00000000" "00" "ffffffff") + m.ser_compact_size(outputs)
            + (b"\x00" * 8 + b"\x01\x51") * outputs + b"\x00\x00\x00\x00")


def unsigned_tx_spending(prev_byte):
    """unsigned_tx() with one output, spending output 0 of the transaction
    whose id is `prev_byte` repeated."""
    tx = bytearray(unsigned_tx())
    tx[6:38] = bytes([prev_byte]) * 32
    return bytes(tx)


def unknown_records_psbt(count, first=0, prev_byte=0x11):
    """A version 0 PSBT whose global map holds `count` records of an unknown
    type, each under a key of its own (numbered from `first`), over
    unsigned_tx_spending(prev_byte)."""
    records = b"".join(b"\x05\xf0" + struct.pack(">I", i) + b"\x01\x01" for i in range(first, first + count))
    data = (b"psbt\xff" + m.ser_bytes(b"\x00") + m.ser_bytes(unsigned_tx_spending(prev_byte)) + records
            + b"\x00\x00\x00")
    return base64.b64encode(data).decode()


def two_halves(prev_bytes):
    """Two PSBTs of RECORDS / 2 records each, under distinct keys, over the
    transactions of unsigned_tx_spending for `prev_bytes`."""
    half = RECORDS // 2
    return [unknown_records_psbt(half, i * half, prev) for i, prev in enumerate(prev_bytes)]


QUEUED = re.compile(r"HTTPResponse \(status code: 200 size: (\d+)\) added to send buffer")


def big_reply_queued(node):
    """Whether the debug log shows a reply of more than 50 MB queued."""
    return any(int(match.group(1)) > 50_000_000
               for match in map(QUEUED.search, node.log_lines()) if match)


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
        # Copies of one transaction whose records are merged.
        "combinepsbt": lambda: ("combinepsbt", two_halves([0x11, 0x11])),
        # Distinct transactions whose inputs, outputs and records are joined.
        "joinpsbts": lambda: ("joinpsbts", two_halves([0x11, 0x22])),
    }

    def stopped_after(self, node, rpc, how):
        """Asks the node to stop ("stop" over RPC or SIGTERM), checks that
        it exits with 0, and returns the seconds it took."""
        started = time.monotonic()
        if how == "stop":
            self.assertEqual(rpc.call("stop"), "Vornalith stopping")
        else:
            node.send_signal(signal.SIGTERM)
        self.assertEqual(node.wait_for_exit(900), 0)
        return time.monotonic() - started

    def stop_during(self, case, how):
        method, *params = self.CASES[case]()
        node = self.started_node()
        rpc = node.rpc()
        call = CallInThread(node, method, *params)
        # The proof that the command runs: it is listed among the active
        # ones (the wait bounds only a failure to start it).
        wait_until(lambda: any(c["method"] == method for c in rpc.call("getrpcinfo")["active_commands"]),
                   timeout=300, what=method + " to run")
        elapsed = self.stopped_after(node, rpc, how)
        call.join(60)
        self.assertFalse(call.is_alive())
        self.assertLess(elapsed, busy_scaled(EXIT_LIMIT))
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

    def stop_with_unread_reply(self, how):
        """A client asks for a reply far larger than the sockets can buffer
        and never reads it; the node drops it after thirty seconds at most
        and exits with 0."""
        node = self.started_node(["-debug=http"])
        rpc = node.rpc()
        # The disassembly of eight million OP_NOPs: about 56 MB of text.
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "decodescript", "params": ["61" * 8_000_000]})
        request = ("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: %s\r\n"
                   "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                   % (rpc.auth, len(body), body)).encode()
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as client:
            # A small window, set before the connection is made.
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            client.connect(("127.0.0.1", node.rpc_port))
            client.sendall(request)
            # The proof that the reply waits for the client: the server
            # logs it queued (the wait bounds only a failure to answer).
            wait_until(lambda: big_reply_queued(node), timeout=300, what="the reply to be queued")
            elapsed = self.stopped_after(node, rpc, how)
        print("exit %.1f s after the %s with an unread reply" % (elapsed, how), flush=True)
        # The client is dropped by the stop's thirty-second wait for it (which
        # logs "Timeout waiting for HTTP clients ...") or, when the reply was
        # queued well before the stop, by the server's idle timeout of thirty
        # seconds first. Either way the exit comes within thirty seconds and
        # what the busy machine adds.
        self.assertLess(elapsed, 30 + busy_scaled(EXIT_LIMIT))

    def test_stop_with_unread_reply(self):
        for how in ("stop", "sigterm"):
            with self.subTest(how=how):
                self.stop_with_unread_reply(how)


if __name__ == "__main__":
    unittest.main()
