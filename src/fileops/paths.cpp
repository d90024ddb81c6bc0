// Path helpers.
#include "fileops/codes.h"
#include "fileops/fileops.h"

#include <windows.h>

// Takes off one backslash at most: two at the end leave one, and an empty path stays empty.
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
  // The invalid value has every bit set, so without the first test a missing path would pass for a
  // directory.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int SetReadOnly(const std::wstring& path, bool on) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastErrorCode();
  // A bit already as wanted costs no write; otherwise the other attributes are carried over, so
  // 0x21 turned off becomes 0x20.
  if (((attributes & FILE_ATTRIBUTE_READONLY) != 0) == on) return 0;
  DWORD value = on ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if (!SetFileAttributesW(path.c_str(), value)) return LastErrorCode();
  return 0;
}
