// Path helpers and the read-only guard.
#include "fileops/fileops.h"
#include "fileops/guard.h"

#include <windows.h>

void RemoveTrailingBackslash(std::wstring& path) {
  if (!path.empty() && path.back() == L'\\') path.pop_back();
}

namespace {

DWORD TrimmedAttributes(const std::wstring& path) {
  std::wstring copy = path;
  RemoveTrailingBackslash(copy);
  return GetFileAttributesW(copy.c_str());
}

}  // namespace

bool PathExists(const std::wstring& path) { return TrimmedAttributes(path) != INVALID_FILE_ATTRIBUTES; }

bool IsDirectory(const std::wstring& path) {
  DWORD attributes = TrimmedAttributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int SetReadOnly(const std::wstring& path, bool on) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return static_cast<int>(GetLastError());
  if (((attributes & FILE_ATTRIBUTE_READONLY) != 0) == on) return 0;
  DWORD value = on ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if (!SetFileAttributesW(path.c_str(), value)) return static_cast<int>(GetLastError());
  return 0;
}

bool HasReadOnlyBit(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

ReadOnlyGuard::ReadOnlyGuard(const std::wstring& target) : target_(target) {
  armed_ = PathExists(target) && HasReadOnlyBit(target) && SetReadOnly(target, false) == 0;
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
