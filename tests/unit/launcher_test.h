// The common start for the unit tests: an ordinary Windows account, with the launcher saved
// in Downloads and Edge where Windows puts it, and the checks every run must pass.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fake_windows.h"
#include "launcher.h"

inline const std::wstring kLocalAppData = L"C:\\Users\\ana\\AppData\\Local";
inline const std::wstring kInstallFolder = kLocalAppData + L"\\tovik-sources";
inline const std::wstring kInstalledCopy = kInstallFolder + L"\\tovik-sources.exe";
inline const std::wstring kProfileFolder = kInstallFolder + L"\\edge-profile";
inline const std::wstring kPrograms =
    L"C:\\Users\\ana\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs";
inline const std::wstring kShortcut = kPrograms + L"\\tovik sources.lnk";
inline const std::wstring kDownloaded = L"C:\\Users\\ana\\Downloads\\tovik-sources.exe";
inline const std::wstring kEdgeUnderRoot = L"\\Microsoft\\Edge\\Application\\msedge.exe";
inline const std::wstring kSystemEdge = L"C:\\Program Files (x86)" + kEdgeUnderRoot;
// Library search confined to System32 (LOAD_LIBRARY_SEARCH_SYSTEM32).
inline const std::wstring kSystem32OnlyLibrarySearch = L"SetDefaultDllDirectories 0x800";
inline const std::wstring kFallbackText =
    L"MessageBox tovik sources | Microsoft Edge is required for the Windows app window. "
    L"Opening the vault in your default browser instead. | style=64";

// A path of exactly `length` characters: `prefix`, a backslash, and as many x as it takes.
inline std::wstring PathOfLength(const std::wstring& prefix, size_t length) {
  return prefix + L"\\" + std::wstring(length - prefix.size() - 1, L'x');
}

inline std::wstring Str(const wchar_t* text) { return std::wstring(text); }

// Parameterised cases carry a name, which names the test.
struct CaseName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return info.param.name;
  }
};

inline void OpenWebAppWithProfile(const std::wstring& profile) {
  PathText profileFolder = L"";
  profile.copy(profileFolder, kPathChars - 1);
  OpenWebApp(profileFolder);
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFakeWindows();
    fake.moduleFileName = kDownloaded;
    AddFile(kDownloaded, "launcher v2");
    fake.knownFolders[kLocalAppDataFolder] = kLocalAppData;
    fake.knownFolders[kProgramsFolder] = kPrograms;
    AddFolder(kLocalAppData);
    AddFolder(kPrograms);
    fake.environment[L"ProgramFiles"] = L"C:\\Program Files";
    fake.environment[L"ProgramFiles(x86)"] = L"C:\\Program Files (x86)";
    fake.environment[L"LOCALAPPDATA"] = kLocalAppData;
    AddFile(kSystemEdge, "edge");
  }

  void TearDown() override {
    EXPECT_EQ(fake.shellTextsOutstanding, 0) << "a known-folder text was not freed";
    EXPECT_EQ(fake.linksOutstanding, 0) << "an IShellLinkW was not released";
    EXPECT_EQ(fake.persistFilesOutstanding, 0) << "an IPersistFile was not released";
    EXPECT_TRUE(fake.faults.empty()) << Narrow(fake.faults.empty() ? L"" : fake.faults[0]);
  }

  static std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }
};
