// The in-memory Windows itself: where it must behave as Windows documents, so that the
// launcher's tests judge the launcher and not the stand-in.
#include "launcher_test.h"

namespace {

class FakeWindowsTest : public LauncherTest {};

// Windows names a file's unnamed-type stream either way; the stand-in must too, or it would
// fail a launcher that spelled the mark in full.
TEST_F(FakeWindowsTest, TakesTheMarkWithItsDataTypeAsTheSameStream) {
  AddFile(kInstalledCopy, "launcher v1");
  AddStream(kInstalledCopy, L"Zone.Identifier", "[ZoneTransfer]");

  OsDeleteFile((kInstalledCopy + L":Zone.Identifier:$DATA").c_str());

  EXPECT_FALSE(HasStream(kInstalledCopy, L"Zone.Identifier"));
}

}  // namespace
