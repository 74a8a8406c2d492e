"""A copy of a data folder (cp -a, or tar) is another folder: it never takes
a debug log file of the folder it was copied from, however it reaches that
very file from inside its root: the original's log folder bound there, the
log file itself bound there, or the disk the original keeps its log on
(mounted in the original's own root) shown in the copy's root too; at the
copy's first start, and after it ran once with a log of its own. The copy
is refused with the folder it was copied from named and another path as the
way out; the original's log is left as it was (not shrunk, nothing
written), and the original keeps taking it."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from debug_log_record_test import LoopDisks, busy_log_lines
from framework import mounts
from framework.deadline import deadline_after
from framework.testcase import NodeTestCase

RECORD = "debuglog.ids"
DONE = "init message: Done loading"
BUSY_LINE = busy_log_lines(1)


def file_state(path):
    """The file's identity, times and a digest of its bytes: what shows it
    untouched."""
    st = os.lstat(path)
    with open(path, "rb") as f:
        return st.st_dev, st.st_ino, st.st_mtime_ns, st.st_size, hashlib.sha256(f.read()).hexdigest()


def copied_from_refusal(path, original_netdir, copy_netdir):
    return ("Error: Cannot use the debug log file '%s': it is a debug log file of the data folder '%s', which "
            "this one was copied from (this node's record of the debug log files, '%s', names that folder's "
            "file by its identity), reached from inside this data folder (mounted or bound into it, or a hard "
            "link to it): it is that folder's log, and this node never writes it; nothing is written there. "
            "Choose another path with -debuglogfile=<file>.\n"
            % (path, original_netdir, os.path.join(copy_netdir, RECORD)))


class DebugLogOfCopiedFolderTest(NodeTestCase):

    def setUp(self):
        super().setUp()
        self.base = tempfile.mkdtemp(prefix="zarnock_e2e_log_copied_")
        # Removed last, after every mount in it is undone.
        self.addCleanup(mounts.remove_unless_mounted, self.base)

    def run_once(self, node, log, extra_args=None):
        """Starts `node` with `extra_args`, waits for this run's "Done
        loading" in `log` and stops it. Runs are counted after the last busy
        line, which a start's shrink keeps (it cuts the earlier runs away)."""
        def runs():
            if not os.path.exists(log):
                return 0
            with open(log, "rb") as f:
                text = f.read().decode("utf-8", "replace")
            return text[text.rfind(BUSY_LINE) + 1:].count(DONE)
        before = runs()
        node.start(extra_args)
        deadline = deadline_after(240)
        while runs() == before:
            self.assertIsNone(node.process.poll(), node.stderr())
            self.assertLess(time.monotonic(), deadline, "the run logged no %r in %s" % (DONE, log))
            time.sleep(0.05)
        self.assertEqual(node.stop(), 0, node.stderr())

    def copy_of(self, node, how):
        """A node on a copy of `node`'s stopped data folder, made with
        `how` ("cp" for cp -a, "tar" for a tar archive unpacked)."""
        copy = os.path.join(self.base, "copy")
        if how == "cp":
            subprocess.run(["cp", "-a", node.datadir, copy], check=True)
        else:
            os.makedirs(copy)
            packed = subprocess.run(["tar", "-C", node.datadir, "-cf", "-", "."], check=True,
                                    capture_output=True).stdout
            subprocess.run(["tar", "-C", copy, "-xf", "-"], input=packed, check=True)
        for name in os.listdir(copy):
            if name.startswith("stderr.") or name.startswith("stdout."):
                os.remove(os.path.join(copy, name))
        return self.new_node(datadir=copy)

    def check_copy_refused(self, original, log, copy, reached):
        """`copy`, started logging to `reached` (the original's very log
        `log`), is refused; the log is untouched, the original takes it."""
        before = file_state(log)
        copy.start(["-debuglogfile=" + reached])
        self.assertEqual((copy.wait_for_exit(), copy.stderr()),
                         (1, copied_from_refusal(reached, original.netdir, copy.netdir)))
        self.assertEqual(file_state(log), before)

    def original_logging_to(self, log):
        """A stopped node whose data folder is base/original, which ran
        once logging to `log`, now larger than a start shrinks."""
        original = self.new_node(datadir=os.path.join(self.base, "original"))
        os.makedirs(original.datadir, exist_ok=True)
        self.run_once(original, log, ["-debuglogfile=" + log])
        with open(log, "a") as f:
            f.write(busy_log_lines(12 << 20))
        return original

    def test_the_originals_log_folder_bound_in_a_copy_is_refused(self):
        log = os.path.join(self.base, "l", "n.log")
        os.makedirs(os.path.dirname(log))
        original = self.original_logging_to(log)
        copy = self.copy_of(original, "cp")
        try:
            with mounts.bind_mount(os.path.dirname(log), os.path.join(copy.datadir, "logs")) as shown:
                self.check_copy_refused(original, log, copy, os.path.join(shown, "n.log"))
        except mounts.MountUnavailable as why:
            self.skipTest(str(why))
        self.run_once(original, log, ["-debuglogfile=" + log])

    def test_the_originals_log_file_bound_in_a_tar_copy_is_refused(self):
        log = os.path.join(self.base, "l", "n.log")
        os.makedirs(os.path.dirname(log))
        original = self.original_logging_to(log)
        copy = self.copy_of(original, "tar")
        shown = os.path.join(copy.datadir, "n.log")
        open(shown, "w").close()
        if os.geteuid() != 0:
            self.skipTest("a bind mount needs root")
        bound = subprocess.run(["mount", "--bind", log, shown], capture_output=True, text=True)
        if bound.returncode != 0:
            self.skipTest("mount --bind of a file failed: %s" % bound.stderr.strip())
        try:
            self.check_copy_refused(original, log, copy, shown)
        finally:
            # Detached lazily where a copy that took the file still holds it.
            if subprocess.run(["umount", shown]).returncode != 0:
                subprocess.run(["umount", "-l", shown])
        self.run_once(original, log, ["-debuglogfile=" + log])

    def test_the_originals_log_disk_shown_in_a_copy_that_ran_is_refused(self):
        why = LoopDisks.unavailable()
        if why:
            self.skipTest(why)
        disks = LoopDisks(self, os.path.join(self.base, "disks"))
        os.makedirs(disks.base)
        # The original keeps its log on a disk of its own, mounted in its
        # root; the copy (which cp copied that log into) ran once with its
        # default log, and then the same disk is shown in its root too.
        root = os.path.join(self.base, "original")
        disks.mount(disks.make("logs", 64), os.path.join(root, "logs"))
        log = os.path.join(root, "logs", "n.log")
        original = self.original_logging_to(log)
        copy = self.copy_of(original, "cp")
        self.run_once(copy, copy.debug_log)
        try:
            with mounts.bind_mount(os.path.join(root, "logs"), os.path.join(copy.datadir, "logs")) as shown:
                self.check_copy_refused(original, log, copy, os.path.join(shown, "n.log"))
        except mounts.MountUnavailable as why:
            self.skipTest(str(why))
        self.run_once(original, log, ["-debuglogfile=" + log])
        disks.unmount(os.path.join(root, "logs"))

    def copy_named(self, node, name):
        """A node on a cp -a copy of `node`'s stopped data folder at base/`name`."""
        copy = os.path.join(self.base, name)
        subprocess.run(["cp", "-a", node.datadir, copy], check=True)
        for entry in os.listdir(copy):
            if entry.startswith("stderr.") or entry.startswith("stdout."):
                os.remove(os.path.join(copy, entry))
        return self.new_node(datadir=copy)

    def test_a_log_bound_from_another_copy_of_the_same_folder_is_refused(self):
        """Two copies of one folder (and the folder itself) hold logs with
        one head while the log is small (no shrink rewrote it): a copy's log,
        its file or its log folder bound into another copy's root or the
        original's, lies in that copy's data folder and is refused there,
        named by the place it was bound from; the bound log is untouched."""
        if os.geteuid() != 0:
            self.skipTest("a bind mount needs root")
        # (how the log is bound, who takes it, whether that node ran first)
        rows = [("file", "sibling", False), ("dir", "sibling", False), ("file", "sibling", True),
                ("dir", "sibling", True), ("file", "original", False), ("dir", "original", False)]
        for how, taker, ran_before in rows:
            with self.subTest(how=how, taker=taker, ran_before=ran_before):
                tag = "%s-%s-%d" % (how, taker, ran_before)
                original = self.new_node(datadir=os.path.join(self.base, "a-" + tag))
                os.makedirs(original.datadir)
                inside = "debug.log" if how == "file" else os.path.join("logs", "n.log")
                args = [] if how == "file" else ["-debuglogfile=" + os.path.join(original.datadir, inside)]
                if how == "dir":
                    os.makedirs(os.path.join(original.datadir, "logs"))
                own_log = original.debug_log if how == "file" else os.path.join(original.datadir, inside)
                self.run_once(original, own_log, args)
                first = self.copy_named(original, "b-" + tag)
                first_log = first.debug_log if how == "file" else os.path.join(first.datadir, inside)
                self.run_once(first, first_log, None if how == "file" else ["-debuglogfile=" + first_log])
                node = original if taker == "original" else self.copy_named(original, "c-" + tag)
                node_log = node.debug_log if how == "file" else os.path.join(node.datadir, inside)
                if ran_before:
                    self.run_once(node, node.debug_log if how == "dir" else
                                  os.path.join(node.datadir, "own.log"),
                                  None if how == "dir" else ["-debuglogfile=" + os.path.join(node.datadir,
                                                                                             "own.log")])
                source = first_log if how == "file" else os.path.dirname(first_log)
                target = node_log if how == "file" else os.path.dirname(node_log)
                before = file_state(first_log)
                bound = subprocess.run(["mount", "--bind", source, target], capture_output=True, text=True)
                if bound.returncode != 0:
                    self.skipTest("mount --bind failed: %s" % bound.stderr.strip())
                try:
                    node.start(["-debuglogfile=" + node_log])
                    code, err = node.wait_for_exit(), node.stderr()
                finally:
                    # A node that took the bound log holds it: stopped first.
                    if node.process is not None and node.process.poll() is None:
                        node.stop()
                    if subprocess.run(["umount", target]).returncode != 0:
                        subprocess.run(["umount", "-l", target])
                self.assertEqual(code, 1, err)
                self.assertTrue(err.startswith(
                    "Error: Cannot use the debug log file '%s': it is reached through a bind mount of '%s', "
                    "which lies in the data folder '%s" % (node_log, first_log, first.datadir)), err)
                self.assertEqual(file_state(first_log), before)

    def test_a_hard_link_to_the_originals_log_names_the_original_not_other_names(self):
        """A hard link in a copy's root to the original's log is refused as
        the original's log, with another path as the only way out: removing
        "its other names" would take the original's log from it."""
        log = os.path.join(self.base, "l", "n.log")
        os.makedirs(os.path.dirname(log))
        original = self.original_logging_to(log)
        for ran_before in (False, True):
            with self.subTest(ran_before=ran_before):
                copy = self.copy_named(original, "copy-%d" % ran_before)
                if ran_before:
                    self.run_once(copy, copy.debug_log)
                linked = os.path.join(copy.datadir, "n.log")
                os.link(log, linked)
                before = file_state(log)
                copy.start(["-debuglogfile=" + linked])
                self.assertEqual((copy.wait_for_exit(), copy.stderr()),
                                 (1, copied_from_refusal(linked, original.netdir, copy.netdir)))
                self.assertEqual(file_state(log), before)
                os.remove(linked)
        self.run_once(original, log, ["-debuglogfile=" + log])

    def test_a_hard_link_to_a_siblings_log_names_that_copy_not_other_names(self):
        """Two copies of one folder, one of which ran: a hard link in the
        other's root to its log (which its list names) is refused as that
        copy's log, with another path as the only way out (removing "its
        other names" would take the log from that copy); the log is left as
        it was, and its copy takes it again."""
        original = self.new_node(datadir=os.path.join(self.base, "original"))
        os.makedirs(original.datadir)
        self.run_once(original, original.debug_log)
        sibling = self.copy_named(original, "sibling")
        self.run_once(sibling, sibling.debug_log)
        node = self.copy_named(original, "node")
        os.remove(node.debug_log)
        os.link(sibling.debug_log, node.debug_log)
        before = file_state(sibling.debug_log)
        node.start()
        code, err = node.wait_for_exit(), node.stderr()
        self.assertEqual(code, 1, err)
        self.assertTrue(err.startswith(
            "Error: Cannot use the debug log file '%s': it is a debug log file of the data folder '%s' (that "
            "folder's record of the debug log files, '%s', lists this very file)"
            % (node.debug_log, sibling.netdir, os.path.join(sibling.netdir, RECORD))), err)
        self.assertIn("Choose another path with -debuglogfile=<file>.", err)
        self.assertNotIn("Remove its other names", err)
        self.assertEqual(file_state(sibling.debug_log), before)
        os.remove(node.debug_log)
        self.run_once(sibling, sibling.debug_log)


if __name__ == "__main__":
    unittest.main()
