/*
 * Builds bounded path texts: two parts joined by a backslash, or a known folder's path copied out
 * of shell memory.
 */
#include <cwchar>

#include "launcher.h"
#include "text_format.h"
#include "windows_ops.h"

int ComposePath(wchar_t* output, int capacity, const wchar_t* base, const wchar_t* leaf) {
  return FormatText(output, capacity, L"%ls\\%ls", base, leaf);
}

bool GetKnownFolderText(KnownFolder folder, PathText& output) {
  wchar_t* shellText = nullptr;
  const long result = OsSHGetKnownFolderPath(folder, &shellText);
  if (result >= 0) {
    std::wcsncpy(output, shellText, kPathChars - 1);
    // wcsncpy adds no terminator when the source fills all 259 characters.
    output[kPathChars - 1] = L'\0';
  } else {
    output[0] = L'\0';
  }
  OsCoTaskMemFree(shellText);
  return result >= 0;
}
