"""Landing a release: its folder is made whole in a private work folder, flushed to disk, and
then appears under its name by one rename, which fails when that name holds a release
already. A run killed at any moment leaves no release or a whole one, and its work folder.

The work folder is locked for as long as its run lives; one that a killed run left, which
nothing locks any more, is removed by the next run there."""

import errno
import fcntl
import glob
import hashlib
import os
import shutil
import tempfile

from .errors import Refused

WORK_PREFIX = ".sign-release."


def make_work_folder(folder):
    """A private, locked folder in folder, or the nearest folder that exists on the way to it,
    so that the results reach their place by rename and no folder is made unless the run
    succeeds. Returns the folder and its lock, which the run keeps open."""
    base = os.path.abspath(folder)
    while not os.path.lexists(base):
        base = os.path.dirname(base)
    if not os.path.isdir(base):
        raise Refused(f"{base} is not a folder, so nothing can be written in {folder}")
    try:
        base_lock = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
        try:  # under the folder's lock, so that no run takes another's new folder for a left one
            fcntl.flock(base_lock, fcntl.LOCK_EX)
            for left in glob.glob(os.path.join(glob.escape(base), WORK_PREFIX + "*")):
                remove_if_left(left)
            work = tempfile.mkdtemp(prefix=WORK_PREFIX, dir=base)
            lock = os.open(work, os.O_RDONLY | os.O_DIRECTORY)
            fcntl.flock(lock, fcntl.LOCK_EX)
        finally:
            os.close(base_lock)
    except OSError as error:
        raise Refused(f"cannot write in {base}: {error.strerror}") from None
    return work, lock


def remove_work_folder(work, lock):
    shutil.rmtree(work, ignore_errors=True)
    os.close(lock)


def land(folder, destination, released_already):
    """Flushes the folder's files and the folder, then renames it to destination. A rename
    of a folder onto a folder that holds files fails, so a release is never replaced."""
    for name in os.listdir(folder):
        flush(os.path.join(folder, name))
    flush(folder)
    try:
        os.makedirs(os.path.dirname(destination), exist_ok=True)
        os.rename(folder, destination)
        flush(os.path.dirname(destination))
    except OSError as error:
        if error.errno in (errno.ENOTEMPTY, errno.EEXIST, errno.ENOTDIR):
            raise Refused(released_already) from None
        raise Refused(f"cannot write {destination}: {error.strerror}") from None


def put(made, destination):
    """The one file made in the work folder, in place of whatever stands at destination."""
    try:
        flush(made)
        os.rename(made, destination)
    except OSError as error:
        raise Refused(f"cannot write {destination}: {error.strerror}") from None


def write(path, data):
    try:
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644), "wb") as file:
            file.write(data)
    except OSError as error:
        raise Refused(f"cannot write {path}: {error.strerror}") from None


def checksum_line(path):
    """A line for sha256sum -c, with the name escaped as sha256sum escapes it."""
    with open(path, "rb") as file:
        digest = hashlib.sha256(file.read()).hexdigest()
    name = os.path.basename(path)
    if "\\" in name or "\n" in name:
        return "\\" + digest + "  " + name.replace("\\", "\\\\").replace("\n", "\\n") + "\n"
    return f"{digest}  {name}\n"


def flush(path):
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def remove_if_left(folder):
    """Removes a work folder that no live run holds."""
    try:
        descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except OSError:
        return
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        shutil.rmtree(folder, ignore_errors=True)
    except OSError:
        pass
    finally:
        os.close(descriptor)
