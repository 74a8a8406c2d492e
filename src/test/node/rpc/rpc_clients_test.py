#!/usr/bin/env python3
"""The JSON-RPC endpoint driven by ordinary clients, Python's http.client
and curl, logging in with the cookie file that the small server program
given as the first argument writes into a temporary data directory."""
import base64
import hmac
import hashlib
import http.client
import json
import os
import shutil
import socket
import stat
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
    def __init__(self, datadir, *options):
        self.port = free_port()
        os.umask(0o022)
        self.proc = subprocess.Popen([SERVER, f"-datadir={datadir}", f"-rpcport={self.port}", *options],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("ready"), line

    def command(self, cmd):
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def call(self, authorization, method, params=None, path="/", version=None):
        body = {"method": method, "id": 1}
        if params is not None:
            body["params"] = params
        if version:
            body["jsonrpc"] = version
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {"Content-Type": "application/json"}
        if authorization:
            headers["Authorization"] = authorization
        conn.request("POST", path, json.dumps(body), headers)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, (json.loads(data) if data else None)


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def main():
    datadir = tempfile.mkdtemp()
    try:
        salt = "0a1b2c3d"
        digest = hmac.new(salt.encode(), b"py-secret", hashlib.sha256).hexdigest()
        server = Server(datadir, f"-rpcauth=pyuser:{salt}${digest}")
        cookie_path = os.path.join(datadir, "regtest", ".cookie")
        mode = stat.S_IMODE(os.stat(cookie_path).st_mode)
        check(mode == 0o600, f"cookie mode {oct(mode)}")
        with open(cookie_path, "rb") as f:
            cookie = f.read()
        check(len(cookie) == 75 and cookie.startswith(b"__cookie__:"), cookie)
        user, password = cookie.decode().split(":", 1)
        auth = basic(user, password)

        # While warming up every call is refused with the status text.
        check(server.command("warmup Loading test data") == "ok", "warmup")
        status, reply = server.call(auth, "uptime")
        check(status == 500 and reply["error"] == {"code": -28, "message": "Loading test data"}, reply)
        check(server.command("finish") == "ok", "finish")

        status, reply = server.call(auth, "uptime", version="2.0")
        check(status == 200 and isinstance(reply["result"], int) and reply["result"] >= 0, reply)
        status, reply = server.call(auth, "help")
        check(status == 200 and reply["result"].startswith("== Control ==\n"), reply)
        status, reply = server.call(auth, "getrpcinfo")
        check([c["method"] for c in reply["result"]["active_commands"]] == ["getrpcinfo"], reply)
        status, reply = server.call(auth, "rpc.discover")
        names = [m["name"] for m in reply["result"]["methods"]]
        check(names == ["getopenrpcinfo", "getrpcinfo", "help", "rpc.discover", "stop", "uptime"], names)
        status, reply = server.call(basic("pyuser", "py-secret"), "uptime", path="/wallet/w")
        check(status == 200, (status, reply))
        status, reply = server.call(basic("pyuser", "wrong"), "uptime")
        check(status == 401 and reply is None, status)

        curl = shutil.which("curl")
        if curl:
            out = subprocess.run([curl, "-s", "--user", f"{user}:{password}", "--data-binary",
                                  '{"jsonrpc":"2.0","id":"c","method":"uptime","params":[]}',
                                  "-H", "content-type: application/json", f"http://127.0.0.1:{server.port}/"],
                                 capture_output=True, text=True, timeout=30, check=True).stdout
            check(json.loads(out)["id"] == "c", out)

        # "stop" asks to wait two seconds: the server stops meanwhile, and
        # the reply still comes after the whole wait.
        start = time.monotonic()
        status, reply = server.call(auth, "stop", [2000])
        check(status == 200 and reply["result"] == "Vornalith stopping", reply)
        check(time.monotonic() - start >= 2, "stop answered before its wait")
        line = server.proc.stdout.readline().strip()
        check(line == "stopped cookie=0", line)
        check(server.proc.wait(timeout=30) == 0, "exit code")
        check(not os.path.exists(cookie_path), "cookie left")
    finally:
        shutil.rmtree(datadir, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
