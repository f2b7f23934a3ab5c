"""A user's first and later starts of the real launcher, under Wine."""

import subprocess
import unittest

from wine_harness import LAUNCHER, VAULT_ADDRESS, LauncherTestCase


class FirstStart(LauncherTestCase):

    def test_with_edge_installs_itself_and_opens_the_vault_in_edge(self):
        account = self.account
        account.install_edge()
        saved = account.save_launcher()

        run = account.start(saved)

        self.assertEqual(run.exit_code, 0)
        self.assertEqual(account.unix(account.installed_copy).read_bytes(), LAUNCHER.read_bytes())
        self.assertTrue(account.unix(account.profile_folder).is_dir())
        self.assertEdgeStartedOnceWithTheVault(account)
        self.assertEqual(run.message_boxes, [])
        self.assertEqual(account.browser_opens(), [])

    def test_without_edge_says_so_then_opens_the_default_browser(self):
        account = self.account
        saved = account.save_launcher()

        run = account.start(saved)

        self.assertFellBack(account, run)
        self.assertEqual(account.unix(account.installed_copy).read_bytes(), LAUNCHER.read_bytes())

    def test_command_line_is_ignored(self):
        account = self.account
        account.install_edge()
        saved = account.save_launcher()

        run = account.start(saved, ["--app=https://evil.example/", "/uninstall", '"quoted arg"'])

        self.assertEqual(run.exit_code, 0)
        self.assertEdgeStartedOnceWithTheVault(account)


    def test_installed_copy_shows_the_same_icon_and_version_as_the_saved_file(self):
        account = self.account
        saved = account.save_launcher()

        account.start(saved)

        def face(path):
            icon = subprocess.run(["wrestool", "-x", "--type=group_icon", str(path)],
                                  capture_output=True, check=True).stdout
            version = subprocess.run(["exiftool", "-s", "-FileDescription", "-ProductName",
                                      "-CompanyName", "-FileVersion", str(path)],
                                     capture_output=True, text=True, check=True).stdout
            return icon, version

        installed = face(account.unix(account.installed_copy))
        self.assertEqual(installed, face(account.unix(saved)))
        self.assertGreater(len(installed[0]), 1000)
        self.assertIn("tovik sources", installed[1])


class NotWaitingForEdge(LauncherTestCase):

    def test_the_launcher_exits_while_edge_is_still_running(self):
        account = self.account
        edge_folder = account.install_edge().parent
        (edge_folder / "hold-until-released").touch()
        edge_ended_first = []

        def release_edge():
            edge_ended_first.append((edge_folder / "ended").exists())
            (edge_folder / "released").touch()

        run = account.start(account.save_launcher(), when_exited=release_edge)

        self.assertEqual(run.exit_code, 0)
        self.assertEqual(edge_ended_first, [False], "the launcher waited for Edge")
        self.assertTrue((edge_folder / "ended").exists(), "the held Edge ended once released")
        self.assertEdgeStartedOnceWithTheVault(account)


class LaterStart(LauncherTestCase):

    def test_through_the_installed_copy_copies_nothing_and_opens_edge_again(self):
        account = self.account
        account.install_edge()
        account.start(account.save_launcher())

        run = account.start(account.installed_copy)

        self.assertEqual(run.exit_code, 0)
        self.assertEqual(run.copies, [])
        self.assertEqual(len(account.edge_command_lines()), 2)
        self.assertEqual(run.message_boxes, [])


if __name__ == "__main__":
    unittest.main()
