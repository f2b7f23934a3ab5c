/*
 * Calls the shortcut step by itself, without the rest of the launcher, and checks what it sets on
 * the link, where it saves it, and what it releases. CreateShortcut builds the two paths and
 * enters the apartment around the step, since COM objects need one. The failure cases stop the
 * step at successive points, and the checks in TearDown catch anything left unreleased.
 */
#include "launcher_test.h"

namespace {

class ShortcutTest : public LauncherTest {};

void CreateShortcut() {
  PathText copy = L"";
  PathText folder = L"";
  ComposePath(copy, kPathChars, kInstallFolder.c_str(), L"tovik-sources.exe");
  ComposePath(folder, kPathChars, kLocalAppData.c_str(), L"tovik-sources");
  OsCoInitializeEx(kCoInitApartmentThreaded);
  CreateStartMenuShortcut(copy, folder);
  OsCoUninitialize();
}

TEST_F(ShortcutTest, ShortcutTargetsTheInstalledCopyAndIsSavedToTheProgramsFolder) {
  CreateShortcut();

  EXPECT_EQ(fake.linkSetters,
            (std::vector<std::wstring>{L"SetPath " + kInstalledCopy,
                                       L"SetWorkingDirectory " + kInstallFolder,
                                       L"SetDescription tovik sources"}));
  EXPECT_EQ(fake.savedLinks, std::vector<std::wstring>{kShortcut + L" remember=1"});
  // The persist interface was obtained from the link, and is released before it.
  EXPECT_EQ(CallsStartingWith(L"Release"),
            (std::vector<std::wstring>{L"Release IPersistFile", L"Release IShellLinkW"}));
}

struct ShortcutFailureCase {
  const char* name;
  void (*breakAccount)();
  // These follow the step's progress, so once one is false the later ones are too.
  bool creationTried, linkObtained, saved;
};

class ShortcutFailureTest : public LauncherTest,
                            public ::testing::WithParamInterface<ShortcutFailureCase> {};

// TearDown fails the test if anything obtained was not released or freed.
TEST_P(ShortcutFailureTest, EndsTheStepAndReleasesWhatWasObtained) {
  const ShortcutFailureCase& c = GetParam();
  c.breakAccount();

  CreateShortcut();

  EXPECT_EQ(CallsStartingWith(L"CoCreateInstance").size(), c.creationTried ? 1u : 0u);
  EXPECT_EQ(fake.savedLinks.size(), c.saved ? 1u : 0u);
  EXPECT_EQ(CallsStartingWith(L"Release IShellLinkW").size(), c.linkObtained ? 1u : 0u);
}

// At 242 characters the shortcut's path would be 242 + 1 + 17 = 260, one too many, so the step
// ends before it creates an object. Without a persist interface the link already exists, and must
// still be released.
INSTANTIATE_TEST_SUITE_P(
    FailurePoints, ShortcutFailureTest,
    ::testing::Values(
        ShortcutFailureCase{"no_programs_folder",
                            [] { fake.knownFolders.erase(kProgramsFolder); }, false, false,
                            false},
        ShortcutFailureCase{"shortcut_path_too_long",
                            [] { fake.knownFolders[kProgramsFolder] = PathOfLength(L"C:", 242); },
                            false, false, false},
        ShortcutFailureCase{"object_creation_fails", [] { fake.apartmentFails = true; }, true,
                            false, false},
        ShortcutFailureCase{"no_persist_file", [] { fake.persistFileQueryFails = true; }, true,
                            true, false}),
    CaseName());

// The other side of the 242 case above: one character less and the link is saved under its whole
// name.
TEST_F(ShortcutTest, LongestShortcutPathThatFitsIsSaved) {
  std::wstring programs = PathOfLength(L"C:", 241);  // 241 + 1 + 17 = 259
  fake.knownFolders[kProgramsFolder] = programs;

  CreateShortcut();

  EXPECT_EQ(fake.savedLinks,
            std::vector<std::wstring>{programs + L"\\tovik sources.lnk remember=1"});
}

}  // namespace
