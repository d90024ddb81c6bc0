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

  int result = PathExists(target) ? 0 : CreateOneDirectory(target);
  // An empty target has no prefix to build; a lone separator would write into the drive's root.
  if (target.empty()) return -1;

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
