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
# folder that a machine has), so that what the run leaves there is seen, and only that. The
# checkout and its build stay where they are, should they be under /tmp. A network namespace of
# its own keeps its X displays apart from the other tests': their abstract sockets are per
# network namespace, and its display numbers are chosen by lock files in its own /tmp.
IN_A_TMP_OF_ITS_OWN = f"""
mount --bind /tmp /mnt && mount -t tmpfs -o mode=1777 tovik-tmp /tmp &&
mkdir -m 1777 /tmp/.X11-unix || exit 1
kept=
for folder in "$TOVIK_KEEP_SOURCE" "$TOVIK_KEEP_BUILD"; do
  case $folder in /tmp/*)
    mkdir -p "$folder" && mount --bind "/mnt/${{folder#/tmp/}}" "$folder" || exit 1
    top=${{folder#/tmp/}}; kept="$kept ! -name ${{top%%/*}}";;
  esac
done
"$@" || exit
echo "{LEFT}"
find /tmp -mindepth 1 -maxdepth 1 ! -name .X11-unix $kept
find /tmp/.X11-unix -mindepth 1
"""


@unittest.skipUnless(os.geteuid() == 0, "a /tmp of its own needs root")
class TryingItOut(unittest.TestCase):

    def test_the_three_starts_are_shown_and_leave_nothing_in_the_temporary_folder(self):
        env = {name: value for name, value in os.environ.items() if name != "TMPDIR"}
        env.update(TOVIK_KEEP_SOURCE=str(SOURCE), TOVIK_KEEP_BUILD=str(BUILD))

        shown = subprocess.run(["unshare", "--mount", "--net", "--propagation", "private",
                                "sh", "-c",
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
