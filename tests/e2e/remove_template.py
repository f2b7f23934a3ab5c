"""Removes the shared template account once every end-to-end test has run, and the cases
folder when no failed case was kept there."""

import work_folder

configured = work_folder.configured()
for work in (configured, work_folder.fallback(configured)):
    work_folder.remove(work / "template")
    (work / "template.lock").unlink(missing_ok=True)
    for folder in (work / "cases", work):
        if folder.is_dir() and not any(folder.iterdir()):
            folder.rmdir()
