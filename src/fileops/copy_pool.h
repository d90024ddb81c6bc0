// Worker threads for the file copies of one tree copy, so that the per-file latency of many small
// files, and the buffer loop of each big one, overlap. The walk hands on jobs through a bounded
// queue, so memory stays flat whatever the tree's size; what a job's result means (its place in
// the walk's order) is the walk's business.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fileops/bounded_queue.h"
#include "fileops/codes.h"
#include "fileops/target.h"
#include "win32/unique.h"

// One file copy handed on by the walk: the source's full path, the name it gets in the target
// directory that `into` holds, and its size as its listing gave it.
struct CopyJob {
  std::uint64_t order = 0;
  std::wstring from, to;
  std::uint64_t bytes = 0;
  std::shared_ptr<const TargetDirectory> into;
};

// How many workers a tree copy starts beside the walk, which copies too whenever the queue is
// full: for small files, one fewer than the processors, at most three (past four copiers, Wine's
// single server stops them getting any faster); once a big file comes, the processors, at most
// eight (a big file's copy is a buffer loop that runs beside the others, and big files seldom
// fill the queue, so the walk seldom copies one). docs/PERFORMANCE.md has the figures.
struct CopyWorkerCounts {
  unsigned small = 0, big = 0;
};
CopyWorkerCounts CopyWorkerCount();

class CopyPool {
 public:
  // One job, with the copier's own buffer (each worker keeps one for all its jobs).
  using CopyOne = std::function<void(const CopyJob&, std::vector<char>& buffer)>;

  // No thread starts before the first job.
  CopyPool(CopyWorkerCounts workers, CopyOne copy);
  ~CopyPool() { Finish(); }
  CopyPool(const CopyPool&) = delete;
  CopyPool& operator=(const CopyPool&) = delete;

  // Hands the job to the workers; `job` comes back as a used slot. False when the queue is full
  // or no worker could be started: the caller then copies it itself, and so never waits, and a
  // thread fewer does the same work (a thread's memory is not small: docs/PERFORMANCE.md).
  bool Submit(CopyJob& job);
  // Waits until every job handed on has ended and the workers are gone.
  void Finish();

 private:
  static DWORD WINAPI RunWorker(void* self);
  void AddWorkers(unsigned upTo);

  const CopyWorkerCounts wanted_;
  const CopyOne copy_;
  BoundedQueue<CopyJob> queue_;
  std::vector<win32::UniqueHandle> threads_;
  bool started_ = false;
};
