// Copy and move: one entry, or a directory tree walked level by level.
#include <windows.h>

#include "fileops/fileops.h"
#include "fileops/guard.h"
#include "win32/unique.h"

namespace {

// A directory path with one separator at its end; a path already ending in one is kept.
std::wstring MakePrefix(const std::wstring& directory) {
  std::wstring prefix = directory;
  if (prefix.empty() || (prefix.back() != L'\\' && prefix.back() != L'/')) prefix += L'\\';
  return prefix;
}

// The full form of a path, for comparing only; the platform calls still get the path as received.
std::wstring FullPath(const std::wstring& path) {
  DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::wstring();
  std::wstring full(needed, L'\0');
  DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return std::wstring();
  full.resize(length);
  while (!full.empty() && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  for (wchar_t& c : full) {
    if (c == L'/') c = L'\\';
  }
  return full;
}

// True when target lies strictly below source.
bool IsBelow(const std::wstring& target, const std::wstring& source) {
  std::wstring outer = FullPath(source), inner = FullPath(target);
  if (outer.empty() || inner.size() <= outer.size() || inner[outer.size()] != L'\\') return false;
  return CompareStringOrdinal(inner.c_str(), static_cast<int>(outer.size()), outer.c_str(),
                              static_cast<int>(outer.size()), TRUE) == CSTR_EQUAL;
}

BOOL RunCopyOrMove(const std::wstring& source, const std::wstring& target, bool overwrite, bool move) {
  if (move) return MoveFileExW(source.c_str(), target.c_str(), overwrite ? MOVEFILE_REPLACE_EXISTING : 0);
  return CopyFileW(source.c_str(), target.c_str(), /*failIfExists*/ !overwrite);
}

}  // namespace

int CopyOrMoveFile(const std::wstring& source, const std::wstring& target, bool overwrite, bool guard, bool move) {
  if (!(overwrite && guard)) {
    if (RunCopyOrMove(source, target, overwrite, move)) return 0;
    return static_cast<int>(GetLastError());
  }
  ReadOnlyGuard readOnly(target);
  BOOL ok = RunCopyOrMove(source, target, overwrite, move);
  return readOnly.Finish(ok);
}

int CopyOrMoveTree(const std::wstring& source, const std::wstring& target, bool overwrite, bool guard, bool move) {
  if (!PathExists(source)) return -1;
  if (!IsDirectory(source)) return CopyOrMoveFile(source, target, overwrite, guard, move);

  // An empty target has no prefix to build; a lone separator would write into the drive's root.
  if (target.empty()) return -1;
  // A target inside the source would be listed by the walk and copied into itself, level after
  // level, until the paths grow too long.
  if (IsBelow(target, source)) return -1;
  int result = PathExists(target) ? 0 : CreateOneDirectory(target);

  const std::wstring sourcePrefix = MakePrefix(source);
  const std::wstring targetPrefix = MakePrefix(target);
  WIN32_FIND_DATAW entry;
  win32::UniqueFind listing(FindFirstFileW((sourcePrefix + L"*.*").c_str(), &entry));
  if (!listing) return result;

  std::wstring from, to;
  do {
    from.assign(sourcePrefix).append(entry.cFileName);
    to.assign(targetPrefix).append(entry.cFileName);
    int code = 0;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (entry.cFileName[0] == L'.') continue;  // ".", ".." and every dot-directory
      code = CopyOrMoveTree(from, to, overwrite, guard, move);
    } else {
      code = CopyOrMoveFile(from, to, overwrite, guard, move);
    }
    if (result == 0) result = code;
  } while (FindNextFileW(listing.get(), &entry));
  return result;
}
