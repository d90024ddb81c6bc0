#include "fileops/copy_pool.h"

namespace {

constexpr unsigned kMaxSmallFileWorkers = 3;
constexpr unsigned kMaxBigFileWorkers = 8;
constexpr std::uint64_t kBigFile = std::uint64_t{1} << 20;  // 1 MiB
constexpr std::size_t kQueued = 16;
constexpr SIZE_T kWorkerStack = 256 * 1024;  // CopyFileW needs little; the default would be 1 MiB each

unsigned AtMost(unsigned count, unsigned limit) { return count < limit ? count : limit; }

}  // namespace

CopyWorkerCounts CopyWorkerCount() {
#ifdef PI_COPY_WORKERS
  return {PI_COPY_WORKERS, PI_COPY_WORKERS};  // a benchmark build's fixed count; 0 copies on the walk's thread
#else
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  unsigned others = system.dwNumberOfProcessors > 1 ? system.dwNumberOfProcessors - 1 : 0;  // the walk copies too
  return {AtMost(others, kMaxSmallFileWorkers), AtMost(system.dwNumberOfProcessors, kMaxBigFileWorkers)};
#endif
}

CopyPool::CopyPool(CopyWorkerCounts workers, CopyOne copy)
    : wanted_(workers), copy_(std::move(copy)), queue_(kQueued) {}

void CopyPool::AddWorkers(unsigned upTo) {
  while (threads_.size() < upTo) {
    win32::UniqueHandle thread(
        CreateThread(nullptr, kWorkerStack, &CopyPool::RunWorker, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!thread) return;  // fewer workers, or none
    threads_.push_back(std::move(thread));
  }
}

bool CopyPool::Submit(CopyJob& job) {
  if (!started_) {
    started_ = true;
    AddWorkers(wanted_.small);
  }
  if (job.bytes >= kBigFile) AddWorkers(wanted_.big);
  return !threads_.empty() && queue_.TryPush(job);
}

DWORD WINAPI CopyPool::RunWorker(void* self) {
  auto& pool = *static_cast<CopyPool*>(self);
  CopyJob job;
  std::vector<char> buffer;
  while (pool.queue_.Pop(job)) pool.copy_(job, buffer);
  return 0;
}

void CopyPool::Finish() {
  queue_.Close();  // the workers take what is queued before they see the end
  for (const win32::UniqueHandle& thread : threads_) WaitForSingleObject(thread.get(), INFINITE);
  threads_.clear();
}
