#include "fileops/copy_pool.h"

namespace {

constexpr unsigned kMaxWorkers = 4;
constexpr std::size_t kQueuedPerWorker = 4;
constexpr SIZE_T kWorkerStack = 256 * 1024;  // CopyFileW needs little; the default would be 1 MiB each

}  // namespace

unsigned CopyWorkerCount() {
#ifdef PI_COPY_WORKERS
  return PI_COPY_WORKERS;  // a benchmark build's fixed count; 0 copies on the walk's own thread
#else
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  return system.dwNumberOfProcessors < kMaxWorkers ? system.dwNumberOfProcessors : kMaxWorkers;
#endif
}

CopyPool::CopyPool(unsigned workers, CopyOne copy, const void* context)
    : wanted_(workers), copy_(copy), context_(context), ring_(workers * kQueuedPerWorker) {}

void CopyPool::StartWorkers() {
  started_ = true;
  for (unsigned i = 0; i < wanted_; ++i) {
    win32::UniqueHandle thread(
        CreateThread(nullptr, kWorkerStack, &CopyPool::RunWorker, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!thread) break;  // fewer workers, or none: Submit then copies on its own thread
    threads_.push_back(std::move(thread));
  }
}

void CopyPool::Submit(std::uint64_t order, const std::wstring& from, const std::wstring& to, std::uint64_t bytes) {
  if (!started_) StartWorkers();
  if (threads_.empty()) {
    first_.Keep(order, copy_(from, to, bytes, context_));
    return;
  }
  AcquireSRWLockExclusive(&lock_);
  while (count_ == ring_.size()) SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
  Item& slot = ring_[(head_ + count_) % ring_.size()];
  slot.order = order;
  slot.from = from;  // the slot's strings keep their capacity: no allocation once the ring is warm
  slot.to = to;
  slot.bytes = bytes;
  ++count_;
  ReleaseSRWLockExclusive(&lock_);
  WakeAllConditionVariable(&changed_);
}

DWORD WINAPI CopyPool::RunWorker(void* self) {
  static_cast<CopyPool*>(self)->Work();
  return 0;
}

void CopyPool::Work() {
  Item item;
  AcquireSRWLockExclusive(&lock_);
  for (;;) {
    while (count_ == 0 && !closing_) SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
    if (count_ == 0) break;  // closing, and nothing left
    std::swap(item, ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    ReleaseSRWLockExclusive(&lock_);
    WakeAllConditionVariable(&changed_);

    int code = copy_(item.from, item.to, item.bytes, context_);

    AcquireSRWLockExclusive(&lock_);
    first_.Keep(item.order, code);
  }
  ReleaseSRWLockExclusive(&lock_);
}

OrderedFailure CopyPool::Finish() {
  if (!threads_.empty()) {
    AcquireSRWLockExclusive(&lock_);
    closing_ = true;
    ReleaseSRWLockExclusive(&lock_);
    WakeAllConditionVariable(&changed_);
    // Workers take what is queued before they see closing_, so every copy ends before they do.
    for (const win32::UniqueHandle& thread : threads_) WaitForSingleObject(thread.get(), INFINITE);
    threads_.clear();
  }
  return first_;
}
