"""Starting a node under the I/O fault library (src/test/fixtures/io_fault_shim),
which makes chosen file system calls fail so that a test can show what the node
does on a full disk or on a file system without some operation."""

import os
import time

from framework.deadline import deadline_after

# The library's path; CTest sets it for the tests that use it.
IO_FAULT_SHIM = os.environ.get("IO_FAULT_SHIM")


def _start_under_shim(node, settings, extra_args=None, wait=True):
    """Starts the node (with `extra_args`) with the library preloaded and
    `settings` in its environment, then, with `wait`, waits until it
    answers. The test's own environment is restored so that later programs
    it runs are not under the library."""
    asan = os.environ.get("ASAN_OPTIONS")
    saved = dict(os.environ)
    # The sanitizer runtime must come first among preloaded libraries unless
    # told not to check.
    os.environ.update(LD_PRELOAD=IO_FAULT_SHIM,
                      ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0", **settings)
    try:
        node.start(extra_args) if extra_args else node.start()
    finally:
        os.environ.clear()
        os.environ.update(saved)
    if wait:
        node.wait_until_ready()


def start_with_fault(node, fault, extra_args=None, wait=True, fired=None):
    """Starts the node (with `extra_args`) with `fault` armed from the
    start; with `wait` false it does not wait for the node to answer (a
    node that refuses to start never does). With `fired`, the library
    creates that file when the fault first fails a call."""
    settings = dict(ZARNOCK_IO_FAULT=fault, ZARNOCK_IO_FAULT_ARMED="1")
    if fired:
        settings.update(ZARNOCK_IO_FAULT_FIRED=fired)
    _start_under_shim(node, settings, extra_args, wait)


class Hold:
    """One call of a node held by the library (ZARNOCK_IO_HOLD): the first
    `call` ("mkdir", "open" or "name", the naming of a file by a rename or
    a link; "unnamed", the making of a file without a name in a folder) of
    a path ending with `path_ending` waits until `release` is
    called, so that a test makes steps of two calls or two processes
    overlap in the order it chooses."""

    def __init__(self, call, path_ending, gate, after=0):
        """With `after`, that many such calls go ahead first and the next
        one is held."""
        self.spec = "%s:%s:%s" % (call, path_ending, gate)
        self.gate = gate
        self.after = after

    def start(self, node, fault=None):
        """Starts `node` with this hold armed, and with `fault` (as for
        start_with_fault) armed from the start when given."""
        settings = dict(ZARNOCK_IO_HOLD=self.spec)
        if self.after:
            settings.update(ZARNOCK_IO_HOLD_AFTER=str(self.after))
        if fault:
            settings.update(ZARNOCK_IO_FAULT=fault, ZARNOCK_IO_FAULT_ARMED="1")
        _start_under_shim(node, settings)

    def wait_held(self, seconds=300):
        """Waits until the node is held at the call; the deadline only
        bounds a node that never gets there."""
        deadline = deadline_after(seconds)
        while not os.path.exists(self.gate + ".held"):
            if time.monotonic() > deadline:
                raise AssertionError("the node never reached the held call %s" % self.spec)
            time.sleep(0.05)

    def release(self):
        open(self.gate + ".go", "w").close()


def start_with_holds(node, holds, extra_args=None, wait=True, fault=None):
    """Starts `node` with every hold of `holds` armed (each holds its call
    once), with `extra_args`, and with `fault` (as for start_with_fault)
    armed from the start when given; with `wait` false it does not wait for
    the node to answer (a hold met during start-up keeps it from
    answering)."""
    settings = dict(ZARNOCK_IO_HOLD=";".join(hold.spec for hold in holds))
    if fault:
        settings.update(ZARNOCK_IO_FAULT=fault, ZARNOCK_IO_FAULT_ARMED="1")
    # The library lets the same number of calls go ahead for every entry.
    afters = {hold.after for hold in holds}
    assert len(afters) == 1, "holds started together let the same number of calls go ahead"
    if holds[0].after:
        settings.update(ZARNOCK_IO_HOLD_AFTER=str(holds[0].after))
    _start_under_shim(node, settings, extra_args, wait)
