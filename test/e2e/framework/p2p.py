"""A peer of the tests' own over the version 1 transport: the 24-byte
message header (message start, NUL-padded type, payload length, checksum),
the version handshake, and the messages that carry headers, blocks and
transactions."""

import io
import random
import socket
import struct
import time

from . import messages as m
from .deadline import deadline_after, scaled

PROTOCOL_VERSION = 70017
NODE_NETWORK = 1
NODE_WITNESS = 1 << 3
HEADER_SIZE = 24
MAX_PAYLOAD = 4_000_000
MSG_TX = 1
MSG_BLOCK = 2
MSG_WITNESS_FLAG = 1 << 30


class FramingError(Exception):
    pass


def frame(msg_type, payload, magic=m.REGTEST_MESSAGE_START):
    """One message on the wire."""
    name = msg_type.encode()
    if len(name) > 12:
        raise ValueError("message type too long")
    return (magic + name.ljust(12, b"\x00") + struct.pack("<I", len(payload))
            + m.sha256d(payload)[:4] + payload)


def parse_header(header, magic=m.REGTEST_MESSAGE_START):
    """(type, length, checksum) of a 24-byte header; refuses a foreign
    message start, a type with bytes after its NUL padding or outside
    printable ASCII, and an oversized payload."""
    if len(header) != HEADER_SIZE:
        raise FramingError("short header")
    if header[:4] != magic:
        raise FramingError("wrong message start")
    raw = header[4:16]
    name = raw.rstrip(b"\x00")
    if b"\x00" in name or any(c < 0x20 or c > 0x7E for c in name):
        raise FramingError("malformed message type")
    length, checksum = struct.unpack("<I4s", header[16:24])
    if length > MAX_PAYLOAD:
        raise FramingError("oversized payload")
    return name.decode(), length, checksum


def unframe(data, magic=m.REGTEST_MESSAGE_START):
    """Splits a byte string into whole messages; returns (messages, rest)."""
    out = []
    while len(data) >= HEADER_SIZE:
        name, length, checksum = parse_header(data[:HEADER_SIZE], magic)
        if len(data) < HEADER_SIZE + length:
            break
        payload = data[HEADER_SIZE:HEADER_SIZE + length]
        if m.sha256d(payload)[:4] != checksum:
            raise FramingError("checksum mismatch")
        out.append((name, payload))
        data = data[HEADER_SIZE + length:]
    return out, data


# Payloads ------------------------------------------------------------------


def ser_address(services=0, ip=b"\x00" * 16, port=0):
    """The address of a version message: services, 16 address bytes, port
    in big-endian order."""
    return struct.pack("<Q", services) + ip + struct.pack(">H", port)


def version_payload(nonce, start_height=0, services=NODE_NETWORK | NODE_WITNESS, relay=True,
                    user_agent=b"/e2e-peer:0.1/", version=PROTOCOL_VERSION, timestamp=None):
    return (struct.pack("<iQq", version, services, int(time.time()) if timestamp is None else timestamp)
            + ser_address() + ser_address(services) + struct.pack("<Q", nonce) + m.ser_bytes(user_agent)
            + struct.pack("<i", start_height) + (b"\x01" if relay else b"\x00"))


def parse_version(payload):
    """The fields of a received version message; the optional tail takes
    its defaults when absent."""
    f = io.BytesIO(payload)
    version, services, timestamp = struct.unpack("<iQq", m.read_exact(f, 20))
    f.read(26)
    fields = {"version": version, "services": services, "timestamp": timestamp,
              "nonce": 1, "user_agent": b"", "start_height": -1, "relay": True}
    rest = f.read()
    if len(rest) >= 26:
        rest = rest[26:]
        if len(rest) >= 8:
            fields["nonce"] = struct.unpack("<Q", rest[:8])[0]
            g = io.BytesIO(rest[8:])
            if g.getbuffer().nbytes:
                fields["user_agent"] = m.deser_bytes(g)
                tail = g.read()
                if len(tail) >= 4:
                    fields["start_height"] = struct.unpack("<i", tail[:4])[0]
                if len(tail) >= 5:
                    fields["relay"] = tail[4] != 0
    return fields


def headers_payload(headers):
    """Each header followed by a transaction count of 0."""
    return m.ser_compact_size(len(headers)) + b"".join(h.serialize_header() + b"\x00" for h in headers)


def parse_headers(payload):
    f = io.BytesIO(payload)
    out = []
    for _ in range(m.deser_compact_size(f)):
        out.append(m.BlockHeader.deserialize_header(f))
        if m.deser_compact_size(f) != 0:
            raise ValueError("headers message with transactions")
    return out


def inv_payload(items):
    """`items` are (type, hash) pairs."""
    return m.ser_compact_size(len(items)) + b"".join(struct.pack("<I", t) + h for t, h in items)


def parse_inv(payload):
    f = io.BytesIO(payload)
    return [(struct.unpack("<I", m.read_exact(f, 4))[0], m.read_exact(f, 32))
            for _ in range(m.deser_compact_size(f))]


def locator_payload(hashes, stop=b"\x00" * 32, version=PROTOCOL_VERSION):
    """getheaders / getblocks: version, the locator hashes, the stop hash."""
    return struct.pack("<I", version) + m.ser_compact_size(len(hashes)) + b"".join(hashes) + stop


# Connection ----------------------------------------------------------------


class Peer:
    """One connection to a node. Messages are read by recv(); the handshake
    answers the node's version with a verack."""

    def __init__(self, host, port, magic=m.REGTEST_MESSAGE_START, timeout=120):
        self.magic = magic
        self.sock = socket.create_connection((host, port), timeout=scaled(timeout))
        self.buffer = b""
        self.received = []
        self.peer_version = None

    def close(self):
        self.sock.close()

    def send(self, msg_type, payload=b""):
        self.sock.sendall(frame(msg_type, payload, self.magic))

    def send_raw(self, data):
        self.sock.sendall(data)

    def recv(self, timeout=None, answer_pings=True):
        """The next (type, payload); answers pings on the way unless told
        not to (a ping is then returned like any other message). A given
        `timeout` is the time left of the caller's own wait and is taken as
        it is; without one the wait is bounded by two minutes (scaled)."""
        if timeout is None:
            timeout = scaled(120)
        deadline = time.monotonic() + timeout
        while True:
            if self.received:
                name, payload = self.received.pop(0)
                if name == "ping" and answer_pings:
                    self.send("pong", payload)
                    continue
                return name, payload
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("no message within %.2fs" % timeout)
            self.sock.settimeout(remaining)
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("connection closed by the node")
            msgs, self.buffer = unframe(self.buffer + data, self.magic)
            self.received.extend(msgs)

    def wait_for(self, msg_type, timeout=120):
        """Skips other messages until one of `msg_type` arrives within
        `timeout` (scaled)."""
        deadline = deadline_after(timeout)
        while True:
            try:
                name, payload = self.recv(max(0.01, deadline - time.monotonic()))
            except TimeoutError:
                raise TimeoutError("no %r message within %.0fs" % (msg_type, scaled(timeout))) from None
            if name == msg_type:
                return payload

    def handshake(self, start_height=0, timeout=120):
        """Version and verack both ways; it returns once the node has taken
        our verack, so that the node counts the connection as made (until
        then, commands that address the peer by its id refuse it)."""
        self.send("version", version_payload(random.getrandbits(64), start_height))
        self.peer_version = parse_version(self.wait_for("version", timeout))
        self.send("verack")
        self.wait_for("verack", timeout)
        self.wait_for_own_pong(timeout)
        return self.peer_version

    def wait_for_own_pong(self, timeout=120):
        """Sends a ping and waits for its pong: the node handles one peer's
        messages in order, so every message sent before has been handled.
        Whatever else arrives meanwhile stays queued, in order, for recv()."""
        nonce = struct.pack("<Q", random.getrandbits(64))
        self.send("ping", nonce)
        deadline = deadline_after(timeout)
        kept = []
        try:
            while True:
                try:
                    name, payload = self.recv(max(0.01, deadline - time.monotonic()), answer_pings=False)
                except TimeoutError:
                    raise TimeoutError("no pong to our ping within %.0fs" % scaled(timeout)) from None
                if name == "pong" and payload == nonce:
                    return
                kept.append((name, payload))
        finally:
            self.received[:0] = kept

    def send_headers(self, headers):
        self.send("headers", headers_payload(headers))

    def send_block(self, block):
        self.send("block", block.serialize())

    def send_tx(self, tx):
        self.send("tx", tx.serialize())
