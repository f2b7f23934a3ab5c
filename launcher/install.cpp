#include <cwchar>

#include "launcher.h"
#include "product.h"
#include "text_format.h"

void InstallSelf(PathText& ownPath, PathText& installFolder, PathText& installedCopy) {
  unsigned long length = OsGetModuleFileName(ownPath, kPathChars);
  if (length < 1 || length > kPathChars - 1) {
    ownPath[0] = L'\0';
    return;
  }

  PathText localAppData = L"";
  if (!GetKnownFolderText(kLocalAppDataFolder, localAppData) ||
      ComposePath(installFolder, kPathChars, localAppData, L"" TOVIK_INSTALL_FOLDER_NAME) <= 0) {
    ownPath[0] = L'\0';
    return;
  }
  OsCreateDirectory(installFolder);

  if (ComposePath(installedCopy, kPathChars, installFolder, L"" TOVIK_INSTALLED_COPY_NAME) <= 0)
    return;
  if (CompareIgnoringAsciiCase(ownPath, installedCopy) != 0)
    OsCopyFile(ownPath, installedCopy, false);
}

void PrepareProfileFolder(const PathText& installFolder, PathText& profileFolder) {
  ComposePath(profileFolder, kPathChars, installFolder, L"edge-profile");
  if (IsPresent(profileFolder)) OsCreateDirectory(profileFolder);
}
