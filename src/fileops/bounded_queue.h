// A queue of at most `capacity` items between threads: Push waits while it is full, Pop while it
// is empty, and Close lets every waiter go (Pop still hands out what is left).
#pragma once

#include <windows.h>

#include <cstddef>
#include <utility>
#include <vector>

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : slots_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Exchanges `item` with a free slot, so the caller gets back a used one (its strings keep their
  // capacity: nothing is allocated once the queue is warm). False once the queue is closed.
  bool Push(T& item) {
    AcquireSRWLockExclusive(&lock_);
    while (count_ == slots_.size() && !closed_) SleepConditionVariableSRW(&notFull_, &lock_, INFINITE, 0);
    return AddAndRelease(item);
  }

  // As Push, but never waits: false when the queue is full as well.
  bool TryPush(T& item) {
    AcquireSRWLockExclusive(&lock_);
    return AddAndRelease(item);
  }

  // Exchanges the oldest item into `item`. False once the queue is closed and empty.
  bool Pop(T& item) {
    AcquireSRWLockExclusive(&lock_);
    while (count_ == 0 && !closed_) SleepConditionVariableSRW(&notEmpty_, &lock_, INFINITE, 0);
    bool got = count_ != 0;
    if (got) {
      std::swap(item, slots_[head_]);
      head_ = (head_ + 1) % slots_.size();
      --count_;
    }
    ReleaseSRWLockExclusive(&lock_);
    if (got) WakeConditionVariable(&notFull_);
    return got;
  }

  void Close() {
    AcquireSRWLockExclusive(&lock_);
    closed_ = true;
    ReleaseSRWLockExclusive(&lock_);
    WakeAllConditionVariable(&notEmpty_);
    WakeAllConditionVariable(&notFull_);
  }

 private:
  // With the lock held: adds the item where the queue is open and has room, then lets the lock go
  // and wakes one taker.
  bool AddAndRelease(T& item) {
    bool added = !closed_ && count_ < slots_.size();
    if (added) {
      std::swap(item, slots_[(head_ + count_) % slots_.size()]);
      ++count_;
    }
    ReleaseSRWLockExclusive(&lock_);
    if (added) WakeConditionVariable(&notEmpty_);
    return added;
  }

  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE notEmpty_ = CONDITION_VARIABLE_INIT;
  CONDITION_VARIABLE notFull_ = CONDITION_VARIABLE_INIT;
  std::vector<T> slots_;  // count_ items from head_, in a ring
  std::size_t head_ = 0, count_ = 0;
  bool closed_ = false;
};
