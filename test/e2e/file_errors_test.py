"""What a user is shown when a file or folder the node reads or writes is
wrong: every row names the file (or folder) and the cause, no start ends in
an exception no reader handled, and no half-written file is left behind.

The rows: settings.json members of a kind their option cannot take (one of
each kind of value for each family of options, and the wallet list's own
rows), a data or blocks folder that is a file or on a read-only file system,
a file in the place of a database or index folder of the data folder, or
such a folder on a read-only file system, damaged mempool files given to
importmempool, a folder in the mempool file's place, a damaged anchors file
and mempool estimator file, the refused transactions of a load with
-debug=mempool, a snapshot dumped onto a full disk or into a folder the node
cannot write, files the node may not read (a wallet, the blocks folder's key
file, the fee estimate files), fee estimate files whose data cannot be
forced to disk, a configuration file that is not there and a data folder on
a disk almost full, at the start and under a running node (told once), a
user's file or a link at the cookie or PID file path, or the PID file of a
running process there (another program's, another node's, also at the data
folder's own default name), kept as it was, a node killed while it records or
names its PID file (the next start goes ahead), a node killed while it
names its cookie where no file without a name can be made (the next start
removes the temporary it left), a
user's file or a link beside the mempool and fee estimate files under the
names their temporary files once had (kept as they were), a folder or a
user's file put at the cookie path while the node writes its cookie (kept,
and the cookie's temporary file removed), a pipe or a link to a device where
the node or the client reads a file at the start (refused at once, by name),
a default data folder that cannot be found or made when no -datadir is
given, a data folder moved while its node mines and prunes with a second
node started at the old name (each keeps its own blocks and PID files), and
a second node started on a running node's folder whose lock files were
removed (refused by name, the running node's PID files kept). The
folder and disk rows need mounts (or the I/O fault library); where this
machine has neither, those rows are skipped with the reason."""

import fcntl
import hashlib
import json
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from framework import messages as m
from framework import mining
from framework import snapshot_chain
from framework.io_fault import IO_FAULT_SHIM, Hold, start_with_fault, start_with_holds
from framework.mounts import MountUnavailable, read_only_bind_mount, remove_unless_mounted, tmpfs_mount
from framework.node import RpcError, cli_path, daemon_path
from framework.testcase import NodeTestCase, wait_until

CHAIN = snapshot_chain.snapshot_chain()[:200]

# The kinds of value a user may write into settings.json, one of each.
VALUES = {
    "object": {"x": 1},
    "array": ["x"],
    "array of arrays": [["x"]],
    "1.5": 1.5,
    "-1": -1,
    "1e300": 1e300,
    "2^64": 2 ** 64,
    "null": None,
    "true": True,
}
# What the error says each value is.
HOLDS = {
    "object": "an object",
    "array": "an array",
    "array of arrays": "an array holding an array",
    "1.5": "a number that is no whole number of 64 bits",
    "-1": "a whole number",
    "1e300": "a number that is no whole number of 64 bits",
    "2^64": "a number that is no whole number of 64 bits",
    "null": "null",
    "true": "true",
}
BOOLEAN = "a boolean (true or false) or a string such as \"1\" or \"0\""
INTEGER = "a whole number (of at most 64 bits), a boolean or a string of digits"
LIST = "a string, a boolean or an array of strings and booleans"
TEXT_LIST = "a string or a boolean"
NAMES = "a wallet name (a string), an array of wallet names, or false for no wallet"
PORT = "a port number from 1 to 65535 (a whole number or a string of digits)"
PATH = "a path (a string), or false for none"
# (option, what it takes, the kinds of value it cannot take). The others
# are values it reads: those stay working (see test_fitting_values_start).
FAMILIES = [
    ("listen", BOOLEAN, ["object", "array", "array of arrays", "1.5"]),
    ("server", BOOLEAN, ["object", "array", "array of arrays", "1.5"]),
    ("blocksonly", BOOLEAN, ["object", "array", "array of arrays", "1.5"]),
    ("txindex", BOOLEAN, ["object", "array", "array of arrays", "1.5"]),
    ("natpmp", BOOLEAN, ["object", "array", "array of arrays", "1.5"]),
    ("dbcache", INTEGER, ["object", "array", "array of arrays", "1.5"]),
    ("prune", INTEGER, ["object", "array", "array of arrays", "1.5"]),
    ("maxmempool", INTEGER, ["object", "array", "array of arrays", "1.5"]),
    ("maxconnections", INTEGER, ["object", "array", "array of arrays", "1.5"]),
    ("debug", LIST, ["object", "array of arrays", "1.5", "null"]),
    ("onlynet", LIST, ["object", "array of arrays", "1.5", "null"]),
    ("wallet", NAMES, ["object", "array of arrays", "1.5", "null", "true"]),
    # Read as one text and as a list (the address checks, the filter types):
    # neither an array nor a number.
    ("blockfilterindex", TEXT_LIST, ["object", "array", "1.5", "-1", "1e300", "2^64", "null"]),
    ("proxy", TEXT_LIST, ["object", "array", "1.5", "-1", "1e300", "2^64", "null"]),
    ("onion", TEXT_LIST, ["array", "1.5", "null"]),
    ("i2psam", TEXT_LIST, ["array", "1.5", "null"]),
    ("torcontrol", TEXT_LIST, ["array", "1.5", "null"]),
    ("signerdisplaytimeout", INTEGER, ["1.5", "2^64"]),
    ("txconfirmtarget", INTEGER, ["1.5"]),
]


def action_refused(name):
    return ("Error: Settings file {path}: the member %s cannot be set in the settings file, which is read only "
            "after that is decided (it is a command-line-only action, decided once when the program starts); give "
            "-%s on the command line. Remove the member, or remove the file, which will reset settings to default "
            "values.\n" % (name, name))


def misfit(settings_path, name, holds, takes):
    return ("Error: Settings file %s: the member %s holds %s, which the option -%s cannot take; it takes %s. "
            "Correct or remove the member, or remove the file, which will reset settings to default values.\n"
            % (settings_path, name, holds, name, takes))


# (row, settings.json members, the error with {path} for the file's path).
SETTINGS_ROWS = [("%s: %s" % (name, kind), {name: VALUES[kind]}, misfit("{path}", name, HOLDS[kind], takes))
                 for name, takes, kinds in FAMILIES for kind in kinds]
SETTINGS_ROWS += [
    ("wallet: array of objects", {"wallet": [{}]}, misfit("{path}", "wallet", "an array holding an object", NAMES)),
    ("wallet: array of null", {"wallet": [None]}, misfit("{path}", "wallet", "an array holding null", NAMES)),
    ("dbcache: past 64 bits", {"dbcache": 2 ** 64},
     misfit("{path}", "dbcache", "a number that is no whole number of 64 bits", INTEGER)),
    ("port: past 32 bits", {"port": 2 ** 31}, misfit("{path}", "port", "a port number out of range", PORT)),
    ("rpcport: out of range", {"rpcport": 99999}, misfit("{path}", "rpcport", "a port number out of range", PORT)),
    ("rpcport: digits out of range", {"rpcport": "99999"},
     misfit("{path}", "rpcport", "a string holding a port number out of range", PORT)),
    # Blamed on the file and the member, not on an option typed in.
    ("rpcport: no port", {"rpcport": "abc"}, misfit("{path}", "rpcport", "a string that is no port number", PORT)),
    # A boolean names no port (true would be the port 1, false the port 0),
    # and true no path (it would be the path "1").
    ("rpcport: true", {"rpcport": True}, misfit("{path}", "rpcport", "true", PORT)),
    ("rpcport: false", {"rpcport": False}, misfit("{path}", "rpcport", "false", PORT)),
    ("port: true", {"port": True}, misfit("{path}", "port", "true", PORT)),
    ("walletdir: a number", {"walletdir": 5}, misfit("{path}", "walletdir", "a whole number", PATH)),
    ("walletdir: true", {"walletdir": True}, misfit("{path}", "walletdir", "true", PATH)),
    ("pid: true", {"pid": True}, misfit("{path}", "pid", "true", PATH)),
    # Read after the configuration file, which -conf chooses.
    ("conf", {"conf": "x"},
     "Error: Settings file {path}: the member conf cannot be set in the settings file, which is read after the "
     "configuration file; give -conf on the command line. Remove the member, or remove the file, which will reset "
     "settings to default values.\n"),
    # The settings file's own name, and the data directory it is found in.
    ("settings", {"settings": "/tmp/elsewhere.json"},
     "Error: Settings file {path}: the member settings cannot be set in the settings file, which is the file that "
     "-settings names; give -settings on the command line or in the configuration file. Remove the member, or "
     "remove the file, which will reset settings to default values.\n"),
    ("settings: false", {"settings": False},
     "Error: Settings file {path}: the member settings cannot be set in the settings file, which is the file that "
     "-settings names; give -settings on the command line or in the configuration file. Remove the member, or "
     "remove the file, which will reset settings to default values.\n"),
    ("datadir", {"datadir": "/tmp"},
     "Error: Settings file {path}: the member datadir cannot be set in the settings file, which is read once the "
     "data directory is chosen; give -datadir on the command line or in the configuration file. Remove the member, "
     "or remove the file, which will reset settings to default values.\n"),
    # The command line's own actions, decided once when the program starts:
    # a settings file (a package.json holds "version") never turns a start
    # into printing the version or the help, nor into running in the
    # background.
    *[(label, {name: value}, action_refused(name)) for label, name, value in [
        ("version: a package's", "version", "1.0.0"),
        ("version: 1.5", "version", 1.5),
        ("version: true", "version", True),
        ("help: true", "help", True),
        ("h: true", "h", True),
        ("?: true", "?", True),
        ("help-debug: true", "help-debug", True),
        ("daemon: true", "daemon", True),
    ]],
    # A wallet name the loader refuses: the error names the settings file.
    ("wallet: a name leaving the folder", {"wallet": ["../../../../etc"]},
     "Error: Settings file {path}, member \"wallet\": Wallet name given as a relative path cannot begin with ./ or "
     "../, for wallets not in the walletdir, please use an absolute path.\n"),
    # A spelling of a wallet's name that is not normalized: the entry as
    # given, and the spelling to write.
    ("wallet: a name through its folder and back", {"wallet": ["w/../w_watchonly"]},
     "Error: Settings file {path}, member \"wallet\": Wallet name \"w/../w_watchonly\" given as a path must be "
     "normalized: write it as \"w_watchonly\"\n"),
    ("wallet: a name after ./", {"wallet": ["./w_watchonly"]},
     "Error: Settings file {path}, member \"wallet\": Wallet name \"./w_watchonly\" given as a path must be "
     "normalized: write it as \"w_watchonly\"\n"),
]


# A pipe or a device where the node reads a file at the start: refused at
# once, naming the file and the way out. Each start is given this long to
# end; it bounds a failure only, since a refused start ends at once.
NOT_REGULAR_EXIT_SECONDS = 60


def make_fifo(path):
    os.mkfifo(path)


def link_to_zero(path):
    os.symlink("/dev/zero", path)


def link_to_folder(path):
    """A link to a user's folder (with a file in it) beside the data folder."""
    folder = os.path.join(os.path.dirname(path), "user-folder")
    os.makedirs(os.path.join(folder, "inside"))
    os.symlink(folder, path)


def link_to_pipe(path):
    os.mkfifo(path + ".pipe")
    os.symlink(os.path.basename(path) + ".pipe", path)


def make_socket(path):
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(path)


def make_device(path):
    """A device node of the null device's numbers in the test's own folder:
    the node must not take it for an empty file. Only root can make one."""
    os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))


# (kind, how it is made, what the node calls it): what may stand where the
# node reads a file of its own; a device only where the test runs as root.
NOT_FILE_KINDS = [("pipe", make_fifo, "a named pipe"), ("socket", make_socket, "a socket")] + (
    [("device", make_device, "a device")] if os.geteuid() == 0 else [])


def settings_not_regular(kind):
    return ("Error: Settings file could not be read:\n- Settings file {path} is %s, not a regular file; put the file "
            "itself there, or remove it, which will reset settings to default values.\n" % kind)


SETTINGS_NOT_REGULAR = settings_not_regular("a named pipe")


def settings_link_not_regular(kind):
    """The settings file a link to what is no file: the link is named as one, with where it leads."""
    return ("Error: Settings file could not be read:\n- Settings file {path} is a link to '{target}', which is %s, "
            "not a regular file; it is left as it is. Remove the link (what it leads to is kept), which will reset "
            "settings to default values, or choose another path with -settings=<file>.\n" % kind)


CONF_NOT_REGULAR = ("Error: Error reading configuration file: Config file \"{path}\" is {kind}, not a regular "
                    "file; put the configuration file itself there, or choose another one with "
                    "-conf=<file>.\n")
LOCK_NOT_REGULAR = ("Error: Cannot lock directory '{dir}': its lock file '{path}' is {kind}, not a regular file. "
                    "Remove it; the lock file is created again at the next start.\n")
# Where the node's start errors ask for a report.
BUG_REPORT_URL = "https://issues.vornalith.org/zarnock"
# (row, the file relative to the data folder, options, how it is made, the
# error with {path} for the file's path and {dir} for its folder's).
NOT_REGULAR_ROWS = [
    ("settings.json: a pipe", "regtest/settings.json", [], make_fifo, SETTINGS_NOT_REGULAR),
    ("settings.json: a link to /dev/zero", "regtest/settings.json", [], link_to_zero,
     settings_link_not_regular("a device")),
    ("settings.json: a link to a folder", "regtest/settings.json", [], link_to_folder,
     settings_link_not_regular("a folder")),
    ("settings.json: a link to a pipe", "regtest/settings.json", [], link_to_pipe,
     settings_link_not_regular("a named pipe")),
    ("-settings: a pipe", "elsewhere.json", ["-settings={path}"], make_fifo, SETTINGS_NOT_REGULAR),
    ("settings.json: a socket", "regtest/settings.json", [], make_socket, settings_not_regular("a socket")),
    ("zarnock.conf: a pipe", "zarnock.conf", [], make_fifo, CONF_NOT_REGULAR),
    ("zarnock.conf: a link to /dev/zero", "zarnock.conf", [], link_to_zero, CONF_NOT_REGULAR),
    ("-conf: a pipe", "other.conf", ["-conf={path}"], make_fifo, CONF_NOT_REGULAR),
    ("includeconf: a pipe", "extra.conf", ["-conf={dir}/main.conf"], make_fifo,
     "Error: Error reading configuration file: Included config file \"{path}\" is a named pipe, not a regular "
     "file; put the file itself there, or remove the includeconf=extra.conf line.\n"),
    (".lock: a pipe", "regtest/.lock", [], make_fifo, LOCK_NOT_REGULAR),
    (".lock: a link to /dev/zero", "regtest/.lock", [], link_to_zero, LOCK_NOT_REGULAR),
    ("blocks/.lock: a pipe", "regtest/blocks/.lock", [], make_fifo, LOCK_NOT_REGULAR),
    ("peers.dat: a pipe", "regtest/peers.dat", [], make_fifo,
     "Error: {path} is a named pipe, not a regular file, and is left as it is: move it out of the way to have a "
     "new peers.dat created on the next start.\n"),
    # The default debug.log is the same open; the test's node reads that one.
    ("-debuglogfile: a pipe", "other.log", ["-debuglogfile={path}"], make_fifo,
     "Error: Debug log file {path} is a named pipe, not a regular file; give a file with "
     "-debuglogfile=<file>, or log to no file with -nodebuglogfile.\n"),
    ("blocks/xor.dat: a pipe", "regtest/blocks/xor.dat", [], make_fifo,
     "Error: Failed to initialize ChainstateManager: XOR key file {path} is a named pipe, not a regular file; put "
     "the node's key file there.\n"),
    ("-asmap: a pipe", "asmap.map", ["-asmap={path}"], make_fifo,
     "Error: Asmap file \"{path}\" is a named pipe, not a regular file; give the asmap file itself with "
     "-asmap=<file>.\n"),
] + ([("settings.json: a device", "regtest/settings.json", [], make_device, settings_not_regular("a device"))]
     if os.geteuid() == 0 else [])


def no_default_datadir(why):
    return ("Error: No data directory was given and the default one cannot be used: %s. Give one with "
            "-datadir=<dir>.\n" % why)


def cookie_error(path, cause):
    """The start-up error for a cookie file `path` whose temporary file
    cannot be opened for `cause`; the temporary name carries the node's
    process id, written here as "<pid>"."""
    return ("Error: Unable to open cookie authentication "
            "file %s.<pid>.tmp for writing: %s. The cookie file %s could not be written; choose a place the node can "
            "write to with -rpccookiefile.\n" % (path, cause, path))


def not_ours(path, what, kind):
    """The start-up error for a file `path` at the cookie (`kind`
    "cookie") or PID file ("pid") path that the node did not write: what
    is there, and the way out."""
    option = "-rpccookiefile" if kind == "cookie" else "-pid"
    # A file of other content or a database is someone's data: no removal
    # is offered for it.
    if what in ("a file of other content", "a database (a wallet's, perhaps)"):
        way_out = "it is left as it is. Choose another path with %s, or move the file away" % option
    else:
        way_out = "remove it or choose another path with %s" % option
    if kind == "cookie":
        return ("Error: The file %s is not a cookie file this node wrote (%s) and won't be replaced; %s.\n"
                % (path, what, way_out))
    return ("Error: The file '%s' is not a PID file this node wrote (%s) and won't be replaced; %s.\n"
            % (path, what, way_out))


def live_pid_file(path, pid):
    """The start-up error for a PID file `path` that names the running
    process `pid`."""
    return ("Error: The file '%s' is not a PID file this node wrote: it names the running process %d, and won't be "
            "replaced; stop that process or choose another path with -pid (remove the file only if process %d does "
            "not use it).\n" % (path, pid, pid))


def not_written_pid_file(path):
    """The start-up error for a file `path` of a PID file's form that the
    node's record does not name."""
    return ("Error: The file '%s' is not a PID file this node wrote, and won't be replaced; remove it if it is a PID "
            "file a killed earlier run of this node left, or choose another path with -pid.\n" % path)


def file_state(path):
    """What shows a file (or link) untouched: the entry's identity and
    times and, for a file, its bytes."""
    st = os.lstat(path)
    if os.path.islink(path):
        return st.st_ino, st.st_mtime_ns, os.readlink(path)
    with open(path, "rb") as f:
        return st.st_ino, st.st_mtime_ns, f.read()


def mempool_file(records, version=1, deltas=(), unbroadcast=()):
    """A mempool file of the first version (no key): (transaction, time,
    delta) records, the deltas of absent transactions, the unbroadcast set."""
    out = struct.pack("<QQ", version, len(records))
    for tx, time, delta in records:
        out += tx.serialize() + struct.pack("<qq", time, delta)
    out += m.ser_compact_size(len(deltas))
    for txid, delta in deltas:
        out += txid + struct.pack("<q", delta)
    out += m.ser_compact_size(len(unbroadcast)) + b"".join(unbroadcast)
    return out



def swap_data_folder_at_hold(node, hold, name, own, other_dir):
    """While the starting node is held, its data folder at `name` moves to
    `own` and the stopped node's folder `other_dir` takes the name; the
    node's own files are then looked for in `own`."""
    hold.wait_held()
    os.rename(name, own)
    os.rename(other_dir, name)
    node.datadir = own
    node.stderr_path, node.stdout_path = (os.path.join(own, os.path.basename(p))
                                          for p in (node.stderr_path, node.stdout_path))
    hold.release()

class FileErrorsTest(NodeTestCase):
    def start_unable_to_read(self, node, paths, extra_args=(), wait=True):
        """Starts `node` so that it may not read the files `paths`: their
        modes allow no reading, or, for root (whom modes do not stop), the
        I/O fault library fails their opens with EACCES (the opens of any
        path holding their common part)."""
        if os.geteuid() != 0:
            for path in paths:
                os.chmod(path, 0)
            node.start(list(extra_args))
            if wait:
                node.wait_until_ready()
            return
        if not IO_FAULT_SHIM:
            self.skipTest("unreadable files as root need the I/O fault library")
        start_with_fault(node, "fail-open:" + os.path.commonprefix(paths), list(extra_args), wait)

    def test_unreadable_wallet_and_key_files(self):
        node = self.started_node()
        node.rpc().call("createwallet", "w")
        self.assertEqual(node.stop(), 0, node.stderr())
        wallet = os.path.join(node.netdir, "wallets", "w")
        key = os.path.join(node.netdir, "blocks", "xor.dat")
        denied = "Permission denied (13)"
        rows = [
            ("wallet.dat", os.path.join(wallet, "wallet.dat"), ["-wallet=w"],
             "Error: Failed to load database path '%s'. Data is not in recognized format. The file '%s' cannot "
             "be read: %s.\n" % (wallet, os.path.join(wallet, "wallet.dat"), denied)),
            ("xor.dat", key, [],
             "Error: Failed to initialize ChainstateManager: AutoFile::read: file handle is nullptr (XOR key "
             "file %s: %s): iostream error\n" % (key, denied)),
        ]
        for row, path, args, text in rows:
            with self.subTest(row=row):
                self.start_unable_to_read(node, [path], args, wait=False)
                self.assertEqual((node.wait_for_exit(), node.stderr()), (1, text))
                os.chmod(path, 0o600)

    def test_a_key_file_that_does_not_match_the_block_files(self):
        """Another 8-byte key in blocks/xor.dat (also one right in its first
        bytes only), or none, where block files were written with a key: the
        start names the key file and the way out, never -reindex, which would
        start the chain again; the block files and the key file are left as
        they were. Also on a pruned node, whose first block files are gone:
        the key is judged by the first block file left."""
        for setup, args, blocks_mined, prune_to in (("unpruned", [], 3, None),
                                                    ("pruned", ["-fastprune", "-prune=1"], 800, 450)):
            with self.subTest(setup=setup):
                node = self.started_node(args)
                rpc = node.rpc()
                rpc.call("generatetoaddress", blocks_mined, mining.P2WSH_TRUE_ADDRESS)
                if prune_to:
                    self.assertGreater(rpc.call("pruneblockchain", prune_to), 0)
                self.assertEqual(node.stop(), 0, node.stderr())
                blocks = os.path.join(node.netdir, "blocks")
                block_files = sorted(n for n in os.listdir(blocks) if n.startswith("blk"))
                self.assertEqual("blk00000.dat" in block_files, prune_to is None)
                first_file = os.path.join(blocks, block_files[0])
                key = os.path.join(blocks, "xor.dat")
                with open(key, "rb") as f:
                    original = f.read()
                with open(first_file, "rb") as f:
                    block_file = f.read()
                text = ("Error: Failed to initialize ChainstateManager: The block files in '%s' do not match their "
                        "key file '%s' (it is missing or holds another key, as after copying blocks from another "
                        "node); -reindex would not recover them. The file judged is '%s', the first block file "
                        "there: if it is another node's (moved in), move it (and its undo file) out of the folder, "
                        "and keep this key file; else put back the xor.dat these block files were written with, "
                        "keeping a copy of the one there now.\n" % (blocks, key, block_files[0]))
                other = bytes(b ^ 0x5a for b in original)
                # Right in its first bytes only: it reads the magic of the
                # first record, not its length.
                half = original[:4] + other[4:]
                for row, content, start_args in (("another key", other, []),
                                                 ("right in its first bytes only", half, []),
                                                 ("no key file", None, []),
                                                 # A -reindex refused for the key changes
                                                 # nothing: the next plain start does not take
                                                 # it up (a pruned node's would remove its
                                                 # block files).
                                                 ("another key, with -reindex", other, ["-reindex"])):
                    with self.subTest(setup=setup, row=row):
                        if content is None:
                            os.remove(key)
                        else:
                            with open(key, "wb") as f:
                                f.write(content)
                        node.start(start_args)
                        self.assertEqual((node.wait_for_exit(), node.stderr()), (1, text))
                        self.assertEqual(os.path.exists(key), content is not None)
                        with open(first_file, "rb") as f:
                            self.assertEqual(f.read(), block_file)
                        with open(key, "wb") as f:
                            f.write(original)
                node.start([])
                node.wait_until_ready()
                self.assertEqual(node.rpc().call("getblockcount"), blocks_mined)
                self.assertEqual(node.stop(), 0, node.stderr())

    def test_a_data_folder_swapped_while_the_node_starts(self):
        """While a node starts (its folders locked, its chain not yet
        loaded), its data folder is renamed and a stopped node's folder is
        put at the name. The node's block key is looked at, read and stored
        in its own blocks folder, where its block files go: a fresh node
        stores its own key there, a node with blocks reads its own key. The
        stopped node's key and block files are left as they were, and each
        node starts again on its own folder at its own height."""
        if not IO_FAULT_SHIM:
            self.skipTest("holding the start at the swap needs the I/O fault library")

        def block_files(datadir):
            blocks = os.path.join(datadir, "regtest", "blocks")
            return {name: file_state(os.path.join(blocks, name)) for name in sorted(os.listdir(blocks))
                    if name.startswith(("blk", "rev", "xor"))}

        for row, own_blocks in (("fresh node", 0), ("node with blocks", 5)):
            with self.subTest(row=row):
                base = tempfile.mkdtemp(prefix="zarnock_e2e_swap_at_start_")
                self.addCleanup(shutil.rmtree, base, True)
                name, own, other_dir = (os.path.join(base, n) for n in ("L", "D1", "D2"))
                for folder in (name, other_dir):
                    os.makedirs(folder)
                other = self.started_node(datadir=other_dir)
                other.rpc().call("generatetoaddress", 20, mining.P2WSH_TRUE_ADDRESS)
                self.assertEqual(other.stop(), 0, other.stderr())
                other_before = block_files(other_dir)
                node = self.new_node(datadir=name)
                own_key = None
                if own_blocks:
                    node.start()
                    node.wait_until_ready()
                    node.rpc().call("generatetoaddress", own_blocks, mining.P2WSH_TRUE_ADDRESS)
                    self.assertEqual(node.stop(), 0, node.stderr())
                    with open(os.path.join(name, "regtest", "blocks", "xor.dat"), "rb") as f:
                        own_key = f.read()
                # Held in the network part of the start, before the chain is
                # loaded: the peers file is looked for.
                hold = Hold("open", "peers.dat", os.path.join(base, "swap"))
                start_with_holds(node, [hold], wait=False)
                swap_data_folder_at_hold(node, hold, name, own, other_dir)
                node.wait_until_ready()
                rpc = node.rpc()
                self.assertEqual(rpc.call("getblockcount"), own_blocks)
                rpc.call("generatetoaddress", 3, mining.P2WSH_TRUE_ADDRESS)
                self.assertEqual(node.stop(), 0, node.stderr())
                with open(os.path.join(own, "regtest", "blocks", "xor.dat"), "rb") as f:
                    stored = f.read()
                self.assertEqual(len(stored), 8)
                if own_key is not None:
                    self.assertEqual(stored, own_key)
                self.assertEqual(block_files(name), other_before)
                node.start()
                node.wait_until_ready()
                self.assertEqual(node.rpc().call("getblockcount"), own_blocks + 3)
                self.assertEqual(node.stop(), 0, node.stderr())
                other = self.started_node(datadir=name)
                self.assertEqual(other.rpc().call("getblockcount"), 20)
                self.assertEqual(other.stop(), 0, other.stderr())

    def test_files_read_at_start_after_a_data_folder_swap(self):
        """A stopped node's folder is put at the name of a starting node's
        data folder before it reads its peers, ban list, mempool and
        anchors: the node reads them in its own folder, and the other
        node's anchors file, which a read removes, is left where it is."""
        if not IO_FAULT_SHIM:
            self.skipTest("holding the start at the swap needs the I/O fault library")
        base = tempfile.mkdtemp(prefix="zarnock_e2e_swap_reads_")
        self.addCleanup(shutil.rmtree, base, True)
        name, own, other_dir = (os.path.join(base, n) for n in ("L", "D1", "D2"))
        for folder in (name, other_dir):
            os.makedirs(folder)
        other = self.started_node(datadir=other_dir)
        rpc = other.rpc()
        hashes = rpc.call("generatetoaddress", 101, mining.P2WSH_TRUE_ADDRESS)
        coinbase = m.Block.from_bytes(bytes.fromhex(rpc.call("getblock", hashes[0], 0))).txs[0]
        rpc.call("sendrawtransaction", mining.spend(coinbase.txid(), coinbase.vout[0].value, 1000).serialize().hex())
        rpc.call("setban", "10.9.0.0/16", "add")
        rpc.call("addpeeraddress", "1.2.3.4", 8333)
        self.assertEqual(other.stop(), 0, other.stderr())
        other_files = {n: file_state(os.path.join(other_dir, "regtest", n))
                       for n in ("anchors.dat", "banlist.json", "peers.dat", "mempool.dat")}
        node = self.started_node(datadir=name)
        self.assertEqual(node.stop(), 0, node.stderr())
        # Held at the first of those reads, the peers file's.
        hold = Hold("open", "peers.dat", os.path.join(base, "swap"))
        start_with_holds(node, [hold], wait=False)
        swap_data_folder_at_hold(node, hold, name, own, other_dir)
        node.wait_until_ready()
        # The anchors are read (and their file removed) before the node answers.
        self.assertEqual(file_state(os.path.join(name, "regtest", "anchors.dat")), other_files["anchors.dat"])
        rpc = node.rpc()
        self.assertEqual(rpc.call("listbanned"), [])
        self.assertEqual(rpc.call("getnodeaddresses", 0), [])
        node.wait_for_log("Loading 0 mempool transactions from file %s"
                          % os.path.join(own, "regtest", "mempool.dat"))
        self.assertEqual(node.stop(), 0, node.stderr())
        for n, state in other_files.items():
            self.assertEqual(file_state(os.path.join(name, "regtest", n)), state, n)

    def test_a_fees_link_to_another_nodes_folder(self):
        """A link at the fees folder of a fresh node, leading to a stopped
        node's fees folder or its network folder: the node's stop saves
        nothing there, says why, and the other folder is left as it was."""
        other = self.started_node()
        self.assertEqual(other.stop(), 0, other.stderr())

        def folder_state(folder):
            return {n: file_state(os.path.join(folder, n)) for n in sorted(os.listdir(folder))
                    if not os.path.isdir(os.path.join(folder, n))}

        for row, target in (("fees", os.path.join(other.netdir, "fees")), ("network folder", other.netdir)):
            with self.subTest(row=row):
                before = folder_state(target)
                node = self.new_node()
                os.makedirs(node.netdir)
                fees = os.path.join(node.netdir, "fees")
                os.symlink(target, fees)
                node.start()
                node.wait_until_ready()
                self.assertEqual(node.stop(), 0, node.stderr())
                self.assertEqual(folder_state(target), before)
                lines = "\n".join(node.log_lines())
                for name in ("block_policy_estimates.dat", "mempool_policy_estimator.dat"):
                    self.assertIn(
                        "Cannot write %s: its folder '%s' is a link (to '%s'); the node keeps its fee estimates "
                        "only in a folder of its own there. Remove the link, and the node saves there again."
                        % (os.path.join(fees, name), fees, target), lines)

    def test_savemempool_when_the_mempool_was_not_read_at_start(self):
        """With -persistmempool=0 no mempool file is read at start: savemempool
        takes only a free name, or its own file, and a user's file at the
        name (put there before the start or while the node runs) stays."""
        for row in ("no file", "before the start", "while it runs"):
            with self.subTest(row=row):
                node = self.new_node(["-persistmempool=0"])
                os.makedirs(node.netdir)
                path = os.path.join(node.netdir, "mempool.dat")
                if row == "before the start":
                    with open(path, "wb") as f:
                        f.write(b"the user's own notes")
                node.start()
                node.wait_until_ready()
                rpc = node.rpc()
                if row == "while it runs":
                    with open(path + ".notes", "wb") as f:
                        f.write(b"the user's own notes")
                    os.rename(path + ".notes", path)
                if row == "no file":
                    # Its own file, once written, is replaced by the next save.
                    for _ in range(2):
                        self.assertEqual(rpc.call("savemempool"), {"filename": path})
                else:
                    users = file_state(path)
                    # A file there before the start is told as such, with the way out.
                    refusal = ("the file at that name was there at the start and was not read "
                               "(-persistmempool=0), so it is not replaced; it is left as it is. Move it away, or "
                               "start with -persistmempool=1 to read it." if row == "before the start" else
                               "another file was put under its name while the node ran (it is not the file this "
                               "node read or wrote there); it is left as it is. Move it away, and the node saves "
                               "there again.")
                    self.assert_rpc_error_table(rpc, [
                        (-1, "Unable to dump mempool to disk: Cannot write %s: %s" % (path, refusal), "savemempool"),
                    ])
                    self.assertEqual(file_state(path), users)
                self.assertEqual(node.stop(), 0, node.stderr())

    def test_unreadable_fee_estimate_files(self):
        node = self.started_node()
        self.assertEqual(node.stop(), 0, node.stderr())
        fees = os.path.join(node.netdir, "fees")
        block = os.path.join(fees, "block_policy_estimates.dat")
        mempool = os.path.join(fees, "mempool_policy_estimator.dat")
        self.start_unable_to_read(node, [block, mempool], ["-debug=estimatefee"])
        node.wait_for_log("Fee estimates file %s cannot be read: Permission denied (13). Continue anyway." % block)
        node.wait_for_log("mempool_policy: %s cannot be read: Permission denied (13). Continuing anyway" % mempool)
        self.assertEqual(node.stop(), 0, node.stderr())
        # A file that is truly absent stays a note that it is not there.
        for path in (block, mempool):
            os.chmod(path, 0o600)
            os.remove(path)
        node.start(["-debug=estimatefee"])
        node.wait_until_ready()
        node.wait_for_log("%s is not found. Continue anyway." % block)
        node.wait_for_log("mempool_policy: %s does not exist. Continuing anyway" % mempool)
        self.assertFalse(any("cannot be read" in line for line in node.log_lines()))
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_fee_estimate_files_on_a_failing_disk(self):
        if not IO_FAULT_SHIM:
            self.skipTest("a failing disk for the fee estimate files needs the I/O fault library")
        node = self.started_node()
        self.assertEqual(node.stop(), 0, node.stderr())
        fees = os.path.join(node.netdir, "fees")
        block = os.path.join(fees, "block_policy_estimates.dat")
        mempool = os.path.join(fees, "mempool_policy_estimator.dat")
        with open(block, "rb") as f:
            kept = f.read()
        # The data of both files (written to their new files, which have no
        # name in the fees folder until they are complete) cannot be forced
        # to disk; the reads at the start are not touched.
        start_with_fault(node, "fail-sync:/fees/#")
        self.assertEqual(node.stop(), 0, node.stderr())
        # Each file is named with the system's reason, and stays as it was.
        lines = node.log_lines()
        cause = "Input/output error (5)"
        self.assertTrue(any("Failed to write fee estimates to %s: %s. Continue anyway." % (block, cause) in line
                            for line in lines))
        self.assertTrue(any("mempool_policy: Unable to write mined-block stats to %s: %s (non-fatal)"
                            % (mempool, cause) in line for line in lines))
        with open(block, "rb") as f:
            self.assertEqual(f.read(), kept)
        self.assertEqual(sorted(os.listdir(fees)), ["block_policy_estimates.dat", "mempool_policy_estimator.dat"])

    def test_data_folder_on_a_disk_almost_full(self):
        base = tempfile.mkdtemp(prefix="zarnock_e2e_small_")
        self.addCleanup(remove_unless_mounted, base)
        try:
            with tmpfs_mount(os.path.join(base, "small"), "100m") as small:
                node = self.new_node(datadir=small)
                node.start()
                node.wait_until_ready()
                self.assertEqual(node.stop(), 0, node.stderr())
                # Less free than the margin the start asks for (50 MiB).
                free = os.statvfs(small).f_bavail * os.statvfs(small).f_frsize
                with open(os.path.join(small, "filler"), "wb") as f:
                    f.write(b"\0" * (free - 20 * 1024 * 1024))
                node.start()
                # Told once, with the message's own "Error: " once: the
                # flushes on the way out meet the same shortage, which the
                # log keeps.
                self.assertEqual((node.wait_for_exit(), node.stderr()),
                                 (1, "Error: Disk space is low for \"%s\"\n" % node.netdir))
                self.assertTrue(any("Disk space is too low!" in line for line in node.log_lines()))

                # A running node whose disk fills: both flushes of the stop
                # meet the shortage; it is told once.
                os.remove(os.path.join(small, "filler"))
                node.start()
                node.wait_until_ready()
                free = os.statvfs(small).f_bavail * os.statvfs(small).f_frsize
                with open(os.path.join(small, "filler"), "wb") as f:
                    f.write(b"\0" * (free - 20 * 1024 * 1024))
                self.assertEqual((node.stop(), node.stderr()), (1, (
                    "Error: A fatal internal error occurred, see debug.log for details: Disk space is too low! The "
                    "folder %s has too little free space: free space there, or choose another folder.\n"
                    % os.path.join(node.netdir, "blocks"))))
        except MountUnavailable as e:
            self.skipTest("almost full disk row: %s" % e)

    def refused_start(self, extra_args=(), settings=None, prepare=None):
        """Starts a node that must refuse to start; its exit code and the
        standard error, with the settings file's path."""
        node = self.new_node(list(extra_args))
        os.makedirs(node.netdir, exist_ok=True)
        settings_path = os.path.join(node.netdir, "settings.json")
        if settings is not None:
            with open(settings_path, "w") as f:
                json.dump(settings, f)
        if prepare:
            prepare(node)
        node.start()
        self.refused_pid = node.process.pid
        return node.wait_for_exit(), node.stderr(), settings_path

    def test_settings_members_of_a_kind_their_option_cannot_take(self):
        with ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda row: self.refused_start(settings=row[1]), SETTINGS_ROWS))
        for (row, members, text), (code, stderr, settings_path) in zip(SETTINGS_ROWS, results):
            with self.subTest(row=row):
                self.assertNotIn("EXCEPTION", stderr)
                self.assertEqual((code, stderr), (1, text.format(path=settings_path)))
                # The members stay as the user wrote them (a start that got
                # past the lock writes the file back with its "_warning_").
                with open(settings_path) as f:
                    kept = json.load(f)
                kept.pop("_warning_", None)
                self.assertEqual(kept, members)

    def test_refused_settings_values_name_their_member(self):
        # A member of the right kind whose value an option's check refuses
        # (one row of each kind of check): the refusal keeps its own words
        # and names the settings file and the member after them, as a user
        # who never gave the option elsewhere must find it there. The same
        # value given on the command line is refused in the words alone, and
        # a member the command line outranks is not named.
        rows = [
            ("maxmempool", 1, ["-maxmempool=1"], "-maxmempool must be at least 5 MB"),
            ("prune", "12", ["-prune=12"],
             "Prune configured below the minimum of 550 MiB.  Please use a higher number."),
            ("debug", "abc", ["-debug=abc"], "Unsupported logging category -debug=abc."),
            ("walletdir", "abc", ["-walletdir=abc"],
             'Specified -walletdir "abc" does not exist and is a relative path; -walletdir must name the folder '
             "by an absolute path"),
            ("blocksdir", "abc", ["-blocksdir=abc"], 'Specified blocks directory "abc" does not exist.'),
            ("uacomment", ["../x"], ["-uacomment=../x"], "User Agent comment (../x) contains unsafe characters."),
            ("assumevalid", -1, ["-assumevalid=-1"],
             "Invalid assumevalid block hash specified (-1), must be up to 64 hex digits (or 0 to disable)"),
            ("peertimeout", 0, ["-peertimeout=0"], "peertimeout must be a positive integer."),
        ]
        starts = [({name: value}, []) for name, value, _, _ in rows]
        starts += [(None, args) for _, _, args, _ in rows]
        starts.append(({"maxmempool": 300}, ["-maxmempool=1"]))
        # Two values that cannot go together, both from the file: both named.
        starts.append(({"prune": 600, "txindex": True}, []))
        with ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda start: self.refused_start(start[1], settings=start[0]), starts))
        expected = [(1, "Error: %s (the member \"%s\" of the settings file {path}; change or remove that "
                        "member)\n" % (head, name)) for name, _, _, head in rows]
        expected += [(1, "Error: %s\n" % head) for _, _, _, head in rows]
        expected.append((1, "Error: -maxmempool must be at least 5 MB\n"))
        expected.append((1, "Error: Prune mode is incompatible with -txindex. (the member \"txindex\" of the settings "
                            "file {path}; change or remove that member) (the member \"prune\" of the settings file "
                            "{path}; change or remove that member)\n"))
        for start, want, (code, stderr, settings_path) in zip(starts, expected, results):
            with self.subTest(start=start):
                self.assertEqual((code, stderr), (want[0], want[1].format(path=settings_path)))

    def test_fitting_values_start(self):
        # One value of each kind an option reads, as settings.json may hold
        # them: they keep working.
        node = self.new_node()
        os.makedirs(node.netdir)
        with open(os.path.join(node.netdir, "settings.json"), "w") as f:
            json.dump({"dbcache": 450, "listen": True, "prune": 0, "server": "1", "maxmempool": "300",
                       "blocksonly": None, "txindex": False, "debug": ["mempool"], "onlynet": "ipv4",
                       "natpmp": False, "maxconnections": 8, "wallet": [], "fallbackfee": 0.0002,
                       "blockfilterindex": "basic", "onion": False, "signerdisplaytimeout": 30,
                       "txconfirmtarget": "6"}, f)
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.rpc().call("getblockcount"), 0)
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_a_users_file_at_the_cookie_or_pid_path(self):
        # A path given by mistake names the user's own file: the start is
        # refused before anything is written there, and the shutdown that
        # follows removes nothing of it.
        base = tempfile.mkdtemp(prefix="zarnock_e2e_users_file_")
        self.addCleanup(shutil.rmtree, base, True)

        def place(name, data=None, link_to=None):
            path = os.path.join(base, name)
            if link_to:
                os.symlink(link_to, path)
            else:
                with open(path, "wb") as f:
                    f.write(data)
            return path

        notes = place("notes.txt", b"my notes\nsecond line\n")
        # Another program's PID file: this test's own process is running.
        programs_pid = place("program.pid", b"%d\n" % os.getpid())
        letter = place("letter", b"dear node,\n")
        # Only the temporary name of this cookie path is taken.
        draft = place("new.tmp", b"a draft\n")
        link = place("link", link_to=notes)
        pid_link = place("pid-link", link_to=notes)
        # A copy of a wallet (another node's, say): a database.
        wallet = place("copied-wallet", b"SQLite format 3\x00" + b"\x00" * 4080)
        kept = [notes, programs_pid, letter, draft, link, pid_link, wallet]
        before = {path: file_state(path) for path in kept}
        other = "a file of other content"
        database = "a database (a wallet's, perhaps)"
        rows = [
            ("-pid at a wallet's file", ["-pid=" + wallet], not_ours(wallet, database, "pid")),
            ("-rpccookiefile at a wallet's file", ["-rpccookiefile=" + wallet], not_ours(wallet, database, "cookie")),
            ("-rpccookiefile at a user's file", ["-rpccookiefile=" + notes], not_ours(notes, other, "cookie")),
            ("-pid at a user's file", ["-pid=" + notes], not_ours(notes, other, "pid")),
            # The PID file comes first; the cookie's file is not reached.
            ("both at the user's files", ["-pid=" + notes, "-rpccookiefile=" + letter], not_ours(notes, other, "pid")),
            ("-rpccookiefile at a link to a user's file", ["-rpccookiefile=" + link],
             not_ours(link, "a symbolic link", "cookie")),
            ("-pid at a link to a user's file", ["-pid=" + pid_link], not_ours(pid_link, "a symbolic link", "pid")),
            ("-pid at another program's PID file", ["-pid=" + programs_pid], live_pid_file(programs_pid, os.getpid())),
        ]
        for row, args, text in rows:
            with self.subTest(row=row):
                node = self.new_node(args)
                node.start()
                self.assertEqual((node.wait_for_exit(), node.stderr()), (1, text))
                # A refused cookie comes after the log is opened: the whole
                # shutdown is logged. (The PID file comes before it.)
                if "cookie file" in text:
                    self.assertTrue(node.log_lines()[-1].endswith("Shutdown done"))
                self.assertEqual({path: file_state(path) for path in kept}, before)
                self.assertEqual(sorted(os.listdir(base)), sorted(os.path.basename(path) for path in kept))

        # A second node given a running node's -pid: the first node's file is
        # kept, and still removed by that node when it stops.
        shared = os.path.join(base, "shared.pid")
        first = self.new_node(["-pid=" + shared])
        first.start()
        first.wait_until_ready()
        first_state = file_state(shared)
        second = self.new_node(["-pid=" + shared])
        second.start()
        self.assertEqual((second.wait_for_exit(), second.stderr()), (1, live_pid_file(shared, first.process.pid)))
        self.assertEqual(file_state(shared), first_state)
        first.stop()
        self.assertFalse(os.path.lexists(shared))

        # Another node given this node's own default PID file: it lies in
        # this node's data folder (stopped, its lock file there), so the
        # other node's start is refused before it writes anything there, and
        # this node starts and stops as before.
        node = self.new_node()
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.stop(), 0, node.stderr())
        own_default = os.path.join(node.netdir, "zarnockd.pid")
        entries = sorted(os.listdir(node.netdir))
        other = self.new_node(["-pid=" + own_default])
        other.start()
        self.assertEqual((other.wait_for_exit(), other.stderr()), (
            1, "Error: Cannot use the PID file '%s': it lies in the data folder '%s' of another node (the folder "
            "holds its .lock file); nothing is written there. Choose another path with -pid=<file>.\n"
            % (own_default, os.path.realpath(node.netdir))))
        self.assertEqual(sorted(os.listdir(node.netdir)), entries)
        node.start()
        node.wait_until_ready()
        self.assertTrue(os.path.isfile(own_default))
        self.assertEqual(node.stop(), 0, node.stderr())
        self.assertFalse(os.path.lexists(own_default))

    def test_a_node_killed_while_it_writes_its_pid_file(self):
        # Killed while the record of the PID file is saved, or while the
        # written file is given its name: no PID file is there, and the next
        # start writes its own and removes it, with the record, at its stop.
        # The written file's temporary, recorded or not yet, is removed by the
        # next start.
        if not IO_FAULT_SHIM:
            self.skipTest("holding the PID file's steps needs the I/O fault library")
        for row, ending in (("the record's saving", "/pidfile.json"), ("the naming", "/zarnockd.pid")):
            with self.subTest(row=row):
                node = self.new_node()
                pid_file = os.path.join(node.netdir, "zarnockd.pid")
                record = os.path.join(node.netdir, "pidfile.json")
                hold = Hold("name", ending, os.path.join(node.datadir, "pid-step"))
                start_with_holds(node, [hold], wait=False)
                hold.wait_held()
                node.process.kill()
                node.wait_for_exit()
                self.assertFalse(os.path.lexists(pid_file))
                self.assertEqual(os.path.exists(record), ending == "/zarnockd.pid")

                def temporaries():
                    return [name for name in os.listdir(node.netdir) if name.startswith("zarnockd.pid.tmp")]

                left = temporaries()
                self.assertEqual(len(left), 1, left)
                node.start()
                node.wait_until_ready()
                with open(pid_file) as f:
                    self.assertEqual(f.read(), "%d\n" % node.process.pid)
                self.assertEqual(temporaries(), [])
                self.assertEqual(node.stop(), 0, node.stderr())
                self.assertFalse(os.path.lexists(pid_file))
                self.assertFalse(os.path.lexists(record))

    def test_a_node_killed_while_it_names_its_cookie_without_unnamed_files(self):
        # Where no file without a name can be made, the cookie is written
        # under <cookie>.<pid>.tmp first; a node killed before it takes its
        # name leaves that file. The next start removes it (that process is
        # gone) and names it in the log, and the stop leaves nothing.
        if not IO_FAULT_SHIM:
            self.skipTest("holding the cookie's naming needs the I/O fault library")
        node = self.new_node()
        os.makedirs(node.netdir)
        path = node.cookie_file
        hold = Hold("name", "/.cookie", os.path.join(node.datadir, "cookie-name"))
        start_with_holds(node, [hold], wait=False, fault="no-unnamed-files:" + node.netdir)
        hold.wait_held()
        killed = node.process.pid
        node.process.kill()
        node.wait_for_exit()
        left = "%s.%d.tmp" % (path, killed)
        self.assertTrue(os.path.exists(left))
        node.start()
        node.wait_until_ready()
        self.assertFalse(os.path.lexists(left))
        self.assertTrue(any("Removed %s, a temporary file that an ended run (process %d) of this node left."
                            % (left, killed) in line for line in node.log_lines()))
        self.assertEqual(node.stop(), 0, node.stderr())
        self.assertEqual([name for name in os.listdir(node.netdir)
                          if name.startswith(os.path.basename(path))], [])

    def test_two_nodes_given_one_cookie_file(self):
        # The cookie of a running node is never replaced by another node
        # given the same -rpccookiefile: that node is refused naming the
        # file, started after the first or at the same moment, and the
        # running node's clients still log in with the cookie.
        base = tempfile.mkdtemp(prefix="zarnock_e2e_shared_cookie_")
        self.addCleanup(shutil.rmtree, base, True)

        def in_use(path):
            return ("Error: The cookie file %s is in use "
                    "by another running node; give this node its own cookie file with -rpccookiefile.\n" % path)

        def cli(node, path, method):
            result = subprocess.run([cli_path(), "-regtest", "-rpcport=%d" % node.rpc_port, "-rpccookiefile=" + path,
                                     method], capture_output=True, text=True, timeout=120)
            return (result.returncode, result.stdout, result.stderr)

        for row in ("one after the other", "at the same moment"):
            with self.subTest(row=row):
                shared = os.path.join(base, row.replace(" ", "_"))
                nodes = [self.new_node(["-rpccookiefile=" + shared]) for _ in range(2)]
                if row == "one after the other":
                    nodes[0].start()
                    nodes[0].wait_until_ready()
                    nodes[1].start()
                    self.assertEqual((nodes[1].wait_for_exit(), nodes[1].stderr()), (1, in_use(shared)))
                    running = nodes[0]
                else:
                    for node in nodes:
                        node.start()
                    # Each one either ends or finishes its start; exactly
                    # one, whose cookie took the name first, runs.
                    def settled(node):
                        return node.process.poll() is not None or any(
                            "init message: Done loading" in line for line in node.log_lines())

                    deadline = time.monotonic() + 240
                    while not all(settled(node) for node in nodes):
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.05)
                    ended = [node for node in nodes if node.process.poll() is not None]
                    self.assertEqual([(node.wait_for_exit(), node.stderr()) for node in ended],
                                     [(1, in_use(shared))])
                    running = nodes[1] if ended[0] is nodes[0] else nodes[0]
                self.assertEqual(cli(running, shared, "getblockcount"), (0, "0\n", ""))
                with open(shared) as f:
                    self.assertEqual(len(f.read()), 75)
                self.assertEqual(cli(running, shared, "stop")[0], 0)
                self.assertEqual(running.wait_for_exit(), 0, running.stderr())
                self.assertFalse(os.path.lexists(shared))
                self.assertEqual(os.listdir(base), [])

    def test_two_nodes_given_one_settings_file(self):
        # Each save replaces the whole settings file, so a second node that
        # names the file of a running node, by any spelling, is refused at
        # the start, naming the file, the lock and the way out, and leaves
        # the file as it is. Once the first node stops, the file is free.
        base = tempfile.mkdtemp(prefix="zarnock_e2e_shared_settings_")
        self.addCleanup(shutil.rmtree, base, True)
        real = os.path.join(base, "real")
        os.makedirs(real)
        os.symlink(real, os.path.join(base, "linked"))
        shared = os.path.join(real, "shared.json")
        os.symlink(shared, os.path.join(base, "link.json"))

        def in_use(given):
            if given.endswith("link.json"):
                # A link at the name is never written through, whoever holds
                # the file it leads to.
                return ("Error: Cannot use the settings file '%s': it is a symbolic link to '%s', and the node "
                        "writes its settings into a file of its own, never through a link; both are left as they "
                        "are. Remove the link (what it leads to is kept); if the file it leads to holds this "
                        "node's settings (the node wrote it), move that file to '%s' in place of the link.\n"
                        % (given, shared, given))
            return ("Error: Cannot use the settings file '%s': another running node uses it (it holds '%s.lock'). "
                    "Give this node its own file with -settings=<file>, or stop the other node.\n" % (given, shared))

        first = self.new_node(["-settings=" + shared])
        first.start()
        first.wait_until_ready()
        before = file_state(shared)
        # (row, the spelling the second node is given)
        rows = [("the same path", shared),
                ("with ./ and //", os.path.join(base, ".", "real") + "//shared.json"),
                ("through a linked folder", os.path.join(base, "linked", "shared.json")),
                ("through a link to the file", os.path.join(base, "link.json"))]
        for row, given in rows:
            with self.subTest(row=row):
                second = self.new_node(["-settings=" + given])
                second.start()
                # The option's path is named as the node normalises it.
                self.assertEqual((second.wait_for_exit(), second.stderr()), (1, in_use(os.path.normpath(given))))
                self.assertEqual(file_state(shared), before)

        # A node whose default settings file another node is given: the
        # lock of every settings file is beside it, the default one too.
        default = self.started_node()
        netdir_settings = os.path.join(default.netdir, "settings.json")
        third = self.new_node(["-settings=" + netdir_settings])
        third.start()
        # It lies in that node's data folder, and is refused for that first.
        self.assertEqual((third.wait_for_exit(), third.stderr()), (1, (
            "Error: Cannot use the settings file '%s': it lies in the data folder '%s' of another node; it is left "
            "as it is. Choose another path with -settings=<file>.\n" % (netdir_settings, default.netdir))))
        self.assertEqual(file_state(shared), before)
        self.assertEqual(default.stop(), 0, default.stderr())

        self.assertEqual(first.stop(), 0, first.stderr())
        # Stopped, the first node's file stays its own: its lock file records
        # the first node's data folder, and another node given the file is
        # refused (it would take the first node's start-up wallets and write
        # its file), the file left as it is.
        stopped = file_state(shared)
        given = os.path.join(base, "linked", "shared.json")
        other = self.new_node(["-settings=" + given])
        other.start()
        self.assertEqual((other.wait_for_exit(), other.stderr()), (1, (
            "Error: Cannot use the settings file '%s': its lock file '%s.lock' records that it is the settings file "
            "of the node of the data folder '%s', not of this node's data folder '%s'; a start here would take that "
            "node's start-up wallets and settings and write its file. Give this node its own settings file with "
            "-settings=<file>, or remove the lock file '%s.lock' if that node's folder is gone.\n"
            % (given, shared, first.netdir, other.netdir, shared))))
        self.assertEqual(file_state(shared), stopped)
        # The first node starts on it again.
        first.start()
        first.wait_until_ready()
        self.assertEqual(first.stop(), 0, first.stderr())
        # Its data folder moved elsewhere is still the file's node, and is
        # recorded where it lies now: a new data folder made at the old path
        # is another node's, refused naming the folder's new place.
        moved_datadir = first.datadir + "_moved"
        os.rename(first.datadir, moved_datadir)
        moved = self.new_node(["-settings=" + shared], datadir=moved_datadir)
        moved.start()
        moved.wait_until_ready()
        self.assertEqual(moved.stop(), 0, moved.stderr())
        kept = file_state(shared)
        os.makedirs(first.datadir)
        at_old_path = self.new_node(["-settings=" + shared], datadir=first.datadir)
        at_old_path.start()
        self.assertEqual((at_old_path.wait_for_exit(), at_old_path.stderr()), (1, (
            "Error: Cannot use the settings file '%s': its lock file '%s.lock' records that it is the settings file "
            "of the node of the data folder '%s', not of this node's data folder '%s'; a start here would take that "
            "node's start-up wallets and settings and write its file. Give this node its own settings file with "
            "-settings=<file>, or remove the lock file '%s.lock' if that node's folder is gone.\n"
            % (shared, shared, moved.netdir, at_old_path.netdir, shared))))
        self.assertEqual(file_state(shared), kept)
        # The way out: with the lock file removed (as an older build's lock
        # file, it records no node), the other node starts.
        os.remove(shared + ".lock")
        other.start()
        other.wait_until_ready()
        self.assertEqual(other.stop(), 0, other.stderr())

    def test_a_users_file_at_the_settings_lock_files_name(self):
        # A file of the user's at the name of an outside settings file's lock
        # file holds no record of the node that writes the settings file, so
        # it cannot keep a node of another data folder out: it is no lock file
        # of the node, and every start on the settings file is refused naming
        # it, the file kept byte for byte. Moved away, the lock is made anew
        # and records the node.
        base = tempfile.mkdtemp(prefix="zarnock_e2e_settings_lock_notes_")
        self.addCleanup(shutil.rmtree, base, True)
        shared = os.path.join(base, "s.json")
        lock = shared + ".lock"
        with open(lock, "wb") as f:
            f.write(b"my lock notes\n")
        before = file_state(lock)
        refused = ("Error: Cannot use the settings file '%s': the file '%s' at the name of its lock file holds "
                   "something other than the record this node writes there, so it is not a lock file of the node "
                   "(it may be a file of yours); it is left as it is, and a start beside it could not record whose "
                   "settings file this is. Move that file away (it is not a lock file of the node); the lock file "
                   "is made anew at the next start.\n" % (shared, lock))
        first = self.new_node(["-settings=" + shared])
        second = self.new_node(["-settings=" + shared])
        for node in (first, second):
            node.start()
            self.assertEqual((node.wait_for_exit(), node.stderr()), (1, refused))
            self.assertEqual(file_state(lock), before)
        self.assertFalse(os.path.exists(shared))

        # The way out: the user's file moved away, the first node starts and
        # its record keeps the second one out.
        os.rename(lock, os.path.join(base, "notes"))
        first.start()
        first.wait_until_ready()
        self.assertEqual(first.stop(), 0, first.stderr())
        with open(lock, "rb") as f:
            self.assertTrue(f.read().startswith(b"settings of the node of data folder "))
        second.start()
        self.assertEqual(second.wait_for_exit(), 1)
        self.assertIn("records that it is the settings file of the node of the data folder '%s', not of this "
                      "node's data folder '%s'" % (first.netdir, second.netdir), second.stderr())
        self.assertEqual(file_state(os.path.join(base, "notes"))[2], b"my lock notes\n")

    def test_a_running_nodes_settings_lock_file_removed(self):
        # The lock file of a running node's outside settings file is removed
        # (or moved away) by hand: a node of another data folder given the
        # file is still refused, by the mark the running node keeps on the
        # file itself, before it writes anything; the file stays the first
        # node's, which starts on it again after a stop.
        base = tempfile.mkdtemp(prefix="zarnock_e2e_settings_lock_removed_")
        self.addCleanup(shutil.rmtree, base, True)
        shared = os.path.join(base, "s.json")
        lock = shared + ".lock"
        first = self.new_node(["-settings=" + shared])
        first.start()
        first.wait_until_ready()
        before = file_state(shared)
        for row, away in (("removed", None), ("moved away", os.path.join(base, "moved.lock"))):
            with self.subTest(row=row):
                if away:
                    os.rename(lock, away)
                else:
                    os.remove(lock)
                second = self.new_node(["-settings=" + shared])
                second.start()
                self.assertEqual((second.wait_for_exit(), second.stderr()), (1, (
                    "Error: Cannot use the settings file '%s': another running node uses it (it holds the file "
                    "itself; the lock file '%s' beside it is not that node's, as its own was removed or replaced "
                    "while it runs). Give this node its own file with -settings=<file>, or stop the other node.\n"
                    % (shared, lock))))
                self.assertEqual(file_state(shared), before)
                with open(lock, "rb") as f:
                    self.assertEqual(f.read(), b"")
        self.assertEqual(first.stop(), 0, first.stderr())
        first.start()
        first.wait_until_ready()
        with open(lock, "rb") as f:
            self.assertEqual(f.read().decode(), "settings of the node of data folder %s\n" % " ".join(
                ["%d:%d" % (os.stat(first.netdir).st_dev, os.stat(first.netdir).st_ino), first.netdir]))
        self.assertEqual(first.stop(), 0, first.stderr())

    def test_a_file_saved_at_the_cookie_path_while_the_node_writes_it(self):
        # While the cookie's naming waits, a folder is made at its name, or a
        # user saves a file there the ordinary way (a rename onto a name that
        # was free, or that an earlier run's cookie had until the node
        # removed it): it is kept, the start is refused naming it, and the
        # cookie's temporary file goes.
        if not IO_FAULT_SHIM:
            self.skipTest("holding the cookie's naming needs the I/O fault library")

        def make_folder(path):
            os.makedirs(os.path.join(path, "inside"))

        def save_file(path):
            draft = path + ".draft"
            with open(draft, "wb") as f:
                f.write(b"my notes\n")
            os.rename(draft, path)

        rows = [
            ("a folder", make_folder, False, "a directory"),
            ("a user's file", save_file, False, "a file of other content"),
            ("a user's file where an earlier cookie was", save_file, True, "a file of other content"),
        ]
        for row, put, left_cookie, what in rows:
            with self.subTest(row=row):
                node = self.new_node()
                os.makedirs(node.netdir)
                path = node.cookie_file
                if left_cookie:
                    with open(path, "w") as f:
                        f.write("__cookie__:" + "a" * 64)
                hold = Hold("name", "/.cookie", os.path.join(node.datadir, "cookie-rename"))
                start_with_holds(node, [hold], wait=False)
                hold.wait_held()
                put(path)
                kept = None if os.path.isdir(path) else file_state(path)
                hold.release()
                self.assertEqual((node.wait_for_exit(), node.stderr()), (1, not_ours(path, what, "cookie")))
                self.assertEqual([name for name in os.listdir(os.path.dirname(path))
                                  if name.startswith(os.path.basename(path) + ".") and name.endswith(".tmp")], [])
                if kept is None:
                    self.assertTrue(os.path.isdir(os.path.join(path, "inside")))
                else:
                    self.assertEqual(file_state(path), kept)

    def start_at_not_regular_file(self, row):
        _, name, args, make, text = row
        node = self.new_node()
        os.makedirs(os.path.join(node.netdir, "blocks"))
        path = os.path.join(node.datadir, name)
        folder = os.path.dirname(path)
        with open(os.path.join(node.datadir, "main.conf"), "w") as f:
            f.write("includeconf=extra.conf\n")
        make(path)
        node.start([arg.format(path=path, dir=folder) for arg in args])
        # What the entry made there is, as the error names it.
        kind = {make_fifo: "a named pipe", link_to_zero: "a device"}.get(make, "")
        target = os.path.realpath(path) if os.path.islink(path) else ""
        expected = text.format(path=path, dir=folder, bugs=BUG_REPORT_URL, kind=kind, target=target)
        try:
            code = node.wait_for_exit(NOT_REGULAR_EXIT_SECONDS)
        except subprocess.TimeoutExpired:
            return ("still running after %ds" % NOT_REGULAR_EXIT_SECONDS, ""), expected
        return (code, node.stderr()), expected

    def test_a_pipe_or_device_where_the_node_reads_a_file(self):
        with ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(self.start_at_not_regular_file, NOT_REGULAR_ROWS))
        for row, (got, expected) in zip(NOT_REGULAR_ROWS, results):
            with self.subTest(row=row[0]):
                self.assertEqual(got, (1, expected))

        # The anchors and the fee estimators' files are the node's own, which
        # it does without: a pipe there is named, left, and the node starts.
        node = self.new_node()
        os.makedirs(os.path.join(node.netdir, "fees"))
        anchors = os.path.join(node.netdir, "anchors.dat")
        estimates = os.path.join(node.netdir, "fees", "block_policy_estimates.dat")
        estimator = os.path.join(node.netdir, "fees", "mempool_policy_estimator.dat")
        for path in (anchors, estimates, estimator):
            os.mkfifo(path)
        node.start()
        node.wait_until_ready()
        node.wait_for_log("%s is a named pipe, not a regular file; the anchors file is left as it is, unread: "
                          "remove it, or put the node's file there." % anchors)
        node.wait_for_log("Fee estimates file %s is a named pipe, not a regular file, and is not read; remove "
                          "it, or put the node's file there. Continue anyway." % estimates)
        node.wait_for_log("%s is a named pipe, not a regular file, and is not read; remove it, or put the "
                          "node's file there. Continuing anyway" % estimator)
        self.assertTrue(stat.S_ISFIFO(os.lstat(anchors).st_mode))
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_no_file_at_the_ban_list_or_the_anchors_file(self):
        # A pipe, a socket or a device at banlist.json or anchors.dat is
        # named by its kind and left where it is, unopened; the node starts.
        # Bans given while the ban list cannot be saved hold for the run,
        # and each command that changed them says that they are not saved.
        for kind, make, called in NOT_FILE_KINDS + [("folder", os.makedirs, "a folder")]:
            with self.subTest(kind=kind):
                node = self.new_node()
                os.makedirs(node.netdir)
                banlist = os.path.join(node.netdir, "banlist.json")
                anchors = os.path.join(node.netdir, "anchors.dat")
                make(banlist)
                if kind != "folder":
                    make(anchors)
                node.start()
                node.wait_until_ready()
                if kind == "folder":
                    node.wait_for_log("Cannot load banlist: Failed reading ban list file %s: it is a directory, "
                                      "not a file" % banlist)
                else:
                    node.wait_for_log("Ban list file %s is %s, not a regular file; put the file itself there, or "
                                      "remove it, which will clear the ban list." % (banlist, called))
                    node.wait_for_log("%s is %s, not a regular file; the anchors file is left as it is, unread: "
                                      "remove it, or put the node's file there." % (anchors, called))
                    self.assertFalse(os.path.lexists(banlist + ".bak"))
                    self.assertEqual(os.listdir(node.netdir).count("anchors.dat"), 1)
                    self.assertEqual(stat.S_IFMT(os.lstat(anchors).st_mode), stat.S_IFMT(os.lstat(banlist).st_mode))
                rpc = node.rpc()
                if kind == "folder":
                    # A folder is moved aside at the load; a new list is then
                    # saved in its place, as before.
                    rpc.call("setban", "10.1.2.3", "add")
                else:
                    reason = ("the ban list could not be saved to '%s': it is %s, not a regular file, and is not "
                              "moved; move or repair it and restart the node to save bans again" % (banlist, called))
                    self.assert_rpc_error_table(rpc, [
                        (-1, "The ban of 10.1.2.3 is in effect, but %s. It lasts until the node stops." % reason,
                         "setban", "10.1.2.3", "add"),
                        (-1, "The ban of 10.1.2.3 is lifted, but %s. The change lasts until the node stops." % reason,
                         "setban", "10.1.2.3", "remove"),
                        (-1, "The ban of 10.9.0.0/16 is in effect, but %s. It lasts until the node stops." % reason,
                         "setban", "10.9.0.0/16", "add"),
                    ])
                    self.assertEqual([ban["address"] for ban in rpc.call("listbanned")], ["10.9.0.0/16"])
                    self.assert_rpc_error(rpc, -1, "The bans are cleared, but %s. The change lasts until the node "
                                          "stops." % reason, "clearbanned")
                    self.assertEqual(rpc.call("listbanned"), [])
                    self.assertFalse(stat.S_ISREG(os.lstat(banlist).st_mode))
                self.assertEqual(node.stop(), 0, node.stderr())

    def test_a_ban_list_link_to_no_file_is_told_as_moved_aside(self):
        # banlist.json as a link to a folder or a pipe: the load says it is
        # a link and that the link is moved aside, which is what is done
        # (before, it said the link was left as it is, and moved it). What
        # the link leads to is untouched, and the next save writes a file
        # of the node's own at the name.
        for kind, make in (("a folder", os.makedirs), ("a named pipe", os.mkfifo)):
            with self.subTest(kind=kind):
                node = self.new_node()
                os.makedirs(node.netdir)
                target = os.path.join(node.datadir, "target")
                make(target)
                banlist = os.path.join(node.netdir, "banlist.json")
                os.symlink(target, banlist)
                node.start()
                node.wait_until_ready()
                node.wait_for_log("Cannot load banlist: Ban list file %s is a link to '%s', which is %s, not a "
                                  "regular file; the link is moved aside (what it leads to is kept as it is), and "
                                  "a new, empty ban list takes its place." % (banlist, target, kind))
                node.wait_for_log("Moved the link %s (it leads to '%s') to %s.bak; what it leads to is unchanged, "
                                  "and a new, empty ban list takes its place." % (banlist, target, banlist))
                self.assertEqual(os.readlink(banlist + ".bak"), target)
                node.rpc().call("setban", "10.1.2.3", "add")
                self.assertTrue(stat.S_ISREG(os.lstat(banlist).st_mode))
                self.assertEqual(stat.S_IFMT(os.lstat(target).st_mode),
                                 stat.S_IFDIR if kind == "a folder" else stat.S_IFIFO)
                if kind == "a folder":
                    self.assertEqual(os.listdir(target), [])
                self.assertEqual(node.stop(), 0, node.stderr())

    def test_a_pipe_put_at_a_file_the_node_saves_at_stop(self):
        # A pipe put at peers.dat or at a fee estimates file while the node
        # runs is no file of the node's: the save at stop leaves it as it
        # is and names it in a warning, and no temporary file stays.
        node = self.started_node()
        peers = os.path.join(node.netdir, "peers.dat")
        fees = os.path.join(node.netdir, "fees")
        block = os.path.join(fees, "block_policy_estimates.dat")
        os.makedirs(fees, exist_ok=True)
        for path in (peers, block):
            if os.path.lexists(path):
                os.remove(path)
            os.mkfifo(path)
        self.assertEqual(node.stop(), 0, node.stderr())
        lines = node.log_lines()
        for text in ("%s is a named pipe, not a regular file, and is left as it is: it is not saved. Move it "
                     "away so that the node can keep the file." % peers,
                     "Fee estimates are not written to %s, which is left as it is. It is not a file: move it away "
                     "so that the estimates can be kept." % block):
            with self.subTest(text=text):
                self.assertTrue(any(text in line for line in lines))
        for path in (peers, block):
            self.assertTrue(stat.S_ISFIFO(os.lstat(path).st_mode), path)
        self.assertEqual([n for n in os.listdir(node.netdir) if n.startswith("peers.dat")], ["peers.dat"])
        self.assertEqual([n for n in os.listdir(fees) if n.startswith("block_policy_estimates.dat")],
                         ["block_policy_estimates.dat"])

    def test_a_users_file_put_where_the_node_saves_while_it_runs(self):
        # A user moves a file of theirs under the name of a file the node
        # saves whole (mv notes <folder>/<name>) while the node runs, after
        # the node read its own file there at start, and points the fees
        # folder at another node's. The saves of the ban list, the mempool
        # and, at the stop, of peers, anchors and both fee files leave every
        # such file as it is and say why; the node starts again.
        other = self.started_node()
        node = self.started_node()
        # A first run leaves the node's own files, which the next start reads.
        self.assertEqual(node.stop(), 0, node.stderr())
        node.start()
        node.wait_until_ready()
        net = node.netdir
        users = {}
        for name in ("banlist.json", "mempool.dat", "peers.dat", "anchors.dat"):
            notes = os.path.join(node.datadir, "notes-" + name)
            with open(notes, "wb") as f:
                f.write(b"the user's notes, not " + name.encode())
            os.rename(notes, os.path.join(net, name))
            users[os.path.join(net, name)] = file_state(os.path.join(net, name))
        fees = os.path.join(net, "fees")
        os.rename(fees, fees + ".mine")
        os.symlink(os.path.join(other.netdir, "fees"), fees)
        self.assertEqual(other.stop(), 0, other.stderr())
        others = {}
        for name in ("block_policy_estimates.dat", "mempool_policy_estimator.dat"):
            path = os.path.join(other.netdir, "fees", name)
            others[path] = file_state(path)
        rpc = node.rpc()

        def refused(path):
            return ("Cannot write %s: another file was put under its name while the node ran (it is not the file "
                    "this node read or wrote there); it is left as it is. Move it away, and the node saves there "
                    "again." % path)

        banlist = os.path.join(net, "banlist.json")
        mempool = os.path.join(net, "mempool.dat")
        self.assert_rpc_error_table(rpc, [
            (-1, "The ban of 10.2.0.0/16 is in effect, but the ban list could not be saved to '%s': %s It lasts "
             "until the node stops." % (banlist, refused(banlist)[len("Cannot write %s: " % banlist):-1] + "."),
             "setban", "10.2.0.0/16", "add"),
            (-1, "Unable to dump mempool to disk: " + refused(mempool), "savemempool"),
        ])
        self.assertEqual(node.stop(), 0, node.stderr())
        lines = node.log_lines()
        for path in users:
            with self.subTest(path=path):
                self.assertTrue(any(refused(path) in line for line in lines), path)
        # The fees folder itself is a link now: nothing is saved through it.
        for name in ("block_policy_estimates.dat", "mempool_policy_estimator.dat"):
            path = os.path.join(fees, name)
            with self.subTest(path=path):
                self.assertIn(
                    "Cannot write %s: its folder '%s' is a link (to '%s'); the node keeps its fee estimates only "
                    "in a folder of its own there. Remove the link, and the node saves there again."
                    % (path, fees, os.path.join(other.netdir, "fees")), "\n".join(lines))
        self.assertEqual({path: file_state(path) for path in users}, users)
        self.assertEqual({path: file_state(path) for path in others}, others)
        self.assertEqual(sorted(n for n in os.listdir(net) if ".tmp" in n), [])
        # The user's files moved away and the fees folder back: the node
        # starts and saves there again.
        for path in users:
            os.remove(path)
        os.remove(fees)
        os.rename(fees + ".mine", fees)
        node.start()
        node.wait_until_ready()
        node.rpc().call("setban", "10.3.0.0/16", "add")
        self.assertEqual(node.stop(), 0, node.stderr())
        with open(banlist) as f:
            self.assertIn("10.3.0.0/16", f.read())

    def run_cli(self, args, env=None, cwd=None):
        """The exit code and standard error of the client, or what shows
        that it did not end in time."""
        try:
            result = subprocess.run([cli_path()] + args, capture_output=True, env=env, cwd=cwd,
                                    timeout=NOT_REGULAR_EXIT_SECONDS)
        except subprocess.TimeoutExpired:
            return "still running after %ds" % NOT_REGULAR_EXIT_SECONDS, ""
        return result.returncode, result.stderr.decode()

    def test_a_pipe_where_the_client_reads_a_file(self):
        node = self.started_node()
        conf = os.path.join(node.datadir, "client.conf")
        cookie = os.path.join(node.datadir, "client.cookie")
        os.mkfifo(conf)
        os.mkfifo(cookie)
        common = ["-regtest", "-datadir=" + node.datadir, "-rpcport=%d" % node.rpc_port]
        self.assertEqual(self.run_cli(common + ["-conf=" + conf, "getblockcount"]), (
            1, "Error reading configuration file: Config file \"%s\" is a named pipe, not a regular file; "
               "put the configuration file itself there, or choose another one with -conf=<file>.\n" % conf))
        self.assertEqual(self.run_cli(common + ["-rpccookiefile=" + cookie, "getblockcount"]), (
            1, "error: Authorization failed: Failed to read cookie file and no rpcpassword was specified. The "
               "cookie file %s is a named pipe, not a regular file; give the node's cookie file with "
               "-rpccookiefile, or -rpcpassword. Configuration file: (%s)\n"
               % (cookie, os.path.join(node.datadir, "zarnock.conf"))))
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_a_default_data_folder_that_cannot_be_found_or_made(self):
        base = tempfile.mkdtemp(prefix="zarnock_e2e_home_")
        self.addCleanup(shutil.rmtree, base, True)
        afile = os.path.join(base, "afile")
        with open(afile, "w") as f:
            f.write("not a folder")
        # (row, HOME, XDG_DATA_HOME, what the lookup tried and why it failed)
        rows = [
            ("HOME below a file", afile + "/home", None,
             "Creating the user data folder %s/home/.local/share failed (Not a directory (20))" % afile),
            # Never made, or looked for, in whatever folder the start runs in.
            ("HOME relative", "rel/dir", None,
             "The user data folder rel/dir/.local/share is not an absolute path (HOME names a relative folder)"),
            ("XDG_DATA_HOME below a file", base, afile + "/data",
             "Creating the user data folder %s/data failed (Not a directory (20))" % afile),
        ]
        # Root may make any folder at the top.
        if os.geteuid() != 0:
            rows.append(("HOME missing, not to be made", "/nonexistent", None,
                         "Creating the user data folder /nonexistent/.local/share failed (Permission denied (13))"))
        for row, home, xdg, why in rows:
            env = {key: value for key, value in os.environ.items() if key not in ("HOME", "XDG_DATA_HOME")}
            env["HOME"] = home
            if xdg:
                env["XDG_DATA_HOME"] = xdg
            for program in ("zarnockd", "zarnock-cli"):
                with self.subTest(row=row, program=program):
                    if program == "zarnockd":
                        try:
                            result = subprocess.run([daemon_path(), "-regtest"], capture_output=True, env=env,
                                                    cwd=base, timeout=NOT_REGULAR_EXIT_SECONDS)
                            got = result.returncode, result.stderr.decode()
                        except subprocess.TimeoutExpired:
                            got = "still running after %ds" % NOT_REGULAR_EXIT_SECONDS, ""
                    else:
                        got = self.run_cli(["-regtest", "getblockcount"], env=env, cwd=base)
                    self.assertEqual(got, (1, no_default_datadir(why)))
                    # Nothing was made in the folder the programs ran in.
                    self.assertEqual(sorted(os.listdir(base)), ["afile"])

    def test_folders(self):
        base = tempfile.mkdtemp(prefix="zarnock_e2e_folders_")
        self.addCleanup(remove_unless_mounted, base)
        afile = os.path.join(base, "afile")
        with open(afile, "w") as f:
            f.write("not a folder")
        missing = os.path.join(base, "missing", "c")
        rows = [
            ("-datadir as a file", ["-datadir=" + afile],
             "Error: Specified data directory \"%s\" is not a directory.\n" % afile),
            ("-rpccookiefile in a missing folder", ["-rpccookiefile=" + missing], cookie_error(missing, "No such file "
                                                                                          "or directory (2)")),
            ("-blocksdir as a file", ["-blocksdir=" + afile],
             "Error: Specified blocks directory \"%s\" is not a directory.\n" % afile),
            # The configuration file is named, with the system's reason.
            ("-conf missing", ["-conf=" + missing],
             "Error: Error reading configuration file: specified config file \"%s\" could not be opened: No such "
             "file or directory (2).\n" % missing),
        ]
        for row, args, text in rows:
            with self.subTest(row=row):
                code, stderr, _ = self.refused_start(args)
                self.assertEqual((code, stderr), (1, text.replace("<pid>", str(self.refused_pid))))

        source = os.path.join(base, "source")
        os.makedirs(source)
        # Left by a killed run: the cookie is replaced where the folder can be
        # written, the PID file only when the node's record names it; here
        # the start fails and they stay.
        # A process number no process can have: one past the highest the
        # system gives (a number below it, free when looked at, may be given
        # to a new process of a busy machine before the node looks).
        with open("/proc/sys/kernel/pid_max") as f:
            stale_number = int(f.read()) + 1
        with open(os.path.join(source, "stale.pid"), "w") as f:
            f.write("%d\n" % stale_number)
        with open(os.path.join(source, "stale.cookie"), "w") as f:
            f.write("__cookie__:" + "a" * 64)
        try:
            with read_only_bind_mount(source, os.path.join(base, "ro")) as ro:
                # The data folder is named, with the reason and the way out.
                ro_datadir = ("Error: Cannot create the data directory \"%s\": Read-only file system (30). Choose a "
                              "folder the node can write to with -datadir.\n" % os.path.join(ro, "regtest"))
                # So is the blocks folder, as the data folder is.
                ro_blocksdir = ("Error: Cannot create the blocks directory \"%s\": Read-only file system (30). "
                                "Choose a folder the node can write to with -blocksdir.\n"
                                % os.path.join(ro, "regtest", "blocks"))
                # The settings file is named, with its lock file beside it
                # that cannot be made there, the cause and the way out, and
                # "Error" is said once.
                ro_settings = os.path.join(ro, "settings.json")
                ro_settings_error = ("Error: Cannot use the settings file '%s': its lock file '%s.lock' cannot be made "
                                     "or opened: Read-only file system (30). Give this node a settings file in a folder "
                                     "it can write to with -settings=<file>.\n" % (ro_settings, ro_settings))
                ro_cookie = os.path.join(ro, "c")
                stale_cookie = os.path.join(ro, "stale.cookie")
                ro_pid = os.path.join(ro, "p.pid")
                stale_pid = os.path.join(ro, "stale.pid")
                ro_pid_error = "Error: Unable to create the PID file '%s': Read-only file system (30)\n"
                for row, args, text in [("-datadir read-only", ["-datadir=" + ro], ro_datadir),
                                        ("-blocksdir read-only", ["-blocksdir=" + ro], ro_blocksdir),
                                        ("-settings read-only", ["-settings=" + ro_settings], ro_settings_error),
                                        ("-rpccookiefile read-only", ["-rpccookiefile=" + ro_cookie],
                                         cookie_error(ro_cookie, "Read-only file system (30)")),
                                        ("-rpccookiefile read-only, a stale cookie there",
                                         ["-rpccookiefile=" + stale_cookie],
                                         cookie_error(stale_cookie, "Read-only file system (30)")),
                                        ("-pid read-only", ["-pid=" + ro_pid], ro_pid_error % ro_pid),
                                        # No record of this node names it.
                                        ("-pid read-only, a stale PID file there", ["-pid=" + stale_pid],
                                         not_written_pid_file(stale_pid))]:
                    with self.subTest(row=row):
                        code, stderr, _ = self.refused_start(args)
                        self.assertNotIn("EXCEPTION", stderr)
                        self.assertEqual((code, stderr), (1, text.replace("<pid>", str(self.refused_pid))))
                        self.assertEqual(sorted(os.listdir(ro)), ["stale.cookie", "stale.pid"])
        except MountUnavailable as e:
            self.skipTest("read-only folder rows: %s" % e)

    def test_folders_the_node_makes_in_its_data_directory(self):
        def folder_error(lead, folder, entry=None, cause=None):
            # The file that stands where a folder belongs is named, with the
            # way out for it; another cause is told as it is.
            if cause:
                return ("Error: %s: Cannot create the database directory \"%s\": %s. Choose a folder the node can "
                        "write to with -datadir.\n" % (lead, folder, cause))
            return ("Error: %s: Cannot create the database directory \"%s\": Not a directory (20): \"%s\" is a file "
                    "where a folder belongs. Move it elsewhere if it is yours, or choose a folder the node can write "
                    "to with -datadir.\n" % (lead, folder, entry))

        def file_at(name):
            def prepare(node):
                path = os.path.join(node.netdir, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write("not a folder")
            return prepare

        # (row, options, what stands in a folder's place, the folder the
        # error names, relative to the network's data folder, and the lead
        # of the error). Each is named with the cause; none is said to be
        # damaged, and no rebuild is offered, since none makes the folder.
        rows = [
            ("chainstate", [], "chainstate", "chainstate", "Error opening coins database"),
            ("block index", [], os.path.join("blocks", "index"), os.path.join("blocks", "index"),
             "Error opening block database"),
            ("txindex", ["-txindex"], "indexes", os.path.join("indexes", "txindex"), "The txindex cannot be started"),
            ("txospenderindex", ["-txospenderindex"], "indexes", os.path.join("indexes", "txospenderindex", "db"),
             "The txospenderindex cannot be started"),
            ("block filter index", ["-blockfilterindex"], "indexes", os.path.join("indexes", "blockfilter", "basic"),
             "The basic block filter index cannot be started"),
            ("coinstatsindex", ["-coinstatsindex"], "indexes", os.path.join("indexes", "coinstatsindex"),
             "The coinstatsindex cannot be started"),
        ]
        with ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda row: self.refused_start(row[1], prepare=file_at(row[2])), rows))
        for (row, _, entry, folder, lead), (code, stderr, settings_path) in zip(rows, results):
            with self.subTest(row=row):
                netdir = os.path.dirname(settings_path)
                self.assertNotIn("EXCEPTION", stderr)
                self.assertEqual((code, stderr),
                                 (1, folder_error(lead, os.path.join(netdir, folder), os.path.join(netdir, entry))))

        # A folder of the data folder on a read-only file system.
        node = self.new_node(["-txindex"])
        indexes = os.path.join(node.netdir, "indexes")
        source = os.path.join(node.datadir, "source")
        os.makedirs(source)
        try:
            with read_only_bind_mount(source, indexes):
                node.start()
                self.assertEqual((node.wait_for_exit(), node.stderr()),
                                 (1, folder_error("The txindex cannot be started", os.path.join(indexes, "txindex"),
                                                  cause="Read-only file system (30)")))
        except MountUnavailable as e:
            self.skipTest("read-only folder row: %s" % e)

        # Database folders a first run made, on a read-only file system
        # since: the node may not write in them, and says so of the folder;
        # nothing in them is damaged, and no rebuild is offered.
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.stop(), 0, node.stderr())
        for row, folder, lead in [
                ("chainstate", "chainstate", "Error opening coins database"),
                ("block index", os.path.join("blocks", "index"), "Error opening block database"),
                ("txindex", os.path.join("indexes", "txindex"), "The txindex cannot be started")]:
            with self.subTest(row=row):
                path = os.path.join(node.netdir, folder)
                try:
                    with read_only_bind_mount(path, path):
                        node.start()
                        self.assertEqual(
                            (node.wait_for_exit(), node.stderr()),
                            (1, "Error: %s: Cannot write in the database directory \"%s\": Read-only file system "
                                "(30). Choose a folder the node can write to with -datadir.\n" % (lead, path)))
                except MountUnavailable as e:
                    self.skipTest("read-only %s row: %s" % (row, e))
        # Nothing was damaged: with the folders writable again the node
        # starts as before.
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_wallet_setting_on_a_read_only_folder(self):
        base = tempfile.mkdtemp(prefix="zarnock_e2e_ro_settings_")
        self.addCleanup(remove_unless_mounted, base)
        folder = os.path.join(base, "settings")
        os.makedirs(folder)
        settings = os.path.join(folder, "settings.json")
        node = self.started_node(["-settings=" + settings])
        try:
            # The folder turns read-only under the running node.
            with read_only_bind_mount(folder, folder):
                result = node.rpc().call("createwallet", "w", False, False, None, False, True, True)
                # The warning names the settings file and the cause.
                self.assertEqual(result["warnings"], [
                    "Wallet load on startup setting could not be updated, so wallet may not be loaded next node "
                    "startup. Unable to open settings file %s for writing: Read-only file system (30)." % settings])
        except MountUnavailable as e:
            self.skipTest("read-only settings folder row: %s" % e)
        finally:
            self.assertEqual(node.stop(), 0, node.stderr())

    def test_settings_file_linked_elsewhere(self):
        # A link at settings.json leads to a file the node did not write (the
        # user's own JSON file, another node's settings): each save would
        # replace it whole, so the start is refused, naming the link, where
        # it leads and the way out, and nothing of the file is read or
        # written, nor anything made beside it. The file named itself with
        # -settings is the user's to give the node.
        elsewhere = tempfile.mkdtemp(prefix="zarnock_e2e_linked_settings_")
        self.addCleanup(remove_unless_mounted, elsewhere)
        real = os.path.join(elsewhere, "kept.json")
        with open(real, "w") as f:
            f.write('{\n  "wallet": "notes",\n  "dbcache": 300\n}\n')
        before = file_state(real)
        node = self.new_node()
        os.makedirs(node.netdir)
        link = os.path.join(node.netdir, "settings.json")
        os.symlink(real, link)
        node.start()
        self.assertEqual((node.wait_for_exit(), node.stderr()), (1, (
            "Error: Cannot use the settings file '%s': it is a symbolic link to '%s', and the node writes its "
            "settings into a file of its own, never through a link; both are left as they are. Remove the link "
            "(what it leads to is kept); if the file it leads to holds this node's settings (the node wrote it), "
            "move that file to '%s' in place of the link.\n" % (link, real, link))))
        self.assertEqual(os.readlink(link), real)
        self.assertEqual(file_state(real), before)
        self.assertEqual(os.listdir(elsewhere), ["kept.json"])
        self.assertEqual([n for n in os.listdir(node.netdir) if n.startswith("settings.json")], ["settings.json"])

        os.remove(link)
        with open(real, "w") as f:
            json.dump({"dbcache": 300}, f)
        node = self.new_node(["-settings=" + real])
        node.start()
        node.wait_until_ready()
        try:
            node.rpc().call("createwallet", "w", False, False, None, False, True, True)
            with open(real) as f:
                kept = json.load(f)
            self.assertEqual((kept["dbcache"], kept["wallet"]), (300, ["w"]))
        finally:
            self.assertEqual(node.stop(), 0, node.stderr())

    def moved_with_another_at_its_name(self, first, extra_args=None):
        """Moves the running node `first`'s data folder to "<folder>.moved"
        (its output files go with it) and starts a second node on a new
        folder at the old name: (old name, moved folder, second node)."""
        old = first.datadir
        moved = old + ".moved"
        self.addCleanup(shutil.rmtree, moved, True)
        os.rename(old, moved)
        first.stderr_path, first.stdout_path = (os.path.join(moved, os.path.basename(p))
                                                for p in (first.stderr_path, first.stdout_path))
        os.makedirs(old)
        return old, moved, self.started_node(extra_args, datadir=old)

    def test_a_data_folder_moved_while_the_node_runs(self):
        # A user moves the data folder of a running node away (an ordinary
        # mv) and starts a second node at the old name. The first node's
        # saves into the folder it locked (its ban list, its settings, a new
        # wallet, and at its stop its peers, anchors, mempool and fee files)
        # never reach the second node's folder, and its answers say why.
        first = self.started_node()
        # The client holds the cookie: the cookie file moves with the folder.
        first_rpc = first.rpc()
        old, moved, second = self.moved_with_another_at_its_name(first)
        second_rpc = second.rpc()
        second_rpc.call("setban", "10.2.0.0/16", "add")
        second_rpc.call("createwallet", "wb", False, False, None, False, True, True)
        self.assertEqual(second.stop(), 0, second.stderr())
        netdir = os.path.join(old, "regtest")

        def states():
            found = {}
            for folder, _, names in os.walk(netdir):
                for name in names:
                    path = os.path.join(folder, name)
                    if name != "debug.log":
                        found[os.path.relpath(path, netdir)] = file_state(path)
            return found

        before = states()
        cause = ("the folder '%s' is no longer the folder this node locked at start (it was moved, renamed or "
                 "replaced while the node ran); stop this node and start it again" % netdir)
        with self.assertRaises(RpcError) as refused:
            first_rpc.call("setban", "10.3.0.0/16", "add")
        self.assertEqual(refused.exception.message, (
            "The ban of 10.3.0.0/16 is in effect, but the ban list could not be saved to '%s': %s. It lasts until "
            "the node stops." % (os.path.join(netdir, "banlist.json"), cause)))
        with self.assertRaises(RpcError) as refused:
            first_rpc.call("createwallet", "wa", False, False, None, False, True, True)
        # The wallets folder moved with the data folder: the node holds it
        # where it went and says where, and that a restart takes the folder
        # now at the old name.
        self.assertEqual(refused.exception.message, (
            "Cannot create the wallet \"wa\": the wallets folder '%s' is no longer the folder the node has held "
            "since it started (it was moved, removed or replaced, or a link on its path was re-pointed; the held "
            "folder is now at '%s'); nothing was loaded or written. The loaded wallets are still written in the "
            "held folder at '%s', and a restart without moving it back loses what they wrote since it moved: put "
            "it back at '%s'; or unload the wallets first, copy the folder again, and then restart."
            % (os.path.join(netdir, "wallets"), os.path.join(moved, "regtest", "wallets"),
               os.path.join(moved, "regtest", "wallets"), os.path.join(netdir, "wallets"))))
        first_rpc.call("stop")
        self.assertEqual(first.wait_for_exit(), 0, first.stderr())
        self.assertEqual(states(), before)
        with open(os.path.join(moved, "regtest", "debug.log")) as f:
            log = f.read()
        for name in ("peers.dat", "mempool.dat", os.path.join("fees", "block_policy_estimates.dat")):
            with self.subTest(file=name):
                self.assertIn("%s was not saved: %s." % (os.path.join(netdir, name), cause), log)

    def test_capture_files_and_session_marker_after_a_data_folder_move(self):
        # A recycling node captures its messages; its data folder is moved
        # away while it runs, and a second recycling node is started at the
        # old name or nothing is left there. The first node's new records go
        # into its capture files in the moved folder, nothing is captured
        # into the second node's folder nor at an empty old name, and the
        # first node's clean stop removes its own session marker, not the one
        # of the second node, which still runs.
        def records(net, file_name):
            found = []
            root = os.path.join(net, "message_capture")
            for peer_dir in sorted(os.listdir(root)):
                path = os.path.join(root, peer_dir, file_name)
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        data = f.read()
                    at = 0
                    while at < len(data):
                        size = int.from_bytes(data[at + 20:at + 24], "little")
                        found.append(data[at + 8:at + 20].rstrip(b"\x00").decode())
                        at += 24 + size
            return found

        for row, another in (("another node at the old name", True), ("nothing at the old name", False)):
            with self.subTest(row=row):
                first = self.started_node(["-capturemessages", "-test=recycle", "-debug=net"])
                first_rpc = first.rpc()
                peer = self.started_node(["-connect=127.0.0.1:%d" % first.p2p_port, "-debug=net"])
                peer_id = wait_until(lambda: [p["id"] for p in peer.rpc().call("getpeerinfo") if "pingtime" in p],
                                     what="the peer's handshake done")[0]
                first_peer_id = wait_until(
                    lambda: [p["id"] for p in first_rpc.call("getpeerinfo") if "pingtime" in p],
                    what="the first node's handshake done")[0]
                old = first.datadir
                second = None
                if another:
                    old, moved, second = self.moved_with_another_at_its_name(first, ["-test=recycle"])
                    self.assertTrue(os.path.exists(os.path.join(old, "regtest", "recycle-unclean")))
                else:
                    moved = old + ".moved"
                    self.addCleanup(shutil.rmtree, moved, True)
                    os.rename(old, moved)
                    first.stderr_path, first.stdout_path = (os.path.join(moved, os.path.basename(p))
                                                            for p in (first.stderr_path, first.stdout_path))
                self.assertEqual(peer.rpc().call("sendmsgtopeer", peer_id, "zzmoved", ""), {})
                # Its log moved with the folder.
                first.datadir = moved
                first.wait_for_log("received: zzmoved (0 bytes)")
                self.assertEqual(first_rpc.call("sendmsgtopeer", first_peer_id, "zzsent", ""), {})
                peer.wait_for_log("received: zzsent (0 bytes)")
                first_rpc.call("stop")
                self.assertEqual(first.wait_for_exit(), 0, first.stderr())

                moved_net = os.path.join(moved, "regtest")
                self.assertIn("zzmoved", records(moved_net, "msgs_recv.dat"))
                self.assertIn("zzsent", records(moved_net, "msgs_sent.dat"))
                self.assertFalse(os.path.exists(os.path.join(moved_net, "recycle-unclean")))
                if another:
                    second_net = os.path.join(old, "regtest")
                    self.assertFalse(os.path.exists(os.path.join(second_net, "message_capture")))
                    self.assertTrue(os.path.exists(os.path.join(second_net, "recycle-unclean")))
                    self.assertEqual(second.stop(), 0, second.stderr())
                else:
                    self.assertFalse(os.path.exists(old))
                self.assertEqual(peer.stop(), 0, peer.stderr())

    def test_a_folder_moved_away_with_nothing_at_its_name(self):
        # An ordinary mv of a running node's data folder (nothing, or an
        # empty folder, left at the old name) or of its -blocksdir: the
        # flushes measure the free space of the folders the node locked,
        # wherever they are now, so the chainstate is written, the node
        # stops cleanly and starts again in the moved folder at its height.
        for row, blocksdir, leave_empty in (("data folder", False, False), ("data folder, empty folder left", False,
                                                                           True), ("-blocksdir", True, False)):
            with self.subTest(row=row):
                base = tempfile.mkdtemp(prefix="zarnock_e2e_moved_away_")
                self.addCleanup(shutil.rmtree, base, True)
                datadir, blocks = os.path.join(base, "L"), os.path.join(base, "BD")
                os.makedirs(datadir)
                extra = []
                if blocksdir:
                    os.makedirs(blocks)
                    extra = ["-blocksdir=" + blocks]
                node = self.started_node(extra, datadir=datadir)
                rpc = node.rpc()
                rpc.call("generatetoaddress", 10, mining.P2WSH_TRUE_ADDRESS)
                tip = rpc.call("getbestblockhash")
                moved = os.path.join(base, "moved")
                if blocksdir:
                    os.rename(blocks, moved)
                else:
                    os.rename(datadir, moved)
                    node.stderr_path, node.stdout_path = (os.path.join(moved, os.path.basename(p))
                                                          for p in (node.stderr_path, node.stdout_path))
                if leave_empty:
                    os.makedirs(datadir)
                self.assertEqual(rpc.call("gettxoutsetinfo")["height"], 10)
                rpc.call("stop")
                self.assertEqual(node.wait_for_exit(), 0, node.stderr())
                self.assertNotIn("cannot get free space", node.stderr())
                again = (self.started_node(["-blocksdir=" + moved], datadir=datadir) if blocksdir
                         else self.started_node(datadir=moved))
                self.assertEqual(again.rpc().call("getbestblockhash"), tip)
                self.assertEqual(again.stop(), 0, again.stderr())

    def folder_with_a_blocks_folder(self, prefix):
        """A folder of the test's, removed at its end, holding an empty
        folder BD for a -blocksdir."""
        base = tempfile.mkdtemp(prefix=prefix)
        self.addCleanup(shutil.rmtree, base, True)
        blocksdir = os.path.join(base, "BD")
        os.makedirs(blocksdir)
        return base, blocksdir

    def test_a_shared_blocks_folder_whose_lock_file_was_removed(self):
        # A runs with -blocksdir=BD; the user removes BD's blocks .lock. A
        # node with its own data folder and the same -blocksdir is refused
        # by the running node's lock on the folder itself, and A's block
        # files are left as they were.
        base, blocksdir = self.folder_with_a_blocks_folder("zarnock_e2e_shared_blocks_")
        first = self.started_node(["-blocksdir=" + blocksdir])
        first_rpc = first.rpc()
        first_rpc.call("generatetoaddress", 20, mining.P2WSH_TRUE_ADDRESS)
        blocks = os.path.join(blocksdir, "regtest", "blocks")

        def block_files():
            return {name: file_state(os.path.join(blocks, name)) for name in sorted(os.listdir(blocks))
                    if name.startswith(("blk", "rev", "xor"))}

        first_rpc.call("gettxoutsetinfo")
        before = block_files()
        self.assertIn("blk00000.dat", before)
        os.remove(os.path.join(blocks, ".lock"))
        # -reindex, so that the folder's lock, not its block files unknown
        # to the second node's index, is what refuses it.
        second = self.new_node(["-blocksdir=" + blocksdir, "-reindex"])
        second.start()
        self.assertEqual(second.wait_for_exit(), 1)
        self.assertIn("Error: Cannot obtain a lock on directory %s: another node runs on it (its .lock file was "
                      "removed or replaced while that node runs); stop that node, or start this one on another "
                      "directory.\n" % blocks, second.stderr())
        self.assertEqual(block_files(), before)
        self.assertIs(first_rpc.call("verifychain", 4, 0), True)
        self.assertEqual(first.stop(), 0, first.stderr())
        self.assertEqual(block_files(), before)

    def test_a_stopped_nodes_blocks_folder_named_by_another_node(self):
        # A ran with -blocksdir=BD and stopped. A node with its own data
        # folder and -blocksdir=BD, or with BD as its data folder, is
        # refused before it writes anything there, and A starts again on
        # its blocks; -reindex, the way out for the node's own blocks, is
        # refused too.
        base, blocksdir = self.folder_with_a_blocks_folder("zarnock_e2e_stopped_blocks_")
        first = self.started_node(["-blocksdir=" + blocksdir])
        first_rpc = first.rpc()
        first_rpc.call("generatetoaddress", 5, mining.P2WSH_TRUE_ADDRESS)
        tip = first_rpc.call("getbestblockhash")
        self.assertEqual(first.stop(), 0, first.stderr())
        blocks = os.path.join(blocksdir, "regtest", "blocks")

        def folder_state():
            return {name: file_state(os.path.join(blocks, name)) for name in sorted(os.listdir(blocks))
                    if os.path.isfile(os.path.join(blocks, name))}

        def owned(since=""):
            return ("Error: Cannot use the blocks directory '%s': it holds the blocks of the node of the data "
                    "folder '%s'%s (its lock file '%s' records that node), and a blocks directory is never "
                    "shared: both nodes would write into its block files; nothing is written there. Choose "
                    "another directory with -blocksdir=<dir>. Only if that node is gone for good, or its "
                    "blocks were copied there to be this node's own, remove that lock file and start "
                    "again.\n" % (blocks, first.netdir, since, os.path.join(blocks, ".lock")))

        before = folder_state()
        self.assertIn("blk00000.dat", before)
        # The folder's record names A: that is what the new node is told,
        # not the -reindex that is the way for a node's own blocks.
        for row, extra, datadir, netdir in (
                ("-blocksdir", ["-blocksdir=" + blocksdir], None, None),
                ("-datadir", [], blocksdir, os.path.join(blocksdir, "regtest"))):
            with self.subTest(row=row):
                node = self.new_node(extra, datadir=datadir)
                index = os.path.join(netdir or node.netdir, "blocks", "index")
                node.start()
                self.assertEqual(node.wait_for_exit(), 1)
                self.assertIn(owned(), node.stderr())
                self.assertEqual(folder_state(), before)
                self.assertFalse(os.path.exists(index))
        first.start()
        first.wait_until_ready()
        rpc = first.rpc()
        self.assertEqual(rpc.call("getbestblockhash"), tip)
        self.assertIs(rpc.call("verifychain", 4, 0), True)
        self.assertEqual(first.stop(), 0, first.stderr())
        # A's own start numbered its record anew.
        before = folder_state()

        # The blocks folder's lock file records A's data folder: -reindex,
        # the way out for a node's own blocks whose index was removed, takes
        # no other node's blocks folder, also not a node with an index of its
        # own (whose -reindex -prune would remove A's blocks) nor one whose
        # data folder is BD itself.
        with_index = self.started_node()
        self.assertEqual(with_index.stop(), 0, with_index.stderr())
        for row, node, start_args in (
                ("fresh -reindex", self.new_node(["-blocksdir=" + blocksdir]), ["-reindex"]),
                ("own index -reindex -prune", with_index,
                 ["-blocksdir=" + blocksdir, "-reindex", "-prune=1", "-fastprune"]),
                ("-datadir -reindex", self.new_node([], datadir=blocksdir), ["-reindex"])):
            with self.subTest(row=row):
                node.start(start_args)
                self.assertEqual(node.wait_for_exit(), 1)
                self.assertIn(owned(), node.stderr())
                self.assertEqual(folder_state(), before)
        # A's data folder moved away (or restored from a copy) is still A's:
        # its blocks are refused, and the text says the folder moved.
        moved = first.datadir + "_moved"
        os.rename(first.datadir, moved)
        try:
            node = self.new_node(["-blocksdir=" + blocksdir])
            node.start(["-reindex"])
            self.assertEqual(node.wait_for_exit(), 1)
            self.assertIn(owned(" (moved or replaced since)"), node.stderr())
            self.assertEqual(folder_state(), before)
        finally:
            os.rename(moved, first.datadir)
        # A lock file that is a link, even to a file holding A's record,
        # is refused: the record would be another file's.
        lock = os.path.join(blocks, ".lock")
        copied_lock = os.path.join(base, "copied.lock")
        shutil.copyfile(lock, copied_lock)
        os.rename(lock, lock + ".kept")
        os.symlink(copied_lock, lock)
        node = self.new_node(["-blocksdir=" + blocksdir])
        node.start(["-reindex"])
        self.assertEqual(node.wait_for_exit(), 1)
        self.assertIn("Error: Cannot use the blocks directory '%s': its lock file '%s' is a link (to '%s'); the "
                      "node keeps its lock file there as a file of its own, and nothing is written there. Remove "
                      "the link, and start again.\n" % (blocks, lock, copied_lock), node.stderr())
        os.remove(lock)
        os.rename(lock + ".kept", lock)
        self.assertEqual(folder_state(), before)
        # A's own index removed: -reindex rebuilds it from A's own blocks.
        shutil.rmtree(os.path.join(first.netdir, "blocks", "index"))
        first.start(["-reindex"])
        first.wait_until_ready()
        self.wait_for_tip(first, 5, tip)
        self.assertEqual(first.stop(), 0, first.stderr())

    def test_a_stopped_pruned_nodes_blocks_folder_named_by_another_node(self):
        # A pruned node ran with -blocksdir=BD and stopped: its block files
        # no longer start at blk00000.dat, so no index can be rebuilt from
        # them. A node with its own data folder and -blocksdir=BD is refused
        # with and without -reindex (which with -prune would remove them
        # all), before it writes anything there, and A starts again on them.
        base, blocksdir = self.folder_with_a_blocks_folder("zarnock_e2e_stopped_pruned_blocks_")
        prune = ["-prune=1", "-fastprune"]
        first = self.started_node(["-blocksdir=" + blocksdir] + prune)
        first_rpc = first.rpc()
        first_rpc.call("generatetoaddress", 600, mining.P2WSH_TRUE_ADDRESS)
        tip = first_rpc.call("getbestblockhash")
        self.assertGreater(first_rpc.call("pruneblockchain", 400), 0)
        self.assertEqual(first.stop(), 0, first.stderr())
        blocks = os.path.join(blocksdir, "regtest", "blocks")

        def folder_state():
            return {name: file_state(os.path.join(blocks, name)) for name in sorted(os.listdir(blocks))
                    if os.path.isfile(os.path.join(blocks, name))}

        before = folder_state()
        self.assertNotIn("blk00000.dat", before)
        first_file = min(name for name in before if name.startswith("blk"))
        for row, start_args in (("plain", []), ("-reindex", ["-reindex"])):
            with self.subTest(row=row):
                node = self.new_node(["-blocksdir=" + blocksdir] + prune)
                index = os.path.join(node.netdir, "blocks", "index")
                node.start(start_args)
                self.assertEqual(node.wait_for_exit(), 1)
                self.assertIn("Error: Cannot use the blocks directory '%s': it holds the blocks of the node of "
                              "the data folder '%s' (its lock file '%s' records that node)"
                              % (blocks, first.netdir, os.path.join(blocks, ".lock")), node.stderr())
                self.assertEqual(folder_state(), before)
                self.assertFalse(os.path.exists(index))
        # A's own index moved away: no index can be rebuilt from its pruned
        # files, with -reindex or without.
        own_index = os.path.join(first.netdir, "blocks", "index")
        os.rename(own_index, own_index + ".kept")
        for start_args in ([], ["-reindex"]):
            with self.subTest(own=start_args):
                first.start(start_args)
                self.assertEqual(first.wait_for_exit(), 1)
                self.assertIn("Error: Cannot use the blocks directory '%s': it holds block files (such as "
                              "'%s') of a pruned node, from which no block index can be rebuilt, and this "
                              "node's block index '%s' does not know them; nothing is written there. Choose "
                              "another directory with -blocksdir=<dir>." % (blocks, first_file, own_index),
                              first.stderr())
                self.assertEqual(folder_state(), before)
        os.rename(own_index + ".kept", own_index)
        first.start()
        first.wait_until_ready()
        self.assertEqual(first.rpc().call("getbestblockhash"), tip)
        self.assertEqual(first.stop(), 0, first.stderr())

    @staticmethod
    def log_text(node):
        try:
            with open(node.debug_log, "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def test_a_data_folder_copied_with_linked_files_shares_no_block_file(self):
        # A copy made with its files linked (cp -al) shares every block
        # file with the original: the blocks folder's lock file has two
        # names, and both nodes are refused before either writes a block.
        original = self.started_node()
        original.rpc().call("generatetoaddress", 5, mining.P2WSH_TRUE_ADDRESS)
        self.assertEqual(original.stop(), 0, original.stderr())
        blocks = os.path.join(original.netdir, "blocks")
        before = file_state(os.path.join(blocks, "blk00000.dat"))
        copy = self.new_node()
        shutil.rmtree(copy.datadir, True)
        subprocess.run(["cp", "-al", original.datadir, copy.datadir], check=True)
        # The log has two names too; the copy is given a log of its own.
        for node in (copy, original):
            with self.subTest(node="copy" if node is copy else "original"):
                node.start(["-debuglogfile=" + os.path.join(node.datadir, "own.log")])
                self.assertEqual(node.wait_for_exit(), 1)
                node_blocks = os.path.join(node.netdir, "blocks")
                self.assertIn("Error: Cannot use the blocks directory '%s': its lock file '%s' has 2 names (hard "
                              "links): the folder was copied with its files linked (as cp -al does), so its block "
                              "files are the other copy's too, and what one node writes changes the other's; "
                              "nothing is written there. Copy the folder again without linking (cp -a), or "
                              "remove the linked copy, and start again.\n"
                              % (node_blocks, os.path.join(node_blocks, ".lock")), node.stderr())
        self.assertEqual(file_state(os.path.join(blocks, "blk00000.dat")), before)
        # The linked copy removed, the original starts on its blocks.
        shutil.rmtree(copy.datadir)
        original.start()
        original.wait_until_ready()
        self.assertEqual(original.rpc().call("getblockcount"), 5)
        self.assertEqual(original.stop(), 0, original.stderr())

    def test_a_block_or_undo_file_that_is_a_link_is_never_written(self):
        # A fresh node whose undo file is a link to another node's file
        # writes nothing into it: the write fails and the log names the file
        # and the cause. (Block files at such names are refused before the
        # start, as block files the index does not know.)
        other = self.started_node()
        other.rpc().call("generatetoaddress", 3, mining.P2WSH_TRUE_ADDRESS)
        self.assertEqual(other.stop(), 0, other.stderr())
        for row, name, make, cause in (
                ("undo link", "rev00000.dat", os.symlink, "is a link (to '%s')"),):
            with self.subTest(row=row):
                theirs = os.path.join(other.netdir, "blocks", name)
                before = file_state(theirs)
                node = self.new_node()
                os.makedirs(os.path.join(node.netdir, "blocks"))
                make(theirs, os.path.join(node.netdir, "blocks", name))
                node.start()
                try:
                    node.wait_until_ready()
                    node.rpc().call("generatetoaddress", 1, mining.P2WSH_TRUE_ADDRESS)
                except Exception:
                    pass
                wanted = "Unable to open file %s: it %s" % (os.path.join(node.netdir, "blocks", name),
                                                            cause % theirs if "%s" in cause else cause)
                deadline = time.monotonic() + 240
                while wanted not in self.log_text(node):
                    self.assertLess(time.monotonic(), deadline, "no line %r in the log within 240 s" % wanted)
                    time.sleep(0.05)
                if node.process.poll() is None:
                    node.process.kill()
                node.wait_for_exit()
                self.assertEqual(file_state(theirs), before)

    def test_an_own_pruned_node_whose_block_index_was_removed(self):
        # The refusal's way out, another blocks folder, says that the node's
        # own chain state then needs -reindex, and it works so.
        prune = ["-prune=1", "-fastprune"]
        node = self.started_node(prune)
        rpc = node.rpc()
        rpc.call("generatetoaddress", 600, mining.P2WSH_TRUE_ADDRESS)
        self.assertGreater(rpc.call("pruneblockchain", 400), 0)
        self.assertEqual(node.stop(), 0, node.stderr())
        shutil.rmtree(os.path.join(node.netdir, "blocks", "index"))
        node.start()
        self.assertEqual(node.wait_for_exit(), 1)
        self.assertIn("nothing is written there. Choose another directory with -blocksdir=<dir>. This node's "
                      "chain state '%s' then needs -reindex too, to be built anew there.\n"
                      % os.path.join(node.netdir, "chainstate"), node.stderr())
        empty = tempfile.mkdtemp(prefix="zarnock_e2e_new_blocks_")
        self.addCleanup(shutil.rmtree, empty, True)
        node.start(["-blocksdir=" + empty, "-reindex"])
        node.wait_until_ready()
        self.assertEqual(node.rpc().call("getblockcount"), 0)
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_a_pruned_blocks_folder_put_at_the_name_during_a_reindex_prune_start(self):
        # A starts with -reindex -prune on -blocksdir=BL; held at its open
        # of the key file, BL is moved to BA and a stopped pruned node's
        # -blocksdir BB is put at BL. The cleanup of the rebuild lists and
        # removes the files of A's own folder, and names it where it lies
        # now; the other node's files stay as they were, and it starts again
        # on them.
        if not IO_FAULT_SHIM:
            self.skipTest("holding the start at the key file needs the I/O fault library")
        base = tempfile.mkdtemp(prefix="zarnock_e2e_swap_at_reindex_prune_")
        self.addCleanup(shutil.rmtree, base, True)
        name, own, other_dir = (os.path.join(base, n) for n in ("BL", "BA", "BB"))
        for folder in (name, other_dir):
            os.makedirs(folder)
        prune = ["-prune=1", "-fastprune"]
        other = self.started_node(["-blocksdir=" + other_dir] + prune)
        other_rpc = other.rpc()
        other_rpc.call("generatetoaddress", 600, mining.P2WSH_TRUE_ADDRESS)
        other_tip = other_rpc.call("getbestblockhash")
        self.assertGreater(other_rpc.call("pruneblockchain", 400), 0)
        self.assertEqual(other.stop(), 0, other.stderr())

        def block_files(folder):
            blocks = os.path.join(folder, "regtest", "blocks")
            return {n: file_state(os.path.join(blocks, n)) for n in sorted(os.listdir(blocks))
                    if n.startswith(("blk", "rev", "xor"))}

        other_before = block_files(other_dir)
        self.assertNotIn("blk00000.dat", other_before)
        node = self.started_node(["-blocksdir=" + name] + prune)
        node.rpc().call("generatetoaddress", 10, mining.P2WSH_TRUE_ADDRESS)
        self.assertEqual(node.stop(), 0, node.stderr())
        hold = Hold("open", "xor.dat", os.path.join(base, "swap"))
        start_with_holds(node, [hold], ["-reindex"], wait=False)
        hold.wait_held()
        os.rename(name, own)
        os.rename(other_dir, name)
        hold.release()
        node.wait_until_ready()
        self.assertEqual(node.stop(), 0, node.stderr())
        self.assertEqual(block_files(name), other_before)
        cleanup = ("Removing unusable blk?????.dat and rev?????.dat files for -reindex with -prune in %s"
                   % os.path.join(own, "regtest", "blocks"))
        self.assertTrue(any(cleanup in line for line in node.log_lines()), cleanup)
        # The other node, its folder back at its own name, starts on its blocks.
        os.rename(name, other_dir)
        other.start()
        other.wait_until_ready()
        self.assertEqual(other.rpc().call("getbestblockhash"), other_tip)
        self.assertEqual(other.stop(), 0, other.stderr())

    def test_a_data_folder_moved_with_nothing_at_its_name(self):
        # After a plain mv of a running node's data folder, with nothing put
        # at the old name, the fee saves of the stop make no folder there:
        # they are refused, and say so, before any folder is made.
        node = self.started_node()
        rpc = node.rpc()
        old = node.datadir
        moved = old + ".moved"
        self.addCleanup(shutil.rmtree, moved, True)
        os.rename(old, moved)
        node.stderr_path, node.stdout_path = (os.path.join(moved, os.path.basename(p))
                                              for p in (node.stderr_path, node.stdout_path))
        rpc.call("stop")
        node.wait_for_exit()
        self.assertFalse(os.path.lexists(old))
        with open(os.path.join(moved, "regtest", "debug.log")) as f:
            log = f.read()
        for name in ("block_policy_estimates.dat", "mempool_policy_estimator.dat"):
            with self.subTest(file=name):
                self.assertIn("%s was not saved: the folder '%s' is no longer the folder this node locked at start"
                              % (os.path.join(old, "regtest", "fees", name), os.path.join(old, "regtest")), log)

    def test_a_data_folder_moved_while_the_node_mines_and_prunes(self):
        # After an ordinary mv of a running node's data folder and a second
        # node started at the old name, the first node's new blocks go into
        # its own moved folder, its prune removes only its own block files,
        # its stop removes its own PID file there and leaves the second
        # node's PID record: both start again on their own chains.
        prune = ["-fastprune", "-prune=1"]
        first = self.started_node(prune)
        first_rpc = first.rpc()
        first_rpc.call("generatetoaddress", 300, mining.P2WSH_TRUE_ADDRESS)
        old, moved, second = self.moved_with_another_at_its_name(first, prune)
        second_rpc = second.rpc()
        second_hashes = second_rpc.call("generatetoaddress", 10, mining.P2WSH_TRUE_ADDRESS)
        blocks = os.path.join(old, "regtest", "blocks")

        def block_files():
            found = {}
            for name in sorted(os.listdir(blocks)):
                if name.startswith(("blk", "rev")):
                    with open(os.path.join(blocks, name), "rb") as f:
                        found[name] = hashlib.sha256(f.read()).hexdigest()
            return found

        before = block_files()
        self.assertIn("blk00000.dat", before)
        first_rpc.call("generatetoaddress", 500, mining.P2WSH_TRUE_ADDRESS)
        pruned = first_rpc.call("pruneblockchain", 450)
        self.assertGreater(pruned, 0)
        self.assertEqual(first_rpc.call("getblockcount"), 800)
        self.assertEqual(block_files(), before)
        moved_blocks = os.path.join(moved, "regtest", "blocks")
        self.assertNotIn("blk00000.dat", os.listdir(moved_blocks))

        record = os.path.join(old, "regtest", "pidfile.json")
        self.assertTrue(os.path.exists(record))
        first_rpc.call("stop")
        self.assertEqual(first.wait_for_exit(), 0, first.stderr())
        self.assertTrue(os.path.exists(record), "the second node's PID record stays")
        for name in ("zarnockd.pid", "pidfile.json"):
            with self.subTest(file=name):
                self.assertFalse(os.path.exists(os.path.join(moved, "regtest", name)))
        self.assertEqual(second.stop(), 0, second.stderr())
        self.assertEqual(block_files(), before)

        # The whole unpruned part of each chain, with its undo data.
        for datadir, height, tip, depth in ((moved, 800, None, 800 - pruned), (old, 10, second_hashes[-1], 0)):
            with self.subTest(datadir=datadir):
                node = self.started_node(prune, datadir=datadir)
                rpc = node.rpc()
                self.assertEqual(rpc.call("getblockcount"), height)
                if tip:
                    self.assertEqual(rpc.call("getbestblockhash"), tip)
                self.assertIs(rpc.call("verifychain", 4, depth), True)
                self.assertEqual(node.stop(), 0, node.stderr())

    def test_a_data_folder_moved_while_the_node_writes_its_stores(self):
        # After an ordinary mv of a running node's data folder and a second
        # node started at the old name, the first node's block index,
        # chainstate and indexes grow in its own moved folder: the second
        # node's stores keep every file (name, inode, content), and both
        # start again on their own chains with their indexes.
        args = ["-txindex", "-blockfilterindex", "-dbcache=4"]
        address = mining.P2WSH_TRUE_ADDRESS
        first = self.started_node(args)
        first_rpc = first.rpc()
        first_rpc.call("generatetoaddress", 100, address)
        old, moved, second = self.moved_with_another_at_its_name(first, args)
        second_rpc = second.rpc()
        second_rpc.call("generatetoaddress", 50, address)
        indexes = {"txindex": {"synced": True, "best_block_height": 50},
                   "basic block filter index": {"synced": True, "best_block_height": 50}}
        wait_until(lambda: second_rpc.call("getindexinfo") == indexes, what="the second node's indexes")
        stores = [os.path.join(old, "regtest", part) for part in ("blocks/index", "chainstate", "indexes")]

        def store_files():
            found = {}
            for store in stores:
                for folder, _, names in os.walk(store):
                    for name in names:
                        path = os.path.join(folder, name)
                        with open(path, "rb") as f:
                            found[path] = (os.stat(path).st_ino, hashlib.sha256(f.read()).hexdigest())
            return found

        before = store_files()
        for part in ("blocks/index", "chainstate", "indexes/txindex", "indexes/blockfilter/basic/db"):
            with self.subTest(store=part):
                self.assertIn(os.path.join(old, "regtest", part, "CURRENT"), before)
        for _ in range(3):
            first_rpc.call("generatetoaddress", 500, address)
            # The scan flushes the chainstate, the block index and the
            # indexes' best blocks.
            first_rpc.call("scantxoutset", "start", ["addr(%s)" % address])
            self.assertEqual(store_files(), before)
        self.assertEqual(first_rpc.call("getblockcount"), 1600)
        first_rpc.call("stop")
        self.assertEqual(first.wait_for_exit(), 0, first.stderr())
        self.assertEqual(store_files(), before)
        self.assertEqual(second.stop(), 0, second.stderr())

        for datadir, height in ((moved, 1600), (old, 50)):
            with self.subTest(datadir=datadir):
                node = self.started_node(args, datadir=datadir)
                rpc = node.rpc()
                self.assertEqual(rpc.call("getblockcount"), height)
                self.assertIs(rpc.call("verifychain", 4, 0), True)
                synced = {name: {"synced": True, "best_block_height": height} for name in indexes}
                wait_until(lambda: rpc.call("getindexinfo") == synced, what="the indexes at %d" % height)
                self.assertEqual(node.stop(), 0, node.stderr())

    def test_a_second_node_on_a_running_nodes_folder_after_its_locks_went(self):
        # Both lock files of a running node are removed: a second node
        # started on its data folder fails, names the cause, and leaves the
        # running node's PID file and PID record where they are.
        first = self.started_node()
        netdir = first.netdir
        record = os.path.join(netdir, "pidfile.json")
        kept = {path: file_state(path) for path in (first.pid_file, record)}
        for lock in (os.path.join(netdir, ".lock"), os.path.join(netdir, "blocks", ".lock")):
            os.remove(lock)
        own = tempfile.mkdtemp(prefix="zarnock_e2e_second_")
        self.addCleanup(shutil.rmtree, own, True)
        # The running node holds its data folder itself locked: the second
        # node is refused there, before any of its files is looked at.
        held = ("Error: Cannot obtain a lock on directory %s: another node runs on it (its .lock file was removed or "
                "replaced while that node runs); stop that node, or start this one on another directory." % netdir)
        rows = (
            ([], held),
            (["-pid=" + os.path.join(own, "second.pid")], held),
            (["-nopid"], held),
            # A rebuild asked for leaves no mark that the running node would
            # take for its own at its next start.
            (["-nopid", "-reindex"], held),
        )
        for extra, text in rows:
            with self.subTest(args=extra):
                second = self.new_node(["-settings=" + os.path.join(own, "settings.json"),
                                        "-rpccookiefile=" + os.path.join(own, "cookie")] + extra,
                                       datadir=first.datadir)
                second.start()
                self.assertEqual(second.wait_for_exit(), 1)
                self.assertIn(text, second.stderr())
                self.assertNotIn("-reindex", second.stderr())
                self.assertEqual({path: file_state(path) for path in kept}, kept)
                self.assertFalse(os.path.exists(os.path.join(netdir, "reindex-pending")))
        first.rpc().call("getblockcount")
        self.assertEqual(first.stop(), 0, first.stderr())

    def test_a_settings_link_re_pointed_at_a_wallet_database(self):
        # The folder link on the settings path given at start is re-pointed,
        # while the node runs, at a wallet's folder: a save neither follows
        # the link nor replaces the node's own file, and the answer says why.
        # (A link at the settings file's name itself is refused at start.)
        base = tempfile.mkdtemp(prefix="zarnock_e2e_repointed_settings_")
        self.addCleanup(remove_unless_mounted, base)
        os.makedirs(os.path.join(base, "f1"))
        kept = os.path.join(base, "f1", "s.json")
        with open(kept, "w") as f:
            f.write("{}\n")
        folder_link = os.path.join(base, "L")
        os.symlink(os.path.join(base, "f1"), folder_link)
        link = os.path.join(folder_link, "s.json")
        node = self.started_node(["-settings=" + link])
        try:
            rpc = node.rpc()
            rpc.call("createwallet", "wu", False, False, None, False, True, True)
            rpc.call("unloadwallet", "wu")
            database = os.path.join(node.netdir, "wallets", "wu", "wallet.dat")
            database_before, kept_before = file_state(database), file_state(kept)
            os.remove(folder_link)
            os.symlink(os.path.dirname(database), folder_link)
            result = rpc.call("createwallet", "w2", False, False, None, False, True, True)
            self.assertEqual(result["warnings"], [
                "Wallet load on startup setting could not be updated, so wallet may not be loaded next node "
                "startup. Unable to write settings file %s: it no longer leads to %s, the settings file this "
                "node locked at start (a link on the way was re-pointed, or a folder moved, while the node ran), "
                "and neither is changed. Stop this node and start it again, naming the file to use with "
                "-settings=<file>." % (link, kept)])
            self.assertEqual((file_state(database), file_state(kept)), (database_before, kept_before))
            rpc.call("loadwallet", "wu")
        finally:
            self.assertEqual(node.stop(), 0, node.stderr())

    def test_a_debug_log_file_that_is_another_nodes_file(self):
        # -debuglogfile through a link in the user's folder to a file of a
        # running node (its configuration file, its coins database's CURRENT)
        # is refused at the start by the data folder the link leads into, and
        # the file is kept byte for byte: the other node starts again on it.
        other = self.new_node()
        os.makedirs(other.datadir, exist_ok=True)
        with open(os.path.join(other.datadir, "zarnock.conf"), "w") as f:
            f.write("# the other node's options\n")
        other.start()
        other.wait_until_ready()
        base = tempfile.mkdtemp(prefix="zarnock_e2e_log_links_")
        self.addCleanup(remove_unless_mounted, base)
        rows = [
            ("its configuration file", os.path.join(other.datadir, "zarnock.conf"),
             "into the data folder '%s' of another node (its subfolder 'regtest' holds its .lock file)"
             % os.path.realpath(other.datadir)),
            ("its chainstate's CURRENT", os.path.join(other.netdir, "chainstate", "CURRENT"),
             "into the data folder '%s' of another node (the folder holds its .lock file)"
             % os.path.realpath(other.netdir)),
        ]
        for row, target, into in rows:
            with self.subTest(row=row):
                link = os.path.join(base, "lnk-" + os.path.basename(target))
                os.symlink(target, link)
                why = "it leads (through the link '%s') %s" % (link, into)
                before = file_state(target)
                node = self.new_node(["-debuglogfile=" + link])
                node.start()
                self.assertEqual((node.wait_for_exit(), node.stderr()),
                                 (1, "Error: Cannot use the debug log file '%s': %s; nothing is written there. "
                                     "Choose another path with -debuglogfile=<file>.\n" % (link, why)))
                self.assertEqual(file_state(target), before)
        self.assertEqual(other.stop(), 0, other.stderr())
        other.start()
        other.wait_until_ready()
        self.assertEqual(other.stop(), 0, other.stderr())

    def test_a_debug_log_file_reached_into_a_stopped_nodes_folder(self):
        # -debuglogfile naming a stopped node's log through links in the
        # user's folder (one, or a chain of two), or by a hard link there, is
        # refused and that log is kept byte for byte; a link to a file of the
        # user's own is taken. A reopen judges the file the link leads to
        # then the same way.
        other = self.started_node()
        self.assertEqual(other.stop(), 0, other.stderr())
        target = other.debug_log
        base = tempfile.mkdtemp(prefix="zarnock_e2e_log_reached_")
        self.addCleanup(remove_unless_mounted, base)
        into = ("into the data folder '%s' of another node (the folder holds its .lock file)"
                % os.path.realpath(other.netdir))
        link = os.path.join(base, "lf")
        os.symlink(target, link)
        first = os.path.join(base, "first")
        os.symlink(os.path.join(base, "second"), first)
        os.symlink(target, os.path.join(base, "second"))
        hard = os.path.join(base, "hard")
        # A file another data folder's record lists is that folder's log,
        # told by the folder whose lines it holds, whatever road leads here.
        listed = ("it is a debug log file of the data folder '%s' (that folder's record of the debug log files, "
                  "'%s', lists this very file), reached from this data folder: it is that folder's log, whatever "
                  "road leads here, and this node never writes it"
                  % (os.path.realpath(other.netdir), os.path.join(os.path.realpath(other.netdir), "debuglog.ids")))
        rows = [
            ("a link", link, "it leads (through the link '%s') %s" % (link, into), "Choose"),
            ("two links", first, "it leads (through the link '%s') %s" % (first, into), "Choose"),
            ("a hard link", hard, listed, "Choose"),
        ]
        for row, path, why, way_out in rows:
            with self.subTest(row=row):
                if path == hard:
                    os.link(target, hard)
                before = file_state(target)
                node = self.new_node(["-debuglogfile=" + path])
                node.start()
                self.assertEqual((node.wait_for_exit(), node.stderr()),
                                 (1, "Error: Cannot use the debug log file '%s': %s; nothing is written there. "
                                     "%s another path with -debuglogfile=<file>.\n" % (path, why, way_out)))
                self.assertEqual(file_state(target), before)
                if path == hard:
                    os.remove(hard)

        own = os.path.join(base, "own.log")
        open(own, "w").close()
        moving = os.path.join(base, "moving")
        os.symlink(own, moving)

        def wait_in_own(text):
            deadline = time.monotonic() + 240
            while True:
                with open(own, "rb") as f:
                    log = f.read().decode("utf-8", "replace")
                if text in log:
                    return log
                self.assertIsNone(node.process.poll(), node.stderr())
                self.assertLess(time.monotonic(), deadline, "no line with %r" % text)
                time.sleep(0.05)

        node = self.new_node(["-debuglogfile=" + moving])
        node.start()
        wait_in_own("init message: Done loading")
        before = file_state(target)
        os.remove(moving)
        os.symlink(target, moving)
        node.send_signal(signal.SIGHUP)
        # The reopen writes its line at once.
        log = wait_in_own("Debug log file not reopened at ")
        # Told as the other folder's by the link into it, or by that
        # folder's record listing the file: both name the folder.
        self.assertTrue(any("Debug log file not reopened at %s: %s; nothing is written there, and the log goes on "
                            "in %s" % (moving, why, own) in log
                            for why in ("it leads (through the link '%s') %s" % (moving, into), listed)), log)
        self.assertEqual(node.stop(), 0, node.stderr())
        self.assertEqual(file_state(target), before)
        # The stopped node's own log, with one name again, is its own.
        other.start()
        other.wait_until_ready()
        self.assertEqual(other.stop(), 0, other.stderr())

    def test_a_hangup_after_the_log_folder_was_moved(self):
        # A's log folder is moved and B logs under its old name: A's reopen
        # (as log rotation asks for with a hangup signal) goes on in A's
        # moved folder, and B's log gets no line of A's.
        base = tempfile.mkdtemp(prefix="zarnock_e2e_log_moved_")
        self.addCleanup(remove_unless_mounted, base)
        folder = os.path.join(base, "X")
        os.makedirs(folder)
        log = os.path.join(folder, "log")
        moved = os.path.join(base, "Xold", "log")

        def lines(path):
            try:
                with open(path, "rb") as f:
                    return f.read().decode("utf-8", "replace").splitlines()
            except FileNotFoundError:
                return []

        def wait_in(paths, text):
            deadline = time.monotonic() + 240
            while not any(text in line for path in paths for line in lines(path)):
                self.assertLess(time.monotonic(), deadline, "no line with %r" % text)
                time.sleep(0.05)

        first = self.new_node(["-debuglogfile=" + log])
        first.start()
        wait_in([log], "init message: Done loading")
        os.rename(folder, os.path.join(base, "Xold"))
        os.makedirs(folder)
        second = self.new_node(["-debuglogfile=" + log])
        second.start()
        wait_in([log], "init message: Done loading")

        first.send_signal(signal.SIGHUP)
        # The reopen writes its line at once, into whichever file it took.
        wait_in([moved, log], "Debug log file reopened")
        first.rpc().call("createwallet", "wmark0")
        wait_in([moved, log], "[wmark0]")
        self.assertIn("Debug log file reopened: %s" % os.path.realpath(moved), "\n".join(lines(moved)))
        self.assertEqual([line for line in lines(log) if "wmark0" in line or "reopened" in line], [])
        self.assertEqual(second.stop(), 0, second.stderr())
        self.assertEqual(first.stop(), 0, first.stderr())

    def test_no_line_of_the_log_is_forged_by_a_path(self):
        # A newline in a path an RPC caller gives reaches the log only as an
        # indented continuation: no line of it starts with the forged text.
        node = self.started_node()
        rpc = node.rpc()
        rpc.call("createwallet", "w")
        base = tempfile.mkdtemp(prefix="zarnock_e2e_log_forged_")
        self.addCleanup(remove_unless_mounted, base)
        forged = "2027-01-02T00:00:00Z FORGED LINE"
        # A name ending in .lock is refused, and the refusal is logged.
        destination = os.path.join(base, "evil\n" + forged + ".lock")
        with self.assertRaises(RpcError):
            rpc.call("backupwallet", destination)
        node.wait_for_log(forged)
        self.assertEqual([line for line in node.log_lines() if line.startswith(forged)], [])
        self.assertTrue(any(line.startswith("  " + forged) for line in node.log_lines()), node.log_lines())
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_blocks_directory_in_another_node_data_folder_is_made_nowhere(self):
        # -blocksdir naming a folder in another node's data folder (its
        # network folder, one of its stores, its own blocks directory's
        # parent) is refused before the blocks folder below it is made: the
        # other node's folder holds the same folders after the refused start.
        other = self.new_node()
        other_blocks = os.path.join(other.datadir, "bd")
        os.mkdir(other_blocks)
        other.extra_args.append("-blocksdir=" + other_blocks)
        other.start()
        other.wait_until_ready()
        other.rpc().call("createwallet", "w")
        # A folder the user made in the other node's network folder.
        os.mkdir(os.path.join(other.netdir, "bd"))

        def folders():
            return sorted(os.path.relpath(top, other.datadir) for top, _, _ in os.walk(other.datadir))

        for place in (other.netdir, os.path.join(other.netdir, "wallets"), os.path.join(other.netdir, "wallets", "w"),
                      os.path.join(other.netdir, "bd"), other_blocks, os.path.join(other_blocks, "regtest")):
            with self.subTest(place=place):
                self.assertTrue(os.path.isdir(place))
                before = folders()
                node = self.new_node(["-blocksdir=" + place])
                node.start()
                self.assertEqual(node.wait_for_exit(), 1)
                self.assertTrue(node.stderr().startswith("Error: Cannot use the blocks directory '%s': " % place),
                                node.stderr())
                self.assertEqual(folders(), before)
                if place != other_blocks:
                    self.assertFalse(os.path.exists(os.path.join(place, "regtest")))
        self.assertEqual(other.stop(), 0, other.stderr())

    def test_settings_naming_a_file_of_a_node(self):
        # -settings naming a lock file, a database, a file of this node or one
        # in another node's data folder is refused at the start, before the
        # file is read or written: each save would replace the whole file.
        # A database or binary data in an unused name is no damaged settings
        # file, and removing it is not advised.
        other = self.started_node()
        other_rpc = other.rpc()
        other_rpc.call("setban", "10.1.0.0/16", "add")
        other_rpc.call("createwallet", "wo")
        base = tempfile.mkdtemp(prefix="zarnock_e2e_settings_node_files_")
        self.addCleanup(remove_unless_mounted, base)
        copied = os.path.join(base, "copy.dat")
        shutil.copyfile(os.path.join(other.netdir, "wallets", "wo", "wallet.dat"), copied)
        binary = os.path.join(base, "data.bin")
        with open(binary, "wb") as f:
            f.write(b"\x00\x01\x02binary")

        def refused(path, cause):
            return ("Error: Cannot use the settings file '%s': %s; it is left as it is. Choose another path with "
                    "-settings=<file>.\n" % (path, cause))

        rows = [
            ("another node's ban list", os.path.join(other.netdir, "banlist.json"),
             refused(os.path.join(other.netdir, "banlist.json"),
                     "it lies in the data folder '%s' of another node" % other.netdir)),
            ("another node's PID record", os.path.join(other.netdir, "pidfile.json"),
             refused(os.path.join(other.netdir, "pidfile.json"),
                     "it lies in the data folder '%s' of another node" % other.netdir)),
            ("a lock file", os.path.join(base, "s.json.lock"),
             refused(os.path.join(base, "s.json.lock"), "it is a lock file")),
            ("a wallet's database file", os.path.join(other.netdir, "wallets", "wo", "wallet.dat"),
             refused(os.path.join(other.netdir, "wallets", "wo", "wallet.dat"), "it is a wallet's database file")),
            ("a copy of a wallet's database", copied, refused(copied, "it is a database (a wallet's, perhaps)")),
            ("binary data", binary,
             "Error: Settings file could not be read:\n- Settings file %s is not a settings file (it holds binary "
             "data) and is left as it is; choose another path with -settings=<file>.\n" % binary),
        ]
        for row, path, stderr in rows:
            with self.subTest(row=row):
                before = file_state(path) if os.path.exists(path) else None
                node = self.new_node(["-settings=" + path])
                node.start()
                self.assertEqual((node.wait_for_exit(), node.stderr()), (1, stderr))
                self.assertEqual(file_state(path) if os.path.exists(path) else None, before)
        # This node's own ban list.
        own = self.new_node()
        own_list = os.path.join(own.netdir, "banlist.json")
        own.extra_args.append("-settings=" + own_list)
        own.start()
        self.assertEqual((own.wait_for_exit(), own.stderr()), (1, refused(own_list, "it is this node's banlist.json")))
        self.assertEqual(other.stop(), 0, other.stderr())

    def test_settings_naming_a_file_another_option_or_program_uses(self):
        # -settings naming a file this node has by another option, or one a
        # running program holds with a lock (as a node holds its log elsewhere),
        # is refused before it is read or written; a file the user can mend
        # is named with its fault, and a value of another kind is no
        # settings file. Every file stays as it was.
        base = tempfile.mkdtemp(prefix="zarnock_e2e_settings_other_files_")
        self.addCleanup(remove_unless_mounted, base)

        def write(name, data):
            path = os.path.join(base, name)
            with open(path, "wb") as f:
                f.write(data)
            return path

        # A log a running program keeps, marked by its shared lock.
        held_log = write("other.log", b"2027-01-02T07:00:00Z a log line of another program\n")
        held = open(held_log, "rb")
        self.addCleanup(held.close)
        fcntl.flock(held.fileno(), fcntl.LOCK_SH)

        def refused(path, cause):
            return ("Error: Cannot use the settings file '%s': %s; it is left as it is. Choose another path with "
                    "-settings=<file>.\n" % (path, cause))

        def unread(path, text):
            return "Error: Settings file could not be read:\n- Settings file %s %s\n" % (path, text)

        def mend(cause):
            return "%s, or remove it, which will reset settings to default values." % cause

        log = os.path.join(base, "blog")
        pid = write("a.pid", b"23942\n")
        conf = write("bconf", b"")
        empty = write("empty.json", b"")
        bom = write("bom.json", b'\xef\xbb\xbf{"fastprune": true}')
        spaces = write("spaces.json", b"   \n")
        latin1 = write("latin1.json", b'{"n\xe4me": 1')
        array = write("array.json", b"[1,2]")
        rows = [
            ("this node's log", log, ["-debuglogfile=" + log],
             refused(log, "it is this node's log file (-debuglogfile)")),
            ("this node's PID file", pid, ["-pid=" + pid], refused(pid, "it is this node's PID file (-pid)")),
            ("this node's configuration file", conf, ["-conf=" + conf],
             refused(conf, "it is this node's configuration file (-conf)")),
            ("a log another program holds", held_log, [],
             refused(held_log, "it is a file another running program holds with a lock (a running node's log, "
                                "PID, cookie, settings or configuration file, or a database in use, perhaps)")),
            ("an empty file", empty, [], unread(empty, mend("is empty; write the settings into it as a JSON object"))),
            ("a byte order mark", bom, [],
             unread(bom, mend("begins with a byte order mark, which JSON must not; save it as UTF-8 without one"))),
            ("white space only", spaces, [],
             unread(spaces, mend("holds only white space; write the settings into it as a JSON object"))),
            ("Latin-1 text", latin1, [], unread(latin1, mend("is not UTF-8 text; save it as UTF-8"))),
            ("a JSON array", array, [],
             unread(array, "is not a settings file (it holds a JSON array, not a JSON object) and is left as it "
                           "is; choose another path with -settings=<file>.")),
        ]
        for row, path, args, stderr in rows:
            with self.subTest(row=row):
                before = file_state(path) if os.path.exists(path) else None
                node = self.new_node(args + ["-settings=" + path])
                node.start()
                self.assertEqual((node.wait_for_exit(), node.stderr()), (1, stderr))
                self.assertEqual(file_state(path) if os.path.exists(path) else None, before)

    def test_settings_file_linked_to_no_file(self):
        # The linked file is gone (a disk not mounted, say): the start is
        # refused with the link and the file it leads to named, and nothing
        # is created there.
        missing = os.path.join(tempfile.mkdtemp(prefix="zarnock_e2e_dangling_settings_"), "gone", "kept.json")
        self.addCleanup(remove_unless_mounted, os.path.dirname(os.path.dirname(missing)))

        def link(node):
            os.symlink(missing, os.path.join(node.netdir, "settings.json"))

        code, stderr, settings_path = self.refused_start(prepare=link)
        self.assertEqual((code, stderr), (1, "Error: Settings file could not be written:\n- Unable to write settings "
                                             "file %s: it is a link to %s, which does not exist. Restore the file the "
                                             "link leads to, or remove the link, which will reset settings to default "
                                             "values.\n" % (settings_path, missing)))
        self.assertEqual(os.readlink(settings_path), missing)
        self.assertFalse(os.path.exists(os.path.dirname(missing)))

    def chain_node(self, extra_args=()):
        # Blocks of long ago: the tip age allowed lets the node leave the
        # initial download, which an import waits for.
        node = self.node_with_chain(CHAIN, ["-maxtipage=4000000000"] + list(extra_args))
        return node, node.rpc(timeout=120)

    def test_importmempool_of_damaged_files(self):
        node, rpc = self.chain_node(["-debug=mempool"])
        coinbases = [b.txs[0] for b in CHAIN[:3]]
        spends = [mining.spend(cb.txid(), cb.vout[0].value, 1000) for cb in coinbases]
        unknown = m.Transaction(version=2, vin=[m.TxIn(m.OutPoint(b"\x42" * 32, 0), b"", 0xFFFFFFFD)],
                                vout=[m.TxOut(1000, mining.P2WSH_TRUE)])
        unknown.vin[0].witness = [mining.WITNESS_SCRIPT]
        whole = mempool_file([(spends[0], 0, 500), (spends[1], 0, 700), (spends[2], 0, 0)])
        # Cut within the third record's transaction.
        cut = whole[:len(mempool_file([(spends[0], 0, 500), (spends[1], 0, 700)])) - 2 + 20]
        cut = cut[:8] + struct.pack("<Q", 3) + cut[16:]

        def write(name, data):
            path = os.path.join(node.datadir, name)
            with open(path, "wb") as f:
                f.write(data)
            return path

        end = "AutoFile::read: end of file: iostream error"
        rows = [
            ("unknown version", write("v7.dat", struct.pack("<Q", 7) + b"\x00" * 8),
             "its version 7 is not one this program reads", 0, 0),
            ("random bytes", write("random.dat", bytes(range(256)) * 4),
             "its version %d is not one this program reads" % struct.unpack("<Q", bytes(range(8)))[0], 0, 0),
            ("empty", write("empty.dat", b""), "it is damaged or cut short (%s)" % end, 0, 0),
            ("records missing", write("short.dat", struct.pack("<QQ", 1, 5)),
             "it is damaged or cut short (%s)" % end, 0, 0),
            ("cut in half", write("cut.dat", cut), "it is damaged or cut short (%s)" % end, 2, 2),
        ]
        for row, path, cause, txs, deltas in rows:
            with self.subTest(row=row):
                with self.assertRaises(RpcError) as raised:
                    rpc.call("importmempool", path, {"apply_fee_delta_priority": True})
                self.assertEqual(
                    (raised.exception.code, raised.exception.message),
                    (-1, "Unable to import mempool file %s: %s. %d transactions and %d fee deltas were taken "
                         "before the failure." % (path, cause, txs, deltas)))
        # What the cut file gave stays.
        self.assertEqual(sorted(rpc.call("getrawmempool")), sorted(m.hash_to_hex(t.txid()) for t in spends[:2]))

        # A transaction the load refuses is named, with the reason.
        refused = write("refused.dat", mempool_file([(unknown, 0, 0)]))
        self.assertEqual(rpc.call("importmempool", refused), {})
        node.wait_for_log("Mempool file %s: transaction %s refused: " % (refused, m.hash_to_hex(unknown.txid())))
        self.assertEqual(node.stop(), 0, node.stderr())

        # The start-up load of a cut file says the same, with what it took
        # (entries of now: the start-up keeps the times the file gives).
        now = int(time.time())
        timed = mempool_file([(spends[0], now, 500), (spends[1], now, 700), (spends[2], now, 0)])
        saved = os.path.join(node.netdir, "mempool.dat")
        with open(saved, "wb") as f:
            f.write(timed[:len(cut)])
        node.start()
        node.wait_until_ready()
        node.wait_for_log("Unable to import mempool file %s: it is damaged or cut short (%s). 2 transactions and 2 "
                          "fee deltas were taken before the failure." % (saved, end))
        self.assertEqual(sorted(node.rpc().call("getrawmempool")),
                         sorted(m.hash_to_hex(t.txid()) for t in spends[:2]))
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_folder_in_the_mempool_files_place(self):
        node = self.new_node()
        place = os.path.join(node.netdir, "mempool.dat")
        os.makedirs(os.path.join(place, "inside"))
        node.start()
        node.wait_until_ready()
        node.wait_for_log("Mempool file %s is not a file: the mempool is not loaded from it. Move it away so that "
                          "the mempool can be kept." % place)
        self.assertEqual(node.stop(), 0, node.stderr())
        # At shutdown: named again, and nothing written beside it.
        self.assertTrue(any("Mempool file %s is not a file: the mempool is not saved. Move it away so that the "
                            "mempool can be kept." % place in line for line in node.log_lines()))
        self.assertFalse(any("Rename failed" in line for line in node.log_lines()))
        self.assertEqual([name for name in os.listdir(node.netdir) if name.startswith("mempool.dat.")], [])
        self.assertTrue(os.path.isdir(os.path.join(place, "inside")))

    def test_a_users_file_or_link_beside_the_mempool_and_fee_estimate_files(self):
        # Under the names where older versions wrote their temporary files:
        # links to the user's files and a file of the user's. The saves of
        # savemempool and of a clean stop neither write through them nor
        # remove them, and leave no temporary file.
        base = tempfile.mkdtemp(prefix="zarnock_e2e_beside_")
        self.addCleanup(shutil.rmtree, base, True)
        notes = os.path.join(base, "notes.txt")
        letter = os.path.join(base, "letter")
        for path, data in ((notes, b"my notes\n"), (letter, b"dear node,\n")):
            with open(path, "wb") as f:
                f.write(data)
        node = self.new_node(["-debug=estimatefee"])
        fees = os.path.join(node.netdir, "fees")
        os.makedirs(fees)
        mempool_link = os.path.join(node.netdir, "mempool.dat.new")
        estimates_link = os.path.join(fees, "block_policy_estimates.dat.new")
        draft = os.path.join(fees, "mempool_policy_estimator.dat.new")
        os.symlink(notes, mempool_link)
        os.symlink(letter, estimates_link)
        with open(draft, "wb") as f:
            f.write(b"a draft\n")
        kept = [notes, letter, mempool_link, estimates_link, draft]
        before = {path: file_state(path) for path in kept}
        saved_mempool = os.path.join(node.netdir, "mempool.dat")
        saved_fees = ["block_policy_estimates.dat", "mempool_policy_estimator.dat"]

        def check_saved(where):
            self.assertEqual({path: file_state(path) for path in kept}, before, where)
            self.assertTrue(os.path.isfile(saved_mempool) and not os.path.islink(saved_mempool), where)
            with open(saved_mempool, "rb") as f:
                self.assertEqual(struct.unpack("<Q", f.read(8))[0], 2, where)
            netdir_names = set(os.listdir(node.netdir))
            self.assertEqual([n for n in netdir_names if n.startswith("mempool.dat.")], ["mempool.dat.new"], where)

        node.start()
        node.wait_until_ready()
        self.assertEqual(node.rpc().call("savemempool"), {"filename": saved_mempool})
        check_saved("savemempool")
        self.assertEqual(node.stop(), 0, node.stderr())
        check_saved("stop")
        for name in saved_fees:
            path = os.path.join(fees, name)
            self.assertTrue(os.path.isfile(path) and not os.path.islink(path), name)
        self.assertEqual(sorted(os.listdir(fees)), sorted(saved_fees + [os.path.basename(estimates_link),
                                                                        os.path.basename(draft)]))
        self.assertTrue(any("Flushed fee estimates to %s." % os.path.join(fees, saved_fees[0]) in line
                            for line in node.log_lines()))
        # What was saved is read back whole at the next start.
        node.start()
        node.wait_until_ready()
        node.wait_for_log("Imported mempool transactions from file: 0 succeeded, 0 failed, 0 expired, 0 already "
                          "there, 0 waiting for initial broadcast")
        lines = node.log_lines()
        self.assertFalse(any("fee estimates" in line and "Continue anyway" in line for line in lines))
        self.assertFalse(any("mempool_policy: " in line and "Continuing anyway" in line for line in lines))
        self.assertEqual(node.stop(), 0, node.stderr())
        check_saved("second stop")

    def test_damaged_anchors_and_estimator_files(self):
        node = self.new_node()
        os.makedirs(os.path.join(node.netdir, "fees"))
        anchors = os.path.join(node.netdir, "anchors.dat")
        with open(anchors, "wb") as f:
            f.write(b"\x01" * 40)
        estimator = os.path.join(node.netdir, "fees", "mempool_policy_estimator.dat")
        with open(estimator, "wb") as f:
            f.write(struct.pack("<i", 99) + b"\x00" * 40)
        node.start()
        node.wait_until_ready()
        node.wait_for_log("Moved the unreadable anchors file \"%s\" (" % anchors)
        node.wait_for_log("mempool_policy: version of file %s not supported; continuing anyway" % estimator)
        self.assertFalse(os.path.exists(anchors))
        with open(anchors + ".bak", "rb") as f:
            self.assertEqual(f.read(), b"\x01" * 40)
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_dump_into_a_folder_the_node_cannot_write(self):
        node, rpc = self.chain_node()

        def refused(path, cause):
            return (-8, "Couldn't open a new file in the folder %s for writing. %s. The snapshot file %s was not "
                        "written." % (os.path.dirname(path), cause, path))

        # The file the user named is there with the temporary one the node
        # opens, and the system's reason.
        # A folder that is not there is named with the way out.
        missing = os.path.join(node.datadir, "missing", "utxo.dat")
        self.assert_rpc_error(rpc, -8, "Cannot write %s: its folder '%s' cannot be opened: No such file or "
                                       "directory (2). Choose another path." % (missing, os.path.dirname(missing)),
                              "dumptxoutset", missing, "latest")
        source = os.path.join(node.datadir, "source")
        os.makedirs(source)
        try:
            with read_only_bind_mount(source, os.path.join(node.datadir, "ro")) as ro:
                path = os.path.join(ro, "utxo.dat")
                self.assert_rpc_error(rpc, *refused(path, "Read-only file system (30)"), "dumptxoutset", path,
                                      "latest")
                self.assertEqual(os.listdir(ro), [])
        except MountUnavailable as e:
            self.skipTest("read-only folder row: %s" % e)
        finally:
            self.assertEqual(node.stop(), 0, node.stderr())

    def test_dump_onto_a_full_disk(self):
        node, rpc = self.chain_node()
        small = os.path.join(node.datadir, "small")
        try:
            with tmpfs_mount(small, "8k"):
                path = os.path.join(small, "utxo.dat")
                with self.assertRaises(RpcError) as raised:
                    rpc.call("dumptxoutset", path, "latest")
                self.assertEqual(
                    (raised.exception.code, raised.exception.message),
                    (-1, "Unable to write the snapshot file %s: No space left on device (28); AutoFile::write: "
                         "write failed: iostream error. Nothing of it is left on disk." % path))
                self.assertEqual(os.listdir(small), [])
                # The log tells the failure, with the file and the cause, and
                # never that the write completed.
                node.wait_for_log("WriteUTXOSnapshot: writing UTXO snapshot at height %d (%s) to file %s (via "
                                  "an unnamed file in %s) failed: an unnamed file in %s: No space left on device "
                                  "(28); AutoFile::write: write failed: iostream error"
                                  % (rpc.call("getblockcount"), rpc.call("getbestblockhash"), path, small, small))
                self.assertFalse(any("writing UTXO snapshot" in line and "completed" in line
                                     for line in node.log_lines()))
                # After a restart no half file is there either.
                self.assertEqual(node.stop(), 0, node.stderr())
                node.start()
                node.wait_until_ready()
                self.assertEqual(os.listdir(small), [])
                self.assertEqual(node.stop(), 0, node.stderr())
        except MountUnavailable as e:
            self.skipTest("full-disk row: %s" % e)


if __name__ == "__main__":
    unittest.main()
