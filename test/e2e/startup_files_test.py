"""Files the node reads at start-up that are there but cannot be read: a
directory in the file's place, a file whose reads fail (a link to the
process's own memory, which opens and fails to read at offset 0), a loop
of symbolic links, and a configuration file that is not text (a wallet's
file copied there), whose bytes no error shows. Each file's reader either
goes on with what it says for an unreadable file, or refuses the start with
its own text; no case ends in an exception that no reader handled."""

import os
import unittest
from concurrent.futures import ThreadPoolExecutor

from framework.testcase import NodeTestCase

DIRECTORY = "directory"
READ_ERROR = "read error"
LOOP = "symbolic link loop"
# A wallet's file where a text file belongs: its first line is the database
# header and bytes that could be keys, none of which an error may show.
NOT_TEXT = "not text"
# A configuration file saved as UTF-16BE with its byte order mark.
WIDE_TEXT = "UTF-16BE"
NOT_TEXT_BYTES = b"SQLite format 3\x00\x10\x00\x01\x01\x00@  \x00\x00\x00\x01" + bytes(range(0x80, 0x100)) + b"\n"
LOOP_TEXT = "Too many levels of symbolic links"
NOT_A_FILE = " It is not a file: move it away so that the estimates can be kept."
STARTS = "starts"
REFUSES = "refuses"


def make_unreadable(path, kind):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if kind == DIRECTORY:
        # Not empty, so that no reader can simply remove it.
        os.makedirs(os.path.join(path, "inside"))
    elif kind == READ_ERROR:
        os.symlink("/proc/self/mem", path)
    elif kind == NOT_TEXT:
        with open(path, "wb") as f:
            f.write(NOT_TEXT_BYTES)
    elif kind == WIDE_TEXT:
        with open(path, "wb") as f:
            f.write("\ufeffrpcuser=u\nrpcpassword=p\n".encode("utf-16-be"))
    else:
        os.symlink(os.path.basename(path), path)


def refused(text):
    return REFUSES, "Error: %s\n" % text


# (file, where: "net" or "base", kind, extra options, outcome, text with
# {path} for the file's full path, {dir} for its directory's, {quoted} for it
# with an ampersand before each quote and ampersand). A start that goes on must log the text;
# a refused one must print exactly it on the standard error stream.
CASES = [
    # The ban list is stored in the settings file's form; its error names it.
    ("banlist.json", "net", DIRECTORY, [], STARTS,
     "Cannot load banlist: Failed reading ban list file {path}: it is a directory, not a file"),
    ("banlist.json", "net", READ_ERROR, [], STARTS, "Cannot load banlist: Failed reading ban list file {path}: Input/output error"),
    ("banlist.json", "net", LOOP, [], STARTS, "Cannot load banlist {path}: " + LOOP_TEXT),
    # A folder in the settings file's place is said to be one.
    ("settings.json", "net", DIRECTORY, [], *refused("Settings file could not be read:\n"
                                                    "- Failed reading settings file {path}: it is a directory, "
                                                    "not a file")),
    # Named itself: a link at the settings file's name is refused before it
    # is read, whatever it leads to.
    ("settings.json", "net", READ_ERROR, ["-settings=/proc/self/mem"], *refused(
        "Settings file could not be read:\n- Failed reading settings file /proc/self/mem: Input/output error (5)")),
    # The settings file's existence cannot be told: the reader's
    # file-system error, reported as a configuration failure.
    ("settings.json", "net", LOOP, [], *refused("filesystem error: status: %s [{path}]" % LOOP_TEXT)),
    ("zarnock.conf", "base", DIRECTORY, [],
     *refused("Error reading configuration file: Config file \"{path}\" is a directory.")),
    ("zarnock.conf", "base", READ_ERROR, [],
     *refused("Error reading configuration file: Config file \"{path}\" could not be read.")),
    # There but not to be opened: only a missing default file is skipped.
    ("zarnock.conf", "base", LOOP, [], *refused(
        "Error reading configuration file: config file \"{path}\" could not be opened: %s (40). Make it "
        "readable for the node, or move it away to start without it." % LOOP_TEXT)),
    ("zarnock.conf", "base", NOT_TEXT, [], *refused(
        "Error reading configuration file: \"{path}\": parse error on line 1: (a line that is not text; is the "
        "file a "
        "configuration file?)")),
    # Refused whole, naming the file, rather than read as lines that are
    # not text and dropped.
    ("zarnock.conf", "base", WIDE_TEXT, [], *refused(
        "Error reading configuration file: \"{path}\": the file is UTF-16BE text, which a configuration file "
        "cannot be; save it as UTF-8")),
    ("extra.conf", "base", WIDE_TEXT, ["-conf=main.conf"], *refused(
        "Error reading configuration file: \"{path}\": the file is UTF-16BE text, which a configuration file "
        "cannot be; save it as UTF-8")),
    ("extra.conf", "base", NOT_TEXT, ["-conf=main.conf"], *refused(
        "Error reading configuration file: \"{path}\": parse error on line 1: (a line that is not text; is the "
        "file a "
        "configuration file?)")),
    ("extra.conf", "base", READ_ERROR, ["-conf=main.conf"],
     *refused("Error reading configuration file: Failed to include configuration file extra.conf at \"{path}\"")),
    ("extra.conf", "base", DIRECTORY, ["-conf=main.conf"],
     *refused("Error reading configuration file: Included config file \"{path}\" is a directory.")),
    ("peers.dat", "net", DIRECTORY, [], *refused(
        "{path} is a folder, not a regular file, and is left as it is: move it out of the way to have a new "
        "peers.dat created on the next start.")),
    ("anchors.dat", "net", DIRECTORY, [], STARTS, "0 block-relay-only anchors will be tried for connections."),
    # A folder in the mempool file's place is named, and said to be no file.
    ("mempool.dat", "net", DIRECTORY, [], STARTS,
     "Mempool file {path} is not a file: the mempool is not loaded from it. Move it away so that the mempool can "
     "be kept."),
    ("mempool.dat", "net", LOOP, [], STARTS,
     "Failed to open mempool file {path}: " + LOOP_TEXT + " (40). Continuing anyway."),
    # A link at an estimator file (here to a file that cannot be read) is
    # not followed: named with where it leads.
    ("fees/block_policy_estimates.dat", "net", READ_ERROR, [], STARTS,
     "{path} is not read: it is a link (to '/proc/self/mem'); the node keeps its fee estimates only in files of "
     "its own there. Remove the link, and the node saves there again. Continue anyway."),
    # A folder in an estimator file's place is said to be no file.
    ("fees/block_policy_estimates.dat", "net", DIRECTORY, [], STARTS,
     "Failed to read fee estimates from {path}. Continue anyway." + NOT_A_FILE),
    ("fees/mempool_policy_estimator.dat", "net", DIRECTORY, [], STARTS,
     "mempool_policy: Unable to read mined-block stats from {path} (non-fatal)" + NOT_A_FILE),
    ("blocks/xor.dat", "net", DIRECTORY, [], *refused(
        "Failed to initialize ChainstateManager: XOR key file {path} is a folder, not a regular file; put the "
        "node's key file there.")),
    ("map.dat", "net", DIRECTORY, ["-asmap=map.dat"], *refused("Could not parse asmap file \"{path}\"")),
    ("map.dat", "net", READ_ERROR, ["-asmap=map.dat"], *refused("Could not parse asmap file \"{path}\"")),
    # The path is quoted with an ampersand before its quotes and ampersands.
    ("map&\"loop.dat", "net", LOOP, ["-asmap=map&\"loop.dat"], *refused("Could not find asmap file \"{quoted}\"")),
    # Under another name: the test reads the node's log at the default one.
    ("other.log", "net", DIRECTORY, ["-debuglogfile=other.log"],
     *refused("Cannot use the debug log file '{path}': it is a folder; nothing is written there. Choose another "
              "path with -debuglogfile=<file>.")),
    # Neither the cookie file's nor the PID file's place is taken from what
    # is there: each is named, with what is there and the way out.
    (".cookie", "net", DIRECTORY, [], *refused(
        "The file {path} is not a cookie file this node "
        "wrote (a directory) and won't be replaced; remove it or choose another path with -rpccookiefile.")),
    (".cookie", "net", LOOP, [], *refused(
        "The file {path} is not a cookie file this node "
        "wrote (a symbolic link) and won't be replaced; remove it or choose another path with -rpccookiefile.")),
    ("zarnockd.pid", "net", DIRECTORY, [], *refused(
        "The file '{path}' is not a PID file this node wrote (a directory) and won't be replaced; remove it or "
        "choose another path with -pid.")),
    ("zarnockd.pid", "net", LOOP, [], *refused(
        "The file '{path}' is not a PID file this node wrote (a symbolic link) and won't be replaced; remove it "
        "or choose another path with -pid.")),
    # A wallet to load at start whose file's state cannot be read holds no
    # wallet in a format the node knows; the file that could not be read
    # is named, with the cause.
    ("wallets/w/wallet.dat", "net", LOOP, ["-wallet=w"], *refused(
        "Failed to load database path '{dir}'. Data is not in recognized format. The file '{path}' cannot be "
        "read: " + LOOP_TEXT + " (40).")),
]


class StartupFilesTest(NodeTestCase):
    def run_case(self, case):
        name, where, kind, extra, outcome, text = case
        node = self.new_node(extra)
        os.makedirs(os.path.join(node.netdir, "blocks"))
        if name == "extra.conf":
            with open(os.path.join(node.datadir, "main.conf"), "w") as f:
                f.write("includeconf=extra.conf\n")
        path = os.path.join(node.netdir if where == "net" else node.datadir, name)
        make_unreadable(path, kind)
        text = text.format(path=path, dir=os.path.dirname(path), quoted=path.replace("&", "&&").replace('"', '&"'))
        node.start()
        if outcome == STARTS:
            node.wait_until_ready()
            node.wait_for_log(text)
            code = node.stop()
            return code, 0, node.stderr(), ""
        code = node.wait_for_exit()
        return code, 1, node.stderr(), text

    def test_each_unreadable_file_as_its_reader_says(self):
        # Four nodes at a time keep the table fast on a busy machine.
        with ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(self.run_case, CASES))
        for case, (code, expected_code, stderr, expected_stderr) in zip(CASES, results):
            with self.subTest(file=case[0], kind=case[2]):
                self.assertNotIn("EXCEPTION", stderr)
                self.assertEqual(code, expected_code, stderr)
                self.assertEqual(stderr, expected_stderr)


if __name__ == "__main__":
    unittest.main()
