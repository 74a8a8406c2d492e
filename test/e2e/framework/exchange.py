"""Two names exchanged in one step (renameat2 with RENAME_EXCHANGE), as
another program or a user's tool may do while the node works: neither name
is ever free in between, so no check by name can see the exchange happen."""

import ctypes
import os

_RENAME_EXCHANGE = 2
_AT_FDCWD = -100
_libc = ctypes.CDLL(None, use_errno=True)


def exchange(first, second):
    """Swaps the entries at the paths `first` and `second`."""
    if _libc.renameat2(_AT_FDCWD, os.fsencode(first), _AT_FDCWD, os.fsencode(second), _RENAME_EXCHANGE) != 0:
        error = ctypes.get_errno()
        raise OSError(error, "cannot exchange %s and %s: %s" % (first, second, os.strerror(error)))
