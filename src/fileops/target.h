// The target side of a copy, reached only through handles. Every directory is opened as itself
// below one already held, and every file is made new or put in place by a rename, so that a link
// that anyone who can write there has planted (a junction to the system's folders, a link to a
// file outside) is never entered or written through, even if it appears while the copy runs.
// Links above the named target, in the path the caller chose, are followed as the caller meant.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fileops/work.h"
#include "win32/sha256.h"
#include "win32/unique.h"

// A target directory, held open as itself from its check until the last file written into it.
struct TargetDirectory {
  win32::UniqueHandle handle;
  ULONGLONG index = 0;  // the file system's ID of it
};
// Shared by the file copies that write into it, which may outlive the walk's visit.
using SharedTarget = std::shared_ptr<const TargetDirectory>;

// Opens the folder a full "\\?\" path lies in, by its path, and gives the path's last name.
// 0; ERROR_PATH_NOT_FOUND when the folder is missing or is not a folder; ERROR_INVALID_NAME for
// a path without a last name; else the platform's code.
int OpenTargetParent(const std::wstring& full, TargetDirectory& parent, std::wstring& name);

// Opens `name` in `parent` as a plain directory, made when it is missing. 0; kNotAsListed when a
// link stands there or takes its place; ERROR_PATH_NOT_FOUND when a file stands there (as a copy
// into it would find); -1 when it could not be made; else the code of the failed open.
// Without `make`, a missing one is ERROR_FILE_NOT_FOUND.
int OpenTargetDirectory(const TargetDirectory& parent, const std::wstring& name, TargetDirectory& directory,
                        bool make = true);

// What a watched file copy has reported, and whether a stop ended it.
struct FileCopyWatch {
  WorkObserver* work = nullptr;   // null: nothing reported, no stop
  std::uint64_t reported = 0;     // bytes reported so far
  bool stopped = false;           // the copy ended part-way at a stop; its partial file is gone
  win32::Sha256* hash = nullptr;  // where given, every byte written is added to it
};

// Puts the file open as `file` (with DELETE) into `directory` as `name`: replacing what stands
// there as itself, or (without `replace`) failing where something does. 0 or the error code.
int RenameInto(HANDLE file, HANDLE directory, const std::wstring& name, bool replace);

// Copies the file `source` (a path, links followed) to `name` in `directory`, with the source's
// data, attributes and last-write time. A new name is made as a new file; what stands there
// already is replaced as itself, a file link too, by a rename of a finished copy, so that the old
// file stays whole until the new one takes its place. A hidden or system file that the source is
// not fails with ERROR_ACCESS_DENIED (as the platform's copy does), a file in use with 32, a
// directory with 5, a link to a directory with kNotAsListed. A failure or a stop leaves no
// partial file and the old one as it was. `buffer` is the caller's, kept between copies. 0 or the
// error code; ERROR_CANCELLED after a stop.
int CopyFileInto(const std::wstring& source, const TargetDirectory& directory, const std::wstring& name,
                 FileCopyWatch& watch, std::vector<char>& buffer);
