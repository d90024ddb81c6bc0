// The result codes of the file commands. Every operation answers an int: 0 for success, else the
// platform's error code of the call that failed, or one of the helper's own codes below. And the
// one rule of a walk's result: the first failure in the walk's order, whichever thread met it.
#pragma once

#include <windows.h>

#include <cstdint>

#include "win32/last_error.h"

// ---- the helper's own codes, each with the reason it is its own ----

// "Copy" of a missing source, and a target directory that was not made (also for
// "CreateDirectory", whatever the cause): the protocol's -1, which its clients know as these.
constexpr int kSourceMissing = -1;
constexpr int kDirectoryNotMade = -1;
// A link that leads into one of the walk's own ancestors, or into the copy's target: the platform
// has no code for a loop of folders; this one says that a name could not be resolved.
constexpr int kLoop = ERROR_CANT_RESOLVE_FILENAME;  // 1921
// An entry that is not of the kind its listing said (a link where a folder was listed), or one
// that the platform opens only as what it leads to, so that it cannot be moved or removed as
// itself.
constexpr int kNotAsListed = 4395;  // ERROR_REPARSE_POINT_ENCOUNTERED, which not every SDK names
// The install's: another install of the same target runs.
constexpr int kInstallBusy = ERROR_BUSY;  // 170
// The install's: the manifest is not the one named, not a file on disk, out of form, or the tree
// holds an entry that it does not list.
constexpr int kManifestRefused = ERROR_INVALID_DATA;  // 13
// The install's: a file's size or SHA-256 is not its line's.
constexpr int kManifestMismatch = ERROR_CRC;  // 23
// The install's: the source and the target lie inside each other.
constexpr int kInstallOverlap = ERROR_INVALID_PARAMETER;  // 87

// The calling thread's last error, as a code.
inline int LastErrorCode() { return static_cast<int>(win32::LastError()); }

// ---- the first failure ----

// The failure met first in a walk's order. A walk on one thread keeps its failures as they come
// (KeepFirst); one whose files are copied on a pool numbers its entries and keeps each failure
// with its number (Keep), on SharedFirstFailure where the pool's threads keep theirs.
struct FirstFailure {
  std::uint64_t order = UINT64_MAX;
  int code = 0;
  // Keeps the earlier of the two.
  void Keep(std::uint64_t at, int failure) {
    if (failure != 0 && at < order) {
      order = at;
      code = failure;
    }
  }
  // Keeps the failure unless one is kept already.
  void KeepFirst(int failure) {
    if (code == 0 && failure != 0) Keep(0, failure);
  }
};

// FirstFailure for failures kept from several threads.
class SharedFirstFailure {
 public:
  void Keep(std::uint64_t at, int failure) {
    if (failure == 0) return;
    AcquireSRWLockExclusive(&lock_);
    first_.Keep(at, failure);
    ReleaseSRWLockExclusive(&lock_);
  }
  // Once every thread that keeps failures has ended.
  FirstFailure Get() const { return first_; }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
  FirstFailure first_;
};
