// Counts every heap allocation made while the launcher runs, apart from the stand-in's own
// bookkeeping. Replaces the C library's allocator entry points, so it is built without
// sanitizers, which replace them too.
#include <cstdlib>

#include "launcher_test.h"

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* memory, size_t size);

namespace {

bool counting = false;
int allocations = 0;

void Note() {
  if (counting && fakeCallDepth == 0) ++allocations;
}

int AllocationsDuring(void (*work)()) {
  allocations = 0;
  counting = true;
  work();
  counting = false;
  return allocations;
}

}  // namespace

extern "C" void* malloc(size_t size) {
  Note();
  return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) {
  Note();
  return __libc_calloc(count, size);
}

extern "C" void* realloc(void* memory, size_t size) {
  Note();
  return __libc_realloc(memory, size);
}

namespace {

class HeapTest : public LauncherTest {};

TEST_F(HeapTest, TheCounterSeesAnAllocationOutsideTheStandIn) {
  EXPECT_EQ(AllocationsDuring([] { delete new std::wstring(100, L'x'); }), 2);
}

TEST_F(HeapTest, FirstStartWithEdgeAllocatesNothing) {
  EXPECT_EQ(AllocationsDuring([] { RunLauncher(); }), 0);
  EXPECT_EQ(fake.shellExecuteExCalls.size(), 1u);
}

TEST_F(HeapTest, FallbackWithEverythingFailingAllocatesNothing) {
  fake.knownFolders.clear();
  fake.environment.clear();

  EXPECT_EQ(AllocationsDuring([] { RunLauncher(); }), 0);
  EXPECT_EQ(CallsStartingWith(L"MessageBox").size(), 1u);
}

}  // namespace
