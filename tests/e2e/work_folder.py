"""Where the end-to-end tests keep their Wine accounts: in the build folder, or, when the
account that Wine runs as cannot reach the build folder (one under a private home folder, say),
in a folder of the system's temporary folder named after it."""

import hashlib
import os
import pathlib
import tempfile


def configured():
    return pathlib.Path(os.environ["TOVIK_E2E_WORK"])


def fallback(work):
    digest = hashlib.sha256(str(work).encode()).hexdigest()[:12]
    return pathlib.Path(tempfile.gettempdir()) / f"tovik-e2e-{digest}"
