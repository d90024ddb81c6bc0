// Delete one file, create one directory, delete a whole tree.
#include <windows.h>
#include <shellapi.h>

#include "fileops/fileops.h"
#include "fileops/guard.h"
#include "win32/late_bound.h"

int DeleteOneFile(const std::wstring& path) {
  ReadOnlyGuard guard(path);
  BOOL ok = DeleteFileW(path.c_str());
  return guard.Finish(ok);
}

int CreateOneDirectory(const std::wstring& path) {
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, FALSE};
  return CreateDirectoryW(path.c_str(), &attributes) ? 0 : -1;
}

int DeleteDirectoryTree(const std::wstring& path) {
  // The shell's delete takes paths of fewer than MAX_PATH units only; a longer one has crashed
  // it (Wine's copies it into a fixed buffer). Refuse such a path before the shell sees it.
  if (path.size() >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;

  // Only cleared, never put back: the tree is meant to go.
  if (PathExists(path) && HasReadOnlyBit(path)) SetReadOnly(path, false);

  std::wstring from = path;
  from.push_back(L'\0');  // the list of one entry ends in two NULs (c_str adds the second)

  SHFILEOPSTRUCTW operation{};
  operation.hwnd = nullptr;
  operation.wFunc = FO_DELETE;
  operation.pFrom = from.c_str();
  operation.pTo = nullptr;
  operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR | FOF_NOERRORUI;  // 0x614, no undo
  return win32::RunShellFileOperation(&operation);
}
