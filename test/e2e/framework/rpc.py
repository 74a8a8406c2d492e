"""JSON-RPC over HTTP with Basic authentication."""

import base64
import http.client
import json

from .deadline import scaled


# The most characters of a caller's text that an error shows as written: a
# longer text may hold a private key pasted in the wrong place.
MAX_QUOTED = 8


def shown_text(text, quoted=True):
    """How an error shows a caller's text: as written while it has at most
    MAX_QUOTED characters (in single quotes unless `quoted` is false), else
    by its length."""
    if len(text.encode()) > MAX_QUOTED:
        return "<%d characters>" % len(text.encode())
    return "'%s'" % text if quoted else text


class RpcError(Exception):
    def __init__(self, status, error):
        super().__init__("HTTP %d: %r" % (status, error))
        self.status = status
        self.error = error or {}

    @property
    def code(self):
        return self.error.get("code")

    @property
    def message(self):
        return self.error.get("message")


class RpcClient:
    def __init__(self, host, port, user, password, timeout=120):
        self.host = host
        self.port = port
        self.auth = "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        self.timeout = timeout
        self.next_id = 0

    def post(self, body, auth=True):
        """Sends one request body; returns (status, decoded reply or None)."""
        # The socket's timeout bounds a call that never answers (scaled).
        conn = http.client.HTTPConnection(self.host, self.port, timeout=scaled(self.timeout))
        try:
            headers = {"Content-Type": "application/json"}
            if auth:
                headers["Authorization"] = self.auth
            conn.request("POST", "/", body=json.dumps(body), headers=headers)
            reply = conn.getresponse()
            data = reply.read()
            return reply.status, (json.loads(data) if data else None)
        finally:
            conn.close()

    def call(self, method, *params):
        self.next_id += 1
        status, reply = self.post({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                                   "params": list(params)})
        if reply is None or reply.get("error") is not None:
            raise RpcError(status, None if reply is None else reply.get("error"))
        return reply["result"]


def call_named(rpc, method, params=None, /, **named):
    """One call with named parameters (a JSON object): given as a dict, as
    keyword arguments, or both."""
    params = dict(params or {}, **named)
    status, reply = rpc.post({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
    if reply is None or reply.get("error") is not None:
        raise RpcError(status, None if reply is None else reply.get("error"))
    return reply["result"]


def outcome(call):
    """("ok", result) or ("error", code, message) of a call."""
    try:
        return ("ok", call())
    except RpcError as e:
        return ("error", e.code, e.message)


def outcome_both_ways(rpc, method, names, args):
    """The outcome of a call by position, after checking that the same call
    by name (`names` paired with `args`) ends the same way."""
    positional = outcome(lambda: rpc.call(method, *args))
    named = outcome(lambda: call_named(rpc, method, dict(zip(names, args))))
    if positional != named:
        raise AssertionError("%s %r: %r by position, %r by name" % (method, args, positional, named))
    return positional
