"""The readers of Wine's traces and of lnkinfo's output, on lines recorded from Wine 8 and
Wine 10 (a first start with Edge and one without, of the same build, in Debian 12 and 13) and
from both versions of lnkinfo reading one shortcut. Every end-to-end check that something did
not happen rests on these readers finding what is there."""

import pathlib
import unittest

from shortcut_fields import shortcut_fields
from wine_traces import Run, arguments_of, low32, message_texts, texts_in

RECORDED = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
WINE_VERSIONS = ("8", "10")
IMAGE_SIZE = 0xF000  # the recorded build's SizeOfImage
DOWNLOADED = r"C:\users\ana\Downloads\tovik-sources.exe"
INSTALL_FOLDER = r"C:\users\ana\AppData\Local\tovik-sources"
INSTALLED = INSTALL_FOLDER + r"\tovik-sources.exe"
EDGE = r"C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe"
VAULT = "https://vault.tovik.com/app/all"
FALLBACK_TEXT = ("Microsoft Edge is required for the Windows app window. "
                 "Opening the vault in your default browser instead.")
# The launcher's own calls into Windows on a first start with Edge, in order, as the readers
# must give them on either Wine: Wine 10's relay shows no CopyFileW, which the copy's file
# trace stands for in its place.
LAUNCHER_CALLS_WITH_EDGE = [
    "SetDefaultDllDirectories", "GetModuleFileNameW", "SHGetKnownFolderPath", "CreateDirectoryW",
    "GetFileAttributesW", "SetFileAttributesW", "CopyFileW", "SetFileAttributesW", "DeleteFileW",
    "CreateDirectoryW", "SHGetKnownFolderPath", "GetEnvironmentVariableW", "GetFileAttributesW",
    "GetEnvironmentVariableW", "GetFileAttributesW", "ShellExecuteExW"]


def recorded(version, start):
    return (RECORDED / "wine-traces" / f"wine-{version}-{start}.txt").read_text().splitlines()


def run_of(trace):
    return Run([0], [], False, trace, IMAGE_SIZE)


def function(call):
    return call.split("(", 1)[0].split(".", 1)[1]


class WineTraces(unittest.TestCase):

    def test_the_launchers_own_calls_are_read_in_order_and_nothing_else(self):
        for version in WINE_VERSIONS:
            with self.subTest(wine=version):
                calls = run_of(recorded(version, "edge")).calls_from(DOWNLOADED)
                # Wine 10 also shows the heap calls behind the shell's text release.
                self.assertEqual([function(c) for c in calls
                                  if function(c) not in ("GetStartupInfoW",
                                                         "SetUnhandledExceptionFilter",
                                                         "HeapFree")],
                                 LAUNCHER_CALLS_WITH_EDGE)
                # Neither calls made inside libraries nor another program's, loaded at the
                # same address in another process.
                self.assertFalse({"HeapCreate", "TlsAlloc", "GetWindowsDirectoryW",
                                  "IsWow64Process"} & {function(c) for c in calls})

    def test_arguments_read_as_windows_reads_them(self):
        for version in WINE_VERSIONS:
            with self.subTest(wine=version):
                calls = run_of(recorded(version, "fallback")).calls_from(DOWNLOADED)
                (copy,) = [c for c in calls if function(c) == "CopyFileW"]
                self.assertEqual(texts_in(copy), [DOWNLOADED, INSTALLED])
                self.assertEqual([low32(value) for value, _ in arguments_of(copy)][2], 0)
                (browser,) = [c for c in calls if function(c) == "ShellExecuteW"]
                arguments = arguments_of(browser)
                self.assertEqual([text for _, text in arguments],
                                 [None, "open", VAULT, None, None, None])
                self.assertEqual(low32(arguments[5][0]), 1, "SW_SHOWNORMAL")

    def test_the_calls_that_change_files_and_the_paths_they_change(self):
        for version in WINE_VERSIONS:
            with self.subTest(wine=version):
                self.assertEqual(run_of(recorded(version, "edge")).file_calls(DOWNLOADED), [
                    ("SetFileAttributesW", INSTALLED), ("CopyFileW", INSTALLED),
                    ("SetFileAttributesW", INSTALLED),
                    ("DeleteFileW", INSTALLED + ":Zone.Identifier")])

    def test_copies_modules_shell_starts_and_messages(self):
        for version in WINE_VERSIONS:
            with self.subTest(wine=version):
                edge, fallback = recorded(version, "edge"), recorded(version, "fallback")
                self.assertEqual(run_of(edge).copies, [(DOWNLOADED, INSTALLED)])
                self.assertIn(DOWNLOADED, run_of(edge).modules_loaded)
                self.assertEqual(run_of(edge).shell_starts,
                                 [{"mask": 0x500, "file": EDGE, "show": 1}])
                self.assertEqual(run_of(fallback).shell_starts,
                                 [{"mask": 0x400, "file": VAULT, "show": 1}])
                self.assertEqual(message_texts(edge), [])
                self.assertEqual(message_texts(fallback), [FALLBACK_TEXT])

    def test_a_trace_without_the_channel_read_is_refused_not_read_as_nothing(self):
        readers = {
            ":file:": lambda run: run.copies,
            ":loaddll:": lambda run: run.modules_loaded,
            ":exec:": lambda run: run.shell_starts,
            ":Call ": lambda run: run.calls_from(DOWNLOADED),
        }
        for version in WINE_VERSIONS:
            for marker, read in readers.items():
                with self.subTest(wine=version, channel=marker):
                    # A cut exec line goes on in a line of its own, from mask= on.
                    trace = [line for line in recorded(version, "edge")
                             if marker not in line and not (marker == ":exec:" and "mask=" in line)]
                    with self.assertRaises(AssertionError):
                        read(run_of(trace))

    def test_a_program_that_was_never_loaded_is_refused(self):
        with self.assertRaises(AssertionError):
            run_of(recorded("10", "edge")).calls_from(r"C:\elsewhere\tovik-sources.exe")


class ShortcutFields(unittest.TestCase):

    def test_both_lnkinfo_versions_give_the_same_paths(self):
        for version in ("20181227", "20240423"):
            with self.subTest(lnkinfo=version):
                fields = shortcut_fields((RECORDED / "lnkinfo" / f"{version}.txt").read_text())
                self.assertEqual(fields["Local path"], INSTALLED)
                self.assertEqual(fields["Working directory"], INSTALL_FOLDER)
                self.assertEqual(fields["Description"], "tovik sources")

    def test_a_unc_path_is_read_as_it_is_in_either_form(self):
        for printed in (r"\\server\share\tovik-sources.exe",
                        r"\\\\server\\share\\tovik-sources.exe"):
            with self.subTest(printed=printed):
                fields = shortcut_fields(f"Link information:\n\tLocal path\t\t\t: {printed}\n")
                self.assertEqual(fields["Local path"], r"\\server\share\tovik-sources.exe")

    def test_output_without_a_field_is_refused(self):
        with self.assertRaises(ValueError):
            shortcut_fields("lnkinfo 20240423\n\nUnable to open file.\n")


if __name__ == "__main__":
    unittest.main()
