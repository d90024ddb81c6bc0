// The worker pool of a tree copy, with copies that stand in for the real one, so that the order
// in which they end can be forced: the result follows the walk's order, never the clock's.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "fileops/copy_pool.h"
#include "win32/unique.h"

namespace {

struct Script {
  HANDLE secondEnded;
};

// "first" fails only once "second" has failed; everything else succeeds.
int ScriptedCopy(const std::wstring& from, const std::wstring&, std::uint64_t, const void* context) {
  const Script& script = *static_cast<const Script*>(context);
  if (from == L"first") {
    WaitForSingleObject(script.secondEnded, 20000);
    return ERROR_DISK_FULL;
  }
  if (from == L"second") {
    SetEvent(script.secondEnded);
    return ERROR_ACCESS_DENIED;
  }
  return 0;
}

}  // namespace

TEST(CopyPool, TheFirstFailureInWalkOrderWinsNotTheFirstToEnd) {
  for (unsigned workers : {2u, 4u}) {
    SCOPED_TRACE(workers);
    win32::UniqueHandle ended(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Script script{ended.get()};
    CopyPool pool(workers, &ScriptedCopy, &script);
    pool.Submit(1, L"ok", L"t1");
    pool.Submit(2, L"first", L"t2");
    pool.Submit(3, L"second", L"t3");
    for (std::uint64_t order = 4; order < 40; ++order) pool.Submit(order, L"ok", L"t");
    OrderedFailure failure = pool.Finish();
    EXPECT_EQ(failure.order, 2u);
    EXPECT_EQ(failure.code, ERROR_DISK_FULL);
  }
}

TEST(CopyPool, WithoutWorkersEveryCopyRunsOnTheCallersThread) {
  struct Seen {
    DWORD thread;
    int copies;
  } seen{GetCurrentThreadId(), 0};
  auto copy = [](const std::wstring&, const std::wstring&, std::uint64_t, const void* context) -> int {
    auto* s = static_cast<Seen*>(const_cast<void*>(context));
    ++s->copies;
    return GetCurrentThreadId() == s->thread ? 0 : ERROR_INVALID_THREAD_ID;
  };
  CopyPool pool(0, copy, &seen);
  for (std::uint64_t order = 1; order <= 5; ++order) pool.Submit(order, L"a", L"b");
  OrderedFailure failure = pool.Finish();
  EXPECT_EQ(failure.code, 0);
  EXPECT_EQ(seen.copies, 5);
}
