"""Whatever stands where the launcher's files should be, it is left as it was."""

import unittest

from wine_harness import LAUNCHER, LauncherTestCase, snapshot


class SomethingInTheWay(LauncherTestCase):

    def run_launcher_around(self, windows_path, make):
        """Plants something at windows_path, runs the launcher twice, returns what is there."""
        account = self.account
        account.install_edge()
        planted = account.unix(windows_path)
        make(planted)
        before = snapshot(planted.parent)
        saved = account.save_launcher()
        runs = [account.start(saved), account.start(saved)]
        for run in runs:
            self.assertEqual(run.exit_code, 0)
        return planted, before, runs

    def test_a_file_named_like_the_install_folder_is_left_as_it_is(self):
        planted, before, _ = self.run_launcher_around(
            self.account.install_folder, lambda p: p.write_bytes(b"someone's notes"))

        self.assertEqual(planted.read_bytes(), b"someone's notes")
        self.assertEqual(snapshot(planted.parent), before)

    def test_a_hidden_folder_named_like_the_installed_copy_is_left_as_it_is(self):
        account = self.account
        account.install_edge()
        account.trace_calls(("kernel32", "kernelbase"))
        folder = account.unix(account.installed_copy)
        folder.mkdir(parents=True)
        (folder / "thesis.docx").write_bytes(b"years of work")
        account.set_attributes(account.installed_copy, "+h")
        attributes = account.attributes(account.installed_copy)
        self.assertIn("H", attributes)
        before = snapshot(folder.parent)
        saved = account.save_launcher()

        run = account.start(saved, relay=True)

        self.assertEqual(run.exit_code, 0)
        self.assertEdgeStartedOnceWithTheVault(account)
        self.assertEqual((folder / "thesis.docx").read_bytes(), b"years of work")
        self.assertEqual(account.attributes(account.installed_copy), attributes)
        after = snapshot(folder.parent)
        self.assertEqual({k: v for k, v in after.items() if k in before}, before)
        touched = [(name, path) for name, path in run.file_calls(saved)
                   if path.lower().startswith(account.installed_copy.lower())]
        self.assertEqual(touched, [])

    def test_a_file_named_like_the_profile_folder_is_left_as_it_is_and_the_copy_installed(self):
        def file_in_install_folder(path):
            path.parent.mkdir(parents=True)
            path.write_bytes(b"not a profile")
        planted, _, runs = self.run_launcher_around(self.account.profile_folder,
                                                    file_in_install_folder)

        self.assertEqual(planted.read_bytes(), b"not a profile")
        self.assertEqual(planted.parent.joinpath("tovik-sources.exe").read_bytes(),
                         LAUNCHER.read_bytes())

    def test_a_folder_named_like_the_shortcut_is_left_as_it_is_and_no_message_shows(self):
        def folder_with_file(path):
            path.mkdir()
            (path / "keep.txt").write_bytes(b"keep me")
        planted, before, runs = self.run_launcher_around(self.account.shortcut, folder_with_file)

        self.assertTrue(planted.is_dir())
        self.assertEqual(snapshot(planted), {"keep.txt": before["tovik sources.lnk/keep.txt"]})
        self.assertEqual([run.message_boxes for run in runs], [[], []])

    def test_what_edge_and_the_user_keep_in_the_install_folder_survives(self):
        account = self.account
        account.install_edge()
        saved = account.save_launcher()
        account.start(saved)
        install = account.unix(account.install_folder)
        (install / "edge-profile" / "Default").mkdir()
        (install / "edge-profile" / "Default" / "Cookies").write_bytes(b"session")
        (install / "readme.txt").write_bytes(b"mine")
        before = {k: v for k, v in snapshot(install).items() if k != "tovik-sources.exe"}

        account.start(saved)
        account.start(account.installed_copy)

        after = {k: v for k, v in snapshot(install).items() if k != "tovik-sources.exe"}
        self.assertEqual(after, before)

    def test_the_rest_of_the_start_menu_is_untouched(self):
        account = self.account
        programs = account.unix(account.programs)
        (programs / "Other App.lnk").write_bytes(b"another program's shortcut")
        (programs / "tovik sources").mkdir()
        before = snapshot(programs)

        account.start(account.save_launcher())

        after = snapshot(programs)
        self.assertEqual(set(after) - set(before), {"tovik sources.lnk"})
        self.assertEqual({k: after[k] for k in before}, before)


if __name__ == "__main__":
    unittest.main()
