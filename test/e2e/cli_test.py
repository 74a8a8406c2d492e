"""zarnock-cli run as a program against real zarnockd nodes on regtest:
start-up and options, exit codes and streams, authentication and its 401
reasons, -rpcwait, the secrets from standard input (on pipes and on a
pseudo-terminal), the command line of a waiting client and command words
that are not UTF-8; and against a fake HTTP server for what a node never
sends."""

import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import termios
import threading
import time
import unittest
import urllib.parse

from framework.deadline import deadline_after, scaled
from framework import mining, private_keys
from framework.node import TestNode, cli_path, free_port
from framework.rpc import RpcClient, call_named


def run_cli(*args, stdin=None, timeout=120):
    result = subprocess.run([cli_path()] + list(args), input=stdin, capture_output=True, timeout=timeout)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


class FakeHTTPServer:
    """Answers each connection with one canned response (or the response
    that a function of the request line and body gives) and keeps the
    requests it received."""

    def __init__(self, response):
        self.response = response if callable(response) else (lambda line, body: response)
        self.requests = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                head, _, body = data.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                while len(body) < length:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    body += chunk
                self.requests.append((head.decode(), body.decode()))
                conn.sendall(self.response(head.decode().split("\r\n")[0], body.decode()))

    def close(self):
        # The serving thread ends before the descriptor is freed. A thread
        # left behind in accept on a closed listener can have read its number
        # before the close; once the next test's server is given that number,
        # the thread accepts that test's clients and answers them with this
        # server's reply. Shutting the listener down wakes the accept.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(scaled(120))
        if self.thread.is_alive():
            raise AssertionError("the fake server's thread did not end within two minutes of its close")
        self.listener.close()


class CliStartupTest(unittest.TestCase):
    """What the client answers before it talks to any node."""

    def setUp(self):
        self.datadir = tempfile.mkdtemp(prefix="zarnock_e2e_cli_")

    def tearDown(self):
        shutil.rmtree(self.datadir, ignore_errors=True)

    def test_table(self):
        missing = os.path.join(self.datadir, "missing")
        afile = os.path.join(self.datadir, "afile")
        with open(afile, "w") as f:
            f.write("not a folder")
        d = "-datadir=" + self.datadir
        cases = [
            # (args, exit code, stdout start or None, exact stderr or prefix)
            ((), 1, "Vornalith RPC client version ", "Error: too few parameters\n"),
            (("-help",), 0, "Vornalith RPC client version ", ""),
            (("-h",), 0, "Vornalith RPC client version ", ""),
            (("-?",), 0, "Vornalith RPC client version ", ""),
            ((d, "-regtest", "-wallet=x", "getblockcount"), 1, "",
             "Error parsing command line arguments: Invalid parameter -wallet=<1 character>\n"),
            (("-datadir=" + missing, "getblockcount"), 1, "",
             "Error: Specified data directory \"%s\" does not exist.\n" % missing),
            # The configuration file is named, with the system's reason.
            ((d, "-conf=" + missing, "getblockcount"), 1, "",
             "Error reading configuration file: specified config file \"%s\" could not be opened: No such file or "
             "directory (2).\n" % missing),
            # There, but no folder: said so, as the node says it.
            (("-datadir=" + afile, "getblockcount"), 1, "",
             "Error: Specified data directory \"%s\" is not a directory.\n" % afile),
            ((d, "-regtest", "-testnet", "getblockcount"), 1, "",
             "Error: Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one. "
             "Given: -regtest on the command line, -testnet on the command line.\n"),
            ((d, "-chain=nosuch", "getblockcount"), 1, "", "Error: Unknown chain nosuch.\n"),
            ((d, "-regtest", "-rpcport=0", "getblockcount"), 1, "",
             "error: Invalid port provided in -rpcport: 0\n"),
            ((d, "-regtest", "-rpcport=65536", "getblockcount"), 1, "",
             "error: Invalid port provided in -rpcport: 65536\n"),
            ((d, "-regtest", "-rpcconnect=127.0.0.1:0", "getblockcount"), 1, "",
             "error: Invalid port provided in -rpcconnect: 127.0.0.1:0\n"),
            ((d, "-regtest", "-rpcconnect=127.0.0.1:", "getblockcount"), 1, "",
             "error: Invalid port provided in -rpcconnect: 127.0.0.1:\n"),
            # A URL with its user and password: refused before anything is
            # sent, the value not shown.
            *[((d, "-regtest", "-rpcconnect=" + url, "getblockcount"), 1, "",
               "error: Invalid -rpcconnect: the value (%d characters, not shown) holds a \"@\", as a user's name "
               "and password before a host do; -rpcconnect takes <host>[:<port>] only: give the user with "
               "-rpcuser and the password with -rpcpassword (or -stdinrpcpass)\n" % len(url))
              for url in ("http://alice:Hunter2PasswordLong@127.0.0.1:1/", "alice:Hunter2@127.0.0.1")],
            ((d, "-regtest", "-ipcconnect=unix", "getblockcount"), 1, "",
             "error: zarnock-cli was not built with IPC support\n"),
            ((d, "-regtest", "-rpcconnect=127.0.0.1", "-ipcconnect=unix", "getblockcount"), 1, "",
             "error: -rpcconnect and -ipcconnect options cannot both be enabled\n"),
            ((d, "-regtest", "-getinfo", "-netinfo"), 1, "",
             "error: Only one of -getinfo, -netinfo may be specified.\n"),
            ((d, "-regtest"), 1, "", "error: too few parameters (need at least command)\n"),
            ((d, "-regtest", "-stdinwalletpassphrase", "getbalance"), 1, "",
             "error: -stdinwalletpassphrase is only applicable for walletpassphrase(change); the passphrase of "
             "another method (encryptwallet, createwallet, migratewallet) is given with -stdin, which reads the "
             "method's parameters from standard input, one on each line\n"),
            ((d, "-regtest", "-addrinfo", "x"), 1, "", "error: -addrinfo takes no arguments\n"),
        ]
        for negated in ("-nodatadir", "-nocolor", "-norpcwaittimeout", "-rpcid"):
            cases.append(((d, "-regtest", negated, "getblockcount"), 1, "", "Error parsing command line arguments: "))
        for args, code, out_start, err in cases:
            with self.subTest(args=args):
                got_code, out, got_err = run_cli(*args)
                self.assertEqual(got_code, code, got_err)
                self.assertTrue(out.startswith(out_start), out[:200])
                if err.endswith("\n"):
                    self.assertEqual(got_err, err)
                else:
                    self.assertTrue(got_err.startswith(err), got_err)

    def test_help_lists_options_and_ports(self):
        code, out, _ = run_cli("-help")
        self.assertEqual(code, 0)
        self.assertIn("Usage: zarnock-cli [options] <command> [params]", out)
        self.assertIn("(default: 19332, testnet: 18332, testnet4: 48332, signet: 38332, regtest: 18443)",
                      " ".join(out.split()))
        self.assertIn("  -help\n", out)
        self.assertNotIn("  -h\n", out)
        self.assertNotIn("  -?\n", out)
        self.assertIn("CLI Commands:", out)
        self.assertNotIn("-regtest", out)

    def test_version_wins_over_help_and_method(self):
        code, out, err = run_cli("-version", "-help", "getblockcount")
        self.assertEqual((code, err), (0, ""))
        self.assertIn("Copyright (C)", out)
        self.assertNotIn("Usage:", out)

    def test_a_chain_in_the_configuration_file_beside_regtest_is_refused(self):
        """A -chain in the configuration file, in its default section or in
        the section of the network the command line chose, is refused with
        the places of both, before any connection is tried."""
        combination = ("Error: Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. "
                       "Can use at most one. Given: -regtest on the command line, -chain ")
        for conf, where in [("chain=main\n", "in the configuration file"),
                            ("[regtest]\nchain=regtest\n", "in the [regtest] section of the configuration file")]:
            with self.subTest(conf=conf):
                with open(os.path.join(self.datadir, "zarnock.conf"), "w") as f:
                    f.write(conf)
                self.assertEqual(run_cli("-datadir=" + self.datadir, "-regtest", "getblockcount"),
                                 (1, "", combination + where + ".\n"))

    def test_daemon_option_in_configuration_file_is_ignored(self):
        with open(os.path.join(self.datadir, "zarnock.conf"), "w") as f:
            f.write("regtest=1\nwallet=x\nrpcport=1\n")
        # The top-section -rpcport applies to the main network only, so the
        # regtest default port is used and refused there.
        code, _, err = run_cli("-datadir=" + self.datadir, "-rpcconnect=127.0.0.1:%d" % free_port(),
                               "getblockcount")
        self.assertEqual(code, 1)
        self.assertIn("Could not connect to the server", err)
        self.assertNotIn("Invalid", err)


class FakeServerCase(unittest.TestCase):
    """A regtest configuration of the client's own and the fake servers of
    one test, closed at its end."""

    def setUp(self):
        self.datadir = tempfile.mkdtemp(prefix="zarnock_e2e_cli_")
        with open(os.path.join(self.datadir, "zarnock.conf"), "w") as f:
            f.write("regtest=1\n")
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.close()
        shutil.rmtree(self.datadir, ignore_errors=True)


class CliFakeServerTest(FakeServerCase):
    """Requests and replies that a node does not produce on its own."""

    def serve(self, status, body, headers=""):
        response = ("HTTP/1.1 %s\r\nContent-Length: %d\r\n%s\r\n" % (status, len(body), headers)).encode() + body
        server = FakeHTTPServer(response)
        self.servers.append(server)
        return server

    def cli(self, server, *args):
        return run_cli("-datadir=" + self.datadir, "-rpcpassword=pw", "-rpcuser=u",
                       "-rpcport=%d" % server.port, *args)

    def test_request_form_id_and_wallet_endpoint(self):
        server = self.serve("200 OK", b'{"result":"abc","error":null,"id":"7"}')
        code, out, err = self.cli(server, "-rpcid=7", "-rpcwallet=a b/c-._~", "getblockhash", "3")
        self.assertEqual((code, out, err), (0, "abc\n", ""))
        head, body = server.requests[0]
        lines = head.split("\r\n")
        self.assertEqual(lines[0], "POST /wallet/a%20b%2Fc-._~ HTTP/1.1")
        self.assertIn("Connection: close", lines)
        self.assertIn("Content-Type: application/json", lines)
        self.assertIn("Authorization: Basic dTpwdw==", lines)
        self.assertEqual(body, '{"method":"getblockhash","params":[3],"id":"7","jsonrpc":"2.0"}\n')

    def test_named_params_and_default_id(self):
        server = self.serve("200 OK", b'{"result":null,"error":null,"id":"1"}')
        code, out, err = self.cli(server, "-named", "getblock", "h", "verbosity=2")
        self.assertEqual((code, out, err), (0, "", ""))
        self.assertEqual(json.loads(server.requests[0][1]),
                         {"method": "getblock", "params": {"verbosity": 2, "args": ["h"]}, "id": "1",
                          "jsonrpc": "2.0"})

    def test_error_replies_and_exit_codes(self):
        cases = [
            ("404 Not Found", {"result": None, "error": {"code": -32601, "message": "Method not found"}, "id": "1"},
             32601 & 255, "error code: -32601\nerror message:\nMethod not found\n"),
            ("500 Internal Server Error", {"result": None, "error": {"code": -19, "message": "Wallet file not specified."},
                                          "id": "1"}, 19,
             "error code: -19\nerror message:\nWallet file not specified. Or for the CLI, specify the "
             "\"-rpcwallet=<walletname>\" option before the command (run \"zarnock-cli -h\" for help or "
             "\"zarnock-cli listwallets\" to see which wallets are currently loaded).\n"),
            # Codes whose status would read as success exit 1.
            ("500 Internal Server Error", {"result": None, "error": {"code": 0, "message": "zero"}, "id": "1"}, 1,
             "error code: 0\nerror message:\nzero\n"),
            ("500 Internal Server Error", {"result": None, "error": {"code": -512, "message": "m"}, "id": "1"}, 1,
             "error code: -512\nerror message:\nm\n"),
            ("200 OK", {"result": None, "error": {"message": "no code"}, "id": "1"}, 1, "error: "),
            ("200 OK", {"result": None, "error": "text", "id": "1"}, 1, "error: "),
        ]
        for status, reply, code, err in cases:
            with self.subTest(reply=reply):
                server = self.serve(status, json.dumps(reply).encode())
                got_code, out, got_err = self.cli(server, "anything")
                self.assertEqual(out, "")
                self.assertEqual(got_code, code)
                if len(err) > len("error: "):
                    self.assertEqual(got_err, err)
                else:
                    self.assertTrue(got_err.startswith(err) and len(got_err) > len(err), got_err)

    def test_results_print_forms(self):
        cases = [(b'{"result":12,"error":null,"id":"1"}', "12\n"),
                 (b'{"result":{"a":[1]},"error":null,"id":"1"}', '{\n  "a": [\n    1\n  ]\n}\n')]
        for body, out in cases:
            server = self.serve("200 OK", body)
            self.assertEqual(self.cli(server, "x"), (0, out, ""))

    def test_http_failures(self):
        cases = [
            ("503 Service Unavailable", b"busy", "error: Server response: busy\n"),
            ("403 Forbidden", b"{}", "error: server returned HTTP error 403\n"),
            ("200 OK", b"", "error: no response from server\n"),
            ("200 OK", b"not json", "error: couldn't parse reply from server\n"),
            ("200 OK", b"{}", "error: expected reply to have result, error and id properties\n"),
        ]
        for status, body, err in cases:
            with self.subTest(status=status, body=body):
                server = self.serve(status, body) if body else FakeHTTPServer(
                    ("HTTP/1.1 %s\r\n\r\n" % status).encode())
                if not body:
                    self.servers.append(server)
                self.assertEqual(self.cli(server, "x"), (1, "", err))

    def test_transport_table(self):
        ok = b"HTTP/1.1 200 OK\r\n"
        reply = b'{"result":"r","error":null,"id":"1"}'
        cases = [
            ("sized, more after it", ok + b"Content-Length: %d\r\n\r\n" % len(reply) + reply + b"trailing", 0, None),
            ("chunked", ok + b"Transfer-Encoding: chunked\r\n\r\n5;x=1\r\n" + reply[:5] + b"\r\n%x\r\n"
             % (len(reply) - 5) + reply[5:] + b"\r\n0\r\n\r\n", 0, None),
            ("until close", ok + b"\r\n" + reply, 0, None),
            ("length 0 until close", ok + b"Content-Length: 0\r\n\r\n" + reply, 0, None),
            ("bad status code", b"HTTP/1.1 2x0 OK\r\n\r\n", 1, "HTTP error: Invalid status code"),
            ("short status line", b"HTTP/1.1 20\r\n\r\n", 1, "HTTP error: Invalid status line"),
            ("no HTTP/", b"XTTP/1.1 200 OK\r\n\r\n", 1, "HTTP error: Invalid status line"),
            ("header without colon", ok + b"Broken\r\n\r\n", 1, "HTTP error: Header missing colon (:)"),
            ("empty header name", ok + b": v\r\n\r\n", 1, "HTTP error: Empty header name"),
            ("bad length", ok + b"Content-Length: x\r\n\r\n", 1, "HTTP error: Invalid Content-Length"),
            ("bad chunk size", ok + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n", 1, "HTTP error: Invalid chunk size"),
            ("closed inside a sized body", ok + b"Content-Length: 100\r\n\r\nabc", 1, "EOF"),
            ("endless headers", ok + b"X: " + b"a" * (1 << 20) + b"\r\n", 1, "HTTP error: Header block too large"),
        ]
        for what, response, code, failure in cases:
            with self.subTest(what=what):
                server = FakeHTTPServer(response)
                self.servers.append(server)
                got_code, out, err = self.cli(server, "x")
                self.assertEqual(got_code, code, err)
                if failure is None:
                    self.assertEqual((out, err), ("r\n", ""))
                else:
                    self.assertTrue(err.startswith("error: Error while attempting to communicate with server "
                                                   "127.0.0.1:%d (%s)\n" % (server.port, failure)), err)

    def test_silent_server_runs_into_the_client_timeout(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        try:
            port = listener.getsockname()[1]
            code, _, err = run_cli("-datadir=" + self.datadir, "-rpcpassword=pw", "-rpcport=%d" % port,
                                   "-rpcclienttimeout=1", "x")
            self.assertEqual(code, 1)
            self.assertTrue(err.startswith("error: Error while attempting to communicate with server 127.0.0.1:%d "
                                           "(timeout)\n" % port), err)
        finally:
            listener.close()

    def test_conversion_through_the_client(self):
        h = "00" * 32
        cases = [
            ((), "getblock", [h, "2"], [h, 2]),
            ((), "getblock", [h, "true"], [h, True]),
            ((), "sendtoaddress", ["a", "0.10000000"], '["a",0.10000000]'),
            ((), "getblock", [""], [""]),
            ((), "getblockstats", ["1000"], [1000]),
            ((), "getblockstats", [h], [h]),
            ((), "dumptxoutset", ["p", "t", '{"rollback":5}'], ["p", "t", {"rollback": 5}]),
            (("-named",), "dumptxoutset", ["rollback=" + h], {"rollback": h}),
            (("-named",), "dumptxoutset", ["rollback=100"], {"rollback": 100}),
            (("-named",), "getblock", [h, "verbosity=2"], {"verbosity": 2, "args": [h]}),
            (("-named",), "sendtoaddress", ["address=a", "amount=0.1", "amount=0.2"], '{"address":"a","amount":0.2}'),
            (("-named",), "verifymessage", ["a", "SGVsbG8=", "m"], {"args": ["a", "SGVsbG8=", "m"]}),
            (("-named",), "createrawtransaction", ['[{"a":"x=y"}]'], {"args": [[{"a": "x=y"}]]}),
            (("-named",), "nosuch", ["x=1"], {"x": "1"}),
            (("-named",), "nosuch", ["=5"], {"": "5"}),
            (("-named",), "getblockhash", ["args=x", "7"], '{"args":"x","args":[7]}'),
            ((), "echojson", [str(i) for i in range(11)], list(range(10)) + ["10"]),
            ((), "createwallet", ["w", "true", "false", "p", "true"], ["w", True, False, "p", True]),
        ]
        server = self.serve("200 OK", b'{"result":null,"error":null,"id":"1"}')
        for options, method, words, params in cases:
            with self.subTest(method=method, words=words):
                self.assertEqual(self.cli(server, *options, method, *words), (0, "", ""))
                sent = server.requests[-1][1]
                if isinstance(params, str):
                    # Digits and repeated members as sent, which a parse would lose.
                    self.assertIn('"params":%s,' % params, sent)
                else:
                    self.assertEqual(json.loads(sent)["params"], params)
        for options, method, words, err in [((), "sendtoaddress", ["a", "abc"], "error: Error parsing JSON: abc\n"),
                                            ((), "getblockhash", [""], "error: Error parsing JSON: \n"),
                                            (("-named",), "getblock", ["verbosity=x"], "error: Error parsing JSON: x\n")]:
            count = len(server.requests)
            self.assertEqual(self.cli(server, *options, method, *words), (1, "", err))
            self.assertEqual(len(server.requests), count)

    def test_malformed_response_names_the_transport_error(self):
        server = FakeHTTPServer(b"HTTP/1.1 2x0 OK\r\n\r\n")
        self.servers.append(server)
        code, _, err = self.cli(server, "x")
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("error: Error while attempting to communicate with server 127.0.0.1:%d "
                                       "(HTTP error: Invalid status code)\n\nMake sure the zarnockd server is running"
                                       % server.port), err)

    def test_stdin_words_and_their_order(self):
        server = self.serve("200 OK", b'{"result":null,"error":null,"id":"1"}')
        cases = [
            (("-stdinwalletpassphrase", "walletpassphrase", "60"), b"pass phrase\n", ["pass phrase", 60]),
            (("-stdinwalletpassphrase", "walletpassphrasechange", "new"), b"old\nignored\n", ["old", "new"]),
            (("-stdinwalletpassphrase", "-stdin", "walletpassphrase"), b"p=1\n60\n", ["p=1", 60]),
            (("-stdin", "getblockhash"), b"7\n", [7]),
            (("-named", "-stdin", "getblock"), b"h\nverbosity=0\n", {"verbosity": 0, "args": ["h"]}),
            # Under -named a passphrase read from standard input that holds
            # "=" goes in whole as the first positional value: never split
            # at it, nor its start taken (and shown) as a slip of a
            # parameter's name, and a positional timeout still follows it.
            (("-named", "-stdinwalletpassphrase", "walletpassphrase", "timeout=60"), b"Passphrase1=x\n",
             {"timeout": 60, "args": ["Passphrase1=x"]}),
            (("-named", "-stdinwalletpassphrase", "walletpassphrase", "60"), b"Passphrase1=x\n",
             {"args": ["Passphrase1=x", 60]}),
            (("-named", "-stdinwalletpassphrase", "walletpassphrasechange", "newpassphrase=n"), b"timeout=5\n",
             {"newpassphrase": "n", "args": ["timeout=5"]}),
            (("-named", "-stdinwalletpassphrase", "walletpassphrase", "timeout=60"), b"plain\n",
             {"timeout": 60, "args": ["plain"]}),
        ]
        for args, stdin, params in cases:
            with self.subTest(args=args):
                code, out, err = run_cli("-datadir=" + self.datadir, "-rpcpassword=pw",
                                         "-rpcport=%d" % server.port, *args, stdin=stdin)
                self.assertEqual((code, out, err), (0, "", ""))
                self.assertEqual(json.loads(server.requests[-1][1])["params"], params)
        # With -stdinrpcpass the first line is the password, the next the
        # passphrase; no prompt is written on pipes.
        code, out, err = run_cli("-datadir=" + self.datadir, "-rpcuser=u", "-stdinrpcpass", "-stdinwalletpassphrase",
                                 "-rpcport=%d" % server.port, "walletpassphrase", "60", stdin=b"pw2\nphrase\n")
        self.assertEqual((code, out, err), (0, "", ""))
        head, body = server.requests[-1]
        self.assertIn("Authorization: Basic dTpwdzI=", head.split("\r\n"))
        self.assertEqual(json.loads(body)["params"], ["phrase", 60])

    def test_a_value_given_to_a_standard_input_switch_is_refused_unseen(self):
        # "-stdinrpcpass=<word>" would be read as off, and the word is most
        # likely the password typed there: refused before anything is read
        # or sent, the value by its length. A number keeps the switch's
        # reading.
        server = self.serve("200 OK", b'{"result":0,"error":null,"id":"1"}')
        for option in ("-stdinrpcpass", "-stdinwalletpassphrase"):
            for value in ("Hx9Kq2WvZp", "yes"):
                with self.subTest(option=option, value=value):
                    code, out, err = run_cli("-datadir=" + self.datadir, "-rpcuser=u", "-rpcport=%d" % server.port,
                                             "%s=%s" % (option, value), "walletpassphrase", "60",
                                             stdin=b"pw\nphrase\n")
                    self.assertEqual((code, out), (1, ""))
                    self.assertEqual(err, "error: %s takes no value but 0 or 1: the value given (%d characters) "
                                          "is not shown, as it may be the secret; write %s alone and give the "
                                          "secret on standard input. Nothing was sent.\n"
                                     % (option, len(value), option))
        self.assertEqual(server.requests, [])
        code, out, err = run_cli("-datadir=" + self.datadir, "-rpcuser=u", "-rpcport=%d" % server.port,
                                 "-stdinrpcpass=1", "getblockcount", stdin=b"pw2\n")
        self.assertEqual((code, out, err), (0, "0\n", ""))
        self.assertIn("Authorization: Basic dTpwdzI=", server.requests[-1][0].split("\r\n"))

    def test_options_in_the_wrong_place_send_nothing(self):
        # A password written after a space would be the method's name, sent
        # and logged; an option written after the method would be a value
        # (encryptwallet -stdin encrypted the wallet with "-stdin"). Neither
        # is sent, and no value after an option's "=" is shown.
        server = self.serve("200 OK", b'{"result":null,"error":null,"id":"1"}')
        after = ('error: a word after the method\'s name is the option %s of zarnock-cli, which is read only before '
                 'the method\'s name; it would be taken as a value (a passphrase, say). Nothing was sent. Write the '
                 'option before the method; to pass a value that begins with %s, give it on standard input with '
                 '-stdin. (The method\'s name is the first word after the options: an option\'s value written after '
                 'a blank, as in -rpcwallet <name>, is taken as it; write -rpcwallet=<name>.)\n')
        cases = [
            (("-rpcpassword", "Secret_r1", "getblockcount"),
             "Error: -rpcpassword is given without a value; write it as -rpcpassword=<password> (a password "
             "written after a space would be taken as the method's name and sent to the node). Nothing was sent. "
             "Better still, give it with -stdinrpcpass.\n"),
            (("--rpcpassword", "Secret_r1", "getblockcount"), None),
            # An empty value would use the cookie, and send the word after it.
            (("-rpcpassword=", "Secret_r1", "getblockcount"), None),
            # Options are read whatever their letters' case.
            (("-RPCPASSWORD", "Secret_r1", "getblockcount"), None),
            (("--RpcPassword=", "Secret_r1", "getblockcount"), None),
            (("-rpcwallet=e", "encryptwallet", "-STDIN"), after % ("-stdin", "-stdin")),
            (("-rpcwallet=e", "encryptwallet", "-stdin"), after % ("-stdin", "-stdin")),
            (("walletpassphrasechange", "old", "--stdinwalletpassphrase"),
             after % ("-stdinwalletpassphrase", "-stdinwalletpassphrase")),
            (("encryptwallet", "-rpcpassword=Secret_r1"), after % ("-rpcpassword", "-rpcpassword")),
            # A negated option is the client's too.
            (("-rpcwallet=e", "encryptwallet", "-nostdin"), after % ("-nostdin", "-nostdin")),
            (("getblockcount", "-NoRpcPassword"), after % ("-norpcpassword", "-norpcpassword")),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                code, out, err = run_cli("-datadir=" + self.datadir, "-rpcuser=u", "-rpcport=%d" % server.port,
                                         *args, stdin=b"Stdin_r1\n")
                self.assertEqual(code, 1)
                self.assertEqual(out, "")
                if expected is not None:
                    self.assertEqual(err, expected)
                self.assertNotIn("Secret_r1", err)
        self.assertEqual(server.requests, [])
        # A word that only begins with "-" is a value as ever.
        code, out, err = run_cli("-datadir=" + self.datadir, "-rpcpassword=pw", "-rpcport=%d" % server.port,
                                 "getblockhash", "-1")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(json.loads(server.requests[-1][1])["params"], [-1])

    def test_two_ports_warning_uses_rpcport(self):
        server = self.serve("200 OK", b'{"result":1,"error":null,"id":"1"}')
        code, out, err = run_cli("-datadir=" + self.datadir, "-rpcpassword=pw",
                                 "-rpcconnect=127.0.0.1:1", "-rpcport=%d" % server.port, "x")
        self.assertEqual((code, out), (0, "1\n"))
        self.assertEqual(err, "Warning: Port specified in both -rpcconnect and -rpcport. Using -rpcport %d\n"
                         % server.port)

    def test_generate_reports_the_address_error(self):
        server = self.serve("404 Not Found", b'{"result":null,"error":{"code":-32601,"message":"Method not found"},'
                                             b'"id":"1"}')
        code, _, err = self.cli(server, "-generate", "0")
        self.assertEqual((code, err), (32601 & 255, "error code: -32601\nerror message:\nMethod not found\n"))
        self.assertEqual(len(server.requests), 1)
        self.assertIn('"method":"getnewaddress"', server.requests[0][1])

    def test_generate_argument_rules(self):
        server = self.serve("200 OK", b'{"result":"addr1","error":null,"id":"1"}')
        code, _, err = self.cli(server, "-generate", "1", "2", "3")
        self.assertEqual((code, err), (1, "error: too many arguments (maximum 2 for nblocks and maxtries)\n"))
        code, _, err = self.cli(server, "-generate", "0")
        self.assertEqual((code, err), (1, "error: the first argument (number of blocks to generate, default: 1) "
                                          "must be an integer value greater than zero\n"))
        code, _, err = self.cli(server, "-generate", "x")
        self.assertEqual((code, err), (1, "error: Error parsing JSON: x\n"))
        # Each run asked for an address first and sent nothing else.
        self.assertEqual(len(server.requests), 3)

    def test_generate_request_and_result(self):
        # The same canned reply serves both calls: the address, then the
        # block list as "result".
        server = self.serve("200 OK", b'{"result":["h1"],"error":null,"id":1}')
        code, out, err = self.cli(server, "-generate", "4", "1000")
        # The address reply is not a string: the client says so.
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("error: "), err)
        server = self.serve("200 OK", b'{"result":"addr1","error":null,"id":1}')
        code, out, err = self.cli(server, "-generate", "4", "1000")
        self.assertEqual(code, 0, err)
        self.assertEqual(json.loads(out), {"address": "addr1", "blocks": "addr1"})
        self.assertEqual(json.loads(server.requests[1][1]),
                         {"method": "generatetoaddress", "params": [4, "addr1", 1000], "id": 1, "jsonrpc": "2.0"})
        code, out, err = self.cli(server, "-generate")
        self.assertEqual(json.loads(server.requests[3][1])["params"], [1, "addr1"])

    def test_addrinfo_totals(self):
        server = self.serve("200 OK", json.dumps({"result": {
            "ipv4": {"new": 1, "tried": 2, "total": 3}, "ipv6": {"new": 0, "tried": 0, "total": 0},
            "all_networks": {"new": 1, "tried": 2, "total": 3}}, "error": None, "id": 1}).encode())
        code, out, err = self.cli(server, "-addrinfo")
        self.assertEqual(code, 0, err)
        self.assertEqual(out, '{\n  "addresses_known": {\n    "ipv4": 3,\n    "ipv6": 0,\n    "total": 3\n  }\n}\n')
        self.assertEqual(json.loads(server.requests[0][1]),
                         {"method": "getaddrmaninfo", "params": None, "id": 1, "jsonrpc": "2.0"})
        server = self.serve("404 Not Found", b'{"result":null,"error":{"code":-32601,"message":"Method not found"},'
                                             b'"id":1}')
        code, _, err = self.cli(server, "-addrinfo")
        self.assertEqual((code, err), (1, "error: -addrinfo requires zarnockd v26.0 or later which supports "
                                          "getaddrmaninfo RPC. Please upgrade your node or use zarnock-cli from the "
                                          "same version.\n"))


def http_reply(payload, status="200 OK"):
    # The relay fee keeps the digits a node writes.
    body = json.dumps(payload).replace('"RELAYFEE"', "0.00001000").encode()
    return ("HTTP/1.1 %s\r\nContent-Length: %d\r\n\r\n" % (status, len(body))).encode() + body


NO_WALLET = {"code": -18, "message": "No wallet is loaded."}

NETWORK_INFO = {
    "version": 320100, "subversion": "/Vornalith:32.1.0/", "protocolversion": 70017,
    "localservicesnames": ["NETWORK", "WITNESS", "NETWORK_LIMITED", "P2P_V2"],
    "timeoffset": -2, "connections": 3, "connections_in": 1, "connections_out": 2,
    "networks": [
        {"name": "ipv4", "reachable": True, "proxy": "127.0.0.1:9050"},
        {"name": "ipv6", "reachable": True, "proxy": ""},
        {"name": "onion", "reachable": False, "proxy": "127.0.0.1:9050"},
        {"name": "i2p", "reachable": False, "proxy": "127.0.0.1:7656"},
    ],
    "relayfee": "RELAYFEE", "warnings": "",
    "localaddresses": [{"address": "10.1.2.3", "port": 18444, "score": 4},
                       {"address": "fd00::1234", "port": 18444, "score": 1}],
}

CHAIN_INFO = {"chain": "regtest", "blocks": 101, "headers": 102, "verificationprogress": 0.5,
              "difficulty": 4.656542373906925e-10}


class DashboardServer:
    """A node as the dashboards see it: batch answers for -getinfo and
    -netinfo, listwallets and per-wallet getbalances."""

    def __init__(self, wallets=None, wallet_info=None, peers=None, network_info=None):
        self.wallets = wallets or {}
        self.wallet_info = wallet_info
        self.peers = peers or []
        self.network_info = network_info or NETWORK_INFO
        self.server = FakeHTTPServer(self.answer)

    def result(self, method, path):
        wallet = urllib.parse.unquote(path[len("/wallet/"):]) if path.startswith("/wallet/") else None
        if method == "getnetworkinfo":
            return self.network_info, None
        if method == "getblockchaininfo":
            return CHAIN_INFO, None
        if method == "getpeerinfo":
            return self.peers, None
        if method == "listwallets":
            return list(self.wallets), None
        if method == "getwalletinfo":
            return (self.wallet_info, None) if self.wallet_info else (None, NO_WALLET)
        if method == "getbalances":
            name = wallet if wallet is not None else (next(iter(self.wallets)) if len(self.wallets) == 1 else None)
            if name is None or name not in self.wallets:
                return None, NO_WALLET
            return {"mine": {"trusted": self.wallets[name]}}, None
        return None, {"code": -32601, "message": "Method not found"}

    def answer(self, line, body):
        path = line.split(" ")[1]
        request = json.loads(body)
        if isinstance(request, list):
            replies = []
            for call in request:
                result, error = self.result(call["method"], path)
                replies.append({"result": result, "error": error, "id": call["id"]})
            return http_reply(replies)
        result, error = self.result(request["method"], path)
        return http_reply({"result": result, "error": error, "id": request["id"]})

    def close(self):
        self.server.close()


GETINFO_HEAD = ("Chain: regtest\nBlocks: 101\nHeaders: 102\n"
                "Verification progress: " + "\u2592" * 10 + "\u2591" * 10 + " 50.0000%\n"
                "Difficulty: 4.656542373906925e-10\n\n"
                "Network: in 1, out 2, total 3\nVersion: 320100\nTime offset (s): -2\n"
                "Proxies: 127.0.0.1:9050 (ipv4, onion), 127.0.0.1:7656 (i2p)\n"
                "Min tx relay fee rate (KZQ/kvB): 0.00001000\n\n")


class CliDashboardTest(FakeServerCase):
    """-getinfo and -netinfo through the real client against crafted node
    answers."""

    maxDiff = None

    def cli(self, dashboard, *args):
        self.servers.append(dashboard)
        code, out, err = run_cli("-datadir=" + self.datadir, "-rpcpassword=pw",
                                 "-rpcport=%d" % dashboard.server.port, *args)
        return code, out, err

    def test_getinfo_without_wallet(self):
        code, out, err = self.cli(DashboardServer(), "-getinfo")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, GETINFO_HEAD + "Warnings: (none)\n")

    def test_getinfo_with_one_wallet(self):
        dashboard = DashboardServer(wallets={"": 12.5},
                                    wallet_info={"walletname": "", "keypoolsize": 1000, "unlocked_until": 0})
        code, out, err = self.cli(dashboard, "-getinfo")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, GETINFO_HEAD + 'Wallet: ""\nKeypool size: 1000\nUnlocked until: 0\n'
                                             "Balance: 12.5\n\nWarnings: (none)\n")

    def test_getinfo_with_three_wallets(self):
        dashboard = DashboardServer(wallets={"a b": 1.5, "w/2": 12345678.12345678, "": 0.1})
        code, out, err = self.cli(dashboard, "-getinfo")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, GETINFO_HEAD + "Balances\n"
                                             "              1.5 a b\n"
                                             "12345678.12345678 w/2\n"
                                             '              0.1 ""\n\nWarnings: (none)\n')
        paths = [head.split("\r\n")[0].split(" ")[1] for head, _ in dashboard.server.requests]
        self.assertEqual(paths, ["/", "/", "/wallet/a%20b", "/wallet/w%2F2", "/wallet/"])

    def test_getinfo_with_an_empty_wallet_name_collects_no_balances(self):
        dashboard = DashboardServer(wallets={"x": 1, "y": 2})
        code, out, err = self.cli(dashboard, "-rpcwallet=", "-getinfo")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, GETINFO_HEAD + "Warnings: (none)\n")
        self.assertEqual(len(dashboard.server.requests), 1)

    def test_getinfo_colors(self):
        code, out, _ = self.cli(DashboardServer(wallets={"": 1}, wallet_info={"walletname": "w", "keypoolsize": 1}),
                                "-color=always", "-getinfo")
        self.assertEqual(code, 0)
        for label in ("\x1b[34mChain: regtest\x1b[0m", "\x1b[32mNetwork: in 1, out 2, total 3\x1b[0m",
                      "\x1b[35mWallet: w\x1b[0m", "\x1b[36mBalance:\x1b[0m 1", "\x1b[33mWarnings:\x1b[0m (none)"):
            self.assertIn(label, out)
        code, out, _ = self.cli(DashboardServer(), "-color=never", "-getinfo")
        self.assertEqual((code, out), (0, GETINFO_HEAD + "Warnings: (none)\n"))
        code, out, err = self.cli(DashboardServer(), "-color=yes", "-getinfo")
        self.assertEqual((code, out, err),
                         (1, "", "error: Invalid value for -color option. Valid values: always, auto, never.\n"))
        code, _, err = self.cli(DashboardServer(), "-getinfo", "x")
        self.assertEqual((code, err), (1, "error: -getinfo takes no arguments\n"))

    def peers(self):
        now = int(time.time())
        base = {"inbound": False, "connection_type": "outbound-full-relay", "network": "ipv4", "id": 0,
                "version": 70017, "conntime": now - 150, "last_block": 0, "lastrecv": 0, "lastsend": 0,
                "last_transaction": 0, "minping": 0.0123, "pingtime": 0.0456, "addr": "10.0.0.1:18444",
                "servicesnames": ["NETWORK", "WITNESS"], "subver": "/Vornalith:32.1.0/",
                "transport_protocol_type": "v2", "addr_relay_enabled": True, "vip152_hb_from": False,
                "vip152_hb_to": True, "addr_processed": 7, "addr_rate_limited": 0}
        peers = [
            dict(base),
            dict(base, id=1, inbound=True, connection_type="inbound", addr="10.0.0.2:5000", minping=0.002,
                 relaytxes=False, vip152_hb_from=True, vip152_hb_to=False, addr_processed=0,
                 addr_relay_enabled=False, transport_protocol_type="v1"),
            dict(base, id=123, connection_type="manual", network="not_publicly_routable", addr="127.0.0.1:1",
                 minping=1000.5, pingtime=None, conntime=0),
            dict(base, id=4, connection_type="block-relay-only", network="internal", addr="int:1", minping=0.0124),
            dict(base, id=5, network="not_a_network"),
        ]
        for peer in peers:
            if peer.get("pingtime") is None:
                peer.pop("pingtime", None)
        return peers

    def test_netinfo_levels(self):
        counts = ("         ipv4    ipv6     npr     int   total   block  manual\n"
                  "in          1       0       0       0       1\n"
                  "out         1       0       1       1       3       1       1\n"
                  "total       2       0       1       1       4")
        local = ("\n\nLocal addresses\n10.1.2.3       port  18444    score      4"
                 "\nfd00::1234     port  18444    score      1")
        code, out, err = self.cli(DashboardServer(peers=self.peers()), "-netinfo")
        self.assertEqual((code, err), (0, ""))
        head, _, rest = out.partition("\n\n")
        self.assertTrue(head.startswith("Vornalith client v"), head)
        self.assertTrue(head.endswith(" regtest - server 70017/Vornalith:32.1.0/"), head)
        self.assertEqual(rest, counts + "\n\nLocal services: network, witness, network limited, p2p v2" + local + "\n")

        code, out, err = self.cli(DashboardServer(peers=self.peers()), "-netinfo", "4")
        self.assertEqual((code, err), (0, ""))
        lines = out.split("\n")
        self.assertTrue(lines[0].endswith(" - services nwl2"), lines[0])
        self.assertEqual(lines[2], "<->   type   net   serv  v  mping   ping send recv  txn  blk  hb addrp addrl  age"
                                   "  id address        version")
        self.assertEqual(lines[3], " in         ipv4     nw  1      2     46              *        *     .          2"
                                   "   1 10.0.0.2:5000  70017/Vornalith:32.1.0/")
        self.assertEqual(lines[4], "out   full  ipv4     nw  2     12     46                      .      7          2"
                                   "   0 10.0.0.1:18444 70017/Vornalith:32.1.0/")
        self.assertEqual(lines[5], "out  block   int     nw  2     12     46                      .      7          2"
                                   "   4 int:1          70017/Vornalith:32.1.0/")
        self.assertEqual(lines[6], "out manual   npr     nw  2      -                             .      7           "
                                   " 123 127.0.0.1:1    70017/Vornalith:32.1.0/")
        self.assertEqual(lines[7], " " * 31 + "ms     ms  sec  sec  min  min" + " " * 18 + "min")
        self.assertEqual("\n".join(lines[9:]), counts + local + "\n")

        for level, address, version in (("1", False, False), ("2", True, False), ("3", False, True)):
            code, out, _ = self.cli(DashboardServer(peers=self.peers()), "-netinfo", level)
            self.assertEqual(code, 0)
            self.assertEqual("10.0.0.1:18444" in out, address, level)
            self.assertEqual("70017/Vornalith" in out.split("\n", 1)[1], version, level)
            self.assertNotIn("Local services", out)

        code, out, _ = self.cli(DashboardServer(peers=self.peers()), "-netinfo", "255", "outonly", "ignored")
        self.assertEqual(code, 0)
        self.assertNotIn("10.0.0.2:5000", out)
        self.assertIn("\nin          1       0       0       0       1\n", out)

    def test_netinfo_asmap_column(self):
        peers = self.peers()[:2]
        peers[0]["mapped_as"] = 64512
        code, out, _ = self.cli(DashboardServer(peers=peers), "-netinfo", "1")
        self.assertEqual(code, 0)
        lines = out.split("\n")
        self.assertTrue(lines[2].endswith("  age  asmap id "), lines[2])
        self.assertTrue(lines[4].endswith("    2  64512  0 "), lines[4])
        self.assertTrue(lines[3].endswith("    2         1 "), lines[3])

    def test_netinfo_words_and_help(self):
        cases = [
            (("256",), "error: invalid -netinfo level argument: 256\nFor more information, run: zarnock-cli -netinfo help\n"),
            (("+1",), "error: invalid -netinfo level argument: +1\nFor more information, run: zarnock-cli -netinfo help\n"),
            ((" 1",), "error: invalid -netinfo level argument:  1\nFor more information, run: zarnock-cli -netinfo help\n"),
            (("1x",), "error: invalid -netinfo level argument: 1x\nFor more information, run: zarnock-cli -netinfo help\n"),
            (("0", "o"), "error: invalid -netinfo outonly argument: o\nThe outonly argument is only valid for a level "
                         "greater than 0 (the first argument). For more information, run: zarnock-cli -netinfo help\n"),
            (("2", "x"), "error: invalid -netinfo outonly argument: x\nFor more information, run: zarnock-cli -netinfo help\n"),
        ]
        for words, err in cases:
            with self.subTest(words=words):
                self.assertEqual(self.cli(DashboardServer(), "-netinfo", *words), (1, "", err))
        for word in ("h", "help"):
            dashboard = DashboardServer()
            code, out, err = self.cli(dashboard, "-netinfo", word)
            self.assertEqual((code, err), (0, ""))
            lines = out.split("\n")
            self.assertEqual(len(lines), 96)
            self.assertEqual(lines[0], "-netinfo (level [outonly]) | help")
            self.assertEqual(lines[90], "> watch --interval 1 --no-title zarnock-cli -netinfo 4")
            self.assertEqual(lines[93:], ["> zarnock-cli -netinfo help", "", ""])
            self.assertEqual(dashboard.server.requests, [])

    def test_netinfo_old_server(self):
        info = dict(NETWORK_INFO, version=209899)
        code, _, err = self.cli(DashboardServer(network_info=info), "-netinfo")
        self.assertEqual((code, err), (1, "error: -netinfo requires zarnockd server to be running v0.21.0 and up\n"))


class CliNodeTest(unittest.TestCase):
    """Against a real node."""

    @classmethod
    def setUpClass(cls):
        # The HTTP log names every client that the node served.
        cls.node = TestNode(["-rpcuser=alice", "-rpcpassword=s3cret", "-debug=http"])
        cls.node.start()
        cls.node.wait_until_ready()

    @classmethod
    def tearDownClass(cls):
        cls.node.cleanup()

    def cli(self, *args, stdin=None):
        return run_cli("-regtest", "-datadir=" + self.node.datadir, "-rpcport=%d" % self.node.rpc_port, *args,
                       stdin=stdin)

    def conf_path(self):
        return os.path.join(self.node.datadir, "zarnock.conf")

    def test_exit_codes_and_streams(self):
        self.assertEqual(self.cli("-rpcuser=alice", "-rpcpassword=s3cret", "getblockcount"), (0, "0\n", ""))
        code, out, err = self.cli("-rpcuser=alice", "-rpcpassword=s3cret", "getblock", "nonsense")
        self.assertEqual((code, out), (8, ""))
        self.assertTrue(err.startswith("error code: -8\nerror message:\n"), err)
        code, out, err = self.cli("-rpcuser=alice", "-rpcpassword=s3cret", "nosuchmethod")
        self.assertEqual((code, out, err), (32601 & 255, "", "error code: -32601\nerror message:\nMethod not found\n"))
        code, out, err = self.cli("-rpcuser=alice", "-rpcpassword=s3cret", "getblockhash", "-1")
        self.assertEqual(code, 8, err)
        code, out, err = self.cli("-rpcuser=alice", "-rpcpassword=s3cret", "-named", "getblockhash", "height=0")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(len(out.strip()), 64)

    def http_clients(self):
        """The ids of the HTTP clients that the node's log names so far."""
        return {m.group(1) for line in self.node.log_lines() for m in re.finditer(r"\(id=(\d+)\)", line)}

    def test_words_that_are_not_utf8_are_refused_before_connecting(self):
        # The request is JSON text, which the node reads as UTF-8 only: the
        # client refuses such a word itself, before it connects, and names
        # its place without showing it.
        method_error = "error: the method name is not valid UTF-8 text\n"

        def parameter_error(n):
            return "error: parameter %d is not valid UTF-8 text\n" % n
        cases = [
            ((b"\xff",), None, method_error),
            ((b"getblock\xc3",), None, method_error),
            (("getblockhash", b"\xff"), None, parameter_error(1)),
            (("echo", "fine", b"\xed\xa0\x80"), None, parameter_error(2)),  # an encoded surrogate
            (("echo", b"\xc0\xaf"), None, parameter_error(1)),  # an overlong form
            (("-named", "getblockhash", b"height=\xf4\x90\x80\x80"), None, parameter_error(1)),  # past U+10FFFF
            # Lines of standard input: an empty method, then a word that is
            # not UTF-8.
            (("-stdin",), b"\n\xff", parameter_error(1)),
            (("-stdin",), b"\xff\n1\n", method_error),
            (("-stdin", "echo"), b"ok\n\xe2\x82\n", parameter_error(2)),
            # The passphrase from standard input is a parameter like any.
            (("-stdinwalletpassphrase", "walletpassphrase", "60"), b"\xff\n", parameter_error(1)),
            # The commands given by options take every word as a parameter.
            (("-getinfo", b"\xff"), None, parameter_error(1)),
            (("-generate", "1", b"\xff"), None, parameter_error(2)),
        ]
        login = ("-rpcuser=alice", "-rpcpassword=s3cret")
        before = self.http_clients()
        for args, stdin, message in cases:
            with self.subTest(args=args, stdin=stdin):
                self.assertEqual(self.cli(*login, *args, stdin=stdin), (1, "", message))
        # A client that had sent a request would have waited for its answer,
        # so that request is logged before the next one: once this call's
        # request is in the log, it must be the only new client there.
        self.assertEqual(self.cli(*login, "-stdin", "echo", stdin=b"\xc3\xa9t\xc3\xa9\n"),
                         (0, '[\n  "\xe9t\xe9"\n]\n', ""))
        deadline = time.monotonic() + 60
        while not self.http_clients() - before:
            self.assertLess(time.monotonic(), deadline, "the node logged no HTTP client for the good call")
            time.sleep(0.05)
        self.assertEqual(len(self.http_clients() - before), 1, self.http_clients() - before)

    def test_ipv6_loopback_with_brackets(self):
        code, out, err = run_cli("-regtest", "-datadir=" + self.node.datadir, "-rpcconnect=[::1]:%d" % self.node.rpc_port,
                                 "-rpcuser=alice", "-rpcpassword=s3cret", "getblockcount")
        if code == 1 and "Could not connect" in err:
            self.skipTest("the node serves no IPv6 loopback here")
        self.assertEqual((code, out, err), (0, "0\n", ""))

    def test_authentication_reasons(self):
        # With -rpcuser set the node writes no cookie, so the cookie cases use
        # files of the test's own.
        stale = os.path.join(self.node.datadir, "stale.cookie")
        with open(stale, "w") as f:
            f.write("__cookie__:" + "0" * 64)
        missing = os.path.join(self.node.datadir, "missing")
        cases = [
            (("-rpcuser=alice", "-rpcpassword=wrong"), "Incorrect rpcuser or rpcpassword were specified."),
            (("-norpccookiefile",), "Cookie file was disabled via -norpccookiefile and no rpcpassword was specified."),
            # The file that could not be read is named, with the cause.
            (("-rpccookiefile=" + missing,),
             "Failed to read cookie file and no rpcpassword was specified. The cookie file %s could not be read: "
             "No such file or directory (2)." % missing),
            # The file read is named, with the way out.
            (("-rpccookiefile=" + stale,),
             "Cookie file credentials were invalid and no rpcpassword was specified. The node refused the "
             "credentials in the cookie file %s: it is not the cookie of the node at this RPC port "
             "as it runs now (a cookie left by an earlier run, or another node's). Give the running node's cookie "
             "with -rpccookiefile=<file> (it lies in that node's data folder), or -rpcuser and -rpcpassword."
             % stale),
            # A folder name in Latin-1 makes the path unusable: said so, the
            # stray byte escaped, never taken for -norpccookiefile.
            (("-rpccookiefile=" + os.path.join(self.node.datadir, "M\udcfcller", ".cookie"),),
             "Failed to read cookie file and no rpcpassword was specified. The cookie file path given with "
             "-rpccookiefile, '%s', is not UTF-8 text and cannot be used; give the cookie file's path as UTF-8 "
             "text with -rpccookiefile (rename a folder whose name is not), or -rpcpassword."
             % os.path.join(self.node.datadir, "M\\xfcller", ".cookie")),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                code, out, err = self.cli(*args, "getblockcount")
                self.assertEqual((code, out), (1, ""))
                self.assertEqual(err, "error: Authorization failed: %s Configuration file: (%s)\n"
                                 % (reason, self.conf_path()))

    def test_stdin_secrets_on_pipes(self):
        self.assertEqual(self.cli("-rpcuser=alice", "-stdinrpcpass", "getblockcount", stdin=b"s3cret\n"),
                         (0, "0\n", ""))
        code, out, err = self.cli("-rpcuser=alice", "-stdinrpcpass", "-stdin", "getblockhash", stdin=b"s3cret\n0\n")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(len(out.strip()), 64)
        code, out, err = self.cli("-rpcuser=alice", "-stdinrpcpass", "getblockcount", stdin=b"")
        self.assertEqual((code, err), (1, "error: -stdinrpcpass specified but failed to read from standard input\n"))
        # The passphrase line goes right after the method: the second line
        # of the input unlocks a wallet encrypted with it.
        rpc = RpcClient("127.0.0.1", self.node.rpc_port, "alice", "s3cret")
        call_named(rpc, "createwallet", wallet_name="piped", passphrase="pass phrase")
        self.assertEqual(rpc.call("getwalletinfo")["unlocked_until"], 0)
        code, out, err = self.cli("-rpcuser=alice", "-stdinrpcpass", "-stdinwalletpassphrase", "walletpassphrase",
                                  "60", stdin=b"s3cret\npass phrase\n")
        self.assertEqual((code, out, err), (0, "", ""))
        self.assertGreater(rpc.call("getwalletinfo")["unlocked_until"], 0)
        rpc.call("unloadwallet", "piped")

    def test_pty_prompt_without_echo(self):
        master, slave = pty.openpty()
        try:
            proc = subprocess.Popen([cli_path(), "-regtest", "-datadir=" + self.node.datadir,
                                     "-rpcport=%d" % self.node.rpc_port, "-rpcuser=alice", "-stdinrpcpass",
                                     "getblockcount"],
                                    stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            # The prompt comes on stderr once echo is off.
            prompt = b""
            deadline = deadline_after(120)
            while not prompt.endswith(b"RPC password> ") and time.monotonic() < deadline:
                ready, _, _ = select.select([proc.stderr], [], [], 1)
                if ready:
                    prompt += os.read(proc.stderr.fileno(), 100)
            self.assertEqual(prompt, b"RPC password> ")
            self.assertFalse(termios.tcgetattr(slave)[3] & termios.ECHO)
            os.write(master, b"s3cret\n")
            out, err = proc.communicate(timeout=60)
            self.assertEqual(proc.returncode, 0, err)
            self.assertEqual(out, b"\n0\n")
            self.assertTrue(termios.tcgetattr(slave)[3] & termios.ECHO)
            # Nothing typed was echoed to the terminal.
            ready, _, _ = select.select([master], [], [], 0.2)
            echoed = os.read(master, 100) if ready else b""
            self.assertNotIn(b"s3cret", echoed)
        finally:
            os.close(master)
            os.close(slave)

    def test_signal_at_prompt_restores_echo(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                master, slave = pty.openpty()
                try:
                    proc = subprocess.Popen([cli_path(), "-regtest", "-datadir=" + self.node.datadir,
                                             "-stdinrpcpass", "getblockcount"],
                                            stdin=slave, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                    prompt = b""
                    while not prompt.endswith(b"RPC password> "):
                        chunk = os.read(proc.stderr.fileno(), 100)
                        self.assertTrue(chunk)
                        prompt += chunk
                    self.assertFalse(termios.tcgetattr(slave)[3] & termios.ECHO)
                    proc.send_signal(sig)
                    self.assertEqual(proc.wait(timeout=60), -sig)
                    self.assertTrue(termios.tcgetattr(slave)[3] & termios.ECHO)
                    proc.stderr.close()
                finally:
                    os.close(master)
                    os.close(slave)

    def test_client_waiting_for_its_rpc_password_shows_no_word(self):
        master, slave = pty.openpty()
        try:
            proc = subprocess.Popen([cli_path(), "-regtest", "-datadir=" + self.node.datadir, "-stdinrpcpass",
                                     "-named", "createwallet", "wallet_name=w1", "passphrase=PsSecret_cli"],
                                    stdin=slave, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                # The prompt is printed once the client reads standard input.
                prompt = b""
                while not prompt.endswith(b"RPC password> "):
                    chunk = os.read(proc.stderr.fileno(), 100)
                    self.assertTrue(chunk)
                    prompt += chunk
                with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
                    cmdline = f.read()
                self.assertNotIn(b"PsSecret_cli", cmdline)
                self.assertNotIn(b"wallet_name=w1", cmdline)
                self.assertIn(b"createwallet\0", cmdline)
            finally:
                proc.kill()
                proc.wait()
                proc.stderr.close()
        finally:
            os.close(master)
            os.close(slave)

    def test_waiting_client_shows_no_secret(self):
        port = free_port()
        proc = subprocess.Popen([cli_path(), "-regtest", "-datadir=" + self.node.datadir, "-rpcport=%d" % port,
                                 "-rpcwait", "-rpcuser=alice", "-rpcpassword=topsecretpw", "walletpassphrase",
                                 "hiddenphrase", "60"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # The words are overwritten once copied, before the first attempt;
            # wait until the command line no longer shows them.
            deadline = deadline_after(120)
            cmdline = b""
            while time.monotonic() < deadline:
                with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
                    cmdline = f.read()
                if b"-rpcwait" in cmdline and b"hiddenphrase" not in cmdline and b"topsecretpw" not in cmdline:
                    break
                time.sleep(0.01)
            self.assertNotIn(b"hiddenphrase", cmdline)
            self.assertNotIn(b"topsecretpw", cmdline)
            self.assertNotIn(b"60", cmdline.split(b"\0")[-2:])
            self.assertIn(b"-rpcpassword=\0", cmdline)
            self.assertIn(b"walletpassphrase\0", cmdline)
            self.assertIsNone(proc.poll())
        finally:
            proc.kill()
            proc.wait()


class CliWordsToAWalletNodeTest(unittest.TestCase):
    """-named words whose parameter name is mistyped, and passphrases read
    from standard input with CRLF line ends, against a real node."""

    @classmethod
    def setUpClass(cls):
        cls.node = TestNode(["-rpcuser=alice", "-rpcpassword=s3cret", "-debug=http"])
        cls.node.start()
        cls.node.wait_until_ready()

    @classmethod
    def tearDownClass(cls):
        cls.node.cleanup()

    def cli(self, *args, stdin=None):
        return run_cli("-regtest", "-datadir=" + self.node.datadir, "-rpcport=%d" % self.node.rpc_port,
                       "-rpcuser=alice", *args, stdin=stdin)

    def authed(self, *args, stdin=None):
        return self.cli("-rpcpassword=s3cret", *args, stdin=stdin)

    def unlocked_until(self, wallet):
        code, out, err = self.authed("-rpcwallet=" + wallet, "getwalletinfo")
        self.assertEqual((code, err), (0, ""))
        return json.loads(out).get("unlocked_until")

    def test_a_slip_in_a_parameter_name_sends_nothing(self):
        secret = "SlipPw_e2e"
        code, _, err = self.authed("createwallet", "plain")
        self.assertEqual((code, err), (0, ""))
        code, address, err = self.authed("-rpcwallet=plain", "getnewaddress")
        self.assertEqual((code, err), (0, ""))
        how = ('; nothing was sent. To pass a word holding "=" whole, give the parameters by position, '
               'with -named=0.\n')
        # In a method that takes a passphrase the word may hold one: nothing
        # of it is shown, only its place.
        hidden = ('error: A word at the place of the parameter "%s" of %s holds "=", and what comes before it is '
                  'like the parameter name "%s"; the word is not shown, and nothing was sent. ')
        at_secret = ('If it is the passphrase itself, give the parameters by position, with -named=0, or give it as '
                     'passphrase=<passphrase> and every parameter after it by its name too; if it names a '
                     'parameter, write that name as the method has it.\n')
        elsewhere = ('If it names a parameter, write that name as the method has it; to pass a word holding "=" '
                     'whole, give the parameters by position, with -named=0.\n')
        cases = [
            (("createwallet", "pasphrase=" + secret), "wallet_name", "createwallet", "passphrase"),
            (("createwallet", "password=" + secret), "wallet_name", "createwallet", "passphrase"),
            (("createwallet", "pasword=" + secret, "load_on_startup=true"), "wallet_name", "createwallet",
             "passphrase"),
            (("createwallet", "wallet_password=" + secret), "wallet_name", "createwallet", "passphrase"),
            (("createwallet", "w2", "Passphrase=" + secret), "disable_private_keys", "createwallet", "passphrase"),
            (("-rpcwallet=plain", "encryptwallet", "pasphrase=" + secret), "passphrase", "encryptwallet",
             "passphrase"),
            (("-rpcwallet=plain", "encryptwallet", "password=" + secret), "passphrase", "encryptwallet",
             "passphrase"),
            (("-rpcwallet=plain", "getnewaddress", "lable=" + secret), None, "getnewaddress", "lable"),
            (("-rpcwallet=plain", "sendtoaddress", "address=" + address.strip(), "amont=1"), None,
             "sendtoaddress", "amont"),
        ]
        meant_of = {"lable": "label", "amont": "amount"}
        for args, place, method, meant in cases:
            with self.subTest(args=args):
                if place is None:
                    expected = 'error: "%s" is not a parameter of %s (did you mean "%s"?)%s' % (
                        meant, method, meant_of[meant], how)
                else:
                    expected = (hidden % (place, method, meant) +
                                (at_secret if place.endswith("passphrase") else elsewhere))
                self.assertEqual(self.authed("-named", *args), (1, "", expected))
        # A method without a passphrase never takes a word named as one whole
        # (a backup's file, a restored wallet's name).
        for args, place, method in ((("-rpcwallet=plain", "backupwallet", "passphrase=" + secret), "destination",
                                     "backupwallet"),
                                    (("restorewallet", "backup_file=/nowhere", "password=" + secret), "wallet_name",
                                     "restorewallet")):
            with self.subTest(args=args):
                self.assertEqual(self.authed("-named", *args), (1, "", (
                    'error: A word at the place of the parameter "%s" of %s holds "=", and what comes before it '
                    'is like the parameter name "passphrase", which %s does not take; the word is not shown, and '
                    'nothing was sent. If it names a parameter, write that name as the method has it; to pass a '
                    'word holding "=" whole, give the parameters by position, with -named=0.\n'
                    % (place, method, method))))
        # Nor a word named as a key or a seed, in a method with a passphrase
        # or without one.
        for args, place, method in ((("createwallet", "seed=" + secret), "wallet_name", "createwallet"),
                                    (("restorewallet", "backup_file=/nowhere", "mnemonic=" + secret),
                                     "wallet_name", "restorewallet")):
            with self.subTest(args=args):
                self.assertEqual(self.authed("-named", *args), (1, "", (
                    'error: A word at the place of the parameter "%s" of %s holds "=", and what comes before it '
                    'names a key or a seed, which %s does not take by name; the word is not shown, and nothing '
                    'was sent. If it names a parameter, write that name as the method has it; to pass a word '
                    'holding "=" whole, give the parameters by position, with -named=0.\n' % (place, method, method))))
        # Nor any other word holding "=" at a text place, however the name
        # of a key is spelled (a guessed short form, one broken up by marks
        # or blanks, none).
        for args, place, method in ((("-rpcwallet=plain", "getnewaddress", "xpr=" + secret), "label",
                                     "getnewaddress"),
                                    (("createwallet", "p_r_i_v=" + secret), "wallet_name", "createwallet"),
                                    (("createwallet", "xpr =" + secret), "wallet_name", "createwallet"),
                                    (("-rpcwallet=plain", "getnewaddress", "=" + secret), "label",
                                     "getnewaddress")):
            with self.subTest(args=args):
                self.assertEqual(self.authed("-named", *args), (1, "", (
                    'error: A word at the place of the parameter "%s" of %s holds "=", and what comes before it '
                    'names no parameter of %s; the word is not shown, and nothing was sent. If it names a '
                    'parameter, write that name as the method has it; to give the word as it stands, write '
                    '%s=<the word>, or give the parameters by position, with -named=0%s.\n'
                    % (place, method, method, place,
                       "; if it is a passphrase, give it as passphrase=<it>" if method == "createwallet" else ""))))
        # A passphrase holding "=" one place off, where JSON is taken, is not
        # sent as a parameter's name (the node's refusal would show it).
        self.assertEqual(self.authed("-rpcwallet=plain", "-named", "walletpassphrase", "60", "Blue7=" + secret), (
            1, "", 'error: A word at the place of the parameter "timeout" of walletpassphrase holds "=", and what '
                   'comes before it names no parameter of walletpassphrase; the word is not shown, and nothing was '
                   'sent. If it names a parameter, write that name as the method has it; to give the word as it '
                   'stands, give it by the name of the parameter it is for, or give the parameters by position, '
                   'with -named=0; if it is a passphrase, give it as passphrase=<it>.\n'))
        # Nor a word holding "=" where the method's name goes (a passphrase
        # written first): the node would log it as the method's name.
        for args in (("passphrase=" + secret, "walletpassphrase", "60"), ("walletpassphrase=" + secret, "60")):
            with self.subTest(args=args):
                self.assertEqual(self.authed("-rpcwallet=plain", "-named", *args), (1, "", (
                    'error: the method\'s name holds "=", which no method\'s name does: it may be a parameter (or a '
                    'passphrase) written before the method, and is not shown. Nothing was sent. Write the method\'s '
                    'name first, after the options, and its parameters after it.\n')))
        # A short passphrase one place off, at a place that takes JSON, is
        # named by its length only.
        self.assertEqual(self.authed("createwallet", "w3", "hunter2"),
                         (1, "", 'error: Error parsing JSON: <7 characters>, the value for the parameter '
                                 '"disable_private_keys" (not shown: a word given to a method that takes a '
                                 'passphrase may be one)\n'))
        # The names spelled right are taken as members.
        code, out, err = self.authed("-named", "createwallet", "wallet_name=enc", "passphrase=" + secret)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(json.loads(out)["name"], "enc")
        self.assertEqual(self.authed("-rpcwallet=enc", "walletpassphrase", secret, "60"), (0, "", ""))
        self.assertIsNone(self.unlocked_until("plain"))
        code, out, err = self.authed("listwallets")
        self.assertEqual((code, json.loads(out), err), (0, ["plain", "enc"], ""))
        self.assertEqual(sorted(os.listdir(os.path.join(self.node.netdir, "wallets"))), ["enc", "plain"])
        # The node has logged the call made after the refused ones: a refused
        # one that had reached it would be in the log before.
        self.node.wait_for_log("[enc] ")
        self.assertEqual([line for line in self.node.log_lines() if secret in line or "pasphrase" in line], [])

    def test_crlf_line_ends_of_standard_input(self):
        code, _, err = self.authed("createwallet", "crlf")
        self.assertEqual((code, err), (0, ""))
        # A passphrase file written with CRLF line ends: the passphrase is
        # the line without its carriage return.
        self.assertEqual(self.authed("-rpcwallet=crlf", "-stdin", "encryptwallet", stdin=b"CrPw_e2e\r\n")[0], 0)
        self.assertEqual(self.authed("-rpcwallet=crlf", "walletpassphrase", "CrPw_e2e", "60"), (0, "", ""))
        self.assertGreater(self.unlocked_until("crlf"), 0)
        self.assertEqual(self.authed("-rpcwallet=crlf", "walletlock"), (0, "", ""))
        self.assertEqual(self.unlocked_until("crlf"), 0)
        # The RPC password and the wallet passphrase lines lose theirs too.
        self.assertEqual(self.cli("-rpcwallet=crlf", "-stdinrpcpass", "-stdinwalletpassphrase", "walletpassphrase",
                                  "60", stdin=b"s3cret\r\nCrPw_e2e\r\n"), (0, "", ""))
        self.assertGreater(self.unlocked_until("crlf"), 0)
        self.assertEqual(self.authed("-rpcwallet=crlf", "walletlock"), (0, "", ""))
        self.assertEqual(self.authed("-rpcwallet=crlf", "-stdin", "walletpassphrase", stdin=b"CrPw_e2e\r\n60\r\n"),
                         (0, "", ""))
        self.assertGreater(self.unlocked_until("crlf"), 0)


class LoggingNodeCase(unittest.TestCase):
    """A real node of its own that logs every call (-debug=rpc), for the
    client's refusals: what reached the node is read from its log."""

    node_options = ["-debug=rpc"]

    @classmethod
    def setUpClass(cls):
        cls.node = TestNode(cls.node_options)
        cls.node.start()
        cls.node.wait_until_ready()
        cls.markers = 0

    @classmethod
    def tearDownClass(cls):
        cls.node.cleanup()

    def cli(self, *args):
        return run_cli("-regtest", "-datadir=" + self.node.datadir, "-rpcport=%d" % self.node.rpc_port, *args)

    def logged_lines(self):
        """The log's lines once every call answered so far is in it: a
        marker call's line comes after theirs."""
        type(self).markers += 1
        marker = "mark%04d" % self.markers
        self.assertEqual(self.cli("-rpcid=" + marker, "getblockcount")[0], 0)
        self.node.wait_for_log("method=getblockcount user=__cookie__ id=%s" % marker)
        return self.node.log_lines()


class CliSecretsAtTheWrongPlaceNodeTest(LoggingNodeCase):
    """A word for a passphrase in wide letters at a wallet's name, and a
    private key at a label, given to zarnock-cli against a real node that
    logs every call (-debug=rpc): the client refuses them, showing nothing of
    them, and nothing reaches the node."""

    def test_a_passphrase_named_in_wide_letters_is_no_wallet_name(self):
        secret = "WideSecret_e2e"
        wide = "\uff50\uff41\uff53\uff53\uff50\uff48\uff52\uff41\uff53\uff45"
        # The same word in mathematical bold letters (U+1D41A is a bold "a").
        bold = "".join(chr(0x1D41A + ord(letter) - ord("a")) for letter in "passphrase")
        for args in (("createwallet", wide + ": " + secret), ("createwallet", "p\u0430ssphrase " + secret),
                     ("-named", "createwallet", wide + "\u3000" + secret),
                     ("createwallet", bold + ": " + secret), ("createwallet", "my " + bold + " is " + secret)):
            with self.subTest(args=args):
                code, out, err = self.cli(*args)
                self.assertEqual((code, out), (1, ""))
                self.assertTrue(err.startswith('error: A word at the place of the parameter "wallet_name" of '
                                               'createwallet reads as a passphrase given by name'), err)
                self.assertNotIn(secret, err)
        code, out, err = self.cli("listwallets")
        self.assertEqual((code, json.loads(out), err), (0, [], ""))
        self.assertFalse(os.path.exists(os.path.join(self.node.netdir, "wallets")) and
                         any(secret in name for name in os.listdir(os.path.join(self.node.netdir, "wallets"))))
        lines = self.logged_lines()
        self.assertEqual([line for line in lines if secret in line or "method=createwallet" in line], [])

    def test_a_private_key_is_no_label(self):
        code, _, err = self.cli("createwallet", "keys")
        self.assertEqual((code, err), (0, ""))
        code, address, err = self.cli("-rpcwallet=keys", "getnewaddress")
        self.assertEqual((code, err), (0, ""))
        address = address.strip()
        # The wallet's own extended private key, and a WIF key.
        code, out, err = self.cli("-rpcwallet=keys", "listdescriptors", "true")
        self.assertEqual((code, err), (0, ""))
        tprv = re.search(r"tprv[1-9A-HJ-NP-Za-km-z]+", json.loads(out)["descriptors"][0]["desc"]).group(0)
        wif = private_keys.key_texts(private_keys.secret_without_runs(b"a key given as a label"))["regtest wif"]
        refusal = ('error: A word at the place of the parameter "label" of %s holds a private key, which that place does not '
                   'take; the word is not shown, and nothing was sent.')
        cases = [
            (("setlabel", address, tprv), "setlabel", tprv),
            (("setlabel", address, "key: " + wif), "setlabel", wif),
            (("-named", "getnewaddress", "label=" + wif), "getnewaddress", wif),
            (("getnewaddress", "privkey " + tprv), "getnewaddress", tprv),
            # Run into Base58 text on both sides, or parted by a zero-width
            # blank as a key copied from a page may be.
            (("setlabel", address, "a" + wif + "a"), "setlabel", wif),
            (("getnewaddress", "my" + tprv + "x"), "getnewaddress", tprv),
            (("setlabel", address, tprv[:40] + "\u200b" + tprv[40:]), "setlabel", tprv),
        ]
        for args, method, key in cases:
            with self.subTest(args=args[-1][:4]):
                code, out, err = self.cli("-rpcwallet=keys", *args)
                self.assertEqual((code, out), (1, ""))
                self.assertTrue(err.startswith(refusal % method), err)
                self.assertEqual(private_keys.pieces(err, key), [], err)
        code, out, err = self.cli("-rpcwallet=keys", "listlabels")
        self.assertEqual((code, json.loads(out), err), (0, [""], ""))
        lines = self.logged_lines()
        self.assertEqual([line for line in lines if "method=setlabel" in line], [])
        self.assertEqual(sum("method=getnewaddress" in line for line in lines), 1)
        for key in (tprv, wif):
            self.assertEqual(private_keys.pieces("\n".join(lines), key), [])
        # Where a key belongs it is taken, and a label is a label.
        code, out, err = self.cli("signmessagewithprivkey", wif, "hello")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(self.cli("-rpcwallet=keys", "setlabel", address, "savings"), (0, "", ""))
        code, out, err = self.cli("-rpcwallet=keys", "listlabels")
        self.assertEqual((code, err), (0, ""))
        self.assertIn("savings", json.loads(out))


class CliSecretsInOtherFormsNodeTest(LoggingNodeCase):
    """A private key written with compatibility forms of its letters and
    digits, of version bytes no network of ours has, or parted by markup, and
    a call's words run into one value given by name, given to zarnock-cli
    against a real node that logs every call (-debug=rpc): the client refuses
    them, showing nothing of them, and nothing reaches the node."""

    def test_a_key_in_compatibility_forms_or_of_another_version_is_no_label(self):
        code, _, err = self.cli("createwallet", "forms")
        self.assertEqual((code, err), (0, ""))
        code, address, err = self.cli("-rpcwallet=forms", "getnewaddress")
        self.assertEqual((code, err), (0, ""))
        address = address.strip()
        secret = private_keys.secret_without_runs(b"a key in other forms")
        texts = private_keys.key_texts(secret, hex_secret=False)
        wif, tprv = texts["regtest wif"], texts["regtest tprv"]

        def written(key, first, start):
            return "".join(chr(start + ord(c) - ord(first)) if first <= c <= chr(ord(first) + 25) else c
                           for c in key)
        cases = [
            # Capitals squared, negative squared, as regional indicators.
            ("squared", tprv, written(tprv, "A", 0x1F130)),
            ("negative squared", wif, written(wif, "A", 0x1F170)),
            ("regional", wif, written(wif, "A", 0x1F1E6)),
            # Digits double circled; the Kelvin sign.
            ("double circled", tprv, "".join(chr(0x24F5 + int(c) - 1) if c in "123456789" else c for c in tprv)),
            ("kelvin", tprv, tprv.replace("K", "\u212a")),
            # The versions of other wallets' account keys, and of no network.
            ("zprv", "", private_keys.extended_key("04b2430c", b"\x0d" * 32, secret)),
            ("vprv", "", private_keys.extended_key("045f18bc", b"\x0d" * 32, secret)),
            ("Yprv", "", private_keys.extended_key("0295b005", b"\x0d" * 32, secret)),
            # Parted by markup.
            ("markup", tprv, tprv[:40] + "&shy;" + tprv[40:]),
            ("escape", wif, wif[:20] + "\\u200b" + wif[20:]),
        ]
        refusal = ('error: A word at the place of the parameter "%s" of %s holds a private key, which that '
                   'place does not take; the word is not shown, and nothing was sent.')
        for name, key, text in cases:
            key = key or text
            with self.subTest(form=name):
                code, out, err = self.cli("-rpcwallet=forms", "setlabel", address, text)
                self.assertEqual((code, out), (1, ""))
                self.assertTrue(err.startswith(refusal % ("label", "setlabel")), err)
                self.assertEqual(private_keys.pieces(err, key), [], err)
                code, out, err = self.cli("createwallet", "cold " + text)
                self.assertEqual((code, out), (1, ""))
                self.assertTrue(err.startswith(refusal % ("wallet_name", "createwallet")), err)
        code, out, err = self.cli("-rpcwallet=forms", "listlabels")
        self.assertEqual((code, json.loads(out), err), (0, [""], ""))
        code, out, err = self.cli("listwallets")
        self.assertEqual((code, err), (0, ""))
        self.assertNotIn(True, [name.startswith("cold") for name in json.loads(out)])
        lines = self.logged_lines()
        self.assertEqual([line for line in lines if "method=setlabel" in line], [])
        self.assertEqual([line for line in lines if "method=createwallet" in line and "cold" in line], [])
        for _, key, text in cases:
            self.assertEqual(private_keys.pieces("\n".join(lines), key or text), [])

    def test_a_call_run_into_a_named_value_makes_no_wallet(self):
        secret = "Horse7Battery9Staple"
        refusal = ('error: The value given by name to the parameter "wallet_name" of createwallet reads as more '
                   "of the call's parameters run into it")
        for args, stdin in (
                (("-named", "createwallet", "wallet_name=a1 passphrase=" + secret), None),
                (("-named", "-stdin", "createwallet"), ("wallet_name=a2 passphrase=%s\n" % secret).encode()),
                (("-named", "createwallet", "wallet_name=a3 password: " + secret), None),
                (("-named", "createwallet", "wallet_name=m3, passphrase=" + secret), None),
                (("-named", "createwallet", "wallet_name=m4 --passphrase " + secret), None)):
            with self.subTest(args=args[-1][:14]):
                code, out, err = run_cli("-regtest", "-datadir=" + self.node.datadir,
                                         "-rpcport=%d" % self.node.rpc_port, *args, stdin=stdin)
                self.assertEqual((code, out), (1, ""))
                self.assertTrue(err.startswith(refusal), err)
                self.assertNotIn(secret, err)
        code, out, err = self.cli("listwallets")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual([name for name in json.loads(out) if secret in name], [])
        lines = self.logged_lines()
        self.assertEqual([line for line in lines if secret in line], [])
        # The two words of a call still make an encrypted wallet.
        code, out, err = self.cli("-named", "createwallet", "wallet_name=a9", "passphrase=" + secret)
        self.assertEqual((code, err), (0, ""))
        code, out, err = self.cli("-rpcwallet=a9", "getwalletinfo")
        self.assertEqual((code, err), (0, ""))
        self.assertIn("unlocked_until", json.loads(out))


def in_tags(text):
    """The ASCII text written in tag characters (U+E0000 plus each)."""
    return "".join(chr(0xE0000 + ord(c)) for c in text)


class CliSecretsInWordsOfEveryShapeNodeTest(LoggingNodeCase):
    """A key or a passphrase in a word the client once read only in part:
    an unknown option whose "=" cuts a pasted key, a named passphrase whose
    "=" is an escape or a look-alike, tag characters, a word spelled letter
    by letter. Against a real node that logs every call and every
    connection (-debug=rpc -debug=http): the client refuses each before it
    connects, showing nothing of it, and nothing reaches the node. Ordinary
    names with marks and of many languages still go through."""

    node_options = ["-debug=rpc", "-debug=http"]
    secret = "Horse7Battery9Staple"

    def marked_connection(self):
        """The node's number of the connection of a marker call, once its
        line is in the log, and the log's lines."""
        type(self).markers += 1
        marker = "sh%06d" % self.markers
        self.assertEqual(self.cli("-rpcid=" + marker, "getblockcount")[0], 0)
        self.node.wait_for_log("method=getblockcount user=__cookie__ id=%s" % marker)
        lines = self.node.log_lines()
        at = max(i for i, line in enumerate(lines) if "id=%s" % marker in line)
        received = [re.search(r"\(id=(\d+)\)", line) for line in lines[:at] if "Received " in line]
        return int([found for found in received if found][-1].group(1)), lines

    def test_an_unknown_option_shows_nothing_of_a_key_or_a_passphrase_in_it(self):
        keys = private_keys.key_texts(private_keys.secret_without_runs(b"a key cut by an equals sign"),
                                      hex_secret=False)
        first, _ = self.marked_connection()
        for form, key in keys.items():
            for cut in list(range(1, len(key), 9)) + [30]:
                with self.subTest(key=form, cut=cut):
                    code, out, err = self.cli("-%s=%s" % (key[:cut], key[cut:]), "getblockcount")
                    self.assertEqual((code, out), (1, ""))
                    self.assertEqual(err, "Error parsing command line arguments: Invalid parameter -<%d character%s>="
                                          "<%d characters>\n" % (cut, "" if cut == 1 else "s", len(key) - cut))
        for typed in ("-password:" + self.secret, "-pin " + self.secret, "-P-I-N:" + self.secret):
            with self.subTest(typed=typed[:6]):
                code, out, err = self.cli(typed, "getblockcount")
                self.assertEqual((code, out), (1, ""))
                self.assertEqual(err, "Error parsing command line arguments: Invalid parameter -<%d characters>\n"
                                 % (len(typed) - 1))
        # A plain mistyped option is named, and its value is not shown.
        self.assertEqual(self.cli("-rpcpasword=" + self.secret, "getblockcount"), (
            1, "", "Error parsing command line arguments: Invalid parameter -rpcpasword=<20 characters>\n"))
        second, lines = self.marked_connection()
        self.assertEqual(second, first + 1)
        text = "\n".join(lines)
        self.assertNotIn(self.secret, text)
        for key in keys.values():
            self.assertEqual(private_keys.pieces(text, key), [])

    def test_a_passphrase_named_in_escapes_tags_or_spelled_out_makes_no_wallet(self):
        s = self.secret
        named = ('error: The value given by name to the parameter "wallet_name" of createwallet reads as more of '
                 "the call's parameters run into it")
        positional = ('error: A word at the place of the parameter "wallet_name" of createwallet reads as a '
                      'passphrase given by name')
        cases = []
        for equals in ("%3D", "&#61;", "&#x3d;", "\\u003d", "\u2254", "\uff1d", ":="):
            cases.append((("-named", "createwallet", "wallet_name=passphrase" + equals + s), named))
            cases.append((("-named", "createwallet", "wallet_name=a1 passphrase" + equals + s), named))
            cases.append((("createwallet", "passphrase" + equals + s), positional))
        cases += [
            (("createwallet", in_tags("passphrase") + ": " + s), positional),
            (("createwallet", "note " + in_tags("pin " + s)), positional),
            (("createwallet", "p" + in_tags("x") + "in: " + s), positional),
            (("-named", "createwallet", "wallet_name=" + in_tags("a1 passphrase=" + s)), named),
            (("createwallet", "P-I-N: " + s), positional),
            (("createwallet", "P-I-N=" + s), positional),
            (("createwallet", "p a s s w o r d=" + s), positional),
            (("createwallet", "p.a.s.s.p.h.r.a.s.e: " + s), positional),
            (("createwallet", "p_w=" + s), positional),
            (("-named", "createwallet", "wallet_name=a1 p-a-s-s-w-o-r-d=" + s), named),
        ]
        first, before = self.marked_connection()
        for args, refusal in cases:
            with self.subTest(args=args[-1][:14]):
                code, out, err = self.cli(*args)
                self.assertEqual((code, out), (1, ""))
                self.assertTrue(err.startswith(refusal), err)
                self.assertNotIn(s, err)
        second, lines = self.marked_connection()
        self.assertEqual(second, first + 1)
        self.assertEqual([line for line in lines if s in line], [])
        self.assertEqual([line for line in lines[len(before):] if "method=createwallet" in line], [])
        code, out, err = self.cli("listwallets")
        self.assertEqual(code, 0)
        self.assertEqual([name for name in json.loads(out) if s in name or "passphrase" in name], [])

    def test_a_key_in_tag_characters_is_no_label(self):
        code, _, err = self.cli("createwallet", "tags")
        self.assertEqual((code, err), (0, ""))
        code, address, err = self.cli("-rpcwallet=tags", "getnewaddress")
        self.assertEqual((code, err), (0, ""))
        address = address.strip()
        texts = private_keys.key_texts(private_keys.secret_without_runs(b"a key in tag characters"),
                                       hex_secret=False)
        refusal = ('error: A word at the place of the parameter "label" of setlabel holds a private key, which '
                   'that place does not take; the word is not shown, and nothing was sent.')
        first, _ = self.marked_connection()
        for form in ("regtest wif", "regtest tprv"):
            key = texts[form]
            for label in ("note " + in_tags(key), key[:20] + in_tags("x") + key[20:]):
                with self.subTest(key=form, label=label[:4]):
                    code, out, err = self.cli("-rpcwallet=tags", "setlabel", address, label)
                    self.assertEqual((code, out), (1, ""))
                    self.assertTrue(err.startswith(refusal), err)
                    self.assertEqual(private_keys.pieces(err, key), [], err)
        second, lines = self.marked_connection()
        self.assertEqual(second, first + 1)
        self.assertEqual([line for line in lines if "method=setlabel" in line], [])
        code, out, err = self.cli("-rpcwallet=tags", "listlabels")
        self.assertEqual((code, json.loads(out), err), (0, [""], ""))

    def test_ordinary_names_with_marks_and_of_many_languages_go_through(self):
        # Wallet names and labels given by position and by name: letters
        # parted by marks, abbreviations, "=" and ":" in a name, and names
        # in many scripts.
        names = ["p-a-d=3", "a b c", "R.I.P.", "U.S.A. trip 2027", "P.O. box 12", "d-o-g: Rex",
                 "\u00e9pargne: vacances", "\u0441\u0431\u0435\u0440\u0435\u0436\u0435\u043d\u0438\u044f: \u0434\u0430\u0447\u0430",
                 "\u50a8\u84c4: \u623f\u5b50", "\u8caf\u91d1: \u65c5\u884c", "\uc800\ucd95: \uc5ec\ud589",
                 "\u0645\u062f\u062e\u0631\u0627\u062a: \u0633\u0641\u0631", "\u092c\u091a\u0924: 2027",
                 "\u03a4\u03b1\u03bc\u03b5\u03af\u03bf: \u03b4\u03b9\u03b1\u03ba\u03bf\u03c0\u03ad\u03c2",
                 "\u05d7\u05d9\u05e1\u05db\u05d5\u05df: \u05d8\u05d9\u05d5\u05dc", "T\u00fcrkiye gezisi: 2027",
                 "Tom &amp; Jerry", "compass rose"]
        code, _, err = self.cli("createwallet", "ordinary")
        self.assertEqual((code, err), (0, ""))
        code, address, err = self.cli("-rpcwallet=ordinary", "getnewaddress")
        self.assertEqual((code, err), (0, ""))
        address = address.strip()
        for i, name in enumerate(names):
            with self.subTest(name=name):
                wallet = "%02d %s" % (i, name)
                self.assertEqual(self.cli("createwallet", wallet, "true", "true")[0::2], (0, ""))
                self.assertEqual(self.cli("-named", "createwallet", "wallet_name=n" + wallet,
                                          "disable_private_keys=true", "blank=true")[0::2], (0, ""))
                self.assertEqual(self.cli("-rpcwallet=ordinary", "setlabel", address, name), (0, "", ""))
                self.assertEqual(self.cli("-rpcwallet=ordinary", "-named", "setlabel", "address=" + address,
                                          "label=" + name + " 2"), (0, "", ""))
        code, out, err = self.cli("listwallets")
        self.assertEqual((code, err), (0, ""))
        for i, name in enumerate(names):
            self.assertIn("%02d %s" % (i, name), json.loads(out))
            self.assertIn("n%02d %s" % (i, name), json.loads(out))
        code, out, err = self.cli("-rpcwallet=ordinary", "listlabels")
        self.assertEqual((code, err), (0, ""))
        self.assertIn(names[-1] + " 2", json.loads(out))


class CliKeysInOptionsNodeTest(unittest.TestCase):
    """A private key pasted into an option of zarnock-cli, on its command line
    or in its configuration file, or given as a word to one of its own
    commands: the client refuses it before it reads a file or connects,
    naming the option and showing nothing of the key, and the node, which
    logs every call and every connection (-debug=rpc -debug=http), sees
    nothing. Ordinary values of the same options still work."""

    @classmethod
    def setUpClass(cls):
        cls.node = TestNode(["-debug=rpc", "-debug=http"])
        cls.node.start()
        cls.node.wait_until_ready()
        cls.markers = 0
        cls.scratch = tempfile.mkdtemp(prefix="zarnock_e2e_cli_keys_")

    @classmethod
    def tearDownClass(cls):
        cls.node.cleanup()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def cli(self, *args):
        return run_cli("-regtest", "-datadir=" + self.node.datadir, "-rpcport=%d" % self.node.rpc_port, *args)

    def marked_connection(self):
        """The node's number of the connection of a marker call, once its
        line is in the log: the node numbers each connection it accepts one
        more than the last."""
        CliKeysInOptionsNodeTest.markers += 1
        marker = "key%05d" % self.markers
        self.assertEqual(self.cli("-rpcid=" + marker, "getblockcount")[0], 0)
        self.node.wait_for_log("method=getblockcount user=__cookie__ id=%s" % marker)
        lines = self.node.log_lines()
        at = max(i for i, line in enumerate(lines) if "id=%s" % marker in line)
        received = [re.search(r"\(id=(\d+)\)", line) for line in lines[:at] if "Received " in line]
        return int([found for found in received if found][-1].group(1)), lines

    def write_conf(self, name, text):
        path = os.path.join(self.scratch, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def test_a_private_key_in_an_option_or_a_command_word_reaches_nothing(self):
        keys = private_keys.key_texts(private_keys.secret_without_runs(b"a key given as an option"),
                                      hex_secret=False)
        option_forms = [
            ("rpcconnect", "-rpcconnect=%s"), ("rpcconnect", "-rpcconnect=%s:18443"),
            ("conf", "-conf=%s"), ("rpccookiefile", "-rpccookiefile=%s"),
            ("rpccookiefile", "-rpccookiefile=/tmp/%s/.cookie"), ("rpcwallet", "-rpcwallet=%s"),
            ("rpcid", "-rpcid=%s"), ("datadir", "-datadir=%s"), ("rpcport", "-rpcport=%s"),
            ("rpcwaittimeout", "-rpcwaittimeout=%s"), ("rpcwallet", "-norpcwallet=%s"),
            ("rpcuser", "--RPCUSER=%s"),
        ]
        first, _ = self.marked_connection()
        for form, key in keys.items():
            for option, typed in option_forms:
                with self.subTest(key=form, option=typed.split("=")[0]):
                    code, out, err = self.cli(typed % key, "getblockcount")
                    self.assertEqual((code, out), (1, ""))
                    self.assertTrue(err.startswith(
                        "Error parsing command line arguments: The value of the option -%s holds a private key, "
                        "which no option of zarnock-cli takes; the value is not shown, and nothing was read or "
                        "sent. Remove the key from -%s:" % (option, option)), err)
                    self.assertEqual(private_keys.pieces(out + err, key), [], err)
            for option, text in (("rpcwallet", "rpcwallet=%s\n"), ("rpcconnect", "[regtest]\nrpcconnect=%s\n"),
                                 ("rpccookiefile", "rpccookiefile=%s\n"), ("rpcid", "regtest.rpcid=%s\n")):
                with self.subTest(key=form, line=option):
                    conf = self.write_conf("keys.conf", text % key)
                    code, out, err = self.cli("-conf=" + conf, "getblockcount")
                    self.assertEqual((code, out), (1, ""))
                    self.assertTrue(err.startswith("Error reading configuration file: "), err)
                    self.assertIn("The value of the option %s= holds a private key" % option, err)
                    self.assertIn("Remove the key from the %s= line of the configuration file:" % option, err)
                    self.assertEqual(private_keys.pieces(out + err, key), [], err)
            for command, words in (("-netinfo", (key,)), ("-netinfo", ("1", "x" + key)),
                                   ("-generate", (key,)), ("-generate", ("1", key)), ("-getinfo", (key,))):
                with self.subTest(key=form, command=command, words=len(words)):
                    code, out, err = self.cli(command, *words)
                    self.assertEqual((code, out), (1, ""))
                    self.assertTrue(err.startswith("error: A word at position %d after %s holds a private key, "
                                                   "which %s does not take; the word is not shown, and nothing "
                                                   "was sent." % (len(words), command, command)), err)
                    self.assertEqual(private_keys.pieces(out + err, key), [], err)
        # No refused run connected: the next marker's connection is the one
        # after the first marker's.
        second, lines = self.marked_connection()
        self.assertEqual(second, first + 1)
        for key in keys.values():
            self.assertEqual(private_keys.pieces("\n".join(lines), key), [])

    def test_ordinary_option_values_still_work(self):
        names = ["w\u00e4llet", "\u043a\u043e\u0448\u0435\u043b\u0451\u043a", "\u540d\u524d 1"]
        for name in names:
            self.assertEqual(self.cli("-named", "createwallet", "wallet_name=" + name)[0], 0)
        for name in names:
            with self.subTest(wallet=name):
                code, out, err = self.cli("-rpcwallet=" + name, "getwalletinfo")
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(json.loads(out)["walletname"], name)
        # Base58 text as long as a key, an address, as an id.
        code, address, err = self.cli("-rpcwallet=" + names[0], "getnewaddress", "", "legacy")
        self.assertEqual((code, err), (0, ""))
        address = address.strip()
        code, out, err = self.cli("-rpcid=" + address, "-rpcconnect=127.0.0.1",
                                  "-rpccookiefile=" + self.node.cookie_file, "getblockcount")
        self.assertEqual((code, int(out), err), (0, 0, ""))
        conf = self.write_conf("ordinary.conf", "rpcwallet=%s\n[regtest]\nrpcconnect=127.0.0.1\n" % names[1])
        code, out, err = self.cli("-conf=" + conf, "getwalletinfo")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(json.loads(out)["walletname"], names[1])


class CliNodeDashboardTest(unittest.TestCase):
    """The dashboards against two real nodes, the second connected to the
    first."""

    @classmethod
    def setUpClass(cls):
        cls.node = TestNode()
        cls.node.start()
        cls.node.wait_until_ready()
        cls.peer = TestNode(["-connect=127.0.0.1:%d" % cls.node.p2p_port])
        cls.peer.start()
        cls.peer.wait_until_ready()
        deadline = deadline_after(120)
        while cls.node.rpc().call("getconnectioncount") < 1:
            if time.monotonic() > deadline:
                raise AssertionError("the peer did not connect")
            time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        cls.peer.cleanup()
        cls.node.cleanup()

    def cli(self, node, *args):
        return run_cli("-regtest", "-datadir=" + node.datadir, "-rpcport=%d" % node.rpc_port, *args)

    def test_getinfo_of_a_node_without_wallet(self):
        code, out, err = self.cli(self.node, "-getinfo")
        self.assertEqual((code, err), (0, ""))
        lines = out.split("\n")
        self.assertEqual(lines[:3], ["Chain: regtest", "Blocks: 0", "Headers: 0"])
        self.assertTrue(lines[3].startswith("Verification progress: "), lines[3])
        self.assertEqual(lines[6], "Network: in 1, out 0, total 1")
        self.assertEqual(lines[9], "Proxies: n/a")
        self.assertTrue(lines[10].startswith("Min tx relay fee rate (KZQ/kvB): "), lines[10])
        self.assertEqual(lines[11:], ["", "Warnings: (none)", ""])

    def test_netinfo_of_connected_nodes(self):
        code, out, err = self.cli(self.node, "-netinfo", "4")
        self.assertEqual((code, err), (0, ""))
        lines = out.split("\n")
        self.assertTrue(lines[0].startswith("Vornalith client v"))
        self.assertTrue(lines[2].startswith("<->   type   net "), lines[2])
        # Loopback peers are not publicly routable: their column appears.
        self.assertTrue(lines[3].startswith(" in          npr "), lines[3])
        self.assertIn("127.0.0.1:", lines[3])
        self.assertIn("    ipv4    ipv6     npr   total   block\nin          0       0       1       1\n", out)
        code, out, err = self.cli(self.peer, "-netinfo", "1", "outonly")
        self.assertEqual((code, err), (0, ""))
        self.assertIn("\nout manual   npr ", out)
        self.assertIn("  manual", out)

    def test_addrinfo(self):
        code, out, err = self.cli(self.node, "-addrinfo")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(list(json.loads(out)["addresses_known"])[-1], "total")


class CliGenerateTest(unittest.TestCase):
    """-generate against a node of its own, whose chain no other test reads."""

    @classmethod
    def setUpClass(cls):
        cls.node = TestNode()
        cls.node.start()
        cls.node.wait_until_ready()

    @classmethod
    def tearDownClass(cls):
        cls.node.cleanup()

    def cli(self, node, *args):
        return run_cli("-regtest", "-datadir=" + node.datadir, "-rpcport=%d" % node.rpc_port, *args)

    def test_generate_needs_a_wallet_and_mines_to_its_address(self):
        # Without a loaded wallet the new address is refused, and nothing
        # else is asked for.
        height = self.node.rpc().call("getblockcount")
        code, out, err = self.cli(self.node, "-generate")
        self.assertEqual((code, out), (18, ""))
        self.assertTrue(err.startswith("error code: -18\nerror message:\n"), err)
        self.assertEqual(self.node.rpc().call("getblockcount"), height)
        # With one, a block is mined to a new address of that wallet.
        self.node.rpc().call("createwallet", "miner")
        try:
            code, out, err = self.cli(self.node, "-generate")
            self.assertEqual((code, err), (0, ""))
            result = json.loads(out)
            self.assertEqual(len(result["blocks"]), 1)
            self.assertTrue(self.node.rpc().call("getaddressinfo", result["address"])["ismine"])
            self.assertEqual(self.node.rpc().call("getbestblockhash"), result["blocks"][0])
        finally:
            self.node.rpc().call("unloadwallet", "miner")


class CliWaitTest(unittest.TestCase):
    """-rpcwait against a node that is not there yet."""

    def test_client_started_before_the_node(self):
        node = TestNode()
        try:
            proc = subprocess.Popen([cli_path(), "-regtest", "-datadir=" + node.datadir,
                                     "-rpcport=%d" % node.rpc_port, "-rpcwait", "getblockcount"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            # The client is waiting: its first attempt has failed and no cookie
            # exists yet.
            time.sleep(0)
            node.start()
            out, err = proc.communicate(timeout=120)
            self.assertEqual((proc.returncode, out, err), (0, b"0\n", b""))
        finally:
            node.cleanup()

    def test_warm_up_is_waited_through(self):
        node = TestNode()
        try:
            node.start()
            node.wait_until_ready()
            base = ["-regtest", "-datadir=" + node.datadir, "-rpcport=%d" % node.rpc_port]
            address = mining.segwit_v0_address(b"\x00" * 20)
            code, _, err = run_cli(*base, "generatetoaddress", "400", address)
            self.assertEqual((code, err), (0, ""))
            node.stop()
            # Verifying every stored block keeps the restarted node in its
            # warm-up for a while.
            node.start(["-checkblocks=0", "-checklevel=4"])
            seen = False
            while not seen and node.process.poll() is None:
                code, out, err = run_cli(*base, "getblockcount")
                if code == 0:
                    break
                if code == 28:
                    self.assertTrue(err.startswith("error code: -28\nerror message:\n"), err)
                    seen = True
            if not seen:
                self.skipTest("the warm-up ended before a call reached the node")
            code, out, err = run_cli(*base, "-rpcwait", "getblockcount")
            self.assertEqual((code, out, err), (0, "400\n", ""))
        finally:
            node.cleanup()

    def test_wait_timeout_gives_up(self):
        datadir = tempfile.mkdtemp(prefix="zarnock_e2e_cli_")
        try:
            start = time.monotonic()
            code, out, err = run_cli("-regtest", "-datadir=" + datadir, "-rpcport=%d" % free_port(), "-rpcwait",
                                     "-rpcwaittimeout=5", "getblockcount")
            self.assertGreaterEqual(time.monotonic() - start, 5)
            self.assertEqual((code, out), (1, ""))
            self.assertTrue(err.startswith("error: timeout on transient error: Error while attempting to communicate "
                                           "with server 127.0.0.1:"), err)
        finally:
            shutil.rmtree(datadir, ignore_errors=True)


class CliLineEndsNodeTest(unittest.TestCase):
    """Lines a user wrote, read by zarnock-cli (standard input, -conf) and by
    zarnockd (its zarnock.conf) with whatever line ends the editor wrote: LF,
    CR LF, CR alone and CR CR LF end a line, and a UTF-8 byte order mark at
    the start is dropped. Other line breaks (VT, FF, NEL, U+2028, U+2029)
    are refused before anything is sent. The node's own configuration file
    starts with a byte order mark and ends its lines with CR only; it logs
    every call and every connection, and nothing of a passphrase reaches its
    log or a wallet's name."""

    PASSWORD = "Conf7Pass9Word"

    @classmethod
    def setUpClass(cls):
        cls.datadir = tempfile.mkdtemp(prefix="zarnock_e2e_cli_lines_")
        with open(os.path.join(cls.datadir, "zarnock.conf"), "wb") as f:
            f.write(("\ufeffrpcuser=alice\rrpcpassword=%s\rdebug=rpc\rdebug=http\r" % cls.PASSWORD).encode())
        cls.node = TestNode(datadir=cls.datadir)
        cls.node.start()
        cls.node.wait_until_ready()
        cls.secrets = []
        cls.markers = 0

    @classmethod
    def tearDownClass(cls):
        cls.node.cleanup()
        shutil.rmtree(cls.datadir, ignore_errors=True)

    def cli(self, *args, stdin=None):
        """The client with the node's data directory, so that it reads the
        node's configuration file too."""
        return run_cli("-regtest", "-datadir=" + self.datadir, "-rpcport=%d" % self.node.rpc_port, *args,
                       stdin=stdin)

    def secret(self, label):
        """A passphrase of its own for each case, looked for in the log."""
        text = "Horse7Battery9Staple_%s" % label
        self.secrets.append(text)
        return text

    def assert_no_secret_in_the_log(self):
        # A marker call's line comes after the lines of every call before.
        type(self).markers += 1
        marker = "ln%04d" % self.markers
        self.assertEqual(self.cli("-rpcid=" + marker, "getblockcount")[0], 0)
        self.node.wait_for_log("method=getblockcount user=alice id=%s" % marker)
        log = "\n".join(self.node.log_lines())
        for text in self.secrets:
            self.assertNotIn(text, log)

    def test_the_node_and_the_client_read_a_cr_only_file_with_a_byte_order_mark(self):
        # The client found the user and the password in the same file.
        self.assertEqual(self.cli("getblockcount"), (0, "0\n", ""))
        lines = self.node.log_lines()
        self.assertEqual([line for line in lines if "Ignoring unknown configuration value" in line], [])
        # -debug=rpc, on the file's third line, took effect.
        self.assertTrue(any("method=getblockcount user=alice" in line for line in lines))

    def test_each_line_end_of_standard_input_ends_a_word(self):
        ends = {"lf": "\n", "crlf": "\r\n", "cr": "\r", "crcrlf": "\r\r\n"}
        for label, end in ends.items():
            for mark in ("", "\ufeff"):
                name = "lines_%s%s" % (label, "_bom" if mark else "")
                with self.subTest(name=name):
                    passphrase = self.secret(name)
                    words = mark + end.join([name, "false", "false", passphrase]) + end
                    code, out, err = self.cli("-stdin", "createwallet", stdin=words.encode())
                    self.assertEqual((code, err), (0, ""))
                    self.assertEqual(json.loads(out)["name"], name)
                    # Encrypted, with the passphrase as typed.
                    code, out, err = self.cli("-rpcwallet=" + name, "getwalletinfo")
                    self.assertEqual((code, err), (0, ""))
                    self.assertIn("unlocked_until", json.loads(out))
                    self.assertEqual(self.cli("-rpcwallet=" + name, "-stdinwalletpassphrase", "walletpassphrase",
                                              "60", stdin=(passphrase + "\n").encode()), (0, "", ""))
                    self.assertEqual(self.cli("-rpcwallet=" + name, "walletlock"), (0, "", ""))
                    # The same file's line, with its own end, unlocks it too.
                    self.assertEqual(self.cli("-rpcwallet=" + name, "-stdinwalletpassphrase", "walletpassphrase",
                                              "60", stdin=(mark + passphrase + end).encode()), (0, "", ""))
        code, out, err = self.cli("listwallets")
        self.assertEqual(code, 0)
        for name in json.loads(out):
            self.assertFalse(any(text in name for text in self.secrets), name)
        for name in os.listdir(os.path.join(self.node.netdir, "wallets")):
            self.assertFalse(any(text in name for text in self.secrets), name)
        # The RPC password, read from standard input with any end.
        for end in ("\r", "\r\r\n", "\r\n"):
            with self.subTest(end=repr(end)):
                self.assertEqual(run_cli("-regtest", "-datadir=" + self.node.netdir, "-rpcuser=alice",
                                         "-rpcport=%d" % self.node.rpc_port, "-stdinrpcpass", "getblockcount",
                                         stdin=("\ufeff" + self.PASSWORD + end).encode()), (0, "0\n", ""))
        self.assert_no_secret_in_the_log()

    def test_other_line_breaks_are_refused_before_anything_is_sent(self):
        refusal = ("error: line %d of standard input holds a line break other than LF, CR or CR LF (VT, FF, NEL, "
                   "U+2028 or U+2029); nothing was sent. End each line with LF, CR or CR LF\n")
        for label, brk in (("nel", "\u0085"), ("ls", "\u2028"), ("ps", "\u2029"), ("vt", "\v"), ("ff", "\f")):
            with self.subTest(label=label):
                passphrase = self.secret("refused_" + label)
                words = brk.join(["refused_" + label, "false", "false", passphrase]) + "\n"
                self.assertEqual(self.cli("-stdin", "createwallet", stdin=words.encode()), (1, "", refusal % 1))
                # On the second line, after a word with an end of its own.
                words = "refused_%s\n%s" % (label, brk.join(["false", "false", passphrase]))
                self.assertEqual(self.cli("-stdin", "createwallet", stdin=words.encode()), (1, "", refusal % 2))
                self.assertEqual(self.cli("-stdinrpcpass", "getblockcount",
                                          stdin=(passphrase + brk + "x\n").encode()), (1, "", refusal % 1))
                self.assertEqual(self.cli("-rpcwallet=lines_lf", "-stdinwalletpassphrase", "walletpassphrase", "60",
                                          stdin=(passphrase + brk + "x\n").encode()), (1, "", refusal % 1))
                self.assertEqual(self.cli("-rpcuser=alice", "-stdinrpcpass", "-stdinwalletpassphrase",
                                          "walletpassphrase", "60",
                                          stdin=(self.PASSWORD + "\n" + passphrase + brk + "\n").encode()),
                                 (1, "", refusal % 2))
        code, out, err = self.cli("listwallets")
        self.assertEqual(code, 0)
        self.assertEqual([name for name in json.loads(out) if name.startswith("refused")], [])
        self.assertEqual([line for line in self.node.log_lines() if "method=createwallet" in line and
                          "refused" in line], [])
        self.assert_no_secret_in_the_log()

    def test_a_client_configuration_file_with_cr_only_line_ends(self):
        scratch = tempfile.mkdtemp(prefix="zarnock_e2e_cli_lines_conf_")
        self.addCleanup(shutil.rmtree, scratch, True)
        password = self.secret("conf")

        def with_conf(text, *args):
            path = os.path.join(scratch, "c.conf")
            with open(path, "wb") as f:
                f.write(text.encode())
            return run_cli("-regtest", "-datadir=" + scratch, "-conf=" + path, "-rpcport=%d" % self.node.rpc_port,
                           *args, "getblockcount")

        login = "rpcuser=alice\rrpcpassword=%s\r" % self.PASSWORD
        self.assertEqual(with_conf("rpcconnect=127.0.0.1\r" + login), (0, "0\n", ""))
        # Saved as UTF-16 or UTF-32 in either byte order: refused, naming the
        # file, not read as lines that are dropped without a word.
        path = os.path.join(scratch, "c.conf")
        for encoding, name in (("utf-16-be", "UTF-16BE"), ("utf-16-le", "UTF-16LE"), ("utf-32-be", "UTF-32BE")):
            with open(path, "wb") as f:
                f.write(("\ufeffrpcuser=alice\nrpcpassword=%s\n" % self.PASSWORD).encode(encoding))
            self.assertEqual(
                run_cli("-regtest", "-datadir=" + scratch, "-conf=" + path, "-rpcport=%d" % self.node.rpc_port,
                        "getblockcount"),
                (1, "", "Error reading configuration file: \"%s\": the file is %s text, which a configuration "
                 "file cannot be; save it as UTF-8\n" % (path, name)))
        self.assertEqual(with_conf("\ufeffrpcuser=alice\nrpcpassword=%s\n" % self.PASSWORD), (0, "0\n", ""))
        self.assertEqual(with_conf("\ufeff" + login.replace("\r", "\r\r\n")), (0, "0\n", ""))
        # The cookie file's path is the first line only: the password on the
        # next is the one used.
        self.assertEqual(with_conf("rpccookiefile=%s\r" % os.path.join(scratch, "no.cookie") + login),
                         (0, "0\n", ""))
        # A host that cannot be found is named as its line has it, and the
        # next lines are not part of it.
        code, out, err = with_conf("rpcconnect=no-such-host.invalid\rrpcpassword=%s\r" % password)
        self.assertEqual((code, out), (1, ""))
        self.assertIn("(Could not resolve host: no-such-host.invalid)", err)
        self.assertNotIn(password, err)
        # A host name that still holds a control character is named by its
        # length.
        code, out, err = with_conf("rpcconnect=local\x01host%s\n" % password)
        self.assertEqual((code, out), (1, ""))
        self.assertIn("(a name of %d bytes holding a control character or not text)" % (len(password) + 10), err)
        self.assertNotIn(password, err)
        # And so it is where the port after it is refused.
        code, out, err = with_conf("rpcconnect=local\x01host%s:port\n" % password)
        self.assertEqual((code, out), (1, ""))
        self.assertIn("Invalid port provided in -rpcconnect: (a name of %d bytes holding a control character or not "
                      "text):" % (len(password) + 10), err)
        self.assertNotIn(password, err)
        # Another line break is refused with the line's number only.
        code, out, err = with_conf("rpcport=1\nrpcconnect=localhost\u2028rpcpassword=%s\n" % password)
        self.assertEqual((code, out), (1, ""))
        self.assertIn("parse error on line 2: (a line holding a line break other than LF, CR or CR LF", err)
        self.assertNotIn(password, err)


class CliSecretOptionRunInNodeTest(LoggingNodeCase):
    """A secret option's name, or a slip of it, with the password run in,
    before or after the method: the client and the node show the name and
    the length of the rest, and after the method the client sends nothing."""

    password = "Horse7Battery9Staple"
    padded = "q8Zr3VtK1mXw0PaLs9Hd2g=="

    def daemon_error(self, word):
        datadir = tempfile.mkdtemp(prefix="zarnock_e2e_runin_")
        try:
            result = subprocess.run([self.node.binary, "-regtest", "-datadir=" + datadir, word],
                                    capture_output=True, timeout=scaled(120))
            return result.returncode, result.stdout.decode() + result.stderr.decode()
        finally:
            shutil.rmtree(datadir, ignore_errors=True)

    def test_a_slip_with_the_password_run_in_is_shown_by_length(self):
        cases = [
            ("-rpcpasword" + self.password, "-rpcpassword<20 characters>"),
            ("-RPCPASWORD" + self.password, "-rpcpassword<20 characters>"),
            ("-rpcpaswrd" + self.password, "-rpcpassword<20 characters>"),
            ("-rpcpw" + self.password, "-rpcpw<20 characters>"),
            ("-torpasword" + self.password, "-torpassword<20 characters>"),
            ("-rpcauht" + self.password, "-rpcauth<20 characters>"),
            ("-norpcpasword" + self.password, "-norpcpassword<20 characters>"),
            ("--rpcpasword" + self.password, "--rpcpassword<20 characters>"),
            ("-rpc\u0440assword" + self.password, "-rpcpassword<20 characters>"),
            ("-rpcpass" + self.padded, "-rpcpass<24 characters>"),
            ("-rpcpasswd" + self.padded, "-rpcpasswd<24 characters>"),
            ("-passphrase" + self.padded, "-passphrase<24 characters>"),
        ]
        for word, shown in cases:
            with self.subTest(word=word[:12]):
                code, out, err = self.cli(word, "getblockcount")
                self.assertEqual((code, out), (1, ""))
                self.assertEqual(err, "Error parsing command line arguments: Invalid parameter %s\n" % shown)
                code, text = self.daemon_error(word)
                self.assertEqual(code, 1)
                self.assertIn("Invalid parameter " + shown, text)
                self.assertNotIn("Horse7", text)
                self.assertNotIn("q8Zr", text)

    def test_a_secret_options_word_after_the_method_is_sent_nowhere(self):
        words = ["-rpcpassword" + self.password, "-RPCPASSWORD" + self.password, "-rpcpassword:" + self.password,
                 "-stdinrpcpass" + self.password, "-rpcpasword=" + self.password, "-rpcpass=" + self.password,
                 "-password=" + self.password, "-rpcpasswd" + self.password]
        for word in words:
            for call in (["createwallet", word], ["getblockcount", word], ["-rpcwallet=w", "getnewaddress", word]):
                with self.subTest(word=word[:14], method=call[-2]):
                    code, out, err = self.cli(*call)
                    self.assertEqual((code, out), (1, ""))
                    self.assertIn("a word after the method's name begins with -", err)
                    self.assertIn("Nothing was sent. Write the option before the method's name", err)
                    self.assertNotIn("Horse7", err)
        text = "\n".join(self.logged_lines())
        self.assertNotIn("Horse7", text)
        for _, dirs, files in os.walk(self.node.datadir):
            self.assertEqual([name for name in dirs + files if "Horse7" in name], [])
        # Ordinary words that begin with "-" are still sent.
        code, out, err = self.cli("getblockhash", "-1")
        self.assertIn("error code: -8", err)
        code, out, err = self.cli("createwallet", "-savings")
        self.assertEqual((code, err), (0, ""))

    def test_a_word_after_the_method_that_reads_as_an_option_is_sent_nowhere(self):
        # "/" or a dash an editor typed for "-", a quote before it, a short
        # word's slip, a network's prefix: each reads as the option.
        words = ["/rpcpassword" + self.password, "\u2013rpcpassword" + self.password,
                 "\u2212rpcpassword" + self.password, "'-rpcpassword" + self.password,
                 "-rpcpas" + self.password, "-regtest.rpcpassword=" + self.password]
        for word in words:
            for call in (["createwallet", word, "true", "true"], ["-rpcwallet=w", "getnewaddress", word]):
                with self.subTest(word=word[:8], method=call[-2]):
                    code, out, err = self.cli(*call)
                    self.assertEqual((code, out), (1, ""))
                    self.assertIn("a word after the method's name begins with ", err)
                    self.assertIn("Nothing was sent.", err)
                    self.assertNotIn("Horse7", err)
        text = "\n".join(self.logged_lines())
        self.assertNotIn("Horse7", text)
        for _, dirs, files in os.walk(self.node.datadir):
            self.assertEqual([name for name in dirs + files if "Horse7" in name], [])
        # A path and a label that begin so are still sent.
        code, out, err = self.cli("createwallet", "\u2013savings", "true", "true")
        self.assertEqual((code, err), (0, ""))

    def test_a_configuration_line_with_a_leading_dash_shows_no_password(self):
        datadir = tempfile.mkdtemp(prefix="zarnock_e2e_dashline_")
        try:
            with open(os.path.join(datadir, "zarnock.conf"), "w") as f:
                f.write("regtest=1\nrpcuser=u\n-rpcpassword %s\n" % self.padded)
            result = subprocess.run([self.node.binary, "-datadir=" + datadir], capture_output=True,
                                    timeout=scaled(120))
            text = result.stdout.decode() + result.stderr.decode()
            self.assertEqual(result.returncode, 1)
            self.assertIn("parse error on line 3: -rpcpassword<25 characters>, options in configuration "
                          "file must be specified without leading -", text)
            self.assertNotIn("q8Zr", text)
        finally:
            shutil.rmtree(datadir, ignore_errors=True)

    def test_a_password_on_a_configuration_line_of_its_own_is_not_logged(self):
        datadir = tempfile.mkdtemp(prefix="zarnock_e2e_wrapped_")
        node = TestNode(datadir=datadir)
        try:
            with open(os.path.join(datadir, "zarnock.conf"), "w") as f:
                f.write("rpcuser=u\nrpcpassword=\n%s\n[regtest]\n%s\nHorse7=Battery9Staple\n"
                        % (self.padded, self.padded))
            node.start()
            node.wait_until_ready()
            text = "\n".join(node.log_lines()) + node.stdout() + node.stderr()
            self.assertIn("Ignoring unknown configuration value <22 characters> on line 3 of ", text)
            self.assertIn("Ignoring unknown configuration value regtest.<22 characters> on line 5 of ", text)
            self.assertIn("Ignoring unknown configuration value regtest.<6 characters> on line 6 of ", text)
            self.assertNotIn("q8Zr", text)
            self.assertNotIn("Horse7", text)
        finally:
            node.cleanup()
            shutil.rmtree(datadir, ignore_errors=True)

    def test_a_line_ended_by_a_cr_alone_is_answered_with_the_pipe_open(self):
        # (-stdin reads its words up to the input's end, so it waits for
        # the pipe to close whatever its lines end with.)
        cases = [(["-stdinrpcpass", "getblockcount"], b"x\r"),
                 (["-stdinrpcpass", "getblockcount"], b"\xef\xbb\xbfx\r"),
                 (["-stdinwalletpassphrase", "walletpassphrase", "60"], b"pw\r")]
        for args, line in cases:
            with self.subTest(args=args[0]):
                process = subprocess.Popen([cli_path(), "-regtest", "-datadir=" + self.node.datadir,
                                            "-rpcport=%d" % self.node.rpc_port] + args,
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    process.stdin.write(line)
                    process.stdin.flush()
                    # The answer (an error reply here) comes with the pipe
                    # still open; the wait only bounds a failure.
                    code = process.wait(timeout=scaled(120))
                    self.assertNotEqual(code, None)
                    self.assertNotEqual(process.stdout.read() + process.stderr.read(), b"")
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                    process.stdin.close()
                    process.stdout.close()
                    process.stderr.close()


if __name__ == "__main__":
    unittest.main()
