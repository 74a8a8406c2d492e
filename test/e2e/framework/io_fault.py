"""Starting a node under the I/O fault library (src/test/fixtures/io_fault_shim),
which makes chosen file system calls fail so that a test can show what the node
does on a full disk or on a file system without some operation."""

import os

# The library's path; CTest sets it for the tests that use it.
IO_FAULT_SHIM = os.environ.get("IO_FAULT_SHIM")


def start_with_fault(node, fault):
    """Starts the node with the library preloaded and `fault` armed from the
    start, then waits until it answers. The test's own environment is restored
    so that later programs it runs are not under the fault."""
    asan = os.environ.get("ASAN_OPTIONS")
    saved = dict(os.environ)
    # The sanitizer runtime must come first among preloaded libraries unless
    # told not to check.
    os.environ.update(LD_PRELOAD=IO_FAULT_SHIM, ZARNOCK_IO_FAULT=fault, ZARNOCK_IO_FAULT_ARMED="1",
                      ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0")
    try:
        node.start()
    finally:
        os.environ.clear()
        os.environ.update(saved)
    node.wait_until_ready()
