"""Removes the shared template account once every end-to-end test has run, and the cases
folder when no failed case was kept there."""

import os
import pathlib
import shutil

work = pathlib.Path(os.environ["TOVIK_E2E_WORK"])
shutil.rmtree(work / "template", ignore_errors=True)
(work / "template.lock").unlink(missing_ok=True)
for folder in (work / "cases", work):
    if folder.is_dir() and not any(folder.iterdir()):
        folder.rmdir()
