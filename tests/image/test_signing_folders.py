"""The folders a release is made in: one in which another account could rename what the run
makes is refused before anything is made, a lock that anyone holds on a folder makes no run
wait, a RELEASES that does not exist yet is made first, so that the next run finds what a
killed run left, and a disk that fills while osslsigncode writes is said in one line."""

import fcntl
import os
import pathlib
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile

import needs
from processes import kill_at_once
from signing_fixtures import (EARLIER_NAME, LANDING_STEPS, LAUNCHER, RELEASE_NAME,
                              SIGN_RELEASE, WITH_A_FAULT, SigningTestCase)

AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
# As another account would: renames each of root's work folders away, and puts a folder of its
# own in its place, until it is ended; it says what it tried and what it managed.
SWAPPING = """
import glob, os, sys, time
releases, tried = sys.argv[1], set()
while True:
    for path in glob.glob(glob.escape(releases) + "/.sign-release.*"):
        if path not in tried and os.lstat(path).st_uid == 0:
            tried.add(path)
            try:
                os.rename(path, path + ".stolen")
                os.mkdir(path)
                print("swapped", path, flush=True)
            except OSError as error:
                print("refused", error.strerror, flush=True)
    time.sleep(0.001)
"""
# Runs the command after its size with a tmpfs of that size at $0, in a mount namespace of its
# own, so that the mount never reaches the machine's table; it lists what was left there.
ON_A_DISK_OF = ('mount -t tmpfs -o size="$1" tmpfs "$0" || exit 99; shift; "$@"; status=$?; '
                'find "$0" -mindepth 1 > "$0.left"; exit $status')


class ReleaseFolders(SigningTestCase):

    def run_within(self, seconds, arguments):
        """The run, which must end within seconds, or is killed and fails the test."""
        try:
            return subprocess.run([str(SIGN_RELEASE), *map(str, arguments)],
                                  env=self.environment(), capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL, start_new_session=True,
                                  timeout=seconds)
        except subprocess.TimeoutExpired:
            self.fail(f"the run waited for more than {seconds} seconds")

    def test_a_folder_in_which_another_account_could_rename_is_refused_before_anything_is_made(self):
        """Writable by others without the sticky bit, or another account's: its own folder in
        it could be renamed away and another put in its place. A sticky one, as /tmp, is
        safe, as is one that only the run's account or root may write in."""
        opened = self.work / "opened"
        opened.mkdir()
        mine, nobody = os.geteuid(), pwd.getpwnam("nobody").pw_uid
        cases = {"writable_by_all": (self.releases, 0o777, mine, self.releases),
                 "writable_by_its_group": (self.releases, 0o775, mine, self.releases),
                 "missing_in_a_folder_writable_by_all": (opened, 0o777, mine, opened / "releases")}
        if mine == 0:
            cases["another_accounts"] = (self.releases, 0o755, nobody, self.releases)
        for name, (folder, mode, owner, releases) in cases.items():
            with self.subTest(name):
                folder.chmod(mode)
                os.chown(folder, owner, -1)

                result = self.sign(releases=releases)

                self.assertOneLine(result, f"{folder} (")
                self.assertIn("lets another account swap what a run makes in it", result.stderr)
                self.assertEqual(sorted(p.name for p in folder.iterdir()),
                                 [EARLIER_NAME] if folder == self.releases else [])
                self.assertEarlierReleaseUntouched()
                os.chown(folder, mine, -1)
                folder.chmod(0o755)

        for mode in (0o1777, 0o1775, 0o700):
            with self.subTest(mode=oct(mode)):
                self.releases.chmod(mode)
                self.assertReleased(self.sign())
                shutil.rmtree(self.release)

    @needs.require("root", os.geteuid() == 0, "needs root, to run as another account")
    def test_a_sticky_folder_shared_with_another_account_holds_against_it(self):
        """Root releases into a folder that nobody may write in too, sticky as /tmp is, while
        nobody tries to rename root's work folder away; a work folder that nobody left there
        is nobody's to remove, not root's."""
        shared = pathlib.Path(tempfile.mkdtemp(prefix="tovik-sticky-releases-"))
        self.addCleanup(shutil.rmtree, shared, ignore_errors=True)
        shutil.copytree(self.releases, shared, dirs_exist_ok=True)
        shared.chmod(0o1777)
        nobodys = shared / ".sign-release.nobodys"
        nobodys.mkdir()
        os.chown(nobodys, pwd.getpwnam("nobody").pw_uid, -1)
        swapping = subprocess.Popen([*AS_NOBODY, sys.executable, "-c", SWAPPING, str(shared)],
                                    stdout=subprocess.PIPE, text=True, start_new_session=True)
        try:
            result = self.sign(releases=shared)
        finally:
            kill_at_once(swapping.pid)
            tried = swapping.communicate()[0].splitlines()

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[-1], f"released: {shared / RELEASE_NAME}")
        self.assertWholeRelease(shared / RELEASE_NAME)
        self.assertVerified(shared / RELEASE_NAME / "tovik-sources.exe")
        self.assertTrue(tried, "the other account never saw root's work folder")
        self.assertEqual(set(tried), {"refused Operation not permitted"})
        self.assertEqual(sorted(p.name for p in shared.iterdir()),
                         sorted([EARLIER_NAME, RELEASE_NAME, nobodys.name]))

    def test_a_lock_that_anyone_holds_on_the_folder_makes_no_run_wait(self):
        """Any account that can read a folder can lock it: RELEASES, the folder in which a
        missing RELEASES is made, or the folder of a file to verify."""
        self.assertReleased(self.run_within(120, [LAUNCHER, self.releases]))  # one to verify
        again, fresh = self.work / "again", self.work / "fresh"
        again.mkdir()
        fresh.mkdir()
        cases = {"releases": (again, [LAUNCHER, again]),
                 "the_folder_a_new_releases_is_made_in": (fresh, [LAUNCHER, fresh / "releases"]),
                 "the_folder_of_a_file_to_verify": (self.release, ["--verify-only", self.signed])}
        for name, (locked, arguments) in cases.items():
            with self.subTest(name):
                lock = os.open(locked, os.O_RDONLY | os.O_DIRECTORY)
                self.addCleanup(os.close, lock)
                fcntl.flock(lock, fcntl.LOCK_EX)

                result = self.run_within(30, arguments)

                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(list(locked.glob(".sign-release.*")), [])

    def test_a_run_killed_into_a_new_folder_leaves_nothing_that_the_next_run_does_not_remove(self):
        """RELEASES is made before the work folder, so that the work folder is always in it,
        where the next run looks for what a killed run left."""
        for step in LANDING_STEPS:
            with self.subTest(step):
                parent = self.work / step
                parent.mkdir()
                releases = parent / "releases"
                killed = self.run_script([LAUNCHER, releases], self.environment(),
                                         command=["/usr/bin/python3", "-c", WITH_A_FAULT, step])
                self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)

                after = self.sign(releases=releases)

                if step == "after_the_rename":
                    self.assertOneLine(after, f"{releases / RELEASE_NAME} is released already")
                else:
                    self.assertReleased(after, releases=releases)
                self.assertWholeRelease(releases / RELEASE_NAME)
                self.assertEqual([p.name for p in parent.iterdir()], ["releases"])
                self.assertEqual([p.name for p in releases.iterdir()], [RELEASE_NAME])

    def test_a_disk_that_fills_as_osslsigncode_writes_is_said_in_one_line(self):
        """osslsigncode may say that it succeeded, and exit 0, having written its output cut
        short on a full disk. On disks of a range of small sizes, each run says which file it
        could not write, and leaves nothing; on one of them, the signed file was that file."""
        if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode:
            needs.skip(self, "namespaces", "no mount namespace can be made here")
        written = set()
        for kib in range(16, 61, 4):
            with self.subTest(kib=kib):
                disk = self.work / f"disk-{kib}k"
                disk.mkdir()
                releases = disk / "releases"

                result = self.sign(releases=releases, command=[
                    "unshare", "--mount", "--propagation", "private", "sh", "-c",
                    ON_A_DISK_OF, disk, f"{kib}k"])

                self.assertOneLine(result, f"cannot write {releases}/.sign-release.")
                line = result.stderr.strip()
                self.assertTrue(line.endswith(": No space left on device"), line)
                written.add(pathlib.Path(line.removesuffix(": No space left on device")).name)
                self.assertEqual(pathlib.Path(f"{disk}.left").read_text(), f"{releases}\n")
                self.assertEqual(list(disk.iterdir()), [])
        self.assertIn("signed.exe", written)
