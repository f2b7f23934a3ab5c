"""Landing a release: everything is made in a private folder beside the output, and the files
then replace what stands at their paths together, or none of them does."""

import hashlib
import os
import shutil
import tempfile

from .settings import Refused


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


def make_work_folder(output):
    """A private folder in the nearest folder that exists on the way to the output, so that the
    results reach it by rename and no folder is made unless the run succeeds."""
    base = nearest_folder(output)
    if not os.path.isdir(base):
        raise Refused(f"{base} is not a folder, so nothing can be written at {output}")
    try:
        return tempfile.mkdtemp(prefix=".sign-release.", dir=base)
    except OSError:
        raise Refused(f"cannot write in {base}, so nothing can be written at {output}") from None


def remove_work_folder(work):
    shutil.rmtree(work, ignore_errors=True)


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


def land(work, files):
    """Moves each (made, destination) pair into place. When one cannot be moved, those moved
    already are put back as they were, and the folders made for them are removed."""
    destinations = [destination for _, destination in files]
    refuse_folders_at(destinations)
    made_folders = folders_to_make(destinations[0])
    moved = []  # (destination, its earlier file kept in the work folder, or None)
    try:
        for folder in made_folders:
            os.mkdir(folder)
        for number, (made, destination) in enumerate(files):
            earlier = None
            if os.path.lexists(destination):
                earlier = os.path.join(work, f"earlier-{number}")
                os.link(destination, earlier, follow_symlinks=False)
            os.replace(made, destination)
            moved.append((destination, earlier))
    except OSError as error:
        for destination, earlier in reversed(moved):
            if earlier:
                os.replace(earlier, destination)
            else:
                os.unlink(destination)
        for folder in reversed(made_folders):
            try:
                os.rmdir(folder)
            except OSError:
                pass
        target = error.filename or destinations[0]
        raise Refused(f"cannot write {target}: {error.strerror}") from None
