#include "launcher.h"
#include "windows_ops.h"

int RunLauncher() {
  // Started from Downloads, the launcher's own folder is not to be trusted: from here on the
  // shell, COM and the message box load libraries by name from System32 alone.
  OsSetDefaultDllDirectories(kLoadLibrarySearchSystem32);

  PathText ownPath = L"";
  PathText installFolder = L"";
  PathText installedCopy = L"";
  PathText profileFolder = L"";

  OsCoInitializeEx(kCoInitApartmentThreaded);
  InstallSelf(ownPath, installFolder, installedCopy);
  if (IsPresent(installFolder)) PrepareProfileFolder(installFolder, profileFolder);
  if (IsPresent(installedCopy)) CreateStartMenuShortcut(installedCopy, installFolder);
  OpenWebApp(profileFolder);
  OsCoUninitialize();
  return 0;
}
