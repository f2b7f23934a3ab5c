"""Where the end-to-end tests keep their Wine accounts: in the build folder, or, when the
account that Wine runs as cannot reach the build folder (one under a private home folder, say),
in a folder of the system's temporary folder named after it; and how they go.

Debian's Wine keeps each prefix's server in the system's temporary folder, in a folder named
after the prefix's device and inode, inside a wine-XXXXXX folder that all prefixes of one
account share. It cannot be sent elsewhere: Wine 10 aborts at start when TMPDIR is set. So an
account's server folder goes with the account, and the shared folder when it is empty."""

import hashlib
import os
import pathlib
import shutil
import tempfile

WINE_TEMPORARY = pathlib.Path("/tmp")  # Wine runs in a clean environment, without TMPDIR


def configured():
    return pathlib.Path(os.environ["TOVIK_E2E_WORK"])


def fallback(work):
    digest = hashlib.sha256(str(work).encode()).hexdigest()[:12]
    return pathlib.Path(tempfile.gettempdir()) / f"tovik-e2e-{digest}"


def remove(folder, keep_shared=False):
    """Removes a folder of accounts (or one account, or the template) with the servers Wine
    kept for their prefixes, once their servers have ended; and, unless other accounts may
    still use it, the shared folder of the accounts' owner when it is empty."""
    owners = set()
    for pattern in ("prefix", "*/prefix", "*/*/prefix"):
        for prefix in folder.glob(pattern):
            found = prefix.stat()
            owners.add(found.st_uid)
            for server in WINE_TEMPORARY.glob(f"wine-*/server-{found.st_dev:x}-{found.st_ino:x}"):
                shutil.rmtree(server, ignore_errors=True)
    shutil.rmtree(folder, ignore_errors=True)
    for shared in [] if keep_shared else WINE_TEMPORARY.glob("wine-*"):
        try:
            if shared.stat().st_uid in owners:
                shared.rmdir()
        except OSError:
            pass
