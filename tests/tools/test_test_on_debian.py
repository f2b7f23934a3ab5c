"""scripts/test-on-debian: whatever happens in a fresh root, the root goes, and nothing it
mounted stays mounted. The commands run in the root are stand-ins here; the real two run in
CI."""

import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

SCRIPT = pathlib.Path(os.environ["TOVIK_SOURCE_DIR"]) / "scripts" / "test-on-debian"


@unittest.skipUnless(os.geteuid() == 0, "making a Debian root needs root")
@unittest.skipIf("TOVIK_FRESH_ROOT" in os.environ, "already in a fresh root")
class FreshRoot(unittest.TestCase):

    def setUp(self):
        self.temporary = pathlib.Path(tempfile.mkdtemp(prefix="tovik-tod-test-"))
        self.addCleanup(shutil.rmtree, self.temporary, ignore_errors=True)

    def start(self, *arguments, commands="true", **settings):
        env = dict(os.environ, TMPDIR=str(self.temporary), TOVIK_DEBIAN_COMMANDS=commands,
                   **settings)
        return subprocess.Popen([str(SCRIPT), *arguments], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def run_script(self, *arguments, **options):
        process = self.start(*arguments, **options)
        out, err = process.communicate(timeout=900)
        return process.returncode, err

    def mounts(self):
        with open("/proc/mounts") as table:
            return [line.split()[1] for line in table if str(self.temporary) in line.split()[1]]

    def assertNothingLeft(self):
        self.assertEqual(self.mounts(), [])
        self.assertEqual(list(self.temporary.iterdir()), [])

    def wait_until_mounted(self, process):
        deadline = time.monotonic() + 600
        while len(self.mounts()) < 4 and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(len(self.mounts()), 4, "the root was never made")

    def test_an_unknown_release_makes_nothing(self):
        status, err = self.run_script("sid")

        self.assertNotEqual(status, 0)
        self.assertEqual(err.splitlines(), [
            "test-on-debian: give one release: bookworm (Debian 12) or trixie (Debian 13)"])
        self.assertNothingLeft()

    def test_no_answer_from_debians_archive_makes_nothing(self):
        status, err = self.run_script("trixie", TOVIK_DEBIAN_MIRROR="http://127.0.0.1:9/debian")

        self.assertNotEqual(status, 0)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("does not answer", err)
        self.assertNothingLeft()

    def test_the_commands_run_in_the_release_on_a_clone(self):
        status, err = self.run_script(
            "bookworm", commands='grep -q "^12\\." /etc/debian_version && test -x scripts/run')

        self.assertEqual(status, 0, err)
        self.assertIn("Debian 12 (bookworm): passed", err)
        self.assertNothingLeft()

    def test_a_failure_in_the_root_leaves_no_mount_not_even_its_own(self):
        status, err = self.run_script("trixie", commands="mount -t tmpfs none /mnt && exit 3")

        self.assertEqual(status, 3, err)
        self.assertIn("Debian 13 (trixie): failed with status 3", err)
        self.assertNothingLeft()

    def test_an_interrupted_run_leaves_nothing(self):
        for sent in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sent.name):
                process = self.start("bookworm", commands="sleep 600")
                self.wait_until_mounted(process)

                process.send_signal(sent)
                process.communicate(timeout=60)

                self.assertNotEqual(process.returncode, 0)
                self.assertNothingLeft()
                self.assertEqual(subprocess.run(["pgrep", "-f", "sleep 600"],
                                                capture_output=True).stdout, b"")

    def test_two_runs_at_once_each_have_a_root_of_their_own(self):
        commands = "test ! -e /root/taken && touch /root/taken && sleep 5"
        processes = [self.start("trixie", commands=commands) for _ in range(2)]

        results = [(p.wait(timeout=900), p.stderr.read()) for p in processes]

        self.assertEqual([status for status, _ in results], [0, 0], results)
        self.assertNothingLeft()


if __name__ == "__main__":
    unittest.main()
