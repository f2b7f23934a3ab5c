"""What the launcher hands Windows, as Windows receives it: each call's plain arguments from
Wine's relay trace and each shell start from its exec trace, on the Edge path and on the
fallback path. Wine forgives much that Windows does not (it starts a program before
ShellExecuteExW returns whatever the mask says), so the arguments themselves are checked."""

import re
import unittest

from wine_harness import MARK, VAULT_ADDRESS, LauncherTestCase, edge_path

HEX = "[0-9a-f]+"
TEXT = r'[0-9a-f]+ L"(?:[^"\\]|\\.)*"'
BOTH, EDGE, FALLBACK = {"edge", "fallback"}, {"edge"}, {"fallback"}
SEE_MASK_NOASYNC, SEE_MASK_FLAG_NO_UI, SW_SHOWNORMAL = 0x100, 0x400, 1

# (function, its arguments as the relay trace shows them, the paths it is called on). Every
# call of the function from the launcher's image must match, and there must be one.
CALLS = [
    ("SetDefaultDllDirectories", "00000800", BOTH),  # LOAD_LIBRARY_SEARCH_SYSTEM32
    ("CoInitializeEx", "00000000,00000002", BOTH),  # COINIT_APARTMENTTHREADED
    ("GetModuleFileNameW", f"00000000,{HEX},00000104", BOTH),  # 260 characters
    ("SHGetKnownFolderPath", f"{HEX},00000000,00000000,{HEX}", BOTH),
    ("CreateDirectoryW", f"{TEXT},00000000", BOTH),  # no security attributes
    ("SetFileAttributesW", f"{TEXT},00000080", BOTH),  # FILE_ATTRIBUTE_NORMAL
    ("CopyFileW", f"{TEXT},{TEXT},00000000", BOTH),  # an existing copy is replaced
    ("DeleteFileW", f"{HEX} L\"{{copy}}{MARK}\"", BOTH),
    ("CoCreateInstance", f"{HEX},00000000,00000001,{HEX},{HEX}", BOTH),  # in-process server
    ("GetEnvironmentVariableW", f"{TEXT},{HEX},00000104", BOTH),  # 260 characters
    ("GetFileAttributesW", TEXT, BOTH),
    ("ShellExecuteExW", HEX, EDGE),
    ("MessageBoxW", f"00000000,{TEXT},{HEX} L\"tovik sources\",00000040", FALLBACK),  # MB_ICONINFORMATION
    ("ShellExecuteW", f"00000000,{HEX} L\"open\",{HEX} L\"{VAULT_ADDRESS}\",00000000,00000000,"
                      "00000001", FALLBACK),  # SW_SHOWNORMAL
    ("CoTaskMemFree", HEX, BOTH),
    ("CoUninitialize", "", BOTH),
]
MODULES = ("kernel32", "kernelbase", "user32", "shell32", "ole32", "combase")


class WhatCrossesToWindows(LauncherTestCase):

    def start_traced(self, with_edge):
        account = self.account
        if with_edge:
            account.install_edge()
        account.trace_calls(MODULES)
        saved = account.save_launcher()
        run = account.start(saved, relay=True)
        self.assertEqual(run.exit_code, 0)
        return run, saved

    def assertCallsAsWindowsReceivesThem(self, run, saved, path):
        copy = re.escape(self.account.installed_copy.replace("\\", "\\\\"))
        calls = run.calls_from(saved)
        for function, arguments, paths in CALLS:
            with self.subTest(function):
                made = [call for call in calls if call.split("(", 1)[0].endswith("." + function)]
                if path not in paths:
                    self.assertEqual(made, [])
                    continue
                self.assertNotEqual(made, [], f"{function} was not called")
                expected = re.compile(rf"\w+\.{function}\({arguments.replace('{copy}', copy)}\)")
                for call in made:
                    self.assertRegex(call, expected)

    def test_on_the_edge_path(self):
        run, saved = self.start_traced(with_edge=True)

        self.assertCallsAsWindowsReceivesThem(run, saved, "edge")
        self.assertEqual(run.shell_starts, [{
            "mask": SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI,
            "file": edge_path(self.account.edge_roots[0]), "show": SW_SHOWNORMAL}])

    def test_on_the_fallback_path(self):
        run, saved = self.start_traced(with_edge=False)

        self.assertCallsAsWindowsReceivesThem(run, saved, "fallback")
        starts = run.shell_starts
        self.assertEqual([(s["file"], s["show"]) for s in starts], [(VAULT_ADDRESS, SW_SHOWNORMAL)])
        self.assertFellBack(self.account, run)


if __name__ == "__main__":
    unittest.main()
