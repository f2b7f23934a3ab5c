/*
 * Checks the two text helpers that the launcher builds its paths with: ComposePath, which joins a
 * base and a leaf or fails, and GetKnownFolderText, which copies a shell folder and may cut it.
 * Both write into fixed buffers whose capacity includes the terminator. The last test chains them,
 * to show that a cut folder cannot become the base of a wrong path.
 */
#include <cwchar>

#include "launcher_test.h"

namespace {

class PathTextTest : public LauncherTest {};

struct ComposeCase {
  const char* name;
  size_t baseLength;
  const wchar_t* leaf;
  // Counts the terminator, so the longest text is one character less.
  int capacity;
  int expected;  // -1: fails
};

class ComposePathTest : public LauncherTest, public ::testing::WithParamInterface<ComposeCase> {};

// On success the result is the length without the terminator. On failure it is -1 and the output
// is an empty text.
TEST_P(ComposePathTest, WritesBaseBackslashLeafOnlyWhenItFits) {
  const ComposeCase& c = GetParam();
  std::wstring base = PathOfLength(L"C:", c.baseLength);
  wchar_t output[kPathChars];
  std::wmemset(output, L'#', kPathChars);  // a failure must not leave any of this behind

  int result = ComposePath(output, c.capacity, base.c_str(), c.leaf);

  EXPECT_EQ(result, c.expected);
  if (c.expected > 0)
    EXPECT_EQ(Str(output), base + L"\\" + c.leaf);
  else
    EXPECT_EQ(output[0], L'\0');
}

// The needed length is base + 1 + leaf: 253 + 1 + 5 = 259 fits in 260 with its terminator, and 254
// + 1 + 5 = 260 does not. With a capacity of 8, 3 + 1 + 3 = 7 fits and 3 + 1 + 4 = 8 leaves no
// place for the terminator.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, ComposePathTest,
    ::testing::Values(ComposeCase{"short", 10, L"leaf", kPathChars, 15},
                      ComposeCase{"fills_259", 253, L"abcde", kPathChars, 259},
                      ComposeCase{"one_over", 254, L"abcde", kPathChars, -1},
                      ComposeCase{"base_258", 258, L"a", kPathChars, -1},
                      ComposeCase{"base_259_no_room_for_backslash", 259, L"a", kPathChars, -1},
                      ComposeCase{"small_capacity_fits", 3, L"abc", 8, 7},
                      ComposeCase{"small_capacity_no_terminator", 3, L"abcd", 8, -1}),
    CaseName());

struct KnownFolderCase {
  const char* name;
  size_t folderLength;
  size_t expectedLength;
};

class KnownFolderTextTest : public LauncherTest,
                            public ::testing::WithParamInterface<KnownFolderCase> {};

TEST_P(KnownFolderTextTest, CopiesAtMost259CharactersAndFreesTheShellText) {
  std::wstring folder = PathOfLength(L"C:", GetParam().folderLength);
  fake.knownFolders[kProgramsFolder] = folder;
  PathText output = L"";

  // A cut folder still reports success, so the return value does not tell the caller that text was
  // lost.
  EXPECT_TRUE(GetKnownFolderText(kProgramsFolder, output));

  EXPECT_EQ(Str(output), folder.substr(0, GetParam().expectedLength));
  // TearDown checks the shell's text was freed.
}

INSTANTIATE_TEST_SUITE_P(Lengths, KnownFolderTextTest,
                         ::testing::Values(KnownFolderCase{"short", 30, 30},
                                           KnownFolderCase{"length_258", 258, 258},
                                           KnownFolderCase{"length_259", 259, 259},
                                           KnownFolderCase{"cut_from_260", 260, 259},
                                           KnownFolderCase{"cut_from_300", 300, 259}),
                         CaseName());

TEST_F(PathTextTest, KnownFolderFailureLeavesTheOutputEmptyAndStillFreesTheShellText) {
  fake.knownFolders.erase(kProgramsFolder);
  // Starts with old text, so the test can see that a failure clears it.
  PathText output = L"stale";

  EXPECT_FALSE(GetKnownFolderText(kProgramsFolder, output));

  EXPECT_EQ(output[0], L'\0');
}

// The cut text is 259 characters long, so even a one-letter leaf would need 261 and the join must
// fail.
TEST_F(PathTextTest, NothingComposesOnTopOfACutKnownFolder) {
  fake.knownFolders[kProgramsFolder] = PathOfLength(L"C:", 300);
  PathText folder = L"";
  PathText composed = L"";
  ASSERT_TRUE(GetKnownFolderText(kProgramsFolder, folder));

  EXPECT_LT(ComposePath(composed, kPathChars, folder, L"a"), 0);
  EXPECT_FALSE(IsPresent(composed));
}

}  // namespace
