"""A zarnockd process on regtest in a fresh temporary data directory."""

import fcntl
import http.client
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from .deadline import deadline_after, scaled
from .rpc import RpcClient, RpcError

# Options every test node gets: no outside peers, no port mapping, no onion
# service, so that a test never leaves the loopback interface.
ISOLATION_OPTIONS = ["-dnsseed=0", "-fixedseeds=0", "-natpmp=0", "-listenonion=0"]


# Ports handed to a node come from below the kernel's ephemeral range, so
# that no outgoing connection of another test can take one between the
# choice and the node's bind. Test processes run in parallel; each port is
# claimed by an exclusive lock on a file named after it, held for the
# process's life, so two processes never hand out the same port. The
# range also keeps clear of the networks' default ports (18332-19444).
PORT_RANGE = (20000, 32000)
# A narrower range of the caller's, "<first>-<last>", when one is given.
if os.environ.get("ZARNOCK_E2E_PORT_RANGE"):
    _first, _last = os.environ["ZARNOCK_E2E_PORT_RANGE"].split("-")
    PORT_RANGE = (int(_first), int(_last) + 1)
_PORT_LOCK_DIR = os.path.join(tempfile.gettempdir(), "zarnock_e2e_ports")
_claimed_ports = {}


def _claim(port):
    os.makedirs(_PORT_LOCK_DIR, exist_ok=True)
    try:
        fd = os.open(os.path.join(_PORT_LOCK_DIR, str(port)), os.O_RDWR | os.O_CREAT, 0o600)
    except OSError:
        # Another user's claim file: that port is not ours to hand out.
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _claimed_ports[port] = fd
    return True


def _bindable(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def free_port():
    """A loopback TCP port that nothing listens on right now and that no
    other test process will hand out."""
    rng = random.Random(os.getpid() ^ time.monotonic_ns())
    for _ in range(10000):
        port = rng.randrange(*PORT_RANGE)
        if port in _claimed_ports or not _claim(port):
            continue
        if _bindable(port):
            return port
    raise RuntimeError("no free port in %d-%d" % PORT_RANGE)


def daemon_path():
    path = os.environ.get("ZARNOCKD")
    if not path:
        raise RuntimeError("ZARNOCKD must name the zarnockd program")
    return path


def cli_path():
    path = os.environ.get("ZARNOCK_CLI")
    if not path:
        raise RuntimeError("ZARNOCK_CLI must name the zarnock-cli program")
    return path


class TestNode:
    """One node. `datadir` is created when not given and removed by
    cleanup() unless ZARNOCK_E2E_KEEP is set."""

    count = 0

    def __init__(self, extra_args=None, datadir=None, binary=None):
        self.binary = binary or daemon_path()
        self.own_dir = datadir is None
        self.datadir = datadir or tempfile.mkdtemp(prefix="zarnock_e2e_")
        self.rpc_port = free_port()
        self.p2p_port = free_port()
        self.extra_args = list(extra_args or [])
        self.process = None
        self.log_start = 0
        # Several nodes may share a data directory; each keeps its own
        # output files.
        TestNode.count += 1
        self.stderr_path = os.path.join(self.datadir, "stderr.%d.txt" % TestNode.count)
        self.stdout_path = os.path.join(self.datadir, "stdout.%d.txt" % TestNode.count)

    # Paths -----------------------------------------------------------------

    @property
    def netdir(self):
        return os.path.join(self.datadir, "regtest")

    @property
    def debug_log(self):
        return os.path.join(self.netdir, "debug.log")

    @property
    def pid_file(self):
        return os.path.join(self.netdir, "zarnockd.pid")

    @property
    def cookie_file(self):
        return os.path.join(self.netdir, ".cookie")

    def args(self):
        return ([self.binary, "-regtest", "-datadir=" + self.datadir,
                 "-rpcport=%d" % self.rpc_port, "-port=%d" % self.p2p_port,
                 "-bind=127.0.0.1:%d" % self.p2p_port]
                + ISOLATION_OPTIONS + self.extra_args)

    # Process ---------------------------------------------------------------

    def start(self, extra_args=None):
        assert self.process is None
        args = self.args() + list(extra_args or [])
        # The debug log is appended to; this run's lines come after these.
        self.log_start = len(self.log_lines(all_runs=True))
        self._stdout = open(self.stdout_path, "wb")
        self._stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(args, stdout=self._stdout, stderr=self._stderr)
        return self.process

    def wait_for_exit(self, timeout=120):
        code = self.process.wait(timeout=scaled(timeout))
        self._stdout.close()
        self._stderr.close()
        self.process = None
        return code

    def send_signal(self, sig):
        self.process.send_signal(sig)

    def wait_for_blocked_signal(self, sig, timeout=120):
        """Waits until the process blocks `sig` (so that it is no longer
        delivered with its default action) by reading its signal mask."""
        deadline = deadline_after(timeout)
        while time.monotonic() < deadline:
            with open("/proc/%d/status" % self.process.pid) as f:
                for line in f:
                    if line.startswith("SigBlk:") and int(line.split()[1], 16) & (1 << (sig - 1)):
                        return
            time.sleep(0.001)
        raise AssertionError("signal %d not blocked within %.0fs" % (sig, scaled(timeout)))

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    # Log -------------------------------------------------------------------

    def log_lines(self, all_runs=False):
        """The lines of the debug log written since the last start()."""
        try:
            with open(self.debug_log, "rb") as f:
                lines = f.read().decode("utf-8", "replace").splitlines()
        except FileNotFoundError:
            return []
        return lines if all_runs else lines[self.log_start:]

    def wait_for_log(self, text, timeout=240):
        """Waits until a line of the debug log contains `text`; fails when
        the process ends first."""
        deadline = deadline_after(timeout)
        while time.monotonic() < deadline:
            if any(text in line for line in self.log_lines()):
                return
            self._fail_if_exited("logging %r" % text)
            time.sleep(0.05)
        raise AssertionError("no log line with %r within %.0fs" % (text, scaled(timeout)))

    def _fail_if_exited(self, awaited, log_tail=20):
        """Raises at once when the started process has ended, with its exit
        code, its standard error and the last lines of this run's log: what
        was awaited can no longer come."""
        if self.process is None or self.process.poll() is None:
            return
        tail = "\n".join(self.log_lines()[-log_tail:])
        raise AssertionError("zarnockd exited with %d before %s; stderr: %s\nlast log lines:\n%s"
                             % (self.process.returncode, awaited, self.stderr(), tail))

    def wait_until_ready(self, timeout=240):
        self.wait_for_log("init message: Done loading", timeout)

    # RPC -------------------------------------------------------------------

    def rest_get(self, path, timeout=300):
        """The status and text of a GET of `path` on the node's REST
        endpoints (the node runs with -rest)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.rpc_port, timeout=timeout)
        try:
            conn.request("GET", path)
            reply = conn.getresponse()
            return reply.status, reply.read().decode()
        finally:
            conn.close()

    def rpc(self, timeout=120):
        """A client with the cookie of the running node."""
        deadline = deadline_after(timeout)
        while not os.path.exists(self.cookie_file):
            self._fail_if_exited("writing its cookie file %s" % self.cookie_file)
            if time.monotonic() > deadline:
                raise AssertionError("no cookie file %s within %.0fs" % (self.cookie_file, scaled(timeout)))
            time.sleep(0.05)
        with open(self.cookie_file) as f:
            user, password = f.read().strip().split(":", 1)
        return RpcClient("127.0.0.1", self.rpc_port, user, password)

    def stop(self, timeout=120):
        """Asks the node to stop over RPC and waits for the exit code."""
        self.rpc().call("stop")
        return self.wait_for_exit(timeout)

    def cleanup(self):
        if self.process is not None:
            if self.process.poll() is None:
                self.process.kill()
            # Also for a process that ended by itself: closes its output files.
            self.wait_for_exit()
        if self.own_dir and not os.environ.get("ZARNOCK_E2E_KEEP"):
            shutil.rmtree(self.datadir, ignore_errors=True)


__all__ = ["TestNode", "free_port", "RpcError", "ISOLATION_OPTIONS", "signal"]
