#!/usr/bin/env python3
"""The node's HTTP server driven by ordinary clients: Python's http.client
and curl, against the small server program given as the first argument."""
import http.client
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

SERVER = sys.argv[1]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Server:
    def __init__(self, *options):
        self.port = free_port()
        self.proc = subprocess.Popen([SERVER, f"-rpcport={self.port}", *options], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("ready"), line

    def command(self, cmd):
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().split()

    def connection(self, timeout=10):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def raw(self, timeout=10):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        if self.proc.poll() is None:
            assert self.command("quit")[0] == "ok"
        assert self.proc.wait(timeout=60) == 0, "server exit status"


def read_response(f):
    """One response from a binary file over a socket: (status, headers, body)."""
    status_line = f.readline().decode()
    assert status_line.startswith("HTTP/1."), repr(status_line)
    headers = []
    while True:
        line = f.readline().decode()
        if line in ("\r\n", ""):
            break
        name, value = line.rstrip("\r\n").split(": ", 1)
        headers.append((name, value))
    lengths = [v for n, v in headers if n.lower() == "content-length"]
    body = f.read(int(lengths[0])) if lengths else f.read()
    return int(status_line.split(" ")[1]), headers, body


def header(headers, name):
    values = [v for n, v in headers if n.lower() == name.lower()]
    return values[0] if values else None


def closed_by_peer(sock, within=5):
    sock.settimeout(within)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def start_slow_request(server, ms):
    """A GET of /sleep on its own connection and thread; join the thread,
    then read the (status, body) from the list."""
    result = []

    def run():
        conn = server.connection()
        conn.request("GET", f"/sleep?ms={ms}")
        r = conn.getresponse()
        result.append((r.status, r.read()))

    thread = threading.Thread(target=run)
    thread.start()
    return thread, result


def test_keep_alive_1000(server):
    conn = server.connection()
    peers = set()
    for i in range(1000):
        conn.request("POST", "/echo/k", body=f"body {i}")
        r = conn.getresponse()
        assert r.status == 200 and r.read() == f"body {i}".encode()
        assert r.getheader("X-Rest") == "/k" and r.getheader("X-Method") == "POST"
        peers.add(r.getheader("X-Peer"))
    assert len(peers) == 1, peers
    conn.close()


def test_http10(server):
    s = server.raw()
    s.sendall(b"GET /echo HTTP/1.0\r\n\r\n")
    status, headers, body = read_response(s.makefile("rb"))
    assert status == 200 and header(headers, "Date") is None and header(headers, "Content-Length") is None
    assert closed_by_peer(s)
    s.close()
    # With "Connection: keep-alive" the connection stays for a second request.
    s = server.raw()
    f = s.makefile("rb")
    for body in (b"one", b"two"):
        s.sendall(b"POST /echo HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Length: 3\r\n\r\n" + body)
        status, headers, got = read_response(f)
        assert status == 200 and got == body and header(headers, "Connection") == "keep-alive"
    s.close()


def test_pipelined_in_order(server):
    s = server.raw()
    requests = b"".join(
        b"POST /echo/%d HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (i, len(b"p%d" % i), b"p%d" % i)
        if i % 3 else b"GET /sleep?ms=30 HTTP/1.1\r\n\r\n" for i in range(30))
    s.sendall(requests)
    f = s.makefile("rb")
    for i in range(30):
        status, headers, body = read_response(f)
        assert status == 200
        assert body == (b"p%d" % i if i % 3 else b"slept"), (i, body)
    s.close()


def test_error_statuses(server):
    s = server.raw()
    s.sendall(b"GET / HTTP/1.1\r\nBad Header\r\n\r\n")
    status, headers, body = read_response(s.makefile("rb"))
    assert status == 400 and header(headers, "Cache-Control") == "no-store" and body == b""
    assert closed_by_peer(s)

    conn = server.connection()
    conn.request("GET", "/nothing")
    r = conn.getresponse()
    assert r.status == 404 and r.reason == "Not Found" and r.getheader("Cache-Control") == "no-store"
    r.read()
    conn.request("OPTIONS", "/echo")
    r = conn.getresponse()
    assert r.status == 405 and r.getheader("Cache-Control") == "no-store"
    r.read()
    for path, body in (("/throw", b"handler failed"), ("/noreply", b"No reply from the request handler")):
        conn = server.connection()
        conn.request("GET", path)
        r = conn.getresponse()
        assert r.status == 500 and r.read() == body
        assert r.getheader("Connection") == "close" and r.getheader("Cache-Control") == "no-store"
    # The oversized body is refused before its data, and the client that
    # keeps sending still reads the answer.
    s = server.raw()
    s.sendall(b"POST /echo HTTP/1.1\r\nContent-Length: 40000000\r\n\r\n" + b"x" * 200000)
    status, headers, body = read_response(s.makefile("rb"))
    assert status == 413 and header(headers, "Cache-Control") == "no-store"
    assert closed_by_peer(s)


def test_work_queue_full():
    server = Server("-rpcthreads=1", "-rpcworkqueue=1")
    try:
        slow = []
        for _ in range(2):
            slow.append(start_slow_request(server, 1500))
            time.sleep(0.3)
        conn = server.connection()
        conn.request("GET", "/echo")
        r = conn.getresponse()
        assert r.status == 503 and r.read() == b"Work queue depth exceeded"
        assert r.getheader("Cache-Control") == "no-store"
        for t, result in slow:
            t.join()
            assert result == [(200, b"slept")], result
    finally:
        server.close()


def test_timeouts():
    server = Server("-rpcservertimeout=1")
    try:
        t, result = start_slow_request(server, 3000)
        silent = server.raw()
        start = time.monotonic()
        assert closed_by_peer(silent, within=10)
        waited = time.monotonic() - start
        assert 1 <= waited < 4, waited
        # One byte a little faster than the timeout, far below the minimum
        # rate, does not keep a request open beyond the timeout of its first
        # byte: it is answered 408, then closed.
        drip = server.raw()
        stop = threading.Event()

        def send_drip():
            for c in b"GET /echo HTTP/1.1\r\nX-Slow: " + b"a" * 40:
                if stop.is_set():
                    return
                try:
                    drip.send(bytes([c]))
                except OSError:
                    return
                time.sleep(0.5)

        sender = threading.Thread(target=send_drip)
        start = time.monotonic()
        sender.start()
        try:
            drip.settimeout(10)
            status, _, _ = read_response(drip.makefile("rb"))
            waited = time.monotonic() - start
        finally:
            stop.set()
            sender.join()
        assert status == 408, status
        assert 1 <= waited < 6, waited
        assert closed_by_peer(drip, within=5)
        # A steady upload that takes several timeouts, at four times the
        # minimum rate, is received whole and answered.
        up = server.raw()
        body = os.urandom(16384)
        head = b"POST /echo HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body)
        start = time.monotonic()
        for i in range(0, len(body), 512):
            up.sendall((head if i == 0 else b"") + body[i:i + 512])
            time.sleep(0.125)
        assert time.monotonic() - start > 3
        up.settimeout(10)
        status, _, echoed = read_response(up.makefile("rb"))
        assert status == 200 and echoed == body, (status, len(echoed))
        t.join()
        assert result == [(200, b"slept")], result
    finally:
        server.close()


def test_interrupt_stop_restart():
    server = Server()
    try:
        # A connection the server closes leaves its port in TIME_WAIT.
        s = server.raw()
        s.sendall(b"GET /echo HTTP/1.0\r\n\r\n")
        read_response(s.makefile("rb"))
        assert closed_by_peer(s)
        # The 16 workers and the sockets thread (named once they run), all
        # joined by the stop (the interrupt lets idle workers end).
        deadline = time.monotonic() + 5
        while server.command("threads") != ["ok", "17"] and time.monotonic() < deadline:
            time.sleep(0.05)
        assert server.command("threads") == ["ok", "17"]
        t, result = start_slow_request(server, 1500)
        time.sleep(0.4)
        assert server.command("interrupt") == ["ok"]
        conn = server.connection()
        conn.request("GET", "/echo")
        r = conn.getresponse()
        assert r.status == 503 and r.read() == b"" and r.getheader("Cache-Control") == "no-store"
        t.join()
        assert result == [(200, b"slept")], result
        reply = server.command("stop")
        assert reply == ["ok", "0"], f"server threads left after stop: {reply}"
        reply = server.command("start")
        assert reply[0] == "ok" and int(reply[1]) < 1000, reply
        conn = server.connection()
        conn.request("POST", "/echo", body="again")
        assert conn.getresponse().read() == b"again"
    finally:
        server.close()


def curl(*args):
    return subprocess.run(["curl", "-sS", *args], capture_output=True, timeout=60)


def test_curl(server):
    out = curl("-v", server.url("/echo/a"), server.url("/echo/b"))
    assert out.returncode == 0, out.stderr
    assert re.search(rb"Re-?using existing connection", out.stderr), out.stderr
    out = curl("--http1.0", "-D", "-", server.url("/echo"))
    assert out.returncode == 0 and out.stdout.startswith(b"HTTP/1.0 200 OK\r\n"), out.stdout
    assert b"\r\nDate:" not in out.stdout
    out = curl("-X", "OPTIONS", "-w", "%{http_code}", "-o", "/dev/null", server.url("/echo"))
    assert out.stdout == b"405", out.stdout
    with tempfile.TemporaryDirectory() as tmp:
        # Bodies of this size make curl ask "Expect: 100-continue" first.
        big = os.path.join(tmp, "big")
        with open(big, "wb") as f:
            f.write(os.urandom(1 << 21))
        got = os.path.join(tmp, "got")
        out = curl("-v", "--data-binary", "@" + big, "-o", got, "-w", "%{http_code}", server.url("/echo"))
        assert out.stdout == b"200", (out.stdout, out.stderr)
        assert b"100 Continue" in out.stderr
        assert open(got, "rb").read() == open(big, "rb").read()
        huge = os.path.join(tmp, "huge")
        with open(huge, "wb") as f:
            f.truncate(40_000_000)
        out = curl("--data-binary", "@" + huge, "-o", "/dev/null", "-w", "%{http_code}", server.url("/echo"))
        assert out.stdout == b"413", (out.stdout, out.stderr)


def main():
    failures = []
    shared = Server("-rpcservertimeout=5")
    tests = [(test_keep_alive_1000, shared), (test_http10, shared), (test_pipelined_in_order, shared),
             (test_error_statuses, shared), (test_curl, shared), (test_work_queue_full, None),
             (test_timeouts, None), (test_interrupt_stop_restart, None)]
    for test, server in tests:
        start = time.monotonic()
        try:
            test(server) if server else test()
            print(f"ok   {test.__name__} ({time.monotonic() - start:.1f}s)")
        except Exception as e:  # noqa: BLE001 - every failure is reported
            failures.append(test.__name__)
            print(f"FAIL {test.__name__}: {type(e).__name__}: {e}")
    shared.close()
    if failures:
        print("failed:", ", ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
