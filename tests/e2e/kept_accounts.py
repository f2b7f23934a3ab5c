"""Names the Wine accounts that failed end-to-end cases kept, with their size in all, so that
whoever ran the tests knows what to look at, and what to remove."""

import os

import work_folder

configured = work_folder.configured()
kept = sorted(case for work in (configured, work_folder.fallback(configured))
              for case in (work / "cases").glob("*") if case.is_dir())
if kept:
    size = sum(entry.stat(follow_symlinks=False).st_size for case in kept
               for root, folders, files in os.walk(case) for entry in os.scandir(root))
    print(f"\nThe accounts of {len(kept)} failed end-to-end cases were kept "
          f"({size / 2**20:.0f} MiB in all):")
    for case in kept:
        print(f"  {case}")
