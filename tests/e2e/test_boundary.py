"""What the launcher hands Windows, as Windows receives it: each call's plain arguments from
Wine's relay trace and each shell start from its exec trace, on the Edge path and on the
fallback path. Wine forgives much that Windows does not (it starts a program before
ShellExecuteExW returns whatever the mask says), so the arguments themselves are checked."""

import unittest

from wine_harness import MARK, VAULT_ADDRESS, LauncherTestCase, edge_path
from wine_traces import arguments_of, low32

BOTH, EDGE, FALLBACK = {"edge", "fallback"}, {"edge"}, {"fallback"}
SEE_MASK_NOASYNC, SEE_MASK_FLAG_NO_UI, SW_SHOWNORMAL = 0x100, 0x400, 1


# What one argument must be: (description, test of (value, text)).
def INT(expected):  # a 32-bit int, read as Windows reads it
    return f"{expected:#x}", lambda value, text: low32(value) == expected


def TEXT(expected=None):  # a wide text, any or this one
    return (f"L{expected!r}" if expected else "a text",
            lambda value, text: text is not None and expected in (None, text))


NULL = "no pointer", lambda value, text: value == 0
ANY = "anything", lambda value, text: True


def CALLS(copy):
    """(function, its arguments, the paths it is called on). Every call of the function from
    the launcher's image must match, and there must be one."""
    return [
        ("SetDefaultDllDirectories", [INT(0x800)], BOTH),  # LOAD_LIBRARY_SEARCH_SYSTEM32
        ("CoInitializeEx", [NULL, INT(2)], BOTH),  # COINIT_APARTMENTTHREADED
        ("GetModuleFileNameW", [NULL, ANY, INT(260)], BOTH),
        ("SHGetKnownFolderPath", [ANY, INT(0), NULL, ANY], BOTH),
        ("CreateDirectoryW", [TEXT(), NULL], BOTH),  # no security attributes
        ("SetFileAttributesW", [TEXT(copy), INT(0x80)], BOTH),  # FILE_ATTRIBUTE_NORMAL
        ("CopyFileW", [TEXT(), TEXT(copy), INT(0)], BOTH),  # an existing copy is replaced
        ("DeleteFileW", [TEXT(copy + MARK)], BOTH),
        ("CoCreateInstance", [ANY, NULL, INT(1), ANY, ANY], BOTH),  # in-process server
        ("GetEnvironmentVariableW", [TEXT(), ANY, INT(260)], BOTH),
        ("GetFileAttributesW", [TEXT()], BOTH),
        ("ShellExecuteExW", [ANY], EDGE),
        ("MessageBoxW", [NULL, TEXT(), TEXT("tovik sources"), INT(0x40)],  # MB_ICONINFORMATION
         FALLBACK),
        ("ShellExecuteW", [NULL, TEXT("open"), TEXT(VAULT_ADDRESS), NULL, NULL,
                           INT(SW_SHOWNORMAL)], FALLBACK),
        ("CoTaskMemFree", [ANY], BOTH),
        ("CoUninitialize", [], BOTH),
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
        calls = run.calls_from(saved)
        for function, expected, paths in CALLS(self.account.installed_copy):
            with self.subTest(function):
                made = [call for call in calls if call.split("(", 1)[0].endswith("." + function)]
                if path not in paths:
                    self.assertEqual(made, [])
                    continue
                self.assertNotEqual(made, [], f"{function} was not called")
                for call in made:
                    arguments = arguments_of(call)
                    self.assertEqual(len(arguments), len(expected), call)
                    for (value, text), (description, matches) in zip(arguments, expected):
                        self.assertTrue(matches(value, text), f"{call}: expected {description}")

    def test_on_the_edge_path_each_call_reads_as_meant_and_edge_starts_once(self):
        run, saved = self.start_traced(with_edge=True)

        self.assertCallsAsWindowsReceivesThem(run, saved, "edge")
        self.assertEqual(run.shell_starts, [{
            "mask": SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI,
            "file": edge_path(self.account.edge_roots[0]), "show": SW_SHOWNORMAL}])

    def test_on_the_fallback_path_each_call_reads_as_meant_and_the_vault_opens_once(self):
        run, saved = self.start_traced(with_edge=False)

        self.assertCallsAsWindowsReceivesThem(run, saved, "fallback")
        starts = run.shell_starts
        self.assertEqual([(s["file"], s["show"]) for s in starts], [(VAULT_ADDRESS, SW_SHOWNORMAL)])
        self.assertFellBack(self.account, run)


if __name__ == "__main__":
    unittest.main()
