"""Landing a release: everything is made in a private folder beside the output, and the files
then replace what stands at their paths together, or none of them does.

The work folder is locked for as long as its run lives; one that a killed run left, which
nothing locks any more, is removed by the next run there. Landing holds a lock of the folder
it lands in, so that runs land one at a time, and holds the signals that end a run, so that
none stops it half-way."""

import contextlib
import fcntl
import glob
import hashlib
import os
import shutil
import signal
import tempfile

from .errors import Refused

WORK_PREFIX = ".sign-release."
STOPPING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def make_work_folder(output):
    """A private, locked folder in the nearest folder that exists on the way to the output,
    so that the results reach it by rename and no folder is made unless the run succeeds.
    Returns the folder and its lock, which the run keeps open."""
    base = nearest_folder(output)
    if not os.path.isdir(base):
        raise Refused(f"{base} is not a folder, so nothing can be written at {output}")
    try:
        with locked(base):
            for left in glob.glob(os.path.join(glob.escape(base), WORK_PREFIX + "*")):
                remove_if_left(left)
            work = tempfile.mkdtemp(prefix=WORK_PREFIX, dir=base)
            lock = os.open(work, os.O_RDONLY | os.O_DIRECTORY)
            fcntl.flock(lock, fcntl.LOCK_EX)
    except OSError:
        raise Refused(f"cannot write in {base}, so nothing can be written at {output}") from None
    return work, lock


def remove_work_folder(work, lock):
    shutil.rmtree(work, ignore_errors=True)
    os.close(lock)


def land(work, files):
    """Moves each (made, destination) pair into place. When one cannot be moved, those moved
    already are put back as they were, and the folders made for them are removed. The signals
    that end a run stay held from here to its end: a run that has landed has done its work."""
    signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)
    destinations = [destination for _, destination in files]
    with locked(nearest_folder(destinations[0])):
        refuse_folders_at(destinations)
        made_folders = folders_to_make(destinations[0])
        moved = []  # (destination, its earlier file kept in the work folder, or None)
        try:
            for folder in made_folders:
                os.mkdir(folder)
            # The earlier file is kept by rename, not by hard link: a link to another account's
            # file is forbidden (fs.protected_hardlinks), and vfat and SMB have none.
            for number, (made, destination) in enumerate(files):
                earlier = None
                if os.path.lexists(destination):
                    earlier = os.path.join(work, f"earlier-{number}")
                    os.rename(destination, earlier)
                moved.append((destination, earlier))
                os.rename(made, destination)
        except OSError as error:
            for destination, earlier in reversed(moved):
                put_back(destination, earlier)
            for folder in reversed(made_folders):
                try:
                    os.rmdir(folder)
                except OSError:
                    pass
            raise Refused(f"cannot write {error.filename or destinations[0]}: "
                          f"{error.strerror}") from None


def checksum_line(path):
    """A line for sha256sum -c, with the name escaped as sha256sum escapes it."""
    with open(path, "rb") as file:
        digest = hashlib.sha256(file.read()).hexdigest()
    name = os.path.basename(path)
    if "\\" in name or "\n" in name:
        return "\\" + digest + "  " + name.replace("\\", "\\\\").replace("\n", "\\n") + "\n"
    return f"{digest}  {name}\n"


def refuse_folders_at(paths):
    for path in paths:
        if os.path.isdir(path) and not os.path.islink(path):
            raise Refused(f"the output {path} is a folder")


def folders_to_make(path):
    """The folders on the way to path that do not exist, outermost first."""
    missing, folder = [], os.path.dirname(os.path.abspath(path))
    while not os.path.lexists(folder):
        missing.insert(0, folder)
        folder = os.path.dirname(folder)
    return missing


def nearest_folder(path):
    missing = folders_to_make(path)
    return os.path.dirname(missing[0] if missing else os.path.abspath(path))


@contextlib.contextmanager
def locked(folder):
    """A lock of a folder, held by this run alone while the block runs."""
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        yield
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
    except OSError:
        return
    finally:
        os.close(descriptor)
    shutil.rmtree(folder, ignore_errors=True)


def put_back(destination, earlier):
    if os.path.lexists(destination):
        os.unlink(destination)
    if earlier:
        os.rename(earlier, destination)
