"""What scripts/run shows a newcomer: the launcher's three starts in throwaway accounts, which
leave nothing behind, not even in the system's temporary folder."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ["TOVIK_BUILD_DIR"])


class TryingItOut(unittest.TestCase):

    def test_the_three_starts_are_shown_and_leave_nothing_in_the_temporary_folder(self):
        temporary = pathlib.Path(tempfile.mkdtemp(prefix="tovik-try-"))
        self.addCleanup(shutil.rmtree, temporary, ignore_errors=True)
        temporary.chmod(0o1777)  # as /tmp is, so that Wine's account may use it too

        shown = subprocess.run([sys.executable, str(SOURCE / "scripts" / "try_under_wine.py"),
                                str(BUILD)], env=dict(os.environ, TMPDIR=str(temporary)),
                               capture_output=True, text=True, timeout=300)

        self.assertEqual(shown.returncode, 0, shown.stderr)
        starts = [line for line in shown.stdout.splitlines() if line.startswith("== ")]
        self.assertEqual(len(starts), 3, shown.stdout)
        self.assertEqual(shown.stdout.count("exit status: 0"), 3, shown.stdout)
        self.assertIn("message box", shown.stdout)
        self.assertEqual(sorted(p.name for p in temporary.iterdir()), [])
        self.assertFalse((BUILD / "try-under-wine").exists())


if __name__ == "__main__":
    unittest.main()
