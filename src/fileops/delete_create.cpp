// Delete one file, create one directory.
#include <windows.h>

#include "fileops/fileops.h"
#include "fileops/read_only_guard.h"

int DeleteOneFile(const std::wstring& path) {
  ReadOnlyGuard guard(path);
  BOOL ok = DeleteFileW(path.c_str());
  return guard.Finish(ok);
}

int CreateOneDirectory(const std::wstring& path) {
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, FALSE};
  return CreateDirectoryW(path.c_str(), &attributes) ? 0 : -1;
}
