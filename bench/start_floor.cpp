// The start-only floor: enter the apartment, start Edge with the launcher's arguments, leave.
#include <windows.h>
#include <shellapi.h>

#include "floor_paths.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = kFloorEdge;
  info.lpParameters = kFloorEdgeArguments;
  info.nShow = SW_SHOWNORMAL;
  ShellExecuteExW(&info);
  CoUninitialize();
  return 0;
}
