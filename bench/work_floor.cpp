// The work floor: the launcher's whole launch with every path typed in and nothing looked up
// or checked. It confines library search, makes both folders, copies itself when given any
// argument (a first start), with the copy made plain around it and its download mark removed,
// saves a shortcut through the shell's link object, starts Edge with the launcher's arguments,
// and leaves.
#include <shlobj.h>
#include <shobjidl.h>

#include "start_edge.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR arguments, int) {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  CreateDirectoryW(kFloorInstallFolder, nullptr);
  if (arguments[0] != L'\0') {
    SetFileAttributesW(kFloorInstalledCopy, FILE_ATTRIBUTE_NORMAL);
    CopyFileW(kFloorSaved, kFloorInstalledCopy, FALSE);
    SetFileAttributesW(kFloorInstalledCopy, FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(kFloorInstalledCopyMark);
  }
  CreateDirectoryW(kFloorProfileFolder, nullptr);

  IShellLinkW* link = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&link)))) {
    link->SetPath(kFloorInstalledCopy);
    link->SetWorkingDirectory(kFloorInstallFolder);
    link->SetDescription(L"work floor");
    IPersistFile* file = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
      file->Save(kFloorShortcut, TRUE);
      file->Release();
    }
    link->Release();
  }

  StartEdge();
  CoUninitialize();
  return 0;
}
