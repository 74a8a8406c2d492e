"""End-to-end test framework: real zarnockd processes on regtest, JSON-RPC
over HTTP with the cookie, and a peer of its own that speaks the wire format."""
