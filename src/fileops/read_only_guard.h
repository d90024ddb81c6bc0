// The read-only guard: lifts a target's read-only bit for one operation and puts it back unless
// that operation succeeds.
#pragma once

#include <windows.h>

#include <string>

class ReadOnlyGuard {
 public:
  // Arms on an existing read-only target (the path as passed) by clearing its bit; otherwise
  // touches nothing.
  explicit ReadOnlyGuard(std::wstring target);
  // A guard whose operation never reported success puts the bit back.
  ~ReadOnlyGuard() { Restore(); }
  ReadOnlyGuard(const ReadOnlyGuard&) = delete;
  ReadOnlyGuard& operator=(const ReadOnlyGuard&) = delete;

  // Call straight after the guarded platform call with its result. 0 on success; else the
  // call's last-error code, after the bit has been put back (if this guard cleared it).
  int Finish(BOOL succeeded);
  bool armed() const { return armed_; }

 private:
  // Sets the bit again where the target is still there and without it; disarms.
  void Restore();
  std::wstring target_;  // its own copy: a guard may outlive the string it was made from
  bool armed_ = false;
};
