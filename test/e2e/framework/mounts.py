"""Mounts for the tests that need file systems of another kind: a bind
mount of a folder, and an exFAT file system (which looks names up whatever
their letter case) through its FUSE driver on an image file. Each is a
context manager that unmounts in `finally`; where the machine cannot mount
(not root, no /dev/fuse, a tool missing), `MountUnavailable` says why, and
the tests skip with that reason."""

import contextlib
import os
import re
import shutil
import subprocess
import time

from framework.deadline import deadline_after, scaled


class MountUnavailable(Exception):
    """This machine cannot make the mount; the text says why."""


def _run(argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=scaled(120))


def _mount_points():
    """The mount points of this process's view, from /proc/self/mountinfo
    (a bind mount within one file system is no device boundary, so
    os.path.ismount cannot see it)."""
    try:
        with open("/proc/self/mountinfo") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    points = []
    for line in lines:
        fields = line.split(" ")
        if len(fields) > 4:
            # Blanks and the like are written as octal escapes.
            points.append(re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields[4]))
    return points


def is_mounted(directory):
    points = _mount_points()
    if points is None:
        return os.path.ismount(directory)
    return os.path.realpath(directory) in points


def remove_unless_mounted(path):
    """Removes the tree at `path`, unless something is still mounted in it
    (removing through a mount would delete what it shows)."""
    real = os.path.realpath(path)
    points = _mount_points() or []
    if any(p == real or p.startswith(real + os.sep) for p in points):
        return
    shutil.rmtree(path, ignore_errors=True)


def _unmount(directory):
    """Unmounts `directory` with the FUSE helper or umount, retrying while
    it is busy (a process still closing its files there); after two
    minutes it detaches it lazily and fails."""
    deadline = deadline_after(120)
    while is_mounted(directory):
        for argv in (["fusermount", "-u", directory], ["umount", directory]):
            if shutil.which(argv[0]) and _run(argv).returncode == 0:
                break
        if not is_mounted(directory):
            return
        if time.monotonic() > deadline:
            _run(["umount", "-l", directory])
            raise AssertionError("%s still busy after %.0fs; detached lazily" % (directory, scaled(120)))
        time.sleep(0.2)


def _need_root(what):
    if os.geteuid() != 0:
        raise MountUnavailable("%s needs root" % what)


@contextlib.contextmanager
def bind_mount(source, target):
    """`source` shown again at `target` (made if missing)."""
    _need_root("a bind mount")
    if not shutil.which("mount"):
        raise MountUnavailable("no mount program")
    os.makedirs(target, exist_ok=True)
    result = _run(["mount", "--bind", source, target])
    if result.returncode != 0:
        raise MountUnavailable("mount --bind failed: %s" % result.stderr.strip())
    try:
        yield target
    finally:
        _unmount(target)


def exfat_unavailable():
    """Why an exFAT file system cannot be mounted here, or None."""
    if os.geteuid() != 0:
        return "mounting exFAT through FUSE needs root"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    for tool in ("mkfs.exfat", "mount.exfat-fuse"):
        if not shutil.which(tool):
            return "no %s (Debian packages exfatprogs, exfat-fuse)" % tool
    return None


@contextlib.contextmanager
def exfat_mount(image, target, size_mib=256):
    """An exFAT file system made in the image file `image` and mounted at
    `target` through FUSE. The driver of some versions wants a block
    device; a loop device over the image stands in for the file then."""
    why = exfat_unavailable()
    if why:
        raise MountUnavailable(why)
    with open(image, "wb") as f:
        f.truncate(size_mib << 20)
    made = _run(["mkfs.exfat", image])
    if made.returncode != 0:
        raise MountUnavailable("mkfs.exfat failed: %s" % made.stderr.strip())
    os.makedirs(target, exist_ok=True)
    loop = None
    mounted = _run(["mount.exfat-fuse", image, target])
    if mounted.returncode != 0 or not is_mounted(target):
        if not shutil.which("losetup"):
            raise MountUnavailable("mount.exfat-fuse failed and no losetup: %s" % mounted.stderr.strip())
        attached = _run(["losetup", "-f", "--show", image])
        if attached.returncode != 0:
            raise MountUnavailable("mount.exfat-fuse needs a block device and losetup failed: %s"
                                   % attached.stderr.strip())
        loop = attached.stdout.strip()
        mounted = _run(["mount.exfat-fuse", loop, target])
        if mounted.returncode != 0 or not is_mounted(target):
            _run(["losetup", "-d", loop])
            raise MountUnavailable("mount.exfat-fuse failed: %s" % mounted.stderr.strip())
    try:
        yield target
    finally:
        try:
            _unmount(target)
        finally:
            if loop:
                _run(["losetup", "-d", loop])


@contextlib.contextmanager
def read_only_bind_mount(source, target):
    """`source` shown again at `target`, read-only there."""
    with bind_mount(source, target):
        result = _run(["mount", "-o", "remount,bind,ro", target])
        if result.returncode != 0:
            raise MountUnavailable("remounting read-only failed: %s" % result.stderr.strip())
        yield target


@contextlib.contextmanager
def tmpfs_mount(target, size):
    """A memory file system of `size` (a mount option such as "8k") at
    `target` (made if missing): a disk that fills up at once."""
    _need_root("a tmpfs mount")
    if not shutil.which("mount"):
        raise MountUnavailable("no mount program")
    os.makedirs(target, exist_ok=True)
    result = _run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", target])
    if result.returncode != 0:
        raise MountUnavailable("mounting a tmpfs failed: %s" % result.stderr.strip())
    try:
        yield target
    finally:
        _unmount(target)
