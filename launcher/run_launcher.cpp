#include "launcher.h"

int RunLauncher() {
  PathText ownPath = L"";
  PathText installFolder = L"";
  PathText installedCopy = L"";
  PathText profileFolder = L"";

  OsCoInitializeApartment();
  InstallSelf(ownPath, installFolder, installedCopy);
  if (IsPresent(installFolder)) PrepareProfileFolder(installFolder, profileFolder);
  if (IsPresent(installedCopy)) CreateStartMenuShortcut(installedCopy, installFolder);
  OpenWebApp(profileFolder);
  OsCoUninitialize();
  return 0;
}
