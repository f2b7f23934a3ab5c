"""The installed copy: replaced by every newer download, always a plain file without the
download's mark, and whole whatever the account may not write."""

import os
import shutil
import subprocess
import unittest

import needs
from shortcut_fields import read_shortcut
from wine_harness import (LAUNCHER, MARK, SHELL_FOLDERS, WITHOUT_ICON, LauncherTestCase,
                          long_folder, snapshot)

OLDER = WITHOUT_ICON  # stands for an older build: other bytes, the same program
# What a browser writes into a download's Zone.Identifier stream on Windows.
WINDOWS_MARK = (b"[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=https://tovik.com/\r\n"
                b"HostUrl=https://tovik.com/tovik-sources.exe\r\n")


class InstalledCopyTestCase(LauncherTestCase):

    def setUp(self):
        super().setUp()
        self.account.install_edge()
        self.account.trace_calls(("kernel32", "kernelbase"))

    def save_marked_download(self, *attributes):
        saved = self.account.save_launcher()
        self.account.mark(saved).write_bytes(WINDOWS_MARK)
        if attributes:
            self.account.set_attributes(saved, *attributes)
        return saved

    def plant_older_copy(self, copy=None, attributes=(), marked=True):
        copy = copy or self.account.installed_copy
        self.account.unix(copy).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(OLDER, self.account.unix(copy))
        if marked:
            self.account.mark(copy).write_bytes(b"[ZoneTransfer]\r\nZoneId=3\r\n")
        if attributes:
            self.account.set_attributes(copy, *attributes)
        return copy

    def assertRefreshedAround(self, run, copy):
        """The copy made plain before and after, then its mark removed: nothing else touched."""
        self.assertEqual(run.file_calls(self.account.downloads + r"\tovik-sources.exe"), [
            ("SetFileAttributesW", copy), ("CopyFileW", copy), ("SetFileAttributesW", copy),
            ("DeleteFileW", copy + MARK)])

    def assertPlainAndUnmarked(self, copy):
        self.assertEqual(self.account.unix(copy).read_bytes(), LAUNCHER.read_bytes())
        self.assertEqual(self.account.attributes(copy) & {"R", "H"}, set())
        self.assertFalse(self.account.mark(copy).exists(), "the copy kept the download's mark")


class DownloadMark(InstalledCopyTestCase):

    def test_a_marked_download_over_a_marked_older_copy_leaves_a_new_unmarked_copy(self):
        account = self.account
        saved = self.save_marked_download()
        self.plant_older_copy()
        profile = account.unix(account.profile)
        before = snapshot(profile)

        run = account.start(saved, relay=True)

        self.assertEqual(run.exit_code, 0)
        self.assertEdgeStartedOnceWithTheVault(account)
        self.assertPlainAndUnmarked(account.installed_copy)
        self.assertEqual(account.mark(saved).read_bytes(), WINDOWS_MARK)
        gone = set(before) - set(snapshot(profile))
        self.assertEqual(gone, {str(account.mark(account.installed_copy).relative_to(profile))})
        self.assertRefreshedAround(run, account.installed_copy)

    def test_a_later_start_through_the_shortcut_removes_nothing(self):
        account = self.account
        account.start(self.save_marked_download())
        account.mark(account.installed_copy).write_bytes(WINDOWS_MARK)  # put back by hand

        run = account.start(account.shortcut, relay=True)

        self.assertEqual(run.exit_code, 0)
        self.assertEqual(len(account.edge_command_lines()), 2)
        self.assertEqual(run.file_calls(account.installed_copy), [])
        self.assertEqual(account.mark(account.installed_copy).read_bytes(), WINDOWS_MARK)

    def test_a_local_app_data_too_long_for_the_marks_name_removes_nothing(self):
        account = self.account
        local = long_folder(account.profile + r"\moved", 227)  # the copy: 259 characters
        account.unix(local).mkdir(parents=True)
        account.user_registry(SHELL_FOLDERS, {"Local AppData": local})
        copy = self.plant_older_copy(local + r"\tovik-sources\tovik-sources.exe")
        self.assertEqual(len(copy), 259)
        saved = self.save_marked_download()

        run = account.start(saved, relay=True)

        self.assertEqual(run.exit_code, 0)
        self.assertEqual(account.unix(copy).read_bytes(), LAUNCHER.read_bytes())
        self.assertTrue(account.mark(copy).exists())
        calls = run.file_calls(saved)
        self.assertEqual([name for name, _ in calls],
                         ["SetFileAttributesW", "CopyFileW", "SetFileAttributesW"])


class ReadOnlyCopies(InstalledCopyTestCase):

    def test_a_read_only_marked_download_installs_a_plain_unmarked_copy(self):
        account = self.account
        self.plant_older_copy()  # marked: Wine's copy, unlike Windows', brings no mark along
        saved = self.save_marked_download("+r")

        run = account.start(saved, relay=True)

        self.assertEqual(run.exit_code, 0)
        self.assertPlainAndUnmarked(account.installed_copy)
        self.assertIn("R", account.attributes(saved))
        self.assertEqual(account.mark(saved).read_bytes(), WINDOWS_MARK)
        self.assertRefreshedAround(run, account.installed_copy)

    def test_a_read_only_hidden_older_copy_is_replaced_by_a_newer_download(self):
        account = self.account
        self.plant_older_copy(attributes=("+r", "+h"))
        self.assertEqual(account.attributes(account.installed_copy) & {"R", "H"}, {"R", "H"})
        saved = self.save_marked_download()

        run = account.start(saved, relay=True)

        self.assertEqual(run.exit_code, 0)
        self.assertEdgeStartedOnceWithTheVault(account)
        self.assertPlainAndUnmarked(account.installed_copy)
        self.assertRefreshedAround(run, account.installed_copy)


class UnwritablePlaces(InstalledCopyTestCase):
    """What an ordinary account may not write stops the launcher's write and nothing else."""

    def install_older_then_start_newer(self, make_unwritable):
        account = self.account
        older = account.save_launcher(account.downloads + r"\tovik-sources-1.0.exe", source=OLDER)
        account.start(older)
        shortcut = self.shortcut_fields()
        make_unwritable()
        run = account.start(self.save_marked_download())
        self.assertEqual(run.exit_code, 0)
        self.assertEqual(run.message_boxes, [])
        self.assertEqual(len(account.edge_command_lines()), 2, "the vault did not open again")
        self.assertEqual(self.shortcut_fields(), shortcut)
        return account.unix(account.installed_copy).read_bytes()

    def shortcut_fields(self):
        """What the shortcut opens; Wine rewrites the target's times in it at every save."""
        fields = read_shortcut(self.account.unix(self.account.shortcut))
        return {name: fields.get(name) for name in ("Local path", "Working directory",
                                                    "Description")}

    def read_only_folder(self, windows_path):
        folder = self.account.unix(windows_path)
        folder.chmod(0o555)
        self.addCleanup(folder.chmod, 0o755)

    def test_a_read_only_start_menu_folder_keeps_its_shortcut_and_the_copy_is_still_replaced(self):
        account = self.account
        copy = self.install_older_then_start_newer(lambda: self.read_only_folder(account.programs))
        self.assertEqual(copy, LAUNCHER.read_bytes())

    def test_a_read_only_install_folder_keeps_a_whole_copy_and_the_vault_still_opens(self):
        account = self.account

        def lock_install_folder():
            account.mark(account.installed_copy).write_bytes(WINDOWS_MARK)
            self.read_only_folder(account.install_folder)

        copy = self.install_older_then_start_newer(lock_install_folder)
        self.assertIn(copy, (OLDER.read_bytes(), LAUNCHER.read_bytes()), "a broken copy")
        self.assertTrue(account.unix(account.profile_folder).is_dir())

    @needs.require("root", os.geteuid() == 0, "only root can make a file immutable (chattr +i)")
    def test_a_copy_that_even_its_owner_cannot_change_stays_and_the_vault_still_opens(self):
        account = self.account
        copy = account.unix(account.installed_copy)

        def make_immutable():
            made = subprocess.run(["chattr", "+i", str(copy)], capture_output=True, text=True)
            if made.returncode != 0:
                self.fail(f"cannot set up the case: chattr +i failed: {made.stderr.strip()}")
            self.addCleanup(subprocess.run, ["chattr", "-i", str(copy)], check=True)

        self.assertEqual(self.install_older_then_start_newer(make_immutable), OLDER.read_bytes())


if __name__ == "__main__":
    unittest.main()
