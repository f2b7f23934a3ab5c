/*
 * Runs the launcher against the in-memory Windows and checks what it installs under local app
 * data: the copy of itself, the profile folder, and the copy's attributes and download mark. The
 * tests adjust the ordinary account that LauncherTest sets up, run the launcher once, then read
 * the global `fake`, whose file table shows the outcome and whose call log shows what was tried.
 * Changes to the account must come before the run, because the launcher looks things up as it
 * goes. Many cases sit on either side of 259 characters, the longest path that fits with its
 * terminator in 260.
 */
#include <set>

#include "launcher_test.h"

namespace {

class InstallTest : public LauncherTest {};

// What the later steps and the user see of a whole run: where the shortcut points, which
// profile Edge is handed, and whether the run fell back to the default browser.
struct Seen {
  std::wstring shortcutTarget;  // empty: no shortcut saved
  std::wstring edgeProfile;     // empty: Edge not started
  bool fellBack = false;
};

// Performs the whole run itself, so the account must be ready before this is called, and a second
// call would add to the same logs.
Seen RunAndSee() {
  RunLauncher();
  Seen seen;
  // A path set on a link that was never saved does not count as a target. The 8 cut off is the
  // length of "SetPath ", and if the path was set twice the later one wins.
  if (!fake.savedLinks.empty())
    for (const std::wstring& setter : fake.linkSetters)
      if (setter.rfind(L"SetPath ", 0) == 0) seen.shortcutTarget = setter.substr(8);
  if (!fake.shellExecuteExCalls.empty()) {
    const std::wstring& parameters = fake.shellExecuteExCalls[0].parameters;
    const std::wstring option = L"--user-data-dir=\"";
    // The profile is the last thing in the parameters, so it runs from just after the opening
    // quote to just before the closing one, which the extra 1 drops.
    size_t begin = parameters.find(option) + option.size();
    seen.edgeProfile = parameters.substr(begin, parameters.size() - begin - 1);
  }
  seen.fellBack = !CallsStartingWith(L"MessageBox").empty();
  return seen;
}

// Every file and folder the stand-in holds below a folder.
std::set<std::wstring> Below(const std::wstring& folder) {
  std::set<std::wstring> found;
  // The closing backslash keeps out the folder itself and neighbours whose names merely begin the
  // same way. Results are folded paths, so callers must fold what they compare them with.
  std::wstring prefix = FoldPath(folder) + L"\\";
  for (const auto& [path, node] : fake.files)
    if (path.compare(0, prefix.size(), prefix) == 0) found.insert(path);
  return found;
}

struct OwnPathCase {
  const char* name;
  size_t length;  // 0: the module name cannot be read at all
  bool accepted;
};

class OwnPathTest : public LauncherTest, public ::testing::WithParamInterface<OwnPathCase> {};

// One flag settles the whole outcome: an accepted path gives the folder, the copy, the shortcut
// and the Edge profile, and a refused one gives none of these and the default browser instead.
TEST_P(OwnPathTest, IsAcceptedOnlyWhenItFitsWhole) {
  if (GetParam().length == 0) {
    fake.moduleFileNameFails = true;
  } else {
    fake.moduleFileName = PathOfLength(L"C:\\Users\\ana\\Downloads", GetParam().length);
    AddFile(fake.moduleFileName, "launcher");
  }

  Seen seen = RunAndSee();

  bool accepted = GetParam().accepted;
  EXPECT_EQ(IsFolder(kInstallFolder), accepted);
  EXPECT_EQ(IsFile(kInstalledCopy), accepted);
  EXPECT_EQ(seen.shortcutTarget, accepted ? kInstalledCopy : L"");
  EXPECT_EQ(seen.edgeProfile, accepted ? kProfileFolder : L"");
  EXPECT_EQ(seen.fellBack, !accepted);
  // A refused path stops the install before it even asks where local app data is.
  if (!accepted) EXPECT_TRUE(CallsStartingWith(L"SHGetKnownFolderPath").empty());
}

// At 259 characters the path and its terminator exactly fill 260. At 260 the name would be cut,
// and a cut name must not be used as the source of the copy.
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

// Counts attempts in the call log, not results, so a copy that was tried and failed would still
// show up here.
TEST_P(CopyDecisionTest, CopiesUnlessRunningAsTheInstalledCopy) {
  const CopyCase& c = GetParam();
  fake.knownFolders[kLocalAppDataFolder] = c.localAppData;
  AddFolder(c.localAppData);
  fake.moduleFileName = c.ownPath;
  AddFile(c.ownPath, "launcher");

  RunLauncher();

  EXPECT_EQ(CallsStartingWith(L"CopyFile").size(), c.copyAttempted ? 1u : 0u);
}

const std::wstring kAccented = L"C:\\Users\\\u00c9lise\\AppData\\Local";

// The decision rests on how the two paths are spelled, not on whether they name the same file.
// That is why a short-name spelling of the installed copy still leads to a copy attempt, while a
// mere A-Z case difference does not.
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

// SetUp gives the downloaded file the content "launcher v2", so finding v2 at the destination
// proves the older file was overwritten. Comparing the whole list also proves there was a single
// copy attempt.
TEST_F(InstallTest, CopyReplacesAnOlderInstalledCopyWithTheRunningFile) {
  AddFile(kInstalledCopy, "launcher v1");

  RunLauncher();

  EXPECT_EQ(ContentsOf(kInstalledCopy), "launcher v2");
  EXPECT_EQ(CallsStartingWith(L"CopyFile"),
            std::vector<std::wstring>{L"CopyFile " + kDownloaded + L" -> " + kInstalledCopy});
}

// A failed copy is not fatal: the older copy still serves as the shortcut's target and Edge still
// gets its profile.
TEST_F(InstallTest, AnInstalledCopyInUseStaysAsItIs) {
  AddFile(kInstalledCopy, "launcher v1");
  fake.filesInUse.insert(FoldPath(kInstalledCopy));

  Seen seen = RunAndSee();

  EXPECT_EQ(ContentsOf(kInstalledCopy), "launcher v1");
  EXPECT_EQ(seen.shortcutTarget, kInstalledCopy);
  EXPECT_EQ(seen.edgeProfile, kProfileFolder);
}

const std::wstring kMark = L"Zone.Identifier";
const std::string kDownloadMark = "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://tovik.com/\r\n";

// When `present` is false the other fields are not looked at.
struct OlderCopy {
  bool present;
  unsigned long attributes;
  bool marked, inUse;
};

// The first fields describe the account before the run, and those from `contents` on describe the
// installed copy after it.
struct RefreshCase {
  const char* name;
  size_t localAppDataLength;  // 0: the account's ordinary local app data
  bool startAsInstalledCopy;
  unsigned long downloadAttributes;
  OlderCopy older;
  // What the installed copy is afterwards.
  const char* contents;
  unsigned long attributes;
  bool marked;
  // Checked through the call log, because the final state alone cannot tell a removal that was
  // skipped from one that was tried and failed.
  bool markRemovalTried;
};

class RefreshTest : public LauncherTest, public ::testing::WithParamInterface<RefreshCase> {};

constexpr unsigned long kReadOnly = kFakeReadOnly;
constexpr unsigned long kHidden = kFakeHidden;
constexpr unsigned long kArchive = kFakeArchive;
constexpr unsigned long kPlain = kFileAttributeNormal;
constexpr OlderCopy kNoOlderCopy{false, 0, false, false};

// The stand-in copies streams and attributes and refuses read-only or hidden destinations, as
// Windows does; it fails the test on any attribute change or removal outside the installed
// copy and its mark.
TEST_P(RefreshTest, LeavesAPlainUnmarkedCopyAndTheDownloadAsItWas) {
  const RefreshCase& c = GetParam();
  std::wstring localAppData = kLocalAppData;
  if (c.localAppDataLength != 0) {
    localAppData = PathOfLength(L"C:\\Users\\ana", c.localAppDataLength);
    fake.knownFolders[kLocalAppDataFolder] = localAppData;
    AddFolder(localAppData);
  }
  std::wstring copy = localAppData + L"\\tovik-sources\\tovik-sources.exe";
  // Replaces the plain download from SetUp, so that its attributes and mark are there for the copy
  // to carry over.
  AddFile(kDownloaded, "launcher v2", c.downloadAttributes);
  AddStream(kDownloaded, kMark, kDownloadMark);
  if (c.older.present) {
    AddFile(copy, "launcher v1", c.older.attributes);
    if (c.older.marked) AddStream(copy, kMark, "[ZoneTransfer]\r\nZoneId=3\r\n");
    if (c.older.inUse) fake.filesInUse.insert(FoldPath(copy));
  }
  // Otherwise the module name stays the downloaded file, as SetUp left it.
  if (c.startAsInstalledCopy) fake.moduleFileName = copy;

  RunLauncher();

  ASSERT_TRUE(IsFile(copy));
  EXPECT_EQ(ContentsOf(copy), c.contents);
  EXPECT_EQ(AttributesOf(copy), c.attributes);
  EXPECT_EQ(HasStream(copy, kMark), c.marked);
  // Compares the full list of deletions, so removing anything besides the copy's own mark fails
  // the case.
  EXPECT_EQ(CallsStartingWith(L"DeleteFile"),
            c.markRemovalTried ? std::vector<std::wstring>{L"DeleteFile " + copy + L":" + kMark}
                               : std::vector<std::wstring>{});
  EXPECT_EQ(AttributesOf(kDownloaded), c.downloadAttributes);
  EXPECT_EQ(StreamOf(kDownloaded, kMark), kDownloadMark);
}

// The length cases add 32 for the copy's path and 16 for the mark. From 211 the mark's name is 211
// + 32 + 16 = 259 and fits; from 212 it is 260, so no removal is tried and the mark that came with
// the copy stays. From 227 the copy itself is 259 and is still made, but its mark's name would be
// 275. When the copy fails because the older one is in use, that older copy is still made plain
// and unmarked.
INSTANTIATE_TEST_SUITE_P(
    Copies, RefreshTest,
    ::testing::Values(
        RefreshCase{"marked_first_start", 0, false, kArchive, kNoOlderCopy, "launcher v2", kPlain,
                    false, true},
        RefreshCase{"marked_download_over_marked_older_copy", 0, false, kArchive,
                    {true, kArchive, true, false}, "launcher v2", kPlain, false, true},
        RefreshCase{"failed_copy_over_marked_older_copy", 0, false, kArchive,
                    {true, kArchive, true, true}, "launcher v1", kPlain, false, true},
        RefreshCase{"start_as_the_installed_copy", 0, true, kArchive,
                    {true, kReadOnly | kHidden, true, false}, "launcher v1", kReadOnly | kHidden,
                    true, false},
        RefreshCase{"read_only_download_first_start", 0, false, kReadOnly, kNoOlderCopy,
                    "launcher v2", kPlain, false, true},
        RefreshCase{"read_only_older_copy", 0, false, kArchive, {true, kReadOnly, true, false},
                    "launcher v2", kPlain, false, true},
        RefreshCase{"hidden_older_copy", 0, false, kArchive, {true, kHidden, false, false},
                    "launcher v2", kPlain, false, true},
        RefreshCase{"read_only_download_over_read_only_older_copy", 0, false, kReadOnly,
                    {true, kReadOnly | kHidden, true, false}, "launcher v2", kPlain, false, true},
        // The mark's name is the installed copy's and 16 more characters.
        RefreshCase{"mark_name_of_259", 211, false, kArchive, kNoOlderCopy, "launcher v2", kPlain,
                    false, true},
        RefreshCase{"mark_name_of_260", 212, false, kArchive, kNoOlderCopy, "launcher v2", kPlain,
                    true, false},
        RefreshCase{"installed_copy_of_259", 227, false, kArchive, kNoOlderCopy, "launcher v2",
                    kPlain, true, false}),
    CaseName());

// Every call that names the installed copy, in order.
std::vector<std::wstring> StepsOnTheInstalledCopy() {
  // Matching on the path's text also catches the mark, whose name begins with the copy's path.
  // None of the four names begins another, so a call is listed at most once.
  std::vector<std::wstring> steps;
  for (const std::wstring& call : fake.calls)
    for (const wchar_t* step :
         {L"GetFileAttributes", L"SetFileAttributes", L"CopyFile", L"DeleteFile"})
      if (call.rfind(step, 0) == 0 && call.find(kInstalledCopy) != std::wstring::npos)
        steps.push_back(call);
  return steps;
}

// The attributes are cleared before the copy because a read-only or hidden destination would
// refuse it, and again after it because the copy brings the download's own attributes. The mark
// also arrives with the copy, so removing it any earlier would achieve nothing.
TEST_F(InstallTest, AttributesAreMadePlainAroundTheCopyAndTheMarkRemovedLast) {
  RunLauncher();

  EXPECT_EQ(StepsOnTheInstalledCopy(), (std::vector<std::wstring>{
                       L"GetFileAttributes " + kInstalledCopy,
                       L"SetFileAttributes " + kInstalledCopy + L" 0x80",
                       L"CopyFile " + kDownloaded + L" -> " + kInstalledCopy,
                       L"SetFileAttributes " + kInstalledCopy + L" 0x80",
                       L"DeleteFile " + kInstalledCopy + L":Zone.Identifier"}));
}

TEST_F(InstallTest, AFolderInTheCopysPlaceIsLookedAtAndLeftAsItIs) {
  const std::wstring work = kInstalledCopy + L"\\thesis.docx";
  AddFile(work, "years of work", kFakeReadOnly);
  // Adding the file below also made this folder entry; `at` throws if it did not, rather than
  // quietly adding an empty one.
  fake.files.at(FoldPath(kInstalledCopy)).attributes = kFakeHidden;

  Seen seen = RunAndSee();

  ASSERT_TRUE(IsFolder(kInstalledCopy));
  EXPECT_EQ(AttributesOf(kInstalledCopy), kFakeHidden);
  EXPECT_EQ(ContentsOf(work), "years of work");
  EXPECT_EQ(AttributesOf(work), kFakeReadOnly);
  // A single look at the attributes is the whole list: no attribute change, copy or mark removal
  // may follow once a folder is found there.
  EXPECT_EQ(StepsOnTheInstalledCopy(),
            std::vector<std::wstring>{L"GetFileAttributes " + kInstalledCopy});
  // The run goes on as when the copy fails.
  EXPECT_EQ(seen.shortcutTarget, kInstalledCopy);
  EXPECT_EQ(seen.edgeProfile, kProfileFolder);
  EXPECT_FALSE(seen.fellBack);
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

  Seen seen = RunAndSee();

  // Holds folded names, as Below returns them.
  std::set<std::wstring> made;
  if (c.installFolder) made.insert(FoldPath(folder));
  if (c.installedCopy) made.insert(FoldPath(folder + L"\\tovik-sources.exe"));
  if (c.profileFolder) made.insert(FoldPath(folder + L"\\edge-profile"));
  EXPECT_EQ(Below(localAppData), made) << "nothing else, and nothing under a cut name";
  EXPECT_EQ(seen.shortcutTarget, c.installedCopy ? folder + L"\\tovik-sources.exe" : L"");
  EXPECT_EQ(seen.edgeProfile, c.profileFolder ? folder + L"\\edge-profile" : L"");
  EXPECT_EQ(seen.fellBack, !c.profileFolder);
}

// Each pair straddles 259: 227 + 32 fits the copy and 228 + 32 does not, 232 + 27 fits the profile
// and 233 + 27 does not, 245 + 14 fits the folder and 246 + 14 does not. At 300 the folder text is
// itself cut to 259, which leaves no room to add a name.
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

// The LOCALAPPDATA environment variable is still set here, so this also shows that the install
// does not use it in place of the known folder.
TEST_F(InstallTest, LocalAppDataThatCannotBeResolvedInstallsNothing) {
  fake.knownFolders.erase(kLocalAppDataFolder);

  Seen seen = RunAndSee();

  EXPECT_EQ(Below(kLocalAppData), std::set<std::wstring>{});
  EXPECT_EQ(seen.shortcutTarget, L"");
  EXPECT_TRUE(seen.fellBack);
}

// What decides whether Edge starts is that the profile's path fits, not that the folder could be
// created.
TEST_F(InstallTest, AProfileFolderThatCannotBeMadeIsStillHandedToEdge) {
  // The known folder names a place that does not exist, so no folder can be made under it.
  fake.knownFolders[kLocalAppDataFolder] = L"D:\\gone\\Local";

  Seen seen = RunAndSee();

  EXPECT_EQ(seen.edgeProfile, L"D:\\gone\\Local\\tovik-sources\\edge-profile");
  EXPECT_FALSE(IsFolder(seen.edgeProfile));
}

}  // namespace
