// Built against a vault host so long that Edge's argument text cannot hold the address.
#include "launcher_test.h"

namespace {

class LongHostTest : public LauncherTest {};

TEST_F(LongHostTest, ArgumentTextTooLongFallsBackWithoutStartingEdge) {
  OpenWebAppWithProfile(kProfileFolder);

  EXPECT_TRUE(fake.shellExecuteExCalls.empty());
  EXPECT_EQ(CallsStartingWith(L"MessageBox"), std::vector<std::wstring>{kFallbackText});
  std::vector<std::wstring> opened = CallsStartingWith(L"ShellExecute open https://");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(fake.calls.back(), opened[0]);
  EXPECT_GT(opened[0].size(), 1000u) << "the whole address goes to the default browser";
}

}  // namespace
