"""Subscribers of the tests' own for the node's ZeroMQ notifications: the
C++ program ZMQ_SUBSCRIBER (libzmq alone) and, as a second independent one,
Debian's python3-zmq run by the system's Python. Each prints one line per
message: frames=<n> topic=<t> body=<hex> counter=<hex>, after "ready"."""

import os
import queue
import signal
import subprocess
import threading
import time

from .deadline import deadline_after, scaled

SYSTEM_PYTHON = "/usr/bin/python3"
PY_SUBSCRIBER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zmq_py_subscriber.py")


class Message:
    def __init__(self, line):
        fields = dict(part.split("=", 1) for part in line.split(" "))
        self.frames = int(fields["frames"])
        self.topic = fields["topic"]
        self.body = bytes.fromhex(fields["body"])
        self.counter_bytes = bytes.fromhex(fields["counter"])
        self.counter = int.from_bytes(self.counter_bytes, "little")

    def __repr__(self):
        return "<%s %d bytes #%d>" % (self.topic, len(self.body), self.counter)


def subscriber_path():
    path = os.environ.get("ZMQ_SUBSCRIBER")
    if not path:
        raise RuntimeError("ZMQ_SUBSCRIBER must name the tests' subscriber program")
    return path


class Subscriber:
    """A running subscriber process on `endpoint`; its messages arrive in a
    queue read by a thread of its own."""

    def __init__(self, endpoint, python=False, receive_buffer=None, timeout=120):
        if python:
            args = [SYSTEM_PYTHON, PY_SUBSCRIBER, endpoint]
        else:
            args = [subscriber_path(), endpoint] + ([str(receive_buffer)] if receive_buffer else [])
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        try:
            first = self.lines.get(timeout=scaled(timeout))
        except queue.Empty:
            raise AssertionError("subscriber not ready within %.0fs" % scaled(timeout)) from None
        if first != "ready":
            raise AssertionError("subscriber did not start: %r %s" % (first, self.process.stderr.read()))

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next(self, timeout=None):
        """The next message; a given `timeout` is the time left of the
        caller's own wait, taken as it is; without one the wait is bounded
        by four minutes (scaled)."""
        if timeout is None:
            timeout = scaled(240)
        line = self.lines.get(timeout=timeout)  # queue.Empty when none came
        if line is None:
            raise AssertionError("subscriber ended: %s" % self.process.stderr.read())
        return Message(line)

    def take(self, count, timeout=None):
        return [self.next(timeout) for _ in range(count)]

    def until(self, predicate, timeout=240):
        """Messages up to and including the first that `predicate` accepts
        within `timeout` (scaled)."""
        deadline = deadline_after(timeout)
        out = []
        while True:
            try:
                message = self.next(max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("no awaited message within %.0fs; got %r" % (scaled(timeout), out[-5:])) from None
            out.append(message)
            if predicate(message):
                return out

    def pause(self):
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.reader.join(timeout=10)
        self.process.stdout.close()
        self.process.stderr.close()


def have_python_zmq():
    if not os.path.exists(SYSTEM_PYTHON):
        return False
    return subprocess.run([SYSTEM_PYTHON, "-c", "import zmq"], capture_output=True).returncode == 0
