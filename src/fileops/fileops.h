// File operations behind the pipe's file commands. Paths go to the platform exactly as received;
// every operation returns an error code (0 = success).
#pragma once

#include <string>

#include "fileops/work.h"

// Removes one trailing backslash, if there is one. A forward slash is left alone.
void RemoveTrailingBackslash(std::wstring& path);
// True when the path, less one trailing backslash, has readable attributes.
bool PathExists(const std::wstring& path);
// True when the path, less one trailing backslash, carries the directory bit. Ask only after
// PathExists has accepted the same path.
bool IsDirectory(const std::wstring& path);
// Sets or clears the read-only bit alone. 0 when the bit now has the wanted state, else the
// platform's last-error code.
int SetReadOnly(const std::wstring& path, bool on);

// DeleteFileW under the read-only guard. 0 or the platform's last-error code.
int DeleteOneFile(const std::wstring& path);
// One level of CreateDirectoryW. 0, or -1 for every failure.
int CreateOneDirectory(const std::wstring& path);
// Deletes a directory and everything in it, or the one file or link the path names. The path is
// resolved once to its full form; a volume or share root is refused with ERROR_ACCESS_DENIED, a
// last component with a wildcard with ERROR_INVALID_NAME. Links inside are removed themselves,
// never entered. 0, or the code of the first entry that could not be removed (the walk goes on).
// With an observer: its totals first where it wants them, each file (or link) reported as it
// goes, and ERROR_CANCELLED once it asks to stop (what is gone stays gone).
int DeleteDirectoryTree(const std::wstring& path, WorkObserver* work = nullptr);
// The same for the entry `name` of the folder held open as `parent`, reached through that handle
// alone: no volume root can be such an entry, so the path's checks are not needed (the install's
// clean-up of its own folders).
int DeleteTreeIn(HANDLE parent, const std::wstring& name);

// "Move": one MoveFileExW(MOVEFILE_REPLACE_EXISTING) of a file or of a whole directory, replacing a
// read-only target too (the read-only guard). A target that is a link to a directory is refused
// with kNotAsListed; a file link is replaced as itself. 0 or the platform's last-error code.
int MoveEntry(const std::wstring& source, const std::wstring& target);
// "Copy": one file, or a directory tree walked into the directory target (made if missing,
// merged if present). Nothing in the target is followed: a link there is replaced as itself (a
// file link) or refused with kNotAsListed (a link where a directory is to be entered), and the
// walk goes on. -1 when the source is missing, the target directory cannot be made or lies inside
// the source; else the code of the first failure in walk order. With an observer: its totals
// first where it wants them, files and bytes reported as they go, and ERROR_CANCELLED once it
// asks to stop (the file in flight is left out, what is copied stays).
int CopyFileOrTree(const std::wstring& source, const std::wstring& target, WorkObserver* work = nullptr);
