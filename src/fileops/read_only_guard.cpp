/*
 * Clears a target's read-only bit on construction and notes in one flag that it did; success drops
 * the flag, while failure or destruction restores the bit at most once.
 */
#include "fileops/read_only_guard.h"

#include "fileops/codes.h"

#include <utility>

ReadOnlyGuard::ReadOnlyGuard(std::wstring target) : target_(std::move(target)) {
  DWORD attributes = GetFileAttributesW(target_.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0) return;
  DWORD cleared = attributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
  // A target whose only attribute was read-only (0x1) leaves 0, hence the normal attribute
  // instead.
  armed_ = SetFileAttributesW(target_.c_str(), cleared ? cleared : FILE_ATTRIBUTE_NORMAL) != FALSE;
}

int ReadOnlyGuard::Finish(BOOL succeeded) {
  if (succeeded) {
    armed_ = false;
    return 0;
  }
  // The operation's code is taken before the restore can touch the thread's last error.
  int code = LastErrorCode();
  Restore();
  return code;
}

void ReadOnlyGuard::Restore() {
  if (!armed_) return;
  armed_ = false;
  // Read afresh, so attributes changed since the constructor ran are kept.
  DWORD attributes = GetFileAttributesW(target_.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    SetFileAttributesW(target_.c_str(), attributes | FILE_ATTRIBUTE_READONLY);
  }
}
