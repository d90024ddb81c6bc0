/*
 * Writes and reads whole scratch files and clears directory trees. RemoveTree relies on
 * EmptyDirectory, which walks with its own stack: files and links go as they are met, while
 * directories are noted and removed once the walk is over. Failed removals are not reported to the
 * caller.
 */
#include "support/files.h"

#include <algorithm>
#include <vector>

#include "support/unix_side.h"
#include "win32/unique.h"

namespace support {

bool WriteBytes(const std::wstring& path, const std::string& content, DWORD attributes) {
  win32::UniqueHandle file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  DWORD written = 0;
  bool ok = WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
            written == content.size();
  file.reset();
  return ok && (attributes == 0 || SetFileAttributesW(path.c_str(), attributes));
}

bool ReadBytes(const std::wstring& path, std::string& content) {
  content.clear();
  // Shares everything, so that polling a file, as RunUnixShell does with its marker, does not shut
  // out the program writing it.
  win32::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       0, nullptr));
  if (!file) return false;
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(file.get(), buffer, sizeof(buffer), &n, nullptr) && n > 0) content.append(buffer, n);
  return true;
}

namespace {

// A link is removed itself. Under Wine no Win32 call removes a directory link (and one on a link
// to an empty folder removes the folder): the Unix side does it there.
void RemoveLink(const std::wstring& path) {
  std::string unix = UnixPath(path);
  if (!unix.empty()) {
    RunUnixShell("rm -f " + ShellQuote(unix));
  } else if (!RemoveDirectoryW(path.c_str())) {
    DeleteFileW(path.c_str());
  }
}

}  // namespace

void EmptyDirectory(const std::wstring& dir, const std::vector<std::wstring>& keep) {
  std::vector<std::wstring> dirs;  // every directory met, parents before children
  std::vector<std::wstring> pending{dir};
  while (!pending.empty()) {
    std::wstring d = pending.back();
    pending.pop_back();
    WIN32_FIND_DATAW entry;
    win32::UniqueFind find(FindFirstFileW((d + L"\\*").c_str(), &entry));
    if (!find) continue;
    do {
      std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = d + L"\\" + name;
      // Comes before any change, so a kept directory is neither entered nor altered; the
      // directories above it stay too, since they are not empty.
      if (std::find(keep.begin(), keep.end(), child) != keep.end()) continue;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      // Tested before the directory flag, because a directory link carries both and would
      // otherwise be walked, deleting files in its target.
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        RemoveLink(child);
      } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        // With a, a\b and c, where a is met before c, the list becomes a, c, a\b and is removed as
        // a\b, c, a.
        dirs.push_back(child);
        pending.push_back(child);
      } else {
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(find.get(), &entry));
  }
  // Children were pushed after their parents, so the reverse order removes leaves first.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) RemoveDirectoryW(it->c_str());
}

void RemoveTree(const std::wstring& dir) {
  EmptyDirectory(dir);
  // The walk clears read-only below dir but not on dir itself, and RemoveDirectoryW refuses a
  // read-only directory.
  SetFileAttributesW(dir.c_str(), FILE_ATTRIBUTE_NORMAL);
  RemoveDirectoryW(dir.c_str());
}

}  // namespace support
