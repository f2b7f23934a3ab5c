// Bounded wide formatting and case-insensitive comparison from the C run time. %ls inserts a
// wide text on every run time. The Windows build calls the system run time's own formatter
// rather than the toolchain's larger ISO one.
#pragma once

#include <cwchar>
#ifndef _WIN32
#include <wchar.h>
#endif

// The number of characters written without the terminator, or -1 when the text and its
// terminator do not fit; the output is then empty.
template <typename... Texts>
int FormatText(wchar_t* output, int capacity, const wchar_t* pattern, Texts... texts) {
#ifdef _WIN32
  const int written = _snwprintf(output, capacity, pattern, texts...);
#else
  const int written = std::swprintf(output, capacity, pattern, texts...);
#endif
  // On a text that does not fit, glibc returns -1; msvcrt returns -1, or the capacity when only
  // the terminator is missing, and leaves part of the text behind.
  if (written < 0 || written >= capacity) {
    output[0] = L'\0';
    return -1;
  }
  return written;
}

// In the C locale, which the launcher never changes, this folds the letters A-Z only.
inline int CompareIgnoringAsciiCase(const wchar_t* left, const wchar_t* right) {
#ifdef _WIN32
  return _wcsicmp(left, right);
#else
  return wcscasecmp(left, right);
#endif
}
