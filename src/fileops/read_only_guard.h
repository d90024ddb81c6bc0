// The read-only guard: lifts a target's read-only bit for one operation and puts it back only
// when that operation fails.
#pragma once

#include <windows.h>

#include <string>

// True when the path (as passed) has readable attributes with the read-only bit set.
bool HasReadOnlyBit(const std::wstring& path);

class ReadOnlyGuard {
 public:
  // Arms on an existing read-only target by clearing its bit; otherwise touches nothing.
  explicit ReadOnlyGuard(std::wstring target);
  // Call straight after the guarded platform call with its result. 0 on success; else the
  // call's last-error code, after the bit has been put back (if this guard cleared it).
  int Finish(BOOL succeeded);
  bool armed() const { return armed_; }

 private:
  std::wstring target_;  // its own copy: a guard may outlive the string it was made from
  bool armed_ = false;
};
