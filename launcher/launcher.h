// The launcher's phases and the path-text helpers they share.
#pragma once

#include "windows_ops.h"

constexpr int kPathChars = 260;
constexpr int kArgumentChars = 1024;

// A path text is empty when absent; every phase tests presence this way alone.
using PathText = wchar_t[kPathChars];

inline bool IsPresent(const wchar_t* text) { return text[0] != L'\0'; }

int ComposePath(wchar_t* output, int capacity, const wchar_t* base, const wchar_t* leaf);
bool GetKnownFolderText(KnownFolder folder, PathText& output);

void InstallSelf(PathText& ownPath, PathText& installFolder, PathText& installedCopy);
void PrepareProfileFolder(const PathText& installFolder, PathText& profileFolder);
void CreateStartMenuShortcut(const PathText& installedCopy, const PathText& installFolder);
bool FindEdgeExecutable(PathText& candidate);
void OpenInDefaultBrowser();
void OpenWebApp(const PathText& profileFolder);

int RunLauncher();
