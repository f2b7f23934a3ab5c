"""Started from a Downloads folder that holds planted libraries, the launcher loads none of them."""

import os
import pathlib
import shutil
import unittest

from wine_harness import LauncherTestCase
from wine_traces import arguments_of, low32

PLANTED_LIBRARY = pathlib.Path(os.environ["TOVIK_PLANTED_LIBRARY"])

# Names the shell, COM and the message box load by name while the launcher runs. version.dll is
# not among them: Wine's user32 imports it, and Wine, which has no known DLLs, resolves the
# imports of imports from beside the program while the process starts, before any of the
# program's code runs. On Windows user32 is a known DLL and its imports come from System32.
PLANTED = ("uxtheme", "dwmapi", "propsys", "cryptbase", "profapi", "userenv", "apphelp", "oleacc",
           "clbcatq", "windows.storage", "edputil", "urlmon", "comctl32", "oleaut32", "winmm")

# The only Windows calls the C run time's start-up code makes before it enters the program.
START_UP_CALLS = {"GetStartupInfoW", "SetUnhandledExceptionFilter"}


class PlantedLibraries(LauncherTestCase):

    def plant_libraries(self):
        """Puts a library under each name beside the saved launcher, and has Wine prefer it to
        its own, as Windows would prefer a library in the program's folder."""
        account = self.account
        saved = account.save_launcher()
        downloads = account.unix(account.downloads)
        for name in PLANTED:
            shutil.copyfile(PLANTED_LIBRARY, downloads / f"{name}.dll")
        account.native_first += PLANTED
        return saved

    def assertNothingPlantedWasLoaded(self, run, saved):
        downloads = self.account.unix(self.account.downloads)
        self.assertEqual(sorted(p.name for p in downloads.glob("*.loaded")), [])
        prefix = self.account.downloads.lower() + "\\"
        self.assertEqual([p for p in run.modules_loaded
                          if p.lower().startswith(prefix) and p.lower() != saved.lower()], [])

    def test_with_edge_the_vault_opens_in_edge_and_no_planted_library_is_loaded(self):
        account = self.account
        account.install_edge()
        saved = self.plant_libraries()

        run = account.start(saved, folder=account.downloads)

        self.assertEqual(run.exit_code, 0)
        self.assertEqual(run.message_boxes, [])
        self.assertEdgeStartedOnceWithTheVault(account)
        self.assertNothingPlantedWasLoaded(run, saved)

    def test_without_edge_the_fallback_runs_and_no_planted_library_is_loaded(self):
        account = self.account
        saved = self.plant_libraries()

        run = account.start(saved, folder=account.downloads)

        self.assertFellBack(account, run)
        self.assertNothingPlantedWasLoaded(run, saved)

    def test_library_search_is_confined_to_system32_before_any_other_call(self):
        account = self.account
        account.install_edge()
        account.trace_calls(("kernel32", "kernelbase", "user32", "shell32", "ole32", "combase"))
        saved = account.save_launcher()

        run = account.start(saved, relay=True)

        calls = run.calls_from(saved)
        names = [call.split("(", 1)[0].split(".", 1)[1] for call in calls]
        self.assertIn("SetDefaultDllDirectories", names)
        first = names.index("SetDefaultDllDirectories")
        self.assertLessEqual(set(names[:first]), START_UP_CALLS, calls[:first + 1])
        self.assertEqual([low32(value) for value, _ in arguments_of(calls[first])],
                         [0x800])  # LOAD_LIBRARY_SEARCH_SYSTEM32
        self.assertEqual(names[first + 1], "CoInitializeEx")
        self.assertEqual(names.count("SetDefaultDllDirectories"), 1)


if __name__ == "__main__":
    unittest.main()
