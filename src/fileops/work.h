// What a long piece of work (a tree copy, a tree delete) tells its caller as it goes, and asks of
// it. The caller may be the pipe's server, a test or nobody: a null observer means no listing
// pass, nothing reported and no stop.
#pragma once

#include <cstdint>

class WorkObserver {
 public:
  virtual ~WorkObserver() = default;
  // True when the caller wants the totals before the first file; they cost a listing pass.
  virtual bool WantsTotals() const = 0;
  // Once, before the first file, when WantsTotals: the files and bytes the work will take on.
  virtual void Planned(std::uint64_t files, std::uint64_t bytes) = 0;
  // Files finished and bytes moved since the last call (a failed file is finished too). Called
  // from any of the work's threads.
  virtual void Advanced(std::uint64_t files, std::uint64_t bytes) = 0;
  // True once the work is to stop. Asked between files, and within a big file's copy, from any
  // of the work's threads; the work then ends with ERROR_CANCELLED.
  virtual bool ShouldStop() const = 0;
};

// What the walks check: a stop asked for by an observer that is there.
inline bool StopAsked(const WorkObserver* work) { return work && work->ShouldStop(); }
