// How both floor programs start Edge: as the launcher does, with its arguments.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include "floor_paths.h"

inline void StartEdge() {
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = kFloorEdge;
  info.lpParameters = kFloorEdgeArguments;
  info.nShow = SW_SHOWNORMAL;
  ShellExecuteExW(&info);
}
