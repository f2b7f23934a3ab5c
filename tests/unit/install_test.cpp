#include "launcher_test.h"

namespace {

struct Installed {
  PathText ownPath = L"";
  PathText installFolder = L"";
  PathText installedCopy = L"";
  PathText profileFolder = L"";
};

Installed RunInstallation() {
  Installed result;
  InstallSelf(result.ownPath, result.installFolder, result.installedCopy);
  if (IsPresent(result.installFolder)) PrepareProfileFolder(result.installFolder, result.profileFolder);
  return result;
}

struct OwnPathCase {
  const char* name;
  size_t length;  // 0: the module name cannot be read at all
  bool accepted;
};

class OwnPathTest : public LauncherTest, public ::testing::WithParamInterface<OwnPathCase> {};

TEST_P(OwnPathTest, IsAcceptedOnlyWhenItFitsWhole) {
  if (GetParam().length == 0) {
    fake.moduleFileNameFails = true;
  } else {
    fake.moduleFileName = PathOfLength(L"C:\\Users\\ana\\Downloads", GetParam().length);
    AddFile(fake.moduleFileName, "launcher");
  }

  Installed result = RunInstallation();

  EXPECT_EQ(IsPresent(result.ownPath), GetParam().accepted);
  EXPECT_EQ(IsPresent(result.installFolder), GetParam().accepted);
  EXPECT_EQ(IsPresent(result.installedCopy), GetParam().accepted);
  EXPECT_EQ(IsFile(kInstalledCopy), GetParam().accepted);
  if (!GetParam().accepted) EXPECT_TRUE(CallsStartingWith(L"SHGetKnownFolderPath").empty());
}

INSTANTIATE_TEST_SUITE_P(Counts, OwnPathTest,
                         ::testing::Values(OwnPathCase{"ordinary", 60, true},
                                           OwnPathCase{"longest", 259, true},
                                           OwnPathCase{"cut", 260, false},
                                           OwnPathCase{"far_too_long", 400, false},
                                           OwnPathCase{"unreadable", 0, false}),
                         CaseName());

struct CopyCase {
  const char* name;
  std::wstring localAppData;
  std::wstring ownPath;  // relative to nothing: the full path the launcher runs from
  bool copyAttempted;
};

class CopyDecisionTest : public LauncherTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyDecisionTest, CopiesUnlessRunningAsTheInstalledCopy) {
  const CopyCase& c = GetParam();
  fake.knownFolders[kLocalAppDataFolder] = c.localAppData;
  AddFolder(c.localAppData);
  fake.moduleFileName = c.ownPath;
  AddFile(c.ownPath, "launcher");

  RunInstallation();

  EXPECT_EQ(CallsStartingWith(L"CopyFile").size(), c.copyAttempted ? 1u : 0u);
}

const std::wstring kAccented = L"C:\\Users\\\u00c9lise\\AppData\\Local";

INSTANTIATE_TEST_SUITE_P(
    Spellings, CopyDecisionTest,
    ::testing::Values(
        CopyCase{"from_downloads", kLocalAppData, kDownloaded, true},
        CopyCase{"installed_copy_itself", kLocalAppData, kInstalledCopy, false},
        CopyCase{"installed_copy_other_case", kLocalAppData,
                 L"c:\\USERS\\Ana\\appdata\\LOCAL\\Tovik-Sources\\TOVIK-SOURCES.EXE", false},
        CopyCase{"accented_installed_copy", kAccented,
                 kAccented + L"\\tovik-sources\\tovik-sources.exe", false},
        // Only A-Z fold: a different case of another letter counts as another path.
        CopyCase{"accented_letter_other_case", kAccented,
                 L"C:\\Users\\\u00e9lise\\AppData\\Local\\tovik-sources\\tovik-sources.exe", true},
        CopyCase{"short_name_spelling", kLocalAppData,
                 L"C:\\Users\\ana\\AppData\\Local\\TOVIK-~1\\TOVIK-~1.EXE", true}),
    CaseName());

TEST_F(LauncherTest, CopyReplacesAnOlderInstalledCopyWithTheRunningFile) {
  AddFile(kInstalledCopy, "launcher v1");

  RunInstallation();

  EXPECT_EQ(ContentsOf(kInstalledCopy), "launcher v2");
  EXPECT_EQ(CallsStartingWith(L"CopyFile"),
            std::vector<std::wstring>{L"CopyFile " + kDownloaded + L" -> " + kInstalledCopy});
}

TEST_F(LauncherTest, AnInstalledCopyInUseStaysAsItIs) {
  AddFile(kInstalledCopy, "launcher v1");
  fake.filesInUse.insert(FoldPath(kInstalledCopy));

  Installed result = RunInstallation();

  EXPECT_EQ(ContentsOf(kInstalledCopy), "launcher v1");
  EXPECT_EQ(Str(result.installedCopy), kInstalledCopy);
}

struct LocalAppDataCase {
  const char* name;
  size_t length;
  bool installFolder, installedCopy, profileFolder;
};

class LocalAppDataLengthTest : public LauncherTest,
                               public ::testing::WithParamInterface<LocalAppDataCase> {};

// The install folder adds 14 characters, the profile 27 and the installed copy 32.
TEST_P(LocalAppDataLengthTest, MakesWhatFitsAndNothingElse) {
  const LocalAppDataCase& c = GetParam();
  std::wstring localAppData = PathOfLength(L"C:\\Users\\ana", c.length);
  fake.knownFolders[kLocalAppDataFolder] = localAppData;
  AddFolder(localAppData);
  std::wstring folder = localAppData + L"\\tovik-sources";

  Installed result = RunInstallation();

  EXPECT_EQ(IsPresent(result.ownPath), c.installFolder);
  EXPECT_EQ(IsPresent(result.installFolder), c.installFolder);
  EXPECT_EQ(IsPresent(result.installedCopy), c.installedCopy);
  EXPECT_EQ(IsPresent(result.profileFolder), c.profileFolder);
  EXPECT_EQ(IsFolder(folder), c.installFolder);
  EXPECT_EQ(IsFile(folder + L"\\tovik-sources.exe"), c.installedCopy);
  EXPECT_EQ(IsFolder(folder + L"\\edge-profile"), c.profileFolder);
  EXPECT_EQ(CallsStartingWith(L"CreateDirectory").size(),
            (c.installFolder ? 1u : 0u) + (c.profileFolder ? 1u : 0u));
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, LocalAppDataLengthTest,
    ::testing::Values(LocalAppDataCase{"everything_fits", 227, true, true, true},
                      LocalAppDataCase{"copy_does_not_fit", 228, true, false, true},
                      LocalAppDataCase{"profile_just_fits", 232, true, false, true},
                      LocalAppDataCase{"profile_does_not_fit", 233, true, false, false},
                      LocalAppDataCase{"folder_just_fits", 245, true, false, false},
                      LocalAppDataCase{"folder_does_not_fit", 246, false, false, false},
                      LocalAppDataCase{"cut_by_the_shell", 300, false, false, false}),
    CaseName());

TEST_F(LauncherTest, LocalAppDataThatCannotBeResolvedInstallsNothing) {
  fake.knownFolders.erase(kLocalAppDataFolder);

  Installed result = RunInstallation();

  EXPECT_FALSE(IsPresent(result.ownPath));
  EXPECT_FALSE(IsPresent(result.installFolder));
  EXPECT_FALSE(IsPresent(result.installedCopy));
  EXPECT_TRUE(CallsStartingWith(L"CreateDirectory").empty());
}

TEST_F(LauncherTest, ProfileFolderTextStaysWhenItsFolderCannotBeMade) {
  // The known folder names a place that does not exist, so no folder can be made under it.
  fake.knownFolders[kLocalAppDataFolder] = L"D:\\gone\\Local";

  Installed result = RunInstallation();

  EXPECT_EQ(Str(result.profileFolder), L"D:\\gone\\Local\\tovik-sources\\edge-profile");
  EXPECT_FALSE(IsFolder(result.profileFolder));
}

}  // namespace
