"""scripts/test-on-debian and scripts/remove-root: whatever happens in a fresh root, the root
goes, nothing it mounted stays mounted, no process stays inside it, and a removal never reaches
outside its own files. The commands run in the root are stand-ins here; the real two run in CI.

Each test owns what it starts: the script runs in a process group of its own, which the test
ends on any failure, time-out or interruption, waiting for the script's own clean-up before its
own. Processes are found by their root, never by name across the machine."""

import os
import pathlib
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request

SOURCE = pathlib.Path(os.environ["TOVIK_SOURCE_DIR"])
SCRIPT = SOURCE / "scripts" / "test-on-debian"
REMOVE_ROOT = SOURCE / "scripts" / "remove-root"
MIRROR = os.environ.get("TOVIK_DEBIAN_MIRROR", "http://deb.debian.org/debian")
WAIT = 480  # below CTest's time-out, so that the test, not CTest, ends what it started


def interrupted(number, frame):
    raise KeyboardInterrupt(f"signal {number}")


# CTest and a terminal end a test with SIGTERM or SIGHUP: both unwind, so the clean-ups run.
signal.signal(signal.SIGTERM, interrupted)
signal.signal(signal.SIGHUP, interrupted)


def archive_answers():
    try:
        with urllib.request.urlopen(f"{MIRROR}/dists/bookworm/Release", timeout=30):
            return True
    except OSError:
        return False


def ignoring_sigint():
    """As a job started in the background of a shell starts."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


@unittest.skipUnless(os.geteuid() == 0, "making a Debian root needs root")
class Roots(unittest.TestCase):
    """Each test has a temporary folder of its own, which holds every root it makes."""

    needs_archive = True

    def setUp(self):
        if self.needs_archive and not archive_answers():
            self.skipTest(f"Debian's archive at {MIRROR} does not answer")
        self.temporary = pathlib.Path(tempfile.mkdtemp(prefix="tovik-tod-test-")).resolve()
        self.addCleanup(self.remove_temporary)

    def run(self, result=None):
        # unittest skips the clean-ups when a test is interrupted: run them all the same.
        try:
            return super().run(result)
        except KeyboardInterrupt:
            self.doCleanups()
            raise

    def remove_temporary(self):
        removed = subprocess.run([str(REMOVE_ROOT), str(self.temporary)],
                                 capture_output=True, text=True)
        self.assertEqual(removed.returncode, 0, removed.stderr)

    def start(self, *arguments, commands="true", preexec_fn=None, **settings):
        env = dict(os.environ, TMPDIR=str(self.temporary), TOVIK_DEBIAN_COMMANDS=commands,
                   **settings)
        process = subprocess.Popen([str(SCRIPT), *arguments], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   start_new_session=True, preexec_fn=preexec_fn)
        self.addCleanup(self.end, process)
        return process

    @staticmethod
    def end(process):
        """Ends the script's group, if it still runs, and waits for its own clean-up."""
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(timeout=120)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        for stream in (process.stdout, process.stderr):
            if stream:
                stream.close()

    def run_script(self, *arguments, **options):
        process = self.start(*arguments, **options)
        out, err = process.communicate(timeout=WAIT)
        return process.returncode, err

    def mounts(self, below=None):
        below = str(below or self.temporary)
        points = []
        with open("/proc/mounts") as table:
            for line in table:
                point = line.split()[1].replace("\\040", " ")
                if point == below or point.startswith(f"{below}/"):
                    points.append(point)
        return points

    def processes_inside(self, below=None):
        below = str(below or self.temporary)
        inside = []
        for entry in pathlib.Path("/proc").iterdir():
            try:
                root = os.readlink(entry / "root")
            except OSError:
                continue
            if root == below or root.startswith(f"{below}/"):
                inside.append(entry.name)
        return inside

    def assertNothingLeft(self):
        self.assertEqual(self.processes_inside(), [])
        self.assertEqual(self.mounts(), [])
        self.assertEqual(list(self.temporary.iterdir()), [])

    def wait_until_running(self, process):
        """Until the script's root is mounted and its commands run inside it (mmdebstrap, which
        may be making a base system in the same folder, has roots and mounts of its own)."""
        deadline = time.monotonic() + WAIT
        while process.poll() is None and time.monotonic() < deadline:
            for root in self.temporary.glob("tovik-debian-*"):
                if len(self.mounts(root)) == 4 and self.processes_inside(root):
                    return
            time.sleep(0.2)
        said = process.communicate(timeout=WAIT)[1] if process.poll() is not None else ""
        self.fail(f"the commands never ran in a root; the script said: {said}")


class WithoutTheArchive(Roots):
    needs_archive = False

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

    def test_a_removal_that_would_reach_a_mount_removes_nothing(self):
        """In a mount namespace of its own, a stand-in for /dev, holding a file, is bound into
        a root. While unmounting fails the root stays, whole; once it is unmounted, the root
        goes and the stand-in keeps its file."""
        t = self.temporary
        (t / "shims").mkdir()
        (t / "shims" / "umount").write_text("#!/bin/sh\nexit 32\n")
        (t / "shims" / "umount").chmod(0o755)
        # Inside a Debian root / is no mount point, so the folder is made a private mount of
        # its own: nothing mounted below it reaches another namespace.
        steps = f"""
            set -e
            mount --bind {t} {t}
            mount --make-private {t}
            mkdir -p {t}/root/dev {t}/stand-in
            echo node > {t}/stand-in/null
            mount --bind {t}/stand-in {t}/root/dev
            status=0; PATH={t}/shims:$PATH {REMOVE_ROOT} {t}/root 2> {t}/refused.err || status=$?
            echo $status > {t}/refused.status
            test -f {t}/root/dev/null && echo yes > {t}/still-there
            status=0; {REMOVE_ROOT} {t}/root 2> {t}/removed.err || status=$?
            echo $status > {t}/removed.status
        """
        subprocess.run(["unshare", "--mount", "--propagation", "unchanged", "bash", "-c", steps],
                       check=True, timeout=60)

        self.assertEqual((t / "refused.status").read_text(), "1\n")
        self.assertIn(f"still mounted below {t}/root, so nothing was removed: {t}/root/dev",
                      (t / "refused.err").read_text())
        self.assertEqual((t / "still-there").read_text(), "yes\n")
        self.assertEqual((t / "removed.status").read_text(), "0\n", (t / "removed.err").read_text())
        self.assertFalse((t / "root").exists())
        self.assertEqual((t / "stand-in" / "null").read_text(), "node\n")
        self.assertEqual(self.mounts(), [])


class InAFreshRoot(Roots):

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
        cases = {
            "SIGINT": (signal.SIGINT, None),
            "SIGINT_ignored_on_entry": (signal.SIGINT, ignoring_sigint),
            "SIGTERM": (signal.SIGTERM, None),
            "SIGHUP_ignoring_SIGINT": (signal.SIGHUP, ignoring_sigint),
        }
        for name, (sent, preexec_fn) in cases.items():
            with self.subTest(name):
                process = self.start("bookworm", commands="sleep 600", preexec_fn=preexec_fn)
                self.wait_until_running(process)

                process.send_signal(sent)
                process.communicate(timeout=60)

                self.assertNotEqual(process.returncode, 0)
                self.assertNothingLeft()

    def test_a_run_whose_starter_is_gone_still_removes_its_root(self):
        """As when the test process is killed: nobody reads the script's output any more."""
        process = self.start("bookworm", commands="sleep 5; echo still talking")
        self.wait_until_running(process)

        process.stdout.close()
        process.stderr.close()
        process.wait(timeout=WAIT)

        self.assertNothingLeft()

    def test_two_runs_at_once_each_have_a_root_of_their_own(self):
        commands = "test ! -e /root/taken && touch /root/taken && sleep 5"
        processes = [self.start("trixie", commands=commands) for _ in range(2)]

        results = [(p.wait(timeout=WAIT), p.stderr.read()) for p in processes]

        self.assertEqual([status for status, _ in results], [0, 0], results)
        self.assertNothingLeft()


if __name__ == "__main__":
    unittest.main()
