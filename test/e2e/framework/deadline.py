"""Deadlines of the end-to-end tests.

A deadline only bounds a failure: a test that works never reaches one, so
each is generous (minutes) and its failure says what it waited for. On a
slow or busy machine ZARNOCK_TEST_TIMEOUT_FACTOR (a positive number, 1 when
unset) multiplies every deadline of the framework and of the tests' own
wait loops."""

import os
import time

FACTOR_VARIABLE = "ZARNOCK_TEST_TIMEOUT_FACTOR"


def timeout_factor():
    text = os.environ.get(FACTOR_VARIABLE, "").strip()
    if not text:
        return 1.0
    try:
        factor = float(text)
    except ValueError:
        raise RuntimeError("%s must be a positive number, not %r" % (FACTOR_VARIABLE, text)) from None
    if not factor > 0:
        raise RuntimeError("%s must be a positive number, not %r" % (FACTOR_VARIABLE, text))
    return factor


def scaled(seconds):
    """`seconds` of a deadline, times the machine's factor."""
    return seconds * timeout_factor()


def deadline_after(seconds):
    """The monotonic time at which a wait of `seconds` (scaled) gives up."""
    return time.monotonic() + scaled(seconds)


def busy_factor():
    """How busy the machine is: its one-minute load average per core, when
    more than one. A process that must finish some work within a bound gets
    that much less of a core on a machine with more work than cores."""
    try:
        load = os.getloadavg()[0]
    except OSError:
        return 1.0
    return max(1.0, load / (os.cpu_count() or 1))


def busy_scaled(seconds):
    """`seconds` of a bound on how long the node takes for some work (an
    exit once asked to stop), stretched by how busy the machine is and by
    the machine's factor: the bound holds the node's own time, not the
    time other processes took from it."""
    return scaled(seconds) * busy_factor()
