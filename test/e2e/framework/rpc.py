"""JSON-RPC over HTTP with Basic authentication."""

import base64
import http.client
import json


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
    def __init__(self, host, port, user, password, timeout=30):
        self.host = host
        self.port = port
        self.auth = "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        self.timeout = timeout
        self.next_id = 0

    def post(self, body, auth=True):
        """Sends one request body; returns (status, decoded reply or None)."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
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


def call_named(rpc, method, **params):
    """One call with named parameters: the "params" member is an object."""
    status, reply = rpc.post({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
    if reply is None or reply.get("error") is not None:
        raise RpcError(status, None if reply is None else reply.get("error"))
    return reply["result"]
