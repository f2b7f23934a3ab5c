"""Accounts that are not like the developer's: long paths, moved folders, Edge elsewhere."""

import unittest

from shortcut_fields import read_shortcut
from wine_harness import (EDGE_UNDER_ROOT, LAUNCHER, SHELL_FOLDERS, WITHOUT_ICON, LauncherTestCase,
                          long_folder)


class LongPaths(LauncherTestCase):

    def test_saved_at_a_path_too_long_to_read_installs_nothing_and_falls_back(self):
        account = self.account
        account.install_edge()
        saved = long_folder(account.downloads, 260 - len(r"\tovik-sources.exe") + 5)
        saved += r"\tovik-sources.exe"
        account.save_launcher(saved)

        run = account.start(saved)

        self.assertFellBack(account, run)
        self.assertFalse(account.unix(account.install_folder).exists())
        self.assertFalse(account.unix(account.shortcut).exists())
        self.assertEqual(account.edge_command_lines(), [])

    def redirect_local_app_data(self, length):
        folder = long_folder(r"C:\users\ana\moved", length)
        self.account.unix(folder).mkdir(parents=True)
        self.account.user_registry(SHELL_FOLDERS, {"Local AppData": folder})
        return folder

    def test_local_app_data_too_long_for_the_install_folder_installs_nothing_and_falls_back(self):
        account = self.account
        account.install_edge()
        local = self.redirect_local_app_data(246)

        run = account.start(account.save_launcher())

        self.assertFellBack(account, run)
        self.assertEqual(list(account.unix(local).iterdir()), [])
        self.assertFalse(account.unix(account.shortcut).exists())
        self.assertEqual(account.edge_command_lines(), [])

    def test_a_local_app_data_with_no_room_for_the_copy_opens_edge_without_a_shortcut(self):
        account = self.account
        account.install_edge()
        local = self.redirect_local_app_data(230)

        run = account.start(account.save_launcher())

        self.assertEqual(run.exit_code, 0)
        self.assertEqual(run.message_boxes, [])
        folder = account.unix(local + r"\tovik-sources")
        self.assertEqual([p.name for p in folder.iterdir()], ["edge-profile"])
        self.assertFalse(account.unix(account.shortcut).exists())
        self.assertEdgeStartedOnceWithTheVault(
            account, profile_folder=local + r"\tovik-sources\edge-profile")

    def test_a_local_app_data_with_no_room_for_the_profile_falls_back(self):
        account = self.account
        account.install_edge()
        local = self.redirect_local_app_data(240)

        run = account.start(account.save_launcher())

        self.assertFellBack(account, run)
        self.assertEqual(list(account.unix(local + r"\tovik-sources").iterdir()), [])
        self.assertFalse(account.unix(account.shortcut).exists())
        self.assertEqual(account.edge_command_lines(), [])


class EdgeElsewhere(LauncherTestCase):

    def test_an_edge_under_the_32_bit_program_folder_alone_opens_the_vault(self):
        account = self.account
        account.install_edge(r"C:\Program Files (x86)")

        run = account.start(account.save_launcher())

        self.assertEqual(run.message_boxes, [])
        self.assertEdgeStartedOnceWithTheVault(account)

    def test_a_per_user_edge_alone_opens_the_vault(self):
        account = self.account
        account.install_edge(account.local_app_data)

        run = account.start(account.save_launcher())

        self.assertEqual(run.message_boxes, [])
        self.assertEdgeStartedOnceWithTheVault(account)

    def test_machine_wide_edge_comes_before_the_32_bit_and_per_user_ones(self):
        account = self.account
        for root in (account.local_app_data, r"C:\Program Files (x86)", r"C:\Program Files"):
            account.install_edge(root)

        account.start(account.save_launcher())

        self.assertEdgeStartedOnceWithTheVault(account, r"C:\Program Files")
        self.assertEqual(account.edge_command_lines(r"C:\Program Files (x86)"), [])
        self.assertEqual(account.edge_command_lines(account.local_app_data), [])

    def test_without_a_32_bit_program_folder_variable_the_per_user_edge_opens_the_vault(self):
        account = self.account
        account.install_edge(r"C:\Program Files (x86)")
        account.install_edge(account.local_app_data)

        run = account.start(account.save_launcher(), environment={"ProgramFiles(x86)": None})

        self.assertEqual(run.exit_code, 0)
        self.assertEqual(run.message_boxes, [])
        self.assertEqual(account.edge_command_lines(r"C:\Program Files (x86)"), [])
        self.assertEdgeStartedOnceWithTheVault(account, account.local_app_data)

    def test_per_user_edge_follows_the_variable_not_the_known_folder(self):
        account = self.account
        account.install_edge(r"C:\edge-home")

        run = account.start(account.save_launcher(), environment={"LOCALAPPDATA": r"C:\edge-home"})

        self.assertEqual(run.message_boxes, [])
        self.assertEdgeStartedOnceWithTheVault(account)
        self.assertTrue(account.unix(account.installed_copy).is_file())

    def test_with_no_root_an_edge_at_the_root_of_the_current_drive_is_never_started(self):
        account = self.account
        account.install_edge("C:\\")  # what a relative candidate would name, as on a USB stick
        account.trace_calls(("kernel32", "kernelbase"))
        saved = account.save_launcher()

        run = account.start(saved, folder=account.downloads, relay=True, environment={
            "ProgramFiles": "", "ProgramW6432": "", "ProgramFiles(x86)": None,
            "LOCALAPPDATA": None})

        texts = run.texts_passed_by(saved)
        self.assertLessEqual({"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}, set(texts),
                             "the trace missed the search for Edge")
        probed = [text for text in texts if text.endswith("msedge.exe")]
        self.assertEqual(probed, [], "a root was still set, or a relative Edge was looked for")
        self.assertFellBack(account, run)
        self.assertEqual(account.edge_command_lines("C:\\"), [])

    def test_a_folder_named_msedge_exe_is_passed_over(self):
        account = self.account
        account.unix(r"C:\Program Files").joinpath(EDGE_UNDER_ROOT).mkdir(parents=True)
        account.install_edge(r"C:\Program Files (x86)")

        run = account.start(account.save_launcher())

        self.assertEqual(run.message_boxes, [])
        self.assertEdgeStartedOnceWithTheVault(account)

    def test_a_first_edge_that_cannot_start_falls_back_without_trying_the_next(self):
        account = self.account
        broken = account.install_edge(r"C:\Program Files")
        broken.write_bytes(b"MZ this is not a program")
        account.install_edge(r"C:\Program Files (x86)")

        run = account.start(account.save_launcher())

        self.assertFellBack(account, run)
        self.assertEqual(account.edge_command_lines(r"C:\Program Files (x86)"), [])

    def test_a_profile_folder_with_spaces_and_other_scripts_reaches_edge_whole(self):
        account = self.account
        account.install_edge()
        local = r"C:\users\Zoë Müller-Łukasz\Локальные данные"
        account.unix(local).mkdir(parents=True)
        account.user_registry(SHELL_FOLDERS, {"Local AppData": local})

        run = account.start(account.save_launcher())

        self.assertEqual(run.message_boxes, [])
        self.assertEdgeStartedOnceWithTheVault(
            account, profile_folder=local + r"\tovik-sources\edge-profile")
        self.assertTrue(account.unix(local + r"\tovik-sources\edge-profile").is_dir())
        # Wine's link object stores the target's names in the ANSI code page only; the working
        # folder is stored as a wide text.
        shortcut = read_shortcut(account.unix(account.shortcut))
        self.assertEqual(shortcut.get("Working directory"), local + r"\tovik-sources")
        self.assertTrue(shortcut.get("Local path").endswith(r"\tovik-sources\tovik-sources.exe"))


class MissingStartMenu(LauncherTestCase):

    def test_a_start_menu_moved_to_a_missing_folder_still_opens_the_vault(self):
        account = self.account
        account.install_edge()
        account.user_registry(SHELL_FOLDERS, {"Programs": r"C:\gone\Programs"})

        run = account.start(account.save_launcher())

        self.assertEqual(run.exit_code, 0)
        self.assertEqual(run.message_boxes, [])
        self.assertFalse(account.unix("C:\\").joinpath("gone").exists())
        self.assertEdgeStartedOnceWithTheVault(account)


class CopiesOfTheLauncher(LauncherTestCase):

    def test_the_installed_copy_under_another_capitalisation_copies_nothing(self):
        account = self.account
        account.start(account.save_launcher())
        copy = account.unix(account.installed_copy)
        before = copy.read_bytes()

        run = account.start(account.installed_copy.upper())

        self.assertEqual(run.exit_code, 0)
        self.assertEqual(run.copies, [], "a copy onto the running file was attempted")
        self.assertEqual(copy.read_bytes(), before)

    def test_started_again_from_outside_refreshes_the_copy(self):
        account = self.account
        saved = account.save_launcher()
        account.start(saved)
        account.unix(account.installed_copy).write_bytes(b"damaged")

        run = account.start(saved)

        self.assertEqual(len(run.copies), 1)
        self.assertEqual(account.unix(account.installed_copy).read_bytes(), LAUNCHER.read_bytes())

    def test_a_newer_download_elsewhere_replaces_the_copy(self):
        account = self.account
        account.start(account.save_launcher())
        newer = account.save_launcher(r"C:\users\ana\Desktop\new version\tovik-sources (1).exe",
                                      source=WITHOUT_ICON)

        run = account.start(newer)

        self.assertEqual(run.exit_code, 0)
        self.assertEqual(account.unix(account.installed_copy).read_bytes(),
                         WITHOUT_ICON.read_bytes())

    def test_a_renamed_download_in_a_non_ascii_folder_installs_under_its_own_name(self):
        account = self.account
        account.install_edge()
        saved = account.save_launcher(account.downloads + r"\Загрузки (2026)\tovik-sources (1).exe")

        run = account.start(saved)

        self.assertEqual(run.message_boxes, [])
        self.assertEqual(account.unix(account.installed_copy).read_bytes(), LAUNCHER.read_bytes())
        self.assertEdgeStartedOnceWithTheVault(account)

    def test_started_from_another_drive_installs_on_the_system_drive(self):
        account = self.account
        account.install_edge()
        account.add_drive("E")
        saved = account.save_launcher(r"E:\tovik-sources.exe")

        run = account.start(saved)

        self.assertEqual(run.message_boxes, [])
        self.assertEqual(account.unix(account.installed_copy).read_bytes(), LAUNCHER.read_bytes())
        self.assertEdgeStartedOnceWithTheVault(account)

    def test_the_installed_copy_under_its_short_name_survives_the_copy_onto_itself(self):
        account = self.account
        account.install_edge()
        account.start(account.save_launcher())
        short = account.short_path(account.installed_copy)
        self.assertNotEqual(short.lower(), account.installed_copy.lower())

        run = account.start(short)

        self.assertEqual(run.exit_code, 0)
        self.assertEqual(len(run.copies), 1, "another spelling counts as another file")
        self.assertEqual(account.unix(account.installed_copy).read_bytes(), LAUNCHER.read_bytes())
        self.assertEqual(len(account.edge_command_lines()), 2)

    def test_several_launchers_started_at_once_all_open_the_vault(self):
        account = self.account
        account.install_edge()
        saved = account.save_launcher()

        run = account.start(saved, count=3)

        self.assertEqual(run.exit_codes, [0, 0, 0])
        self.assertEqual(run.message_boxes, [])
        self.assertEqual(len(account.edge_command_lines()), 3)
        self.assertEqual(len(set(account.edge_command_lines())), 1)
        self.assertEqual(account.unix(account.installed_copy).read_bytes(), LAUNCHER.read_bytes())
        self.assertEqual(read_shortcut(account.unix(account.shortcut)).get("Local path"),
                         account.installed_copy)


if __name__ == "__main__":
    unittest.main()
