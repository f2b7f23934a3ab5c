"""The Start-menu shortcut, read back with lnkinfo."""

import os
import shutil
import unittest

from shortcut_fields import read_shortcut
from wine_harness import SHELL_FOLDERS, Account, LauncherTestCase, long_folder


class StartMenuShortcut(LauncherTestCase):

    def assertShortcutStartsTheInstalledCopy(self, account):
        fields = read_shortcut(account.unix(account.shortcut))
        self.assertEqual(fields.get("Local path"), account.installed_copy)
        self.assertEqual(fields.get("Working directory"), account.install_folder)
        self.assertEqual(fields.get("Description"), "tovik sources")
        self.assertNotIn("Command line arguments", fields)
        self.assertNotIn("Icon location", fields)
        return fields

    def test_first_start_adds_the_shortcut_to_the_start_menu(self):
        account = self.account
        account.install_edge()

        account.start(account.save_launcher())

        self.assertShortcutStartsTheInstalledCopy(account)

    def test_a_shortcut_of_that_name_pointing_elsewhere_is_replaced(self):
        other = Account(self.account.root.name + "-elsewhere")
        other.unix(r"C:\elsewhere").mkdir()
        other.user_registry(SHELL_FOLDERS, {"Local AppData": r"C:\elsewhere"})
        other.start(other.save_launcher())
        account = self.account
        planted = account.unix(account.programs) / "tovik sources.lnk"
        shutil.copyfile(other.unix(other.programs) / "tovik sources.lnk", planted)
        other.remove()
        self.assertEqual(read_shortcut(planted).get("Local path"),
                         r"C:\elsewhere\tovik-sources\tovik-sources.exe")

        account.start(account.save_launcher())

        self.assertShortcutStartsTheInstalledCopy(account)

    def test_start_through_the_installed_copy_rewrites_the_same_shortcut(self):
        account = self.account
        account.start(account.save_launcher())
        shortcut = account.unix(account.shortcut)
        first = self.assertShortcutStartsTheInstalledCopy(account)
        os.utime(shortcut, ns=(0, 0))

        account.start(account.installed_copy)

        self.assertNotEqual(shortcut.stat().st_mtime_ns, 0, "the shortcut was not rewritten")
        self.assertEqual(self.assertShortcutStartsTheInstalledCopy(account), first)

    def test_opening_the_shortcut_starts_the_installed_copy(self):
        account = self.account
        account.install_edge()
        account.start(account.save_launcher())

        run = account.start(account.shortcut)

        self.assertEqual(run.exit_code, 0)
        self.assertIn(account.installed_copy, run.modules_loaded)
        self.assertEqual(run.copies, [])
        self.assertEqual(len(account.edge_command_lines()), 2)

    def test_no_shortcut_when_the_installed_copy_path_does_not_fit(self):
        account = self.account
        local = long_folder(r"C:\users\ana\deep", 230)  # folder fits, installed copy does not
        account.unix(local).mkdir(parents=True)
        account.user_registry(SHELL_FOLDERS, {"Local AppData": local})

        run = account.start(account.save_launcher())

        self.assertEqual(run.exit_code, 0)
        self.assertTrue(account.unix(local + r"\tovik-sources").is_dir())
        self.assertFalse((account.unix(account.programs) / "tovik sources.lnk").exists())


if __name__ == "__main__":
    unittest.main()
