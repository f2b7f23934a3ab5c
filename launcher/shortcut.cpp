/*
 * Saves a Start menu shortcut to the installed copy through the shell's link object, which needs
 * the COM apartment RunLauncher enters first. A failed step ends the work without a report.
 */
#include "launcher.h"
#include "product.h"
#include "windows_ops.h"

void CreateStartMenuShortcut(const PathText& installedCopy, const PathText& installFolder) {
  PathText programsFolder = L"";
  PathText shortcutPath = L"";
  if (!GetKnownFolderText(kProgramsFolder, programsFolder)) return;
  if (ComposePath(shortcutPath, kPathChars, programsFolder, L"" TOVIK_DISPLAY_NAME ".lnk") <= 0)
    return;

  IShellLinkW* link = nullptr;
  if (OsCreateShellLink(&link) < 0) return;
  OsShellLinkSetPath(link, installedCopy);
  OsShellLinkSetWorkingDirectory(link, installFolder);
  OsShellLinkSetDescription(link, L"" TOVIK_DISPLAY_NAME);

  IPersistFile* file = nullptr;
  // Saving goes through a second interface with its own reference, so both are released.
  if (OsShellLinkQueryPersistFile(link, &file) >= 0) {
    OsPersistFileSave(file, shortcutPath, true);
    OsPersistFileRelease(file);
  }
  OsShellLinkRelease(link);
}
