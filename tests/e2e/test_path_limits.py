"""Each path the launcher composes, at exactly 259 characters (used) and at 260 (not used, and
no call and no file under a cut name), as the Windows build's own formatter composes it. The
C run time of the Windows build, unlike the host's, returns the capacity when only the
terminator is missing, and leaves the text unterminated."""

import unittest

from wine_harness import EDGE_UNDER_ROOT, SHELL_FOLDERS, LauncherTestCase, long_folder

INSTALL, COPY, PROFILE = r"\tovik-sources", r"\tovik-sources\tovik-sources.exe", \
    r"\tovik-sources\edge-profile"
SHORTCUT = r"\tovik sources.lnk"
EDGE = "\\" + EDGE_UNDER_ROOT.replace("/", "\\")

# name: (what is varied, length of that folder, texts under it that are used). Every other text
# under the varied folder is one the launcher must never pass to Windows.
CASES = {
    "install_folder_of_259": ("Local AppData", 259 - len(INSTALL), [INSTALL]),
    "install_folder_of_260": ("Local AppData", 260 - len(INSTALL), []),
    "installed_copy_of_259": ("Local AppData", 259 - len(COPY), [INSTALL, COPY, PROFILE]),
    "installed_copy_of_260": ("Local AppData", 260 - len(COPY), [INSTALL, PROFILE]),
    "profile_folder_of_259": ("Local AppData", 259 - len(PROFILE), [INSTALL, PROFILE]),
    "profile_folder_of_260": ("Local AppData", 260 - len(PROFILE), [INSTALL]),
    "shortcut_of_259": ("Programs", 259 - len(SHORTCUT), [SHORTCUT]),
    "shortcut_of_260": ("Programs", 260 - len(SHORTCUT), []),
    "edge_candidate_of_259": ("ProgramFiles", 259 - len(EDGE), [EDGE]),
    "edge_candidate_of_260": ("ProgramFiles", 260 - len(EDGE), []),
    "root_variable_of_259": ("ProgramFiles", 259, []),
    "root_variable_of_260": ("ProgramFiles", 260, []),
}


class PathLimits(LauncherTestCase):

    def check(self, varied, length, used):
        account = self.account
        base = long_folder(r"C:\long", length)
        account.unix(base).mkdir(parents=True)
        expected = {base + leaf for leaf in used}
        account.install_edge(r"C:\Program Files (x86)")
        environment = None
        if varied == "ProgramFiles":
            environment = {"ProgramFiles": base}
            if len(base + EDGE) <= 260:  # even a whole Edge past the limit is passed over
                account.install_edge(base)
        else:
            account.user_registry(SHELL_FOLDERS, {varied: base})
        account.trace_calls(("kernel32", "kernelbase", "shell32", "ole32", "combase"))
        saved = account.save_launcher()
        before = self.snapshot(base)

        run = account.start(saved, environment=environment, relay=True)

        self.assertEqual(run.exit_code, 0)
        if varied != "Programs":  # the link is saved through COM, which the relay does not show
            self.assertEqual({text for text in run.texts_passed_by(saved)
                              if text.lower().startswith(base.lower())}, expected)
        if varied == "ProgramFiles":
            self.assertEdgeStartedOnceWithTheVault(
                account, base if used else r"C:\Program Files (x86)")
        else:
            self.assertEqual(self.snapshot(base) - before, expected)

    def snapshot(self, base):
        """The Windows paths of everything below base."""
        root = self.account.unix(base)
        return {base + "\\" + str(p.relative_to(root)).replace("/", "\\")
                for p in root.rglob("*")}


for _name, _case in CASES.items():
    setattr(PathLimits, f"test_{_name}", lambda self, case=_case: self.check(*case))


if __name__ == "__main__":
    unittest.main()
