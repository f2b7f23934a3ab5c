"""A test that needs what the machine lacks is skipped, saying why, unless the run must have
it: then it fails with the same reason, naming the need. Tried on the real tests that need
root, run by an ordinary account."""

import os
import pathlib
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(os.environ["TOVIK_SOURCE_DIR"])
# Real tests that need root, with what they say when it is missing.
ROOT_TESTS = SOURCE / "tests" / "tools" / "test_test_on_debian.py"
ROOT_REASON = "making a Debian root needs root"


class MustRun(unittest.TestCase):

    def test_root_tests_run_by_an_ordinary_account_fail_only_when_the_run_must_have_root(self):
        folder = pathlib.Path(tempfile.mkdtemp(prefix="tovik-needs-"))
        self.addCleanup(shutil.rmtree, folder)
        folder.chmod(0o755)
        for module in (ROOT_TESTS, *pathlib.Path(__file__).parent.glob("*.py")):
            shutil.copy(module, folder)
        cases = [("root", "fails"), ("archive,root", "fails"), ("", "skips"), ("archive", "skips")]
        for must_run, outcome in cases:
            with self.subTest(TOVIK_TESTS_MUST_RUN=must_run):
                ran = subprocess.run(
                    [*as_ordinary_account(), sys.executable, "-m", "unittest", "-v",
                     ROOT_TESTS.stem],
                    cwd=folder, capture_output=True, text=True, timeout=120,
                    env={"PATH": os.environ["PATH"], "PYTHONPATH": str(folder),
                         "PYTHONDONTWRITEBYTECODE": "1", "TOVIK_SOURCE_DIR": str(SOURCE),
                         "TOVIK_TESTS_MUST_RUN": must_run})
                if outcome == "fails":
                    self.assertNotEqual(ran.returncode, 0, ran.stderr)
                    self.assertIn(f"{ROOT_REASON}, and TOVIK_TESTS_MUST_RUN says this run must "
                                  f"have root", ran.stderr)
                    self.assertNotIn("skipped", ran.stderr)
                else:
                    self.assertEqual(ran.returncode, 0, ran.stderr)
                    self.assertIn(f"skipped '{ROOT_REASON}'", ran.stderr)
                    self.assertNotIn("TOVIK_TESTS_MUST_RUN says", ran.stderr)


def as_ordinary_account():
    """The command prefix that runs a command as an ordinary account: none when this is one."""
    if os.geteuid() != 0:
        return []
    nobody = pwd.getpwnam("nobody")
    return ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups",
            "--"]


if __name__ == "__main__":
    unittest.main()
