// The worker pool of a tree copy and its queue, with copies that stand in for the real one, so
// that the order in which they end can be forced: the failure kept follows the walk's order, never
// the clock's.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "fileops/copy_pool.h"
#include "win32/unique.h"

namespace {

// A buffer for the copies that the test hands out itself.
std::vector<char>& Scratch() {
  static std::vector<char> scratch;
  return scratch;
}

CopyJob Job(std::uint64_t order, const wchar_t* from, std::uint64_t bytes = 0) {
  return CopyJob{order, from, L"t", bytes, nullptr};
}

// Hands the job on as the tree copy does: copied on this thread when the pool does not take it.
template <typename Copy>
void Hand(CopyPool& pool, CopyJob job, Copy& copy) {
  if (!pool.Submit(job)) copy(job, Scratch());
}

}  // namespace

TEST(CopyPool, TheFirstFailureInWalkOrderWinsNotTheFirstToEnd) {
  for (CopyWorkerCounts workers : {CopyWorkerCounts{2, 2}, CopyWorkerCounts{4, 8}}) {
    SCOPED_TRACE(workers.small);
    win32::UniqueHandle secondEnded(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    SharedFirstFailure kept;  // as the tree copy keeps its copies' failures
    // "first" fails only once "second" has failed; everything else succeeds.
    auto copy = [&](const CopyJob& job, std::vector<char>&) {
      if (job.from == L"first") {
        WaitForSingleObject(secondEnded.get(), 20000);
        kept.Keep(job.order, ERROR_DISK_FULL);
      } else if (job.from == L"second") {
        kept.Keep(job.order, ERROR_ACCESS_DENIED);
        SetEvent(secondEnded.get());
      }
    };
    CopyPool pool(workers, copy);
    // The queue is empty for the first three: the workers take them, "first" and "second" on two.
    for (CopyJob job : {Job(1, L"ok"), Job(2, L"first"), Job(3, L"second", 1 << 20)}) ASSERT_TRUE(pool.Submit(job));
    for (std::uint64_t order = 4; order < 40; ++order) Hand(pool, Job(order, L"ok"), copy);
    pool.Finish();
    EXPECT_EQ(kept.Get().order, 2u);
    EXPECT_EQ(kept.Get().code, ERROR_DISK_FULL);
  }
}

TEST(CopyPool, EveryJobRunsOnceHereOrOnAWorkerAndFinishWaitsForAll) {
  std::atomic<std::uint64_t> sum{0}, runs{0};
  auto copy = [&](const CopyJob& job, std::vector<char>&) {
    sum += job.order;
    ++runs;
  };
  CopyPool pool({3, 7}, copy);
  for (std::uint64_t order = 1; order <= 1000; ++order) {
    Hand(pool, Job(order, L"a", order % 7 == 0 ? 4u << 20 : 10), copy);  // big files now and then
  }
  pool.Finish();
  EXPECT_EQ(runs.load(), 1000u);
  EXPECT_EQ(sum.load(), 1000u * 1001u / 2);
}

TEST(CopyPool, WithoutWorkersTheCallerCopiesItself) {
  bool ran = false;
  CopyPool pool({0, 0}, [&](const CopyJob&, std::vector<char>&) { ran = true; });
  CopyJob job = Job(1, L"a", 1 << 30);
  EXPECT_FALSE(pool.Submit(job));
  pool.Finish();
  EXPECT_FALSE(ran);
}

TEST(BoundedQueue, APushOnAFullQueueWaitsForAPopAndCloseLetsWaitersGo) {
  BoundedQueue<int> queue(1);
  int item = 1;
  ASSERT_TRUE(queue.Push(item));
  // The second push can only end after the pop below, whichever thread runs first.
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    int second = 2;
    pushed = queue.Push(second);
  });
  int got = 0;
  ASSERT_TRUE(queue.Pop(got));
  EXPECT_EQ(got, 1);
  ASSERT_TRUE(queue.Pop(got));  // waits for the pusher's item
  EXPECT_EQ(got, 2);
  pusher.join();
  EXPECT_TRUE(pushed.load());

  std::thread popper([&] {
    int none = 0;
    EXPECT_FALSE(queue.Pop(none));  // empty: waits until the close
  });
  queue.Close();
  popper.join();
  item = 3;
  EXPECT_FALSE(queue.Push(item));
}
