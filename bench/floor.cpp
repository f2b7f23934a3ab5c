// The least a launcher can do: enter the apartment, start Edge, leave. The benchmark times
// tovik-sources.exe against it. Edge's path and arguments come from the environment
// (TOVIK_FLOOR_EDGE, TOVIK_FLOOR_ARGUMENTS), so both programs start the same thing.
#include <windows.h>
#include <shellapi.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t edge[MAX_PATH];
  wchar_t arguments[1024];
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (GetEnvironmentVariableW(L"TOVIK_FLOOR_EDGE", edge, MAX_PATH) - 1 < MAX_PATH - 1 &&
      GetEnvironmentVariableW(L"TOVIK_FLOOR_ARGUMENTS", arguments, 1024) - 1 < 1024 - 1) {
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = edge;
    info.lpParameters = arguments;
    info.nShow = SW_SHOWNORMAL;
    ShellExecuteExW(&info);
  }
  CoUninitialize();
  return 0;
}
