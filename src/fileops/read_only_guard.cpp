#include "fileops/read_only_guard.h"

#include <utility>

#include "fileops/fileops.h"

bool HasReadOnlyBit(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

ReadOnlyGuard::ReadOnlyGuard(std::wstring target) : target_(std::move(target)) {
  armed_ = PathExists(target_) && HasReadOnlyBit(target_) && SetReadOnly(target_, false) == 0;
}

int ReadOnlyGuard::Finish(BOOL succeeded) {
  if (succeeded) return 0;
  // The operation's code is taken before the restore can touch the thread's last error.
  int code = static_cast<int>(GetLastError());
  if (armed_) {
    DWORD attributes = GetFileAttributesW(target_.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
      SetFileAttributesW(target_.c_str(), attributes | FILE_ATTRIBUTE_READONLY);
    }
  }
  return code;
}
