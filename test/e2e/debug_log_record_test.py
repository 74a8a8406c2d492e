"""The node tells its own debug log from a user's file by the record of the
log files it made, kept in its network data folder (debuglog.ids), never by
what the file holds: a user's file at the log's path is refused unwritten
and unshrunk, also with -nologtimestamps; a hangup after the log was moved
away reopens no user's file put at its name; a stopped node's log outside its
data folder is refused to a second node; and the node's own log written
without timestamps is its own at a plain start. A copy of the data folder
(cp -a) and a log restored from a backup take their own log by the
fingerprint of its first bytes, also after a rotation that copied and
truncated the log while the node ran (the node marks and fingerprints the
new first lines), and a copy never takes the original's log kept outside it
(moving that log aside is a way out); a folder an earlier build used (no record) takes an outside
log only when it names this data folder, and keeps its default log. A log
in the data folder's root, or in a folder of it however deep, is the
folder's in a copy and after a restore (a file there the record does not
hold is refused with moving it aside as the way out);
many rotations of a log at another path leave the default log the node's
own; a killed start's temporary files go at the next start; a record
that cannot be saved is told with the way that works; and a data folder
whose name holds a line break is named on one line (escaped) in the log's
head and in a refusal."""

import hashlib
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from framework import mounts
from framework.deadline import deadline_after, scaled
from framework.testcase import NodeTestCase

RECORD = "debuglog.ids"


def file_state(path):
    """The file's identity, times and a digest of its bytes (which may be
    megabytes): what shows it untouched."""
    st = os.lstat(path)
    with open(path, "rb") as f:
        return st.st_dev, st.st_ino, st.st_mtime_ns, st.st_size, hashlib.sha256(f.read()).hexdigest()


def refusal(path, cause, way_out="Choose", after=""):
    return ("Error: Cannot use the debug log file '%s': %s; nothing is written there. %s another path with "
            "-debuglogfile=<file>.%s\n" % (path, cause, way_out, after))


# What the refusal of the log of the folder this one was copied from adds:
# moving that log aside would break its own node.
COPIED_AFTER = (" The log is still that folder's while it is used: only where that folder is gone (this one "
                "restored in its place), move the log aside, and the node then makes a new log at that name.")


# The way out for a file in the data folder that the record does not hold.
MOVE_ASIDE = "Move it aside (the node then makes a new log at that name), or choose"


def not_made(record):
    return ("it was not made by this node (its record of the debug log files it made, '%s', does not hold it)"
            % record)


class DebugLogRecordTest(NodeTestCase):

    def used_node(self, extra_args=None, log=None):
        """A node started once (its log at `log`, default its own) and
        stopped: its data folder has a record."""
        node = self.new_node(extra_args)
        node.start()
        self.wait_in_file(node, log or node.debug_log, "init message: Done loading")
        self.assertEqual(node.stop(), 0, node.stderr())
        self.assertTrue(os.path.exists(os.path.join(node.netdir, RECORD)))
        return node

    def wait_in_file(self, node, path, text, timeout=240):
        deadline = deadline_after(timeout)
        while True:
            content = ""
            if os.path.exists(path):
                with open(path, "rb") as f:
                    content = f.read().decode("utf-8", "replace")
            if text in content:
                return content
            self.assertIsNone(node.process.poll(), node.stderr())
            self.assertLess(time.monotonic(), deadline, "no line with %r in %s" % (text, path))
            time.sleep(0.05)

    def test_a_users_text_file_is_neither_written_nor_shrunk_without_timestamps(self):
        # A text file larger than the shrink size at the log's path, in a
        # used data folder and in a new one: refused, byte for byte kept.
        text = "".join("a line of my own notes, number %d\n" % i for i in range(400000))
        self.assertGreater(len(text), 11000000)
        used = self.used_node(["-nologtimestamps"])
        new = self.new_node(["-nologtimestamps"])
        os.makedirs(new.netdir)
        for node, cause, way_out in [
            (used, not_made(os.path.join(used.netdir, RECORD)), MOVE_ASIDE),
            (new, "it was not made by this node (its data folder is new at this start, and its record of the "
                  "debug log files it made, '%s', holds none yet)" % os.path.join(new.netdir, RECORD), "Choose"),
        ]:
            with self.subTest(folder="used" if node is used else "new"):
                if os.path.exists(node.debug_log):
                    os.remove(node.debug_log)
                with open(node.debug_log, "w") as f:
                    f.write(text)
                before = file_state(node.debug_log)
                node.start()
                self.assertEqual((node.wait_for_exit(), node.stderr()),
                                 (1, refusal(node.debug_log, cause, way_out)))
                self.assertEqual(file_state(node.debug_log), before)

    def test_a_small_users_file_shaped_like_a_log_is_not_taken(self):
        # Its first line has a timestamp's shape; the record does not hold it.
        node = self.used_node()
        os.remove(node.debug_log)
        with open(node.debug_log, "w") as f:
            f.write("2027-01-03T17:43:09Z,paid rent 500\n2027-01-03T17:43:09Z x\nname,iban,amount\n")
        before = file_state(node.debug_log)
        node.start()
        self.assertEqual((node.wait_for_exit(), node.stderr()),
                         (1, refusal(node.debug_log, not_made(os.path.join(node.netdir, RECORD)), MOVE_ASIDE)))
        self.assertEqual(file_state(node.debug_log), before)
        # Moved aside, as the way out says: the node makes a new log there.
        os.rename(node.debug_log, node.debug_log + ".mine")
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.stop(), 0, node.stderr())
        self.assertEqual(file_state(node.debug_log + ".mine")[1:], before[1:])

    def test_a_hangup_reopens_no_users_file_put_at_the_logs_name(self):
        node = self.started_node()
        record = os.path.join(node.netdir, RECORD)
        moved = node.debug_log + ".1"
        # Rotation: the log moved away, a new one made and recorded.
        os.rename(node.debug_log, moved)
        node.send_signal(signal.SIGHUP)
        node.rpc().call("createwallet", "wmark1")
        self.wait_in_file(node, node.debug_log, "[wmark1]")
        with open(node.debug_log, "rb") as f:
            self.assertIn(b"Debug log file reopened: %s" % os.path.realpath(node.debug_log).encode(), f.read())
        st = os.stat(node.debug_log)
        with open(record) as f:
            self.assertIn("\n%d %d " % (st.st_dev, st.st_ino), f.read())
        # Rotation again, but a user's file of a log's shape at the name.
        second = node.debug_log + ".2"
        os.rename(node.debug_log, second)
        with open(node.debug_log, "w") as f:
            f.write("2027-01-02T00:00:00Z my own file\n")
        before = file_state(node.debug_log)
        node.send_signal(signal.SIGHUP)
        node.rpc().call("createwallet", "wmark2")
        log = self.wait_in_file(node, second, "[wmark2]")
        self.assertIn("Debug log file not reopened at %s: %s; nothing is written there, and the log goes on in %s."
                      % (os.path.realpath(node.debug_log), not_made(record), os.path.realpath(second)), log)
        self.assertEqual(node.stop(), 0, node.stderr())
        self.assertEqual(file_state(node.debug_log), before)

    def test_a_stopped_nodes_log_outside_its_folder_is_not_taken_by_another_node(self):
        base = tempfile.mkdtemp(prefix="zarnock_e2e_log_outside_")
        self.addCleanup(shutil.rmtree, base, True)
        log = os.path.join(base, "shared.log")
        first = self.used_node(["-debuglogfile=" + log], log)
        before = file_state(log)
        # A second node, a data folder new or used before, the same path.
        fresh = self.new_node(["-debuglogfile=" + log])
        fresh.start()
        self.assertEqual((fresh.wait_for_exit(), fresh.stderr()),
                         (1, refusal(log, "it was not made by this node (its data folder is new at this start, and "
                                          "its record of the debug log files it made, '%s', holds none yet)"
                                     % os.path.join(fresh.netdir, RECORD))))
        used = self.used_node()
        used.start(["-debuglogfile=" + log])
        self.assertEqual((used.wait_for_exit(), used.stderr()),
                         (1, refusal(log, not_made(os.path.join(used.netdir, RECORD)))))
        self.assertEqual(file_state(log), before)
        # The first node takes it again.
        done = "init message: Done loading"
        with open(log, "rb") as f:
            runs = f.read().decode("utf-8", "replace").count(done)
        first.start()
        deadline = deadline_after(240)
        while self.wait_in_file(first, log, done).count(done) == runs:
            self.assertLess(time.monotonic(), deadline, "the first node's restart logged no %r" % done)
            time.sleep(0.05)
        self.assertEqual(first.stop(), 0, first.stderr())

    def test_the_nodes_own_log_without_timestamps_is_its_own_at_a_plain_start(self):
        node = self.used_node(["-nologtimestamps"])
        with open(node.debug_log, "rb") as f:
            earlier = f.read()
        node.extra_args = []
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.stop(), 0, node.stderr())
        with open(node.debug_log, "rb") as f:
            self.assertTrue(f.read().startswith(earlier))


    def run_once(self, node, log, extra_args=None):
        """Starts `node` logging to `log` (not its default log), waits for
        this run's "Done loading" there and stops it."""
        done = "init message: Done loading"
        runs = 0
        if os.path.exists(log):
            with open(log, "rb") as f:
                runs = f.read().decode("utf-8", "replace").count(done)
        node.start(extra_args)
        deadline = deadline_after(240)
        while self.wait_in_file(node, log, done).count(done) == runs:
            self.assertLess(time.monotonic(), deadline, "the run logged no %r in %s" % (done, log))
            time.sleep(0.05)
        self.assertEqual(node.stop(), 0, node.stderr())

    def copy_folder(self, node):
        """A node on a copy of `node`'s data folder made with cp -a."""
        copy = tempfile.mkdtemp(prefix="zarnock_e2e_log_copy_")
        self.addCleanup(shutil.rmtree, copy, True)
        os.rmdir(copy)
        subprocess.run(["cp", "-a", node.datadir, copy], check=True)
        for name in os.listdir(copy):
            if name.startswith("stderr.") or name.startswith("stdout."):
                os.remove(os.path.join(copy, name))
        return self.new_node(node.extra_args, datadir=copy)

    def test_a_copied_or_restored_data_folder_takes_its_own_log(self):
        node = self.used_node()
        with open(node.debug_log, "rb") as f:
            earlier = f.read()
        copy = self.copy_folder(node)
        copy.start()
        copy.wait_until_ready()
        self.assertEqual(copy.stop(), 0, copy.stderr())
        with open(copy.debug_log, "rb") as f:
            self.assertTrue(f.read().startswith(earlier))
        # The log restored from a backup (a new file at the name).
        backup = node.debug_log + ".backup"
        shutil.copy2(node.debug_log, backup)
        os.remove(node.debug_log)
        shutil.copy2(backup, node.debug_log)
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_a_log_rotated_by_copy_and_truncate_is_taken_after_a_restore_or_a_copy(self):
        node = self.new_node()
        node.start()
        self.wait_in_file(node, node.debug_log, "init message: Done loading")
        # A rotation that copies the log and truncates it while the node runs.
        shutil.copy2(node.debug_log, node.debug_log + ".1")
        os.truncate(node.debug_log, 0)
        self.assertEqual(node.stop(), 0, node.stderr())
        with open(node.debug_log, "rb") as f:
            cut = f.read()
        copy = self.copy_folder(node)
        # Backed up and restored at its own path.
        backup = tempfile.mkdtemp(prefix="zarnock_e2e_log_backup_")
        self.addCleanup(shutil.rmtree, backup, True)
        archive = os.path.join(backup, "d.tar")
        parent, name = os.path.split(node.datadir.rstrip("/"))
        subprocess.run(["tar", "cf", archive, "-C", parent, name], check=True)
        shutil.rmtree(node.datadir)
        subprocess.run(["tar", "xf", archive, "-C", parent], check=True)
        for restored in (node, copy):
            restored.start()
            restored.wait_until_ready()
            self.assertEqual(restored.stop(), 0, restored.stderr())
            with open(restored.debug_log, "rb") as f:
                self.assertTrue(f.read().startswith(cut))
        # The node's mark heads the lines written after the rotation.
        self.assertIn(b"Debug log file cut shorter than this node wrote", cut.split(b"\n")[0])

    def test_a_restored_folder_refuses_its_outside_log_with_the_ways_out_that_work(self):
        base = tempfile.mkdtemp(prefix="zarnock_e2e_log_restored_")
        self.addCleanup(shutil.rmtree, base, True)
        log = os.path.join(base, "n.log")
        node = self.used_node(["-debuglogfile=" + log], log)
        archive = os.path.join(base, "d.tar")
        parent, name = os.path.split(node.datadir.rstrip("/"))
        subprocess.run(["tar", "cf", archive, "-C", parent, name], check=True)
        shutil.rmtree(node.datadir)
        subprocess.run(["tar", "xf", archive, "-C", parent], check=True)
        before = file_state(log)
        node.start()
        record = os.path.join(node.netdir, RECORD)
        self.assertEqual((node.wait_for_exit(), node.stderr()),
                         (1, refusal(log, "it is a debug log file of the data folder this one was copied or restored "
                                          "from (its record of the debug log files it made, '%s', was written for "
                                          "another folder), and it lies outside this data folder" % record,
                                     "Choose", COPIED_AFTER)))
        self.assertEqual(file_state(log), before)
        os.rename(log, log + ".old")
        self.run_once(node, log)
        self.assertEqual(file_state(log + ".old"), before)

    def test_a_copied_data_folder_never_takes_the_originals_log_outside_it(self):
        base = tempfile.mkdtemp(prefix="zarnock_e2e_log_outside_")
        self.addCleanup(shutil.rmtree, base, True)
        log = os.path.join(base, "shared.log")
        original = self.used_node(["-debuglogfile=" + log], log)
        before = file_state(log)
        copy = self.copy_folder(original)
        copy.start()
        record = os.path.join(copy.netdir, RECORD)
        self.assertEqual((copy.wait_for_exit(), copy.stderr()),
                         (1, refusal(log, "it is a debug log file of the data folder this one was copied or restored "
                                          "from (its record of the debug log files it made, '%s', was written for "
                                          "another folder), and it lies outside this data folder" % record,
                                     "Choose", COPIED_AFTER)))
        self.assertEqual(file_state(log), before)
        self.run_once(original, log)

    def test_an_emptied_log_of_another_node_is_not_taken(self):
        base = tempfile.mkdtemp(prefix="zarnock_e2e_log_emptied_")
        self.addCleanup(shutil.rmtree, base, True)
        log = os.path.join(base, "a.log")
        self.used_node(["-debuglogfile=" + log], log)
        # A rotation that copies the log and truncates it.
        shutil.copy2(log, log + ".1")
        os.truncate(log, 0)
        other = self.used_node()
        other.start(["-debuglogfile=" + log])
        self.assertEqual((other.wait_for_exit(), other.stderr()),
                         (1, refusal(log, not_made(os.path.join(other.netdir, RECORD)))))
        self.assertEqual(os.path.getsize(log), 0)

    def test_an_earlier_builds_folder_judges_an_outside_log_by_the_folder_it_names(self):
        base = tempfile.mkdtemp(prefix="zarnock_e2e_log_earlier_")
        self.addCleanup(shutil.rmtree, base, True)
        log = os.path.join(base, "a.log")
        self.used_node(["-debuglogfile=" + log], log)
        before = file_state(log)
        # A folder an earlier build used: a lock file, a log, no record.
        earlier = self.used_node()
        record = os.path.join(earlier.netdir, RECORD)
        os.remove(record)
        earlier.start(["-debuglogfile=" + log])
        self.assertEqual((earlier.wait_for_exit(), earlier.stderr()),
                         (1, refusal(log, "it lies outside this node's data folder, which holds no record of the "
                                          "debug log files it made yet ('%s'), and the last start it logs does not "
                                          "name this data folder" % record)))
        self.assertEqual(file_state(log), before)
        self.assertFalse(os.path.exists(record))
        # One start with another log path makes the first record; the
        # default log stays the node's own at the next plain start.
        self.run_once(earlier, os.path.join(earlier.netdir, "other.log"), ["-debuglogfile=other.log"])
        self.assertTrue(os.path.exists(record))
        earlier.start()
        earlier.wait_until_ready()
        self.assertEqual(earlier.stop(), 0, earlier.stderr())

    def test_a_record_that_is_a_folder_is_told_with_a_way_out_that_works(self):
        node = self.used_node()
        record = os.path.join(node.netdir, RECORD)
        os.remove(record)
        os.mkdir(record)
        node.start()
        self.assertEqual((node.wait_for_exit(), node.stderr()),
                         (1, "Error: Cannot use the debug log file '%s': this node's record of the debug log files "
                             "it made, '%s', is a folder; nothing is written there. Move the record aside or remove "
                             "it: the next start then judges the log as in a folder an earlier build used, and "
                             "makes a new record.\n" % (node.debug_log, record)))
        os.rmdir(record)
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.stop(), 0, node.stderr())
        self.assertTrue(os.path.isfile(record))

    def test_the_record_is_never_the_log(self):
        node = self.used_node()
        record = os.path.join(node.netdir, RECORD)
        with open(record, "rb") as f:
            kept = f.read()
        node.start(["-debuglogfile=" + RECORD])
        self.assertEqual((node.wait_for_exit(), node.stderr()),
                         (1, "Error: Cannot use the debug log file '%s': it is this node's record of the debug log "
                             "files it made; nothing is written there. Choose another path with "
                             "-debuglogfile=<file>.\n" % record))
        with open(record, "rb") as f:
            self.assertEqual(f.read(), kept)

    def test_a_log_in_the_data_folders_root_is_taken_in_a_copy_and_after_a_restore(self):
        # Beside the network folder, the log is copied and restored with the
        # data folder as one in it is.
        node = self.new_node(["-debuglogfile=../root.log"])
        root_log = os.path.join(node.datadir, "root.log")
        self.run_once(node, root_log)
        with open(root_log, "rb") as f:
            earlier = f.read()
        copy = self.copy_folder(node)
        self.run_once(copy, os.path.join(copy.datadir, "root.log"))
        with open(os.path.join(copy.datadir, "root.log"), "rb") as f:
            self.assertTrue(f.read().startswith(earlier))
        archive = os.path.join(copy.datadir, "a.tar")
        parent, name = os.path.split(node.datadir.rstrip("/"))
        subprocess.run(["tar", "cf", archive, "-C", parent, name], check=True)
        shutil.rmtree(node.datadir)
        subprocess.run(["tar", "xf", archive, "-C", parent], check=True)
        self.run_once(node, root_log)

    def test_a_log_in_a_folder_of_the_data_folders_root_is_taken_in_a_copy_and_after_a_restore(self):
        # Below the root, beside the network folder, however deep: copied and
        # restored with the data folder as a log right in the root is.
        for place in ("logs/x.log", "a/b/x.log"):
            with self.subTest(place=place):
                node = self.new_node(["-debuglogfile=../" + place])
                os.makedirs(os.path.dirname(os.path.join(node.datadir, place)), exist_ok=True)
                log = os.path.join(node.datadir, place)
                self.run_once(node, log)
                with open(log, "rb") as f:
                    earlier = f.read()
                copy = self.copy_folder(node)
                self.run_once(copy, os.path.join(copy.datadir, place))
                with open(os.path.join(copy.datadir, place), "rb") as f:
                    self.assertTrue(f.read().startswith(earlier))
                archive = os.path.join(copy.datadir, "a.tar")
                parent, name = os.path.split(node.datadir.rstrip("/"))
                subprocess.run(["tar", "cf", archive, "-C", parent, name], check=True)
                shutil.rmtree(node.datadir)
                subprocess.run(["tar", "xf", archive, "-C", parent], check=True)
                self.run_once(node, log)
                with open(log, "rb") as f:
                    self.assertTrue(f.read().startswith(earlier))

    def test_a_file_the_record_does_not_hold_in_a_folder_of_the_root_is_refused_with_the_way_that_works(self):
        # Inside the data folder, as a file in the network folder is: moved
        # aside, its name is free for a new log.
        node = self.used_node()
        log = os.path.join(node.datadir, "logs", "x.log")
        os.makedirs(os.path.dirname(log))
        with open(log, "w") as f:
            f.write("2024-05-01T12:00:00Z a line of another program\n")
        before = file_state(log)
        node.start(["-debuglogfile=../logs/x.log"])
        shown = os.path.join(node.netdir, "../logs/x.log")
        self.assertEqual((node.wait_for_exit(), node.stderr()),
                         (1, refusal(shown, not_made(os.path.join(node.netdir, RECORD)), MOVE_ASIDE)))
        self.assertEqual(file_state(log), before)
        os.rename(log, log + ".old")
        self.run_once(node, log, ["-debuglogfile=../logs/x.log"])
        self.assertEqual(file_state(log + ".old"), before)

    def test_many_rotations_of_another_log_keep_the_default_log_the_nodes_own(self):
        node = self.used_node()
        outside = tempfile.mkdtemp(prefix="zarnock_e2e_log_rotations_")
        self.addCleanup(shutil.rmtree, outside, True)
        log = os.path.join(outside, "n.log")
        node.start(["-debuglogfile=" + log])
        self.wait_in_file(node, log, "init message: Done loading")
        for rotation in range(20):
            os.rename(log, "%s.%d" % (log, rotation))
            node.send_signal(signal.SIGHUP)
            mark = "wrot%d" % rotation
            node.rpc().call("createwallet", mark)
            self.wait_in_file(node, log, "[%s]" % mark)
        self.assertEqual(node.stop(), 0, node.stderr())
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.stop(), 0, node.stderr())

    def test_leftovers_of_a_killed_start_are_removed_at_the_next(self):
        node = self.used_node()
        left = [os.path.join(node.netdir, RECORD + ".tmpQx81Zp"), node.debug_log + ".new-999999999-3-42"]
        for path in left:
            with open(path, "w"):
                pass
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.stop(), 0, node.stderr())
        self.assertEqual([path for path in left if os.path.exists(path)], [])

    def test_a_record_that_cannot_be_saved_is_told_with_the_way_that_works(self):
        node = self.used_node()
        record = os.path.join(node.netdir, RECORD)
        os.remove(node.debug_log)
        if subprocess.run(["chattr", "+i", record], capture_output=True).returncode != 0:
            self.skipTest("no immutable flag here")
        self.addCleanup(subprocess.run, ["chattr", "-i", record], capture_output=True)
        node.start()
        self.assertEqual((node.wait_for_exit(), node.stderr()), (
            1, "Error: Cannot use the debug log file '%s': the record of the debug log files this node made, "
               "'%s', could not be saved (Operation not permitted (1)); nothing is written there. Every other "
               "log path needs the record saved as well: make the record writable (an immutable flag removed, "
               "room made on its disk) and start again.\n" % (node.debug_log, record)))
        # The way the message names works.
        subprocess.run(["chattr", "-i", record], check=True)
        node.start()
        node.wait_until_ready()
        self.assertEqual(node.stop(), 0, node.stderr())


    def test_a_folder_name_with_a_line_break_is_named_on_one_line(self):
        base = tempfile.mkdtemp(prefix="zarnock_e2e_log_line_break_")
        self.addCleanup(shutil.rmtree, base, True)
        datadir = os.path.join(base, "A\n2027-01-04T00:00:00Z B")
        os.makedirs(datadir)
        log = os.path.join(base, "logs", "n.log")
        os.makedirs(os.path.dirname(log))
        node = self.new_node(["-debuglogfile=" + log], datadir)
        escaped = node.netdir.replace("\\", "\\\\").replace("\n", "\\n")
        node.start()
        self.wait_in_file(node, log, "init message: Done loading")
        # A rotation: the new file's head names the folder too.
        os.rename(log, log + ".1")
        node.send_signal(signal.SIGHUP)
        node.rpc().call("createwallet", "wmark")
        rotated = self.wait_in_file(node, log, "[wmark]")
        self.assertEqual(node.stop(), 0, node.stderr())
        with open(log + ".1", "rb") as f:
            first = f.read().decode("utf-8", "replace")
        self.assertIn("Using data directory %s\n" % escaped, first)
        self.assertIn("Debug log file of the data directory %s\n" % escaped, rotated)
        # Other lines that show the path continue it indented: no line of
        # the log begins with the name's second part, as a line of its own.
        for text in (first, rotated):
            self.assertNotIn("\n2027-01-04T00:00:00Z B", text)
        # A user's file at another path: the refusal names the record escaped.
        mine = os.path.join(base, "logs", "mine.log")
        with open(mine, "w") as f:
            f.write("2027-01-02T00:00:00Z my own file\n")
        node.start(["-debuglogfile=" + mine])
        self.assertEqual((node.wait_for_exit(), node.stderr()),
                         (1, refusal(mine, not_made(os.path.join(escaped, RECORD)))))

    def test_another_nodes_log_through_a_bind_mount_in_the_root_is_not_offered_to_be_moved_aside(self):
        # The other node's log folder shown again in this node's data
        # folder's root: the file lies where that node keeps it.
        node = self.used_node()
        base = tempfile.mkdtemp(prefix="zarnock_e2e_log_bound_")
        self.addCleanup(shutil.rmtree, base, True)
        other_log = os.path.join(base, "logs", "b.log")
        os.makedirs(os.path.dirname(other_log))
        self.used_node(["-debuglogfile=" + other_log], other_log)
        before = file_state(other_log)
        shown = os.path.join(node.datadir, "logs")
        try:
            with mounts.bind_mount(os.path.dirname(other_log), shown):
                log = os.path.join(shown, "b.log")
                node.start(["-debuglogfile=" + log])
                self.assertEqual((node.wait_for_exit(), node.stderr()),
                                 (1, refusal(log, not_made(os.path.join(node.netdir, RECORD)))))
        except mounts.MountUnavailable as why:
            self.skipTest(str(why))
        self.assertEqual(file_state(other_log), before)


def _run(argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=scaled(120))


class LoopDisks:
    """ext4 file systems in image files, each on a loop device and mounted
    where a test says; all unmounted and detached at the test's cleanup.
    Where the machine cannot (not root, a tool missing, a refused mount),
    `unavailable` says why."""

    def __init__(self, test, base):
        self.base = base
        self.loops = {}  # mount point -> loop device
        self.kept = []  # loop devices attached but not mounted
        test.addCleanup(self.cleanup)

    @staticmethod
    def unavailable():
        if os.geteuid() != 0:
            return "loop mounts need root"
        for tool in ("losetup", "mkfs.ext4", "mount", "umount"):
            if not shutil.which(tool):
                return "no %s" % tool
        return None

    def make(self, name, size_mib):
        image = os.path.join(self.base, name + ".img")
        with open(image, "wb") as f:
            f.truncate(size_mib << 20)
        made = _run(["mkfs.ext4", "-q", "-F", image])
        if made.returncode != 0:
            raise unittest.SkipTest("mkfs.ext4 failed: %s" % made.stderr.strip())
        return image

    def mount(self, image, target, loop=None):
        """`image` attached (to the loop device `loop` when given) and
        mounted at `target`; the loop device."""
        os.makedirs(target, exist_ok=True)
        attached = _run(["losetup", loop, image] if loop else ["losetup", "--show", "-f", image])
        if attached.returncode != 0:
            raise unittest.SkipTest("losetup %s failed (taken by another program meanwhile?): %s"
                                    % (loop or "-f", attached.stderr.strip()))
        loop = loop or attached.stdout.strip()
        mounted = _run(["mount", "-t", "ext4", loop, target])
        if mounted.returncode != 0:
            _run(["losetup", "-d", loop])
            raise unittest.SkipTest("mounting a loop device failed: %s" % mounted.stderr.strip())
        self.loops[target] = loop
        return loop

    def move(self, target, to):
        os.makedirs(to, exist_ok=True)
        moved = _run(["mount", "--move", target, to])
        if moved.returncode != 0:
            raise unittest.SkipTest("mount --move failed: %s" % moved.stderr.strip())
        self.loops[to] = self.loops.pop(target)

    def clone(self, target, image, name):
        """A copy of the image of the disk mounted at `target`, as dd makes
        it while the disk is mounted, frozen for the copy."""
        clone = os.path.join(self.base, name + ".img")
        _run(["sync", "-f", target])
        frozen = shutil.which("fsfreeze") and _run(["fsfreeze", "-f", target]).returncode == 0
        try:
            shutil.copyfile(image, clone)
        finally:
            if frozen:
                _run(["fsfreeze", "-u", target])
        return clone

    def unmount(self, target, keep_loop=False):
        """Unmounts `target` (retrying while busy) and detaches its loop,
        or keeps it attached (its device number then taken by no other
        disk); the loop device."""
        deadline = deadline_after(120)
        while _run(["umount", target]).returncode != 0:
            if time.monotonic() > deadline:
                raise AssertionError("%s still busy after %.0fs" % (target, scaled(120)))
            time.sleep(0.2)
        loop = self.loops.pop(target)
        if keep_loop:
            self.kept.append(loop)
        else:
            _run(["losetup", "-d", loop])
        return loop

    def mount_kept(self, loop, target):
        """The loop device `loop`, kept attached by unmount, mounted at
        `target`."""
        os.makedirs(target, exist_ok=True)
        mounted = _run(["mount", "-t", "ext4", loop, target])
        if mounted.returncode != 0:
            raise unittest.SkipTest("mounting a loop device failed: %s" % mounted.stderr.strip())
        self.kept.remove(loop)
        self.loops[target] = loop

    def cleanup(self):
        for target in list(self.loops):
            _run(["umount", "-l", target])
            _run(["losetup", "-d", self.loops.pop(target)])
        for loop in self.kept:
            _run(["losetup", "-d", loop])
        self.kept = []
        shutil.rmtree(self.base, True)


def busy_log_lines(size):
    line = "2027-01-04T00:00:00Z a line of a busy run\n"
    return line * (size // len(line) + 1)


class DebugLogOnMovedDisksTest(NodeTestCase):
    """Real ext4 disks in image files on loop devices: a clone of the data
    disk never writes (nor shrinks) the original's log outside it, on any
    disk, at any path, also with its folder renamed or its record unusable
    (whose way out is a new path); the original never takes a clone node's
    log on the clone's disk; a disk attached again at another number, the
    disks' numbers swapped, keeps its node's log."""

    def setUp(self):
        super().setUp()
        why = LoopDisks.unavailable()
        if why:
            self.skipTest(why)
        self.disks = LoopDisks(self, tempfile.mkdtemp(prefix="zarnock_e2e_loop_disks_"))
        base = self.disks.base
        self.data_image = self.disks.make("data", 256)
        self.log_image = self.disks.make("logs", 64)
        self.data_loop = self.disks.mount(self.data_image, os.path.join(base, "a"))
        self.log_loop = self.disks.mount(self.log_image, os.path.join(base, "l"))
        self.log = os.path.join(base, "l", "n.log")

    def run_once(self, datadir):
        """A node on `datadir` logging to the outside log, started and
        stopped; the log then grown past the size a start shrinks."""
        os.makedirs(datadir, exist_ok=True)
        node = self.new_node(["-debuglogfile=" + self.log], datadir)
        node.start()
        self.wait_in_file(node, self.log, "init message: Done loading")
        self.assertEqual(node.stop(), 0, node.stderr())
        with open(self.log, "a") as f:
            f.write(busy_log_lines(12 << 20))
        return node

    def wait_in_file(self, node, path, text, timeout=240):
        deadline = deadline_after(timeout)
        while True:
            content = ""
            if os.path.exists(path):
                with open(path, "rb") as f:
                    content = f.read().decode("utf-8", "replace")
            if text in content:
                return content
            self.assertIsNone(node.process.poll(), node.stderr())
            self.assertLess(time.monotonic(), deadline, "no line with %r in %s" % (text, path))
            time.sleep(0.05)

    def assert_clone_refused(self, clone, original_netdir):
        before = file_state(self.log)
        clone.start()
        # Ended by the refusal; a change of the log fails at once.
        deadline = deadline_after(240)
        while clone.process.poll() is None:
            self.assertEqual(file_state(self.log), before, "the clone wrote to the original's log")
            self.assertLess(time.monotonic(), deadline, "the clone did not exit")
            time.sleep(0.05)
        cause = ("this data folder is a copy of one still mounted at '%s' (its disk cloned, the clone attached "
                 "at another device number), and this log outside it, which its record of the debug log files "
                 "('%s') names, is that folder's" % (original_netdir, os.path.join(clone.netdir, RECORD)))
        self.assertEqual((clone.wait_for_exit(), clone.stderr()), (1, refusal(self.log, cause)))
        self.assertEqual(file_state(self.log), before)

    def take_the_way_out(self, clone):
        """Another path, as the refusal says: the clone logs there, and the
        original's log stays untouched."""
        before = file_state(self.log)
        own = os.path.join(self.disks.base, "l", "clone.log")
        clone.start(["-debuglogfile=" + own])
        self.wait_in_file(clone, own, "init message: Done loading")
        self.assertEqual(clone.stop(), 0, clone.stderr())
        self.assertEqual(file_state(self.log), before)

    def assert_takes_its_log(self, node):
        done = b"init message: Done loading"
        with open(self.log, "rb") as f:
            earlier = f.read()
        node.start()
        # The start shrinks the log to its last lines, then logs after them.
        deadline = deadline_after(240)
        while True:
            with open(self.log, "rb") as f:
                now = f.read()
            if now.rfind(done) > now.rfind(b"a line of a busy run"):
                break
            self.assertIsNone(node.process.poll(), node.stderr())
            self.assertLess(time.monotonic(), deadline, "no %r after the busy lines in %s" % (done, self.log))
            time.sleep(0.05)
        self.assertEqual(node.stop(), 0, node.stderr())
        with open(self.log, "rb") as f:
            now = f.read()
        self.assertLess(len(now), len(earlier))
        self.assertIn(earlier[-4096:], now)

    def test_a_clone_at_the_originals_path_never_touches_the_originals_log_on_a_third_disk(self):
        base = self.disks.base
        datadir = os.path.join(base, "a", "node")
        original = self.run_once(datadir)
        clone_image = self.disks.clone(os.path.join(base, "a"), self.data_image, "clone")
        # The original moves elsewhere (its device kept), the clone takes its
        # path.
        self.disks.move(os.path.join(base, "a"), os.path.join(base, "orig"))
        self.disks.mount(clone_image, os.path.join(base, "a"))
        self.assert_clone_refused(original, os.path.join(base, "orig", "node", "regtest"))
        self.take_the_way_out(original)
        # The original, at the path it has now, takes its log.
        moved = self.new_node(["-debuglogfile=" + self.log], os.path.join(base, "orig", "node"))
        self.assert_takes_its_log(moved)

    def test_a_clone_elsewhere_reached_through_a_link_never_touches_the_originals_log(self):
        base = self.disks.base
        link = os.path.join(base, "link")
        os.symlink(os.path.join(base, "a"), link)
        original = self.run_once(os.path.join(link, "node"))
        clone_image = self.disks.clone(os.path.join(base, "a"), self.data_image, "clone")
        self.disks.mount(clone_image, os.path.join(base, "c"))
        os.remove(link)
        os.symlink(os.path.join(base, "c"), link)
        # Started at its own path, or through the link: refused the same.
        at_its_path = self.new_node(["-debuglogfile=" + self.log], os.path.join(base, "c", "node"))
        self.assert_clone_refused(at_its_path, os.path.join(base, "a", "node", "regtest"))
        self.assert_clone_refused(original, os.path.join(base, "a", "node", "regtest"))
        self.take_the_way_out(original)
        os.remove(link)
        os.symlink(os.path.join(base, "a"), link)
        self.assert_takes_its_log(original)

    def test_disks_that_swapped_their_device_numbers_keep_their_nodes_log(self):
        base = self.disks.base
        node = self.run_once(os.path.join(base, "a", "node"))
        data_device = os.stat(os.path.join(base, "a")).st_dev
        log_device = os.stat(self.log).st_dev
        self.disks.unmount(os.path.join(base, "a"))
        self.disks.unmount(os.path.join(base, "l"))
        self.disks.mount(self.data_image, os.path.join(base, "a"), self.log_loop)
        self.disks.mount(self.log_image, os.path.join(base, "l"), self.data_loop)
        self.assertEqual((os.stat(os.path.join(base, "a")).st_dev, os.stat(self.log).st_dev),
                         (log_device, data_device))
        self.assert_takes_its_log(node)

    def started_on(self, datadir, log):
        """A node on `datadir` logging to `log`, started and ready."""
        os.makedirs(datadir, exist_ok=True)
        node = self.new_node(["-debuglogfile=" + log], datadir)
        done = "init message: Done loading"
        runs = 0
        if os.path.exists(log):
            with open(log, "rb") as f:
                runs = f.read().decode("utf-8", "replace").count(done)
        node.start()
        deadline = deadline_after(240)
        while self.wait_in_file(node, log, done).count(done) == runs:
            self.assertLess(time.monotonic(), deadline, "the run logged no %r in %s" % (done, log))
            time.sleep(0.05)
        return node

    def assert_refused(self, node, log, cause, way_out="Choose"):
        """`node` started on `log` exits with the refusal, the log untouched
        (a change fails at once)."""
        before = file_state(log)
        node.start()
        deadline = deadline_after(240)
        while node.process.poll() is None:
            self.assertEqual(file_state(log), before, "the node wrote to %s" % log)
            self.assertLess(time.monotonic(), deadline, "the node did not exit")
            time.sleep(0.05)
        self.assertEqual((node.wait_for_exit(), node.stderr()), (1, refusal(log, cause, way_out)))
        self.assertEqual(file_state(log), before)

    def test_the_original_moved_never_takes_the_clones_file_at_its_old_log_path(self):
        base = self.disks.base
        old_log = os.path.join(base, "a", "logs", "n.log")
        os.makedirs(os.path.dirname(old_log))
        original = self.started_on(os.path.join(base, "a", "node"), old_log)
        self.assertEqual(original.stop(), 0, original.stderr())
        clone_image = self.disks.clone(os.path.join(base, "a"), self.data_image, "clone")
        self.disks.move(os.path.join(base, "a"), os.path.join(base, "orig"))
        self.disks.mount(clone_image, os.path.join(base, "a"))
        moved = self.new_node(["-debuglogfile=" + old_log], os.path.join(base, "orig", "node"))
        record = os.path.join(base, "orig", "node", "regtest", RECORD)
        cause = ("the file of that inode and birth time that this node's record of the debug log files it made "
                 "('%s') names is still at '%s', on the disk it was made on, and this one lies on another disk: "
                 "it is a copy on a clone of that disk, the log of the clone's node"
                 % (record, os.path.join(base, "orig", "logs", "n.log")))
        self.assert_refused(moved, old_log, cause)
        # Its own file, at the path its disk gives it now, is its own.
        own = os.path.join(base, "orig", "logs", "n.log")
        done = "init message: Done loading"
        with open(own, "rb") as f:
            runs = f.read().decode("utf-8", "replace").count(done)
        moved.start(["-debuglogfile=" + own])
        deadline = deadline_after(240)
        while self.wait_in_file(moved, own, done).count(done) == runs:
            self.assertLess(time.monotonic(), deadline, "the run logged no %r in %s" % (done, own))
            time.sleep(0.05)
        self.assertEqual(moved.stop(), 0, moved.stderr())

    def test_the_original_moved_never_takes_the_clones_file_after_its_own_log_went_away(self):
        # Its own log rotated away (moved aside, or removed), so that its disk
        # no longer shows the recorded file at its place; the clone's copy of
        # it at the old path (the clone's folder renamed, too): the data
        # folder still lies on the disk that file was made on, so a file of
        # its inode and birth time on another disk is a copy, never its own.
        base = self.disks.base
        a, orig = os.path.join(base, "a"), os.path.join(base, "orig")
        cases = (("moved aside", False), ("removed", False), ("moved aside", True))
        for i, (rotation, clone_renamed) in enumerate(cases):
            with self.subTest(rotation=rotation, clone_renamed=clone_renamed):
                name = "node%d" % i
                old_log = os.path.join(a, "logs%d" % i, "n.log")
                os.makedirs(os.path.dirname(old_log))
                original = self.started_on(os.path.join(a, name), old_log)
                self.assertEqual(original.stop(), 0, original.stderr())
                clone_image = self.disks.clone(a, self.data_image, "clone%d" % i)
                self.disks.move(a, orig)
                self.disks.mount(clone_image, a)
                moved = self.new_node(["-debuglogfile=" + old_log], os.path.join(orig, name))
                try:
                    own = os.path.join(orig, "logs%d" % i, "n.log")
                    if rotation == "removed":
                        os.remove(own)
                    else:
                        os.rename(own, own + ".1")
                    if clone_renamed:
                        os.rename(os.path.join(a, name), os.path.join(a, name + "X"))
                    record = os.path.join(orig, name, "regtest", RECORD)
                    if rotation == "removed":
                        cause = ("this node's record of the debug log files it made ('%s') names a file of that "
                                 "inode and birth time on the disk this data folder lies on, and this one lies on "
                                 "another disk: it is a copy on a clone of that disk, the log of the clone's node"
                                 % record)
                    else:
                        # The rotated file is found under its new name.
                        cause = ("the file of that inode and birth time that this node's record of the debug log "
                                 "files it made ('%s') names is still at '%s', on the disk it was made on, and this "
                                 "one lies on another disk: it is a copy on a clone of that disk, the log of the "
                                 "clone's node" % (record, own + ".1"))
                    self.assert_refused(moved, old_log, cause)
                    # The way out: a path on its own disk (its own log's, free now).
                    moved.start(["-debuglogfile=" + own])
                    self.wait_in_file(moved, own, "init message: Done loading")
                    self.assertEqual(moved.stop(), 0, moved.stderr())
                finally:
                    # The disks as they were for the next case, also after a
                    # failure (a node that took the clone's file holds it).
                    moved.cleanup()
                    self.disks.unmount(a)
                    os.remove(clone_image)
                    self.disks.move(orig, a)

    def test_disks_attached_again_elsewhere_at_other_numbers_keep_their_nodes_logs(self):
        # The data disk and the log's disk both attached again at other mount
        # points and other device numbers (the old numbers kept by loops
        # attached but not mounted): no folder of the listed one is found
        # anywhere, and each log is taken at the path its disk gives it now,
        # on the data disk or on its own.
        base = self.disks.base
        a, l = os.path.join(base, "a"), os.path.join(base, "l")
        on_data_disk = os.path.join(a, "logs", "n1.log")
        os.makedirs(os.path.dirname(on_data_disk))
        for name, log in (("n1", on_data_disk), ("n2", self.log)):
            node = self.started_on(os.path.join(a, name), log)
            self.assertEqual(node.stop(), 0, node.stderr())
        devices = (os.stat(a).st_dev, os.stat(l).st_dev)
        self.disks.unmount(a, keep_loop=True)
        self.disks.unmount(l, keep_loop=True)
        b, m = os.path.join(base, "b"), os.path.join(base, "m")
        self.disks.mount(self.data_image, b)
        self.disks.mount(self.log_image, m)
        self.assertTrue({os.stat(b).st_dev, os.stat(m).st_dev}.isdisjoint(devices))
        for name, log in (("n1", os.path.join(b, "logs", "n1.log")), ("n2", os.path.join(m, "n.log"))):
            with self.subTest(node=name):
                with open(log, "rb") as f:
                    earlier = f.read()
                node = self.started_on(os.path.join(b, name), log)
                self.assertEqual(node.stop(), 0, node.stderr())
                with open(log, "rb") as f:
                    self.assertTrue(f.read().startswith(earlier))

    def test_a_clone_started_first_and_the_original_later_never_share_a_log(self):
        base = self.disks.base
        # A small log, which no start shrinks: the one file all along.
        first = self.started_on(os.path.join(base, "a", "node"), self.log)
        self.assertEqual(first.stop(), 0, first.stderr())
        clone_image = self.disks.clone(os.path.join(base, "a"), self.data_image, "clone")
        # The original detached, its clone at its path: taken as the disk
        # attached again (nothing tells it from one), the log its own.
        kept = self.disks.unmount(os.path.join(base, "a"), keep_loop=True)
        self.disks.mount(clone_image, os.path.join(base, "a"))
        clone = self.started_on(os.path.join(base, "a", "node"), self.log)
        self.assertEqual(clone.stop(), 0, clone.stderr())
        # The original attached beside it: the later start refuses, and so
        # does the clone's next one, while both are mounted.
        self.disks.mount_kept(kept, os.path.join(base, "orig"))
        later = self.new_node(["-debuglogfile=" + self.log], os.path.join(base, "orig", "node"))
        way_out = "Detach the clone's disk, or choose on this data folder's own disk"
        cause = ("a folder with this data folder's very identity (its disk cloned) is mounted at '%s' as well, "
                 "whose node takes this log as its own too (its record of the debug log files names it, or "
                 "cannot be read), as this one's ('%s') does: lying on a disk of neither, it would be written "
                 "by both")
        self.assert_refused(later, self.log, cause % (os.path.join(base, "a", "node", "regtest"),
                                                      os.path.join(base, "orig", "node", "regtest", RECORD)),
                            way_out)
        self.assert_refused(clone, self.log, cause % (os.path.join(base, "orig", "node", "regtest"),
                                                      os.path.join(base, "a", "node", "regtest", RECORD)),
                            way_out)
        with open(self.log, "rb") as f:
            self.assertNotIn(b"Using data directory " + os.path.join(base, "orig").encode(), f.read())

    TWIN_CAUSE = ("a folder with this data folder's very identity (its disk cloned) is mounted at '%s' as well, "
                  "whose node takes this log as its own too (its record of the debug log files names it, or "
                  "cannot be read), as this one's ('%s') does: lying on a disk of neither, it would be written "
                  "by both")
    TWIN_WAY_OUT = "Detach the clone's disk, or choose on this data folder's own disk"

    def test_a_clone_with_its_folder_renamed_and_the_original_never_share_a_log(self):
        base = self.disks.base
        first = self.started_on(os.path.join(base, "a", "node"), self.log)
        self.assertEqual(first.stop(), 0, first.stderr())
        clone_image = self.disks.clone(os.path.join(base, "a"), self.data_image, "clone")
        kept = self.disks.unmount(os.path.join(base, "a"), keep_loop=True)
        self.disks.mount(clone_image, os.path.join(base, "a"))
        # The clone's folder renamed on its disk: still the one identity.
        os.rename(os.path.join(base, "a", "node"), os.path.join(base, "a", "nodeX"))
        clone = self.started_on(os.path.join(base, "a", "nodeX"), self.log)
        self.assertEqual(clone.stop(), 0, clone.stderr())
        self.disks.mount_kept(kept, os.path.join(base, "orig"))
        later = self.new_node(["-debuglogfile=" + self.log], os.path.join(base, "orig", "node"))
        self.assert_refused(later, self.log, self.TWIN_CAUSE % (
            os.path.join(base, "a", "nodeX", "regtest"), os.path.join(base, "orig", "node", "regtest", RECORD)),
            self.TWIN_WAY_OUT)
        self.assert_refused(clone, self.log, self.TWIN_CAUSE % (
            os.path.join(base, "orig", "node", "regtest"), os.path.join(base, "a", "nodeX", "regtest", RECORD)),
            self.TWIN_WAY_OUT)

    def test_a_clone_with_its_folder_renamed_beside_the_mounted_original_never_takes_its_log(self):
        base = self.disks.base
        self.run_once(os.path.join(base, "a", "node"))
        clone_image = self.disks.clone(os.path.join(base, "a"), self.data_image, "clone")
        self.disks.move(os.path.join(base, "a"), os.path.join(base, "orig"))
        self.disks.mount(clone_image, os.path.join(base, "a"))
        os.rename(os.path.join(base, "a", "node"), os.path.join(base, "a", "nodeX"))
        clone = self.new_node(["-debuglogfile=" + self.log], os.path.join(base, "a", "nodeX"))
        self.assert_clone_refused(clone, os.path.join(base, "orig", "node", "regtest"))
        moved = self.new_node(["-debuglogfile=" + self.log], os.path.join(base, "orig", "node"))
        self.assert_takes_its_log(moved)

    def test_a_clone_without_a_usable_record_beside_the_original_is_shown_a_way_out_that_keeps_them_apart(self):
        base = self.disks.base
        self.run_once(os.path.join(base, "a", "node"))
        clone_image = self.disks.clone(os.path.join(base, "a"), self.data_image, "clone")
        self.disks.move(os.path.join(base, "a"), os.path.join(base, "orig"))
        self.disks.mount(clone_image, os.path.join(base, "a"))
        clone = self.new_node(["-debuglogfile=" + self.log], os.path.join(base, "a", "node"))
        record = os.path.join(clone.netdir, RECORD)
        original_netdir = os.path.join(base, "orig", "node", "regtest")
        with open(record, "wb") as f:
            f.write(b"\x93not a record of this program's\n")
        before = file_state(self.log)
        clone.start()
        self.assertEqual((clone.wait_for_exit(), clone.stderr()), (1, (
            "Error: Cannot use the debug log file '%s': this node's record of the debug log files it made, '%s', "
            "holds something other than such a record; nothing is written there. Move the record aside or "
            "remove it, and choose a new path (where no file is yet) with -debuglogfile=<file>: a folder with "
            "this data folder's very identity (its disk cloned) is mounted at '%s' as well, and without a "
            "record no log outside this folder on another disk than its own is this one's.\n"
            % (self.log, record, original_netdir))))
        self.assertEqual(file_state(self.log), before)
        # Only the record moved aside: the original's log is still refused.
        os.remove(record)
        cause = ("this data folder holds no record of the debug log files it made ('%s'), and a folder with its "
                 "very identity (its disk cloned) is mounted at '%s' as well: this log, outside the data folder "
                 "and on another disk than its own, may be that folder's, and nothing proves it this one's"
                 % (record, original_netdir))
        self.assertEqual(self._refused_output(clone), (1, (
            "Error: Cannot use the debug log file '%s': %s; nothing is written there. Choose a new path (where "
            "no file is yet) with -debuglogfile=<file>.\n" % (self.log, cause))))
        # The whole way out: a new path, the original's log untouched.
        self.take_the_way_out(clone)
        moved = self.new_node(["-debuglogfile=" + self.log], os.path.join(base, "orig", "node"))
        self.assert_takes_its_log(moved)

    def _refused_output(self, node):
        """`node` started, ended by a refusal with the outside log untouched
        all along; its exit code and error output."""
        before = file_state(self.log)
        node.start()
        deadline = deadline_after(240)
        while node.process.poll() is None:
            self.assertEqual(file_state(self.log), before, "the node wrote to %s" % self.log)
            self.assertLess(time.monotonic(), deadline, "the node did not exit")
            time.sleep(0.05)
        self.assertEqual(file_state(self.log), before)
        return node.wait_for_exit(), node.stderr()

    def test_the_original_never_takes_a_clone_nodes_log_on_the_clones_disk(self):
        # The clone's folder renamed, or moved into another folder (where no
        # twin is found), and the original's own log moved aside or removed:
        # the original's folder never left its disk, so a file on another
        # disk is never its own.
        for moved_to, rotation in (("nodeX", "moved"), (os.path.join("old", "node"), "removed")):
            with self.subTest(moved_to=moved_to, rotation=rotation):
                base = self.disks.base
                log = os.path.join(base, "a", "logs", "n.log")
                os.makedirs(os.path.dirname(log), exist_ok=True)
                first = self.started_on(os.path.join(base, "a", "node"), log)
                self.assertEqual(first.stop(), 0, first.stderr())
                clone_image = self.disks.clone(os.path.join(base, "a"), self.data_image, "clone")
                kept = self.disks.unmount(os.path.join(base, "a"), keep_loop=True)
                self.disks.mount(clone_image, os.path.join(base, "a"))
                clone_folder = os.path.join(base, "a", moved_to)
                os.makedirs(os.path.dirname(clone_folder), exist_ok=True)
                os.rename(os.path.join(base, "a", "node"), clone_folder)
                clone = self.started_on(clone_folder, log)
                self.assertEqual(clone.stop(), 0, clone.stderr())
                self.disks.mount_kept(kept, os.path.join(base, "orig"))
                # The original's own log rotated away.
                own = os.path.join(base, "orig", "logs", "n.log")
                if rotation == "moved":
                    os.rename(own, own + ".1")
                else:
                    os.remove(own)
                original = self.new_node(["-debuglogfile=" + log], os.path.join(base, "orig", "node"))
                before = file_state(log)
                original.start()
                deadline = deadline_after(240)
                while original.process.poll() is None:
                    self.assertEqual(file_state(log), before, "the original wrote to the clone node's log")
                    self.assertLess(time.monotonic(), deadline, "the original did not exit")
                    time.sleep(0.05)
                self.assertEqual(original.wait_for_exit(), 1, original.stderr())
                self.assertIn("Cannot use the debug log file '%s'" % log, original.stderr())
                self.assertEqual(file_state(log), before)
                # The clone node keeps its log.
                again = self.started_on(clone_folder, log)
                self.assertEqual(again.stop(), 0, again.stderr())
                self.disks.unmount(os.path.join(base, "orig"))
                self.disks.unmount(os.path.join(base, "a"))
                self.disks.mount(self.data_image, os.path.join(base, "a"))

    def test_a_rotation_after_the_data_disk_moved_saves_the_record_in_the_folder_held(self):
        # Moved aside with a hangup, or copied and cut (with a hangup too, as
        # a rotation that copies may send one): the head the node gives the
        # log then, and the record, name the folder where it lies now.
        cases = [(clone_at_old_path, rotation) for rotation in ("move", "cut")
                 for clone_at_old_path in (False, True)]
        for clone_at_old_path, rotation in cases:
            with self.subTest(clone_at_old_path=clone_at_old_path, rotation=rotation):
                base = self.disks.base
                old, new = os.path.join(base, "a"), os.path.join(base, "orig")
                log = os.path.join(old, "logs", "n.log")
                os.makedirs(os.path.dirname(log), exist_ok=True)
                node = self.started_on(os.path.join(old, "node"), log)
                # A hangup before the node takes it would end the node.
                node.wait_for_blocked_signal(signal.SIGHUP)
                self.disks.move(old, new)
                # Its output files moved with the disk.
                node.stderr_path = node.stderr_path.replace(old, new, 1)
                node.stdout_path = node.stdout_path.replace(old, new, 1)
                clone_listing = None
                if clone_at_old_path:
                    clone_image = self.disks.clone(new, self.data_image, "clone")
                    self.disks.mount(clone_image, old)
                    clone_folder = os.path.join(old, "node", "regtest")
                    clone_listing = (sorted(os.listdir(clone_folder)), os.stat(clone_folder).st_mtime_ns)
                moved_log = os.path.join(new, "logs", "n.log")
                if rotation == "cut":
                    shutil.copyfile(moved_log, moved_log + ".1")
                    os.truncate(moved_log, 0)
                else:
                    os.rename(moved_log, moved_log + ".1")
                node.send_signal(signal.SIGHUP)
                # The record names the new file before its first line.
                head = self.wait_in_file(node, moved_log, "Debug log file reopened: %s" % moved_log)
                st = os.stat(moved_log)
                with open(os.path.join(new, "node", "regtest", RECORD)) as f:
                    record = f.read()
                self.assertIn("\n%d %d " % (st.st_dev, st.st_ino), record)
                held = os.path.join(new, "node", "regtest")
                self.assertIn("\nfolder at %s\n" % held, record)
                if rotation == "cut":
                    self.assertIn("Debug log file cut shorter than this node wrote", head)
                self.assertIn("Debug log file of the data directory %s\n" % held, head)
                self.assertNotIn(os.path.join(old, "node", "regtest") + "\n", head)
                # Its cookie is no longer at the path the harness knows.
                node.send_signal(signal.SIGTERM)
                self.assertEqual(node.wait_for_exit(), 0, node.stderr())
                if clone_at_old_path:
                    self.assertEqual((sorted(os.listdir(clone_folder)), os.stat(clone_folder).st_mtime_ns),
                                     clone_listing)
                    self.disks.unmount(old)
                self.disks.move(new, old)

if __name__ == "__main__":
    unittest.main()
