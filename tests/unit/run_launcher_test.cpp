/*
 * Runs the launcher from start to finish and checks how its phases depend on each other. The call
 * log shows the order: the library search is confined, the COM apartment is entered, the copy and
 * profile folder are made, the shortcut is written, Edge is started, and the apartment is left.
 * The failure cases break one part of the account, or several, and check that later phases are
 * skipped just where they need what is absent. The launcher returns 0 even then.
 */
#include <algorithm>

#include "launcher_test.h"

namespace {

class RunLauncherTest : public LauncherTest {};

// Whether a profile folder was made, wherever the run's local app data is.
bool AProfileFolderWasMade() {
  // Compared as it stands with the folded keys of the file table, so it must be spelled the way
  // FoldPath leaves it.
  const std::wstring leaf = L"\\tovik-sources\\edge-profile";
  // The size test comes first because the subtraction after it would wrap round for a path shorter
  // than the leaf.
  for (const auto& [path, node] : fake.files)
    if (node.directory && path.size() > leaf.size() &&
        path.compare(path.size() - leaf.size(), leaf.size(), leaf) == 0)
      return true;
  return false;
}

TEST_F(RunLauncherTest, FirstStartInstallsWritesTheShortcutAndStartsEdgeInsideTheApartment) {
  EXPECT_EQ(RunLauncher(), 0);

  EXPECT_EQ(ContentsOf(kInstalledCopy), "launcher v2");
  EXPECT_TRUE(IsFolder(kProfileFolder));
  EXPECT_EQ(fake.savedLinks, std::vector<std::wstring>{kShortcut + L" remember=1"});
  ASSERT_EQ(fake.shellExecuteExCalls.size(), 1u);
  EXPECT_TRUE(CallsStartingWith(L"MessageBox").empty());
  // Stops the test here if the log is too short, because the next lines index into it.
  ASSERT_GE(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[0], kSystem32OnlyLibrarySearch);
  EXPECT_EQ(fake.calls[1], L"CoInitializeEx 0x2") << "a single-threaded apartment";
  EXPECT_EQ(fake.calls.back(), L"CoUninitialize");
  // Being first or last does not rule out a repeat, so the counts check that each of these calls
  // happens once.
  EXPECT_EQ(CallsStartingWith(L"SetDefaultDllDirectories").size(), 1u);
  EXPECT_EQ(CallsStartingWith(L"CoInitializeEx").size(), 1u);
  EXPECT_EQ(CallsStartingWith(L"CoUninitialize").size(), 1u);
}

TEST_F(RunLauncherTest, PhasesRunInOrder) {
  RunLauncher();

  // Where each step first happens; a repeated harmless call changes nothing here.
  auto first = [](const std::wstring& call) {
    for (size_t i = 0; i < fake.calls.size(); ++i)
      if (fake.calls[i] == call) return i;
    // Stands for a step that never happened.
    return fake.calls.size();
  };
  std::vector<size_t> steps = {first(L"CreateDirectory " + kInstallFolder),
                               first(L"CopyFile " + kDownloaded + L" -> " + kInstalledCopy),
                               first(L"CreateDirectory " + kProfileFolder),
                               first(L"Save " + kShortcut),
                               first(L"ShellExecuteEx " + kSystemEdge + L" --app=https://" +
                                     Str(L"" TOVIK_TEST_VAULT_HOST) + L"/app/all --user-data-dir=\"" +
                                     kProfileFolder + L"\"")};
  // Sorting alone would not notice an absent last step: its position is the log's size, which
  // still sorts after the others.
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_LT(steps[i], fake.calls.size()) << "step " << i;
  EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
}

TEST_F(RunLauncherTest, StartThroughTheInstalledCopyCopiesNothingAndRewritesTheShortcut) {
  RunLauncher();
  // Just these two logs are emptied. The Edge starts are kept, which is why the count below is 2,
  // one from each run.
  fake.calls.clear();
  fake.savedLinks.clear();
  fake.moduleFileName = kInstalledCopy;

  EXPECT_EQ(RunLauncher(), 0);

  EXPECT_EQ(fake.calls.front(), kSystem32OnlyLibrarySearch);
  EXPECT_TRUE(CallsStartingWith(L"CopyFile").empty());
  EXPECT_EQ(fake.savedLinks, std::vector<std::wstring>{kShortcut + L" remember=1"});
  EXPECT_EQ(fake.shellExecuteExCalls.size(), 2u);
}

struct GateCase {
  const char* name;
  void (*breakAccount)();
  // `profileAttempted` is judged by a folder having been made, and `shortcutAttempted` by the
  // Programs folder having been asked for, so neither says that a shortcut was saved.
  bool profileAttempted, shortcutAttempted, edgeStarted;
};

class GateTest : public LauncherTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(GateTest, LaterPhasesSkipOnlyWhatAnEarlierFailureLeftAbsent) {
  const GateCase& c = GetParam();
  c.breakAccount();

  EXPECT_EQ(RunLauncher(), 0);

  EXPECT_EQ(fake.calls.front(), kSystem32OnlyLibrarySearch);
  EXPECT_EQ(AProfileFolderWasMade(), c.profileAttempted);
  EXPECT_EQ(!CallsStartingWith(L"SHGetKnownFolderPath Programs").empty(), c.shortcutAttempted);
  // Edge and the fallback exclude each other: either Edge is started once, or there is one message
  // and one default-browser start.
  EXPECT_EQ(fake.shellExecuteExCalls.size(), c.edgeStarted ? 1u : 0u);
  EXPECT_EQ(CallsStartingWith(L"MessageBox").size(), c.edgeStarted ? 0u : 1u);
  EXPECT_EQ(CallsStartingWith(L"ShellExecute open").size(), c.edgeStarted ? 0u : 1u);
  EXPECT_EQ(fake.calls.back(), L"CoUninitialize");
}

// At 230 characters the copy's path would be 230 + 32 = 262 and does not fit, while the profile's
// is 257 and does. Edge therefore starts, but with no copy to point to the shortcut is not
// attempted. A lost Programs folder or COM stops the shortcut alone.
INSTANTIATE_TEST_SUITE_P(
    Failures, GateTest,
    ::testing::Values(
        GateCase{"own_path_cut", [] { fake.moduleFileName = PathOfLength(L"C:", 300); },
                 false, false, false},
        GateCase{"no_local_app_data", [] { fake.knownFolders.erase(kLocalAppDataFolder); },
                 false, false, false},
        GateCase{"installed_copy_too_long",
                 [] {
                   std::wstring longer = PathOfLength(L"C:\\Users\\ana\\AppData", 230);
                   fake.knownFolders[kLocalAppDataFolder] = longer;
                   AddFolder(longer);
                 },
                 true, false, true},
        GateCase{"no_programs_folder", [] { fake.knownFolders.erase(kProgramsFolder); }, true,
                 true, true},
        GateCase{"com_unavailable", [] { fake.apartmentFails = true; }, true, true, true},
        GateCase{"everything_fails",
                 [] {
                   fake.moduleFileNameFails = true;
                   fake.knownFolders.clear();
                   fake.environment.clear();
                   fake.apartmentFails = true;
                 },
                 false, false, false}),
    CaseName());

// The GateTest case for COM sees the shortcut attempted; this one shows that the attempt saves
// nothing and that the installed copy is unaffected.
TEST_F(RunLauncherTest, ComUnavailableWritesNoShortcut) {
  fake.apartmentFails = true;

  RunLauncher();

  EXPECT_TRUE(fake.savedLinks.empty());
  EXPECT_TRUE(IsFile(kInstalledCopy));
}

}  // namespace
