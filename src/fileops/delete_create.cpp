// Delete one file, create one directory.
#include <windows.h>

#include "fileops/codes.h"
#include "fileops/fileops.h"
#include "fileops/entries.h"

int DeleteOneFile(const std::wstring& path) {
  // Opened as itself, sharing with every other open: a file in use without delete sharing
  // refuses (32), and a directory cannot be opened so (5), as DeleteFileW answers.
  win32::UniqueHandle file(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return LastErrorCode();
  DWORD attributes = 0;
  if (int code = ReadEntryAttributes(file.get(), attributes)) return code;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return ERROR_ACCESS_DENIED;
  // The read-only guard, through the handle: put back if the deletion fails, and for the file's
  // other names if it has any.
  bool posix = true;
  return DeleteThroughHandle(file.get(), attributes, posix, /*restoreOnFailure*/ true);
}

int CreateOneDirectory(const std::wstring& path) {
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, FALSE};
  return CreateDirectoryW(path.c_str(), &attributes) ? 0 : kDirectoryNotMade;
}
