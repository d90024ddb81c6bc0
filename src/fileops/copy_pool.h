// A few worker threads for the file copies of one tree copy, so that the per-file latency of
// many small files, and the single buffer loop of a big one, overlap. The walk numbers every
// entry in its own order; of the copies that fail, the pool keeps the one first in that order,
// never the first to finish.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "win32/unique.h"

// One failure and its place in the walk's order.
struct OrderedFailure {
  std::uint64_t order = UINT64_MAX;
  int code = 0;
  // Keeps the earlier of the two.
  void Keep(std::uint64_t at, int failure) {
    if (failure != 0 && at < order) {
      order = at;
      code = failure;
    }
  }
};

// The number of workers for a tree copy: the processors, at most four (past four, Wine's
// single server stops copies of small files from getting any faster; docs/PERFORMANCE.md).
unsigned CopyWorkerCount();

class CopyPool {
 public:
  // One file copy: the read-only guard, the platform's call and the restore on failure, as one
  // unit (CopyOrMoveFile). `bytes` is the file's size as its listing gave it. 0 or the copy's
  // error code.
  using CopyOne = int (*)(const std::wstring& from, const std::wstring& to, std::uint64_t bytes, const void* context);

  // No thread starts before the first copy.
  CopyPool(unsigned workers, CopyOne copy, const void* context);
  ~CopyPool() { Finish(); }
  CopyPool(const CopyPool&) = delete;
  CopyPool& operator=(const CopyPool&) = delete;

  // Hands one file copy on; waits while the queue is full, so memory stays flat whatever the
  // tree's size. Runs the copy on this thread when no worker could be started.
  void Submit(std::uint64_t order, const std::wstring& from, const std::wstring& to, std::uint64_t bytes = 0);
  // Waits until every copy handed on has ended and the workers are gone. The first failure.
  OrderedFailure Finish();

 private:
  struct Item {
    std::uint64_t order = 0;
    std::wstring from, to;
    std::uint64_t bytes = 0;
  };
  static DWORD WINAPI RunWorker(void* self);
  void Work();
  void StartWorkers();

  const unsigned wanted_;
  const CopyOne copy_;
  const void* const context_;
  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
  std::vector<Item> ring_;  // the queue: count_ items from head_
  std::size_t head_ = 0, count_ = 0;
  bool closing_ = false;
  bool started_ = false;
  std::vector<win32::UniqueHandle> threads_;
  OrderedFailure first_;
};
