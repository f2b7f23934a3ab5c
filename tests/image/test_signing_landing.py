"""Landing: a release appears whole, in one rename, or not at all, and never replaces what
stands at its name. A run killed at any step, a rename that fails or a disk that fills leaves
the earlier release untouched and no work folder behind; runs at once, a killed run and a run
of another account each find the folder as a release of their own would leave it."""

import os
import pathlib
import pwd
import shutil
import signal
import subprocess
import tempfile
import unittest

import needs
from signing_fixtures import (EARLIER_NAME, LANDING_STEPS, LAUNCHER, RELEASE_NAME, SOURCE,
                              WITH_A_FAULT, SigningTestCase, closed_port_url, contents,
                              error_lines, version_of)

# osslsigncode with the disk filled just before the run whose arguments hold FILL_BEFORE, or
# just after the one whose arguments hold FILL_AFTER: a real disk, full.
FILLING_OSSLSIGNCODE = """#!/bin/bash
PATH="${PATH#*:}"
fill() { head -c 64M /dev/zero > "$FILL_DISK/filler" 2>/dev/null; }
[ -n "${FILL_BEFORE:-}" ] && [[ " $* " == *"$FILL_BEFORE"* ]] && fill
osslsigncode "$@"
status=$?
[ -n "${FILL_AFTER:-}" ] && [[ " $* " == *"$FILL_AFTER"* ]] && fill
exit $status
"""
# Runs the command after it with a small tmpfs of its own at $0, in a mount namespace of its
# own, so that the mount never reaches the machine's table; it lists what was left there.
ON_A_SMALL_DISK = ('mount -t tmpfs -o size=2m tmpfs "$0" || exit 99; "$@"; status=$?; '
                   'rm -f "$0/filler"; ls -A "$0" > "$0.left"; exit $status')


class Landing(SigningTestCase):

    def with_a_fault(self, fault):
        return self.run_script([LAUNCHER, self.releases], self.environment(),
                               command=["/usr/bin/python3", "-c", WITH_A_FAULT, fault])

    def test_into_a_new_folder_it_makes_the_folder(self):
        releases = self.work / "new" / "folder"

        self.assertReleased(self.sign(releases=releases), releases=releases)

    def test_a_release_is_never_replaced(self):
        """Whatever stands at the release's name, a whole release, an empty folder or a file,
        is refused before anything is signed, and stays as it was."""
        whole = self.work / "whole"
        self.assertReleased(self.sign(releases=whole), releases=whole)
        before = contents(whole / RELEASE_NAME)
        empty, a_file = self.work / "empty", self.work / "with-a-file"
        (empty / RELEASE_NAME).mkdir(parents=True)
        a_file.mkdir()
        (a_file / RELEASE_NAME).write_text("in the way")
        for name, releases in (("a_release", whole), ("an_empty_folder", empty),
                               ("a_file", a_file)):
            with self.subTest(name):
                result = self.sign(releases=releases, TOVIK_SIGNING_TIMESTAMP_URL=closed_port_url())
                self.assertOneLine(result, f"{releases / RELEASE_NAME} is released already: raise "
                                           "project(VERSION) for a new release, or move that "
                                           "folder away")
                self.assertEqual([p.name for p in releases.iterdir()], [RELEASE_NAME])
        self.assertEqual(contents(whole / RELEASE_NAME), before)
        self.assertEqual(list((empty / RELEASE_NAME).iterdir()), [])
        self.assertEqual((a_file / RELEASE_NAME).read_text(), "in the way")

    def test_a_run_killed_at_each_step_of_the_landing_leaves_no_release_or_a_whole_one(self):
        """SIGKILL at each step, then the next run: it lands a whole release where there was
        none, and refuses, in one line, where the killed run's release is whole; no work
        folder is left."""
        for step in LANDING_STEPS:
            with self.subTest(step):
                killed = self.with_a_fault(step)
                self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
                landed = self.release.exists()
                self.assertEqual(landed, step == "after_the_rename")
                if landed:
                    self.assertWholeRelease()

                after = self.sign()

                if landed:
                    self.assertOneLine(after, f"{self.release} is released already")
                    self.assertWholeRelease()
                else:
                    self.assertReleased(after)
                self.assertEarlierReleaseUntouched()
                self.assertEqual(sorted(p.name for p in self.releases.iterdir()),
                                 sorted([EARLIER_NAME, RELEASE_NAME]))
                shutil.rmtree(self.release)

    def test_signals_as_the_release_lands_change_nothing(self):
        """SIGINT and SIGTERM just before the rename or just after it: the release lands
        whole, and the run says so and passes."""
        for step in ("before_the_rename", "after_the_rename"):
            with self.subTest(step):
                self.assertReleased(self.with_a_fault(f"signals_{step}"))
                shutil.rmtree(self.release)

    def test_a_rename_that_fails_leaves_no_release_and_the_earlier_one_untouched(self):
        result = self.with_a_fault("fail")

        self.assertRefused(result, f"cannot write {self.release}: Permission denied")

    def test_a_full_disk_is_said_in_one_line(self):
        """While the signature is put on the build, osslsigncode's write fails; while the
        checksum is written, the run's own does."""
        if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode:
            needs.skip(self, "namespaces", "no mount namespace can be made here")
        path = self.shim("osslsigncode", FILLING_OSSLSIGNCODE)
        cases = {"putting_the_signature_on_the_build": (dict(FILL_BEFORE="attach-signature"),
                                                         "/release/tovik-sources.exe"),
                 "writing_the_checksum": (dict(FILL_AFTER="release/tovik-sources.exe.signature.pem"
                                               ),
                                          "/release/tovik-sources.exe.sha256")}
        for name, (fill, written) in cases.items():
            with self.subTest(name):
                disk = self.work / name
                disk.mkdir()
                result = self.run_script([LAUNCHER, disk], self.environment(
                    PATH=path, FILL_DISK=disk, **fill), command=[
                        "unshare", "--mount", "--propagation", "private", "sh", "-c",
                        ON_A_SMALL_DISK, disk])

                self.assertOneLine(result, f"cannot write {disk}/.sign-release.")
                line = result.stderr.strip()
                self.assertTrue(line.endswith(f"{written}: No space left on device"), line)
                self.assertEqual(pathlib.Path(f"{disk}.left").read_text(), "")
        self.assertEqual([p.name for p in self.releases.iterdir()], [EARLIER_NAME])

    @needs.require("root", os.geteuid() == 0, "needs root, to run as another account")
    def test_a_folder_shared_with_another_account_takes_its_release(self):
        """The earlier release is root's, in a folder that both may write, sticky as /tmp is;
        the run is nobody's."""
        shared = pathlib.Path(tempfile.mkdtemp(prefix="tovik-shared-release-"))
        self.addCleanup(shutil.rmtree, shared, ignore_errors=True)
        shared.chmod(0o755)
        mine = shared / "nobody's"
        shutil.copytree(SOURCE / "scripts", mine / "scripts",
                        ignore=shutil.ignore_patterns("__pycache__"))
        for name, source in (("cert.pem", self.cert), ("key.pem", self.key),
                             ("root.pem", self.root), ("unsigned.exe", LAUNCHER)):
            shutil.copyfile(source, mine / name)
        subprocess.run(["chown", "-R", "nobody", str(mine)], check=True)
        releases = shared / "releases"
        shutil.copytree(self.releases, releases)
        releases.chmod(0o1777)

        result = self.run_script([mine / "unsigned.exe", releases],
                                 self.environment(cert=mine / "cert.pem", key=mine / "key.pem",
                                                  trusted=mine / "root.pem"),
                                 command=["setpriv", "--reuid=nobody", "--regid=nogroup",
                                          "--clear-groups"],
                                 program=mine / "scripts" / "sign-release")

        self.assertEqual(result.returncode, 0, result.stderr)
        landed = releases / f"unsigned-{version_of(LAUNCHER)}"
        self.assertWholeRelease(landed, name="unsigned")
        self.assertEqual((landed / "unsigned.exe").stat().st_uid, pwd.getpwnam("nobody").pw_uid)
        self.assertEarlierReleaseUntouched(releases)


class OtherRuns(SigningTestCase):
    """Runs of one version at once, and the work folder of a run that was killed."""

    def test_four_runs_of_one_version_at_once_make_one_release(self):
        env = self.environment()
        runs = [self.start_run(env) for _ in range(4)]

        results = [(run.wait(timeout=180), *run.communicate()) for run in runs]

        self.assertEqual(sorted(status for status, _, _ in results), [0, 1, 1, 1], results)
        for status, out, err in results:
            errors = error_lines(err)
            if status:
                self.assertEqual(len(errors), 1, err)
                self.assertTrue(errors[0].startswith(f"sign-release: {self.release} is released "
                                                     "already"), err)
            else:
                self.assertEqual(out.splitlines()[-1], f"released: {self.release}")
        self.assertWholeRelease()
        self.assertVerified(self.signed)
        self.assertEqual(sorted(p.name for p in self.releases.iterdir()),
                         sorted([EARLIER_NAME, RELEASE_NAME]))
        self.assertEarlierReleaseUntouched()

    def test_a_killed_runs_work_folder_goes_with_the_next_run_and_a_live_ones_stays(self):
        killed = self.start_waiting()
        self.end(killed)  # SIGKILL to all of it, as CTest ends a test that runs too long
        left = list(self.releases.glob(".sign-release.*"))
        self.assertEqual(len(left), 1)
        self.start_waiting()
        live = [folder for folder in self.releases.glob(".sign-release.*") if folder not in left]

        result = self.sign()

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertWholeRelease()
        self.assertFalse(left[0].exists(), "the killed run's work folder stayed")
        self.assertEqual(len(live), 1)
        self.assertTrue(live[0].exists(), "a live run's work folder was removed")


if __name__ == "__main__":
    unittest.main()
