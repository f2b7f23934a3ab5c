#include <cwchar>

#include "launcher.h"
#include "product.h"
#include "text_format.h"
#include "windows_ops.h"

namespace {

// Windows' CopyFileW brings along the download's attributes and every stream. A read-only or
// hidden copy would refuse the next newer download, and the browser's Mark of the Web
// (the Zone.Identifier stream) would make every start through the shortcut ask "Do you want
// to run this file?". So the copy is made plain before and after, and its mark removed. A
// folder of that name is the user's: the copy could not replace it, and nothing touches it.
void RefreshInstalledCopy(const PathText& ownPath, const PathText& installedCopy) {
  const unsigned long present = OsGetFileAttributes(installedCopy);
  if (present != kInvalidFileAttributes && (present & kFileAttributeDirectory) != 0) return;

  OsSetFileAttributes(installedCopy, kFileAttributeNormal);
  OsCopyFile(ownPath, installedCopy, false);
  OsSetFileAttributes(installedCopy, kFileAttributeNormal);

  // A cut name would be the copy itself, never its stream.
  PathText mark = L"";
  if (FormatText(mark, kPathChars, L"%ls:Zone.Identifier", installedCopy) > 0) OsDeleteFile(mark);
}

}  // namespace

void InstallSelf(PathText& ownPath, PathText& installFolder, PathText& installedCopy) {
  const unsigned long length = OsGetModuleFileName(ownPath, kPathChars);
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
    RefreshInstalledCopy(ownPath, installedCopy);
}

void PrepareProfileFolder(const PathText& installFolder, PathText& profileFolder) {
  ComposePath(profileFolder, kPathChars, installFolder, L"edge-profile");
  if (IsPresent(profileFolder)) OsCreateDirectory(profileFolder);
}
