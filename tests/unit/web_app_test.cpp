/*
 * Checks how the launcher finds Edge, starts it on the web app, and falls back to the default
 * browser when that is not possible. Each test first sets up the shared fake system (files,
 * environment variables, forced start failures), then makes one call into the launcher, then reads
 * back the result and the calls the fake recorded. The search tests look at the path chosen and
 * the files probed; the start tests look at the exact arguments; the fallback tests look at the
 * message and browser calls and their order.
 */
#include "launcher_test.h"

namespace {

class WebAppTest : public LauncherTest {};

// The build's vault host, as it was configured.
const std::wstring kAddress = L"https://" TOVIK_TEST_VAULT_HOST "/app/all";
// The fake's text form of the whole call, compared as one string, so a change of verb, address,
// arguments or show value fails the test.
const std::wstring kBrowserCall = L"ShellExecute open " + kAddress + L" (none) (none) show=1";

struct EdgeSearchCase {
  const char* name;
  std::map<std::wstring, std::wstring> environment;
  // Full paths, not roots: entries already end in kEdgeUnderRoot. A folder entry puts a directory
  // where the executable would be.
  std::vector<std::wstring> edgeFiles, edgeFolders;
  std::wstring expected;  // empty: none found
};

class EdgeSearchTest : public LauncherTest, public ::testing::WithParamInterface<EdgeSearchCase> {};

TEST_P(EdgeSearchTest, TakesTheFirstRootThatHoldsAnEdgeFile) {
  const EdgeSearchCase& c = GetParam();
  // The fixture starts with an Edge already installed, which could answer the search in place of
  // the files of the case.
  fake.files.clear();
  fake.environment = c.environment;
  for (const std::wstring& file : c.edgeFiles) AddFile(file, "edge");
  for (const std::wstring& folder : c.edgeFolders) AddFolder(folder);
  // Starts non-empty so that a failed search has to empty the buffer: with nothing found, the
  // expected path is L"".
  PathText candidate = L"stale";

  bool found = FindEdgeExecutable(candidate);

  EXPECT_EQ(found, !c.expected.empty());
  EXPECT_EQ(Str(candidate), c.expected);
  // Only a whole variable's value ever becomes a candidate.
  for (const std::wstring& probe : CallsStartingWith(L"GetFileAttributes ")) {
    // Stays false if no variable yields this exact probe, so a path cut short or built from a
    // fixed folder fails. With an empty environment, a single probe is enough to fail.
    bool fromAWholeValue = false;
    for (const auto& [name, value] : c.environment)
      fromAWholeValue |=
          value.size() < kPathChars && probe == L"GetFileAttributes " + value + kEdgeUnderRoot;
    EXPECT_TRUE(fromAWholeValue) << Narrow(probe);
  }
}

// These constants build on each other and are initialised in order of definition, so the roots
// must stay above kAllRoots.
const std::wstring kPF = L"C:\\Program Files";
const std::wstring kPF86 = L"C:\\Program Files (x86)";
const std::wstring kUser = L"C:\\Users\\ana\\AppData\\Local";
const std::map<std::wstring, std::wstring> kAllRoots = {
    {L"ProgramFiles", kPF}, {L"ProgramFiles(x86)", kPF86}, {L"LOCALAPPDATA", kUser}};
// One character over the 259 that the sum below allows for a path, so the value is too long before
// anything is appended.
const std::wstring kTooLongRoot = PathOfLength(L"C:", 260);
const std::wstring kRootTooLongToCompose = PathOfLength(L"C:", 222);  // 222 + 1 + 37 > 259

// Several cases plant a file that only a wrong search would find. The too-long variable has an
// Edge under its first 259 characters, so using a truncated value would return that path instead
// of the per-user one. Without the 32-bit variable, or without any variable, a file in the usual
// folder must still be ignored. A directory called msedge.exe does not count as a hit: the search
// moves on to the next root, or reports failure if none is left.
INSTANTIATE_TEST_SUITE_P(
    Roots, EdgeSearchTest,
    ::testing::Values(
        EdgeSearchCase{"machine_wide_first", kAllRoots,
                       {kPF + kEdgeUnderRoot, kPF86 + kEdgeUnderRoot, kUser + kEdgeUnderRoot}, {},
                       kPF + kEdgeUnderRoot},
        EdgeSearchCase{"only_32_bit_folder", kAllRoots, {kPF86 + kEdgeUnderRoot}, {},
                       kPF86 + kEdgeUnderRoot},
        EdgeSearchCase{"only_per_user", kAllRoots, {kUser + kEdgeUnderRoot}, {},
                       kUser + kEdgeUnderRoot},
        EdgeSearchCase{"folder_named_msedge_exe_skipped", kAllRoots, {kPF86 + kEdgeUnderRoot},
                       {kPF + kEdgeUnderRoot}, kPF86 + kEdgeUnderRoot},
        EdgeSearchCase{"no_32_bit_variable",
                       {{L"ProgramFiles", kPF}, {L"LOCALAPPDATA", kUser}},
                       {kPF86 + kEdgeUnderRoot, kUser + kEdgeUnderRoot}, {},
                       kUser + kEdgeUnderRoot},
        EdgeSearchCase{"empty_variable_skipped",
                       {{L"ProgramFiles", L""}, {L"ProgramFiles(x86)", kPF86}},
                       {kPF86 + kEdgeUnderRoot}, {}, kPF86 + kEdgeUnderRoot},
        EdgeSearchCase{"variable_too_long_skipped",
                       {{L"ProgramFiles", kTooLongRoot}, {L"LOCALAPPDATA", kUser}},
                       {kTooLongRoot.substr(0, 259) + kEdgeUnderRoot, kUser + kEdgeUnderRoot}, {},
                       kUser + kEdgeUnderRoot},
        EdgeSearchCase{"composition_too_long_skipped",
                       {{L"ProgramFiles", kRootTooLongToCompose}, {L"LOCALAPPDATA", kUser}},
                       {kUser + kEdgeUnderRoot}, {}, kUser + kEdgeUnderRoot},
        EdgeSearchCase{"nowhere", kAllRoots, {}, {kPF + kEdgeUnderRoot}, L""},
        EdgeSearchCase{"no_variables_at_all", {}, {kPF + kEdgeUnderRoot}, {}, L""}),
    CaseName());

TEST_F(WebAppTest, AVariableTooLongIsSkippedWhateverItLeftInTheBuffer) {
  fake.environment[L"ProgramFiles"] = kTooLongRoot;
  // A search that ignored the failed read and used the buffer would find the Edge planted under
  // this folder.
  fake.junk = std::wstring(L"C:\\Program Files") + L'\0';  // a plausible folder, terminated
  AddFile(L"C:\\Program Files" + kEdgeUnderRoot, "edge");
  AddFile(kUser + kEdgeUnderRoot, "edge");
  // Leaves the per-user root as the next one that can give a hit.
  fake.environment.erase(L"ProgramFiles(x86)");
  PathText candidate = L"";

  EXPECT_TRUE(FindEdgeExecutable(candidate));

  EXPECT_EQ(Str(candidate), kUser + kEdgeUnderRoot);
}

TEST_F(WebAppTest, EdgeStartsWithTheAppArgumentsAndNoMessage) {
  OpenWebAppWithProfile(L"C:\\Users\\ana\\AppData\\Local\\tovik-sources\\edge-profile");

  // Must be an ASSERT, since the next line indexes the first element.
  ASSERT_EQ(fake.shellExecuteExCalls.size(), 1u);
  const FakeShellStart& start = fake.shellExecuteExCalls[0];
  // Equality also rejects extra flags: the mask has to be exactly 0x500.
  EXPECT_EQ(start.mask, 0x100u | 0x400u);  // no async start, no error box of the shell's
  EXPECT_EQ(start.verb, L"open");
  EXPECT_EQ(start.file, kSystemEdge);
  EXPECT_EQ(start.parameters,
            L"--app=" + kAddress +
                L" --user-data-dir=\"C:\\Users\\ana\\AppData\\Local\\tovik-sources\\edge-profile\"");
  EXPECT_FALSE(start.hasDirectory);
  EXPECT_EQ(start.show, 1);
  EXPECT_TRUE(CallsStartingWith(L"MessageBox").empty());
  EXPECT_TRUE(CallsStartingWith(L"ShellExecute open").empty());
}

// Without the quotes, the command line would split at the spaces in "Ana Maria" and "App Data",
// and Edge would get a cut-off profile path.
TEST_F(WebAppTest, ProfileFolderWithSpacesStaysOneQuotedArgument) {
  OpenWebAppWithProfile(L"C:\\Users\\Ana Maria\\App Data\\tovik-sources\\edge-profile");

  ASSERT_EQ(fake.shellExecuteExCalls.size(), 1u);
  EXPECT_EQ(fake.shellExecuteExCalls[0].parameters,
            L"--app=" + kAddress +
                L" --user-data-dir=\"C:\\Users\\Ana Maria\\App Data\\tovik-sources\\edge-profile\"");
}

struct FallbackCase {
  const char* name;
  bool edgeInstalled, profilePresent, startFails;
  // 0 when the launcher gives up before trying Edge, 1 when the start itself fails; a second try
  // would break the count.
  size_t edgeStartsTried;
};

class FallbackTest : public LauncherTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(FallbackTest, ShowsTheMessageThenOpensTheDefaultBrowser) {
  const FallbackCase& c = GetParam();
  // Files are keyed by their folded path, so the erase has to fold the constant in the same way.
  if (!c.edgeInstalled) fake.files.erase(FoldPath(kSystemEdge));
  fake.edgeStartFails = c.startFails;
  // An empty path is how OpenWebApp is told that there is no profile folder.
  PathText profile = L"";
  if (c.profilePresent) ComposePath(profile, kPathChars, kInstallFolder.c_str(), L"edge-profile");

  OpenWebApp(profile);

  EXPECT_EQ(fake.shellExecuteExCalls.size(), c.edgeStartsTried);
  std::vector<std::wstring> shown = CallsStartingWith(L"MessageBox");
  std::vector<std::wstring> opened = CallsStartingWith(L"ShellExecute open");
  // Comparing whole lists checks the text and also that there was exactly one message; the browser
  // call below is held to the same rule.
  ASSERT_EQ(shown, std::vector<std::wstring>{kFallbackText});
  ASSERT_EQ(opened, std::vector<std::wstring>{kBrowserCall});
  EXPECT_EQ(fake.calls.back(), kBrowserCall) << "the browser opens after the message, last";
}

INSTANTIATE_TEST_SUITE_P(Causes, FallbackTest,
                         ::testing::Values(FallbackCase{"edge_not_found", false, true, false, 0},
                                           FallbackCase{"profile_absent", true, false, false, 0},
                                           FallbackCase{"edge_start_failed", true, true, true, 1}),
                         CaseName());

// A start failure leads to the fallback, not to the next root: the per-user Edge is present, yet
// the only probe is the one under Program Files, followed by one start and one message.
TEST_F(WebAppTest, AFirstHitThatCannotStartEndsTheSearch) {
  AddFile(L"C:\\Program Files" + kEdgeUnderRoot, "blocked by policy");
  AddFile(kLocalAppData + kEdgeUnderRoot, "edge");
  fake.edgeStartFails = true;

  OpenWebAppWithProfile(kProfileFolder);

  EXPECT_EQ(CallsStartingWith(L"GetFileAttributes"),
            std::vector<std::wstring>{L"GetFileAttributes C:\\Program Files" + kEdgeUnderRoot});
  EXPECT_EQ(fake.shellExecuteExCalls.size(), 1u);
  EXPECT_EQ(CallsStartingWith(L"MessageBox").size(), 1u);
}

}  // namespace
