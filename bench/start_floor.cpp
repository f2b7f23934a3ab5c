// The start-only floor: enter the apartment, start Edge with the launcher's arguments, leave.
#include "start_edge.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  StartEdge();
  CoUninitialize();
  return 0;
}
