"""Landing a release: its folder is made whole in a private work folder inside RELEASES,
flushed to disk, and then appears under its name by one rename, which fails when that name
holds a release already. A run killed at any moment leaves no release or a whole one, and its
work folder, which the next run of the same account removes once nothing locks it.

The run keeps using the work folder's path, so it works only in a folder in which no other
account can rename what it makes: one of its own account or root's, writable by no one else
unless it has the sticky bit, as /tmp has. No run waits on another's lock."""

import errno
import fcntl
import glob
import hashlib
import os
import shutil
import stat
import tempfile

from .errors import Refused

WORK_PREFIX = ".sign-release."


def make_work_folder(folder, make=True):
    """A private folder in folder, made first as mkdir -p makes it (or, when not make, in the
    nearest folder that exists on the way to it), locked for as long as the run lives.
    Returns the folder and its lock, which the run keeps open."""
    folder = nearest = os.path.abspath(folder)
    while not os.path.lexists(nearest):
        nearest = os.path.dirname(nearest)
    try:
        refuse_if_shared(nearest, folder)  # before anything is made
        if make:
            os.makedirs(folder, 0o755, exist_ok=True)  # writable by the run's account alone
        else:
            folder = nearest
        for left in glob.glob(os.path.join(glob.escape(folder), WORK_PREFIX + "*")):
            remove_if_left(left)
        while True:  # until no other run's sweep takes the new folder before it is locked
            work = tempfile.mkdtemp(prefix=WORK_PREFIX, dir=folder)
            try:
                lock = os.open(work, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                if os.path.samestat(os.fstat(lock), os.lstat(work)):
                    return work, lock
            except (BlockingIOError, FileNotFoundError):
                pass  # its lock, if taken, goes with the run
    except OSError as error:
        raise Refused(f"cannot write in {folder}: {error.strerror}") from None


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


def refuse_if_shared(path, folder):
    """Refuses a folder in which another account could rename what the run makes, read from
    one descriptor of it, so that nothing can stand in its place between two looks."""
    try:
        descriptor = os.open(os.path.realpath(path), os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW)
    except NotADirectoryError:
        raise Refused(f"{path} is not a folder, so nothing can be written in {folder}") from None
    status = os.fstat(descriptor)
    os.close(descriptor)
    if status.st_uid not in (os.geteuid(), 0) or (status.st_mode & 0o022 and
                                                     not status.st_mode & stat.S_ISVTX):
        raise Refused(f"{path} ({stat.filemode(status.st_mode)}, owned by uid {status.st_uid}) "
                      "lets another account swap what a run makes in it: release into a folder "
                      "that only you or root can write in, or one with the sticky bit, as /tmp")


def remove_if_left(folder):
    """Removes a work folder of the running account that no live run holds."""
    try:
        descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except OSError:
        return
    try:
        if os.fstat(descriptor).st_uid == os.geteuid():
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            shutil.rmtree(folder, ignore_errors=True)
    except OSError:
        pass
    finally:
        os.close(descriptor)
