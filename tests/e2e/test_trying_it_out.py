"""What scripts/run shows a newcomer: the launcher's three starts in throwaway accounts, which
leave nothing behind, not even in the system's temporary folder."""

import os
import pathlib
import subprocess
import sys
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ["TOVIK_BUILD_DIR"])
LEFT = "left in /tmp:"

# In a mount namespace of its own, /tmp is a new, empty file system (but for the X11 socket
# folder that a machine has), so that what the run leaves there is seen, and only that.
IN_A_TMP_OF_ITS_OWN = f"""
mount -t tmpfs -o mode=1777 tovik-tmp /tmp && mkdir -m 1777 /tmp/.X11-unix && "$@" &&
echo "{LEFT}" && find /tmp -mindepth 1 ! -path /tmp/.X11-unix"""


@unittest.skipUnless(os.geteuid() == 0, "a /tmp of its own needs root")
class TryingItOut(unittest.TestCase):

    def test_the_three_starts_are_shown_and_leave_nothing_in_the_temporary_folder(self):
        env = {name: value for name, value in os.environ.items() if name != "TMPDIR"}

        shown = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                IN_A_TMP_OF_ITS_OWN, "sh", sys.executable,
                                str(SOURCE / "scripts" / "try_under_wine.py"), str(BUILD)],
                               env=env, capture_output=True, text=True, timeout=300)

        self.assertEqual(shown.returncode, 0, shown.stderr)
        said, left = shown.stdout.split(f"{LEFT}\n")
        starts = [line for line in said.splitlines() if line.startswith("== ")]
        self.assertEqual(len(starts), 3, said)
        self.assertEqual(said.count("exit status: 0"), 3, said)
        self.assertIn("message box", said)
        self.assertEqual(left.splitlines(), [])
        self.assertFalse((BUILD / "try-under-wine").exists())


if __name__ == "__main__":
    unittest.main()
