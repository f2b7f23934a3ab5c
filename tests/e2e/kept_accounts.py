"""Names the Wine accounts that failed end-to-end cases kept, with the disk space they take in
all, so that whoever ran the tests knows what to look at, and what to remove."""

import os

import work_folder

configured = work_folder.configured()
kept = sorted(case for work in (configured, work_folder.fallback(configured))
              for case in (work / "cases").glob("*") if case.is_dir())
if kept:
    # The accounts share Wine's system files by hard link: each file is counted once.
    blocks = {}
    for case in kept:
        for root, folders, files in os.walk(case):
            for name in folders + files:
                found = os.lstat(os.path.join(root, name))
                blocks[(found.st_dev, found.st_ino)] = found.st_blocks
    size = sum(blocks.values()) * 512
    print(f"\nThe accounts of {len(kept)} failed end-to-end cases were kept "
          f"({size / 2**20:.0f} MiB in all):")
    for case in kept:
        print(f"  {case}")
