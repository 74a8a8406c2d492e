"""What the chain command tests share: calls with named parameters, error
tables checked by position and by name, and chains the test builds itself
and hands the node with submitblock."""

import threading

from framework import messages as m
from framework.deadline import scaled
from framework.node import RpcError
from framework.rpc import call_named  # noqa: F401  (the chain tests import it from here)
from framework.rpc import shown_text
from framework.testcase import NodeTestCase, wait_until

GENESIS_HASH = m.hash_to_hex(m.genesis_block().hash())


def type_error(position, name, actual, expected):
    """The framework's -3 text for one argument of the wrong JSON type."""
    return ('Wrong type passed:\n{\n    "Position %d (%s)": "JSON value of type %s is not of expected type %s"\n}'
            % (position, name, actual, expected))


def hash_length_error(name, text):
    return "%s must be of length 64 (not %d, for %s)" % (name, len(text), shown_text(text))


def hash_hex_error(name, text):
    return "%s must be hexadecimal string (not %s)" % (name, shown_text(text))


def chain_work(blocks_bits):
    """The chain work of a chain whose blocks carry these bits, as the node
    writes it: 64 hex digits, most significant first."""
    return "%064x" % sum(m.block_work(bits) for bits in blocks_bits)


def median_time(times):
    """The median of the last eleven times (the upper middle one)."""
    last = sorted(times[-11:])
    return last[len(last) // 2]


class Background(threading.Thread):
    """One call on its own connection in a thread; join() returns its
    result or raises its error."""

    def __init__(self, node, method, *params, timeout=120):
        super().__init__(daemon=True)
        self.rpc = node.rpc()
        self.rpc.timeout = timeout
        self.method = method
        self.params = params
        self.result = None
        self.error = None
        self.start()

    def run(self):
        try:
            self.result = self.rpc.call(self.method, *self.params)
        except Exception as e:  # handed to the test thread by outcome()
            self.error = e

    def outcome(self, timeout=240):
        self.join(scaled(timeout))
        if self.is_alive():
            raise AssertionError("%s did not return within %.0fs" % (self.method, scaled(timeout)))
        if self.error is not None:
            raise self.error
        return self.result


class ChainTestCase(NodeTestCase):
    def assert_rpc_error(self, rpc, code, message, method, *params, **named):
        with self.assertRaises(RpcError) as ctx:
            if named:
                call_named(rpc, method, **named)
            else:
                rpc.call(method, *params)
        self.assertEqual((ctx.exception.code, ctx.exception.message), (code, message), (method, params, named))

    def assert_rpc_error_table(self, rpc, cases):
        """Each case is (code, message, method, params) where params is a
        list (positional) or a dict (named)."""
        for code, message, method, params in cases:
            with self.subTest(method=method, params=params):
                if isinstance(params, dict):
                    self.assert_rpc_error(rpc, code, message, method, **params)
                else:
                    self.assert_rpc_error(rpc, code, message, method, *params)

    def submit(self, rpc, blocks, reply=None):
        """Hands `blocks` to the node; each must get `reply` (None for a block
        that becomes the tip, "inconclusive" for one stored on a side branch)."""
        for block in blocks:
            self.assertEqual(rpc.call("submitblock", block.serialize().hex()), reply, m.hash_to_hex(block.hash()))

    def built_chain(self, rpc, count, tip_hash=None, tip_height=0, tip_time=None, submit=True):
        """`count` blocks the test builds on the given tip (the genesis block
        by default), each one second after the last, handed to the node."""
        if tip_hash is None:
            tip_hash = m.genesis_block().hash()
            tip_time = m.REGTEST_GENESIS_TIME
        blocks = m.build_chain(tip_hash, tip_height, tip_time, count)
        if submit:
            self.submit(rpc, blocks)
        return blocks
