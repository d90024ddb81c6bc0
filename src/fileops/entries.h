// Directory entries reached through handles: a directory is opened once, as itself, listed
// through that handle, and its entries are opened relative to it, so that nothing on the way
// can be swapped for a link between a check and its use.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <string>
#include <vector>

#include "fileops/codes.h"
#include "win32/unique.h"

// What identifies a file or directory, whatever path reached it.
struct FileIdentity {
  DWORD volume = 0;
  ULONGLONG index = 0;
  bool operator==(const FileIdentity& o) const { return volume == o.volume && index == o.index; }
};

// The identity of what a path names, links followed. 0, or the platform's error code.
int ReadPathIdentity(const std::wstring& path, FileIdentity& identity);
// The path of what `path` names with every link, short name and other spelling resolved
// (GetFinalPathNameByHandleW), in the "\\?\" form, no trailing backslash. 0, or the error code.
int ReadFinalPath(const std::wstring& path, std::wstring& final);
// The final path of what the handle is open on, as ReadFinalPath gives it.
int ReadFinalPathOfHandle(HANDLE handle, std::wstring& final);
// Both of the above through one open of the path.
int ReadPathIdentityAndFinalPath(const std::wstring& path, FileIdentity& identity, std::wstring& final);
// The same for `name`, listed in the directory of identity `parent` and final path `parentFinal`
// as a plain directory. A directory reached without a link lies on its parent's volume, so where
// its final path is the parent's plus its name only its index is read, without the volume query
// (the walk's dearest call under Wine: docs/PERFORMANCE.md). Where it is not (it was swapped for
// a link after it was listed), the identity is read whole.
int ReadChildIdentityAndFinalPath(const std::wstring& path, const FileIdentity& parent, const std::wstring& parentFinal,
                                  const std::wstring& name, FileIdentity& identity, std::wstring& final);
// True when `inner` is `outer` or lies below it; both final paths, compared without case.
bool IsAtOrBelowFinal(const std::wstring& inner, const std::wstring& outer);
// True when both paths name one and the same existing file or directory.
bool NameTheSameEntry(const std::wstring& first, const std::wstring& second);

// What an entry's handle says about it: its attributes, and its identity.
struct EntryFacts {
  DWORD attributes = 0;
  FileIdentity identity;
};
// Attributes and the whole identity (this asks the volume as well). 0, or the platform's error code.
int ReadEntryFacts(HANDLE handle, EntryFacts& facts);
// Attributes and the file system's index alone, without the volume query: for entries reached
// relative to a directory already known. 0, or the platform's error code.
int ReadEntryAttributesAndIndex(HANDLE handle, EntryFacts& facts);
// Attributes alone, the cheapest question. 0, or the platform's error code.
int ReadEntryAttributes(HANDLE handle, DWORD& attributes);

// Junctions, symbolic links and mount points: an entry the walks never enter.
inline bool IsLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
// A directory that is not a link: one the walks enter.
inline bool IsPlainDirectory(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !IsLink(attributes);
}

// kNotAsListed (fileops/codes.h): an entry that is not of the kind its listing said.

// Clears the read-only bit through the handle; every other bit is written back as read.
void ClearReadOnly(HANDLE entry, DWORD attributes);

// Deletes the entry the handle is open on (with DELETE and the attribute rights): a file, a link
// itself, or an empty directory. Where the platform can (`posix`, cleared for good once it
// cannot), the name goes at once and the read-only bit is ignored; else the classic deletion,
// for which a read-only bit is lifted and the name goes with the last handle. Attributes belong
// to the file, not the name: when other names of the file remain (hard links), the bit is put
// back for them, and with `restoreOnFailure` also when the deletion fails. 0 or the error code.
int DeleteThroughHandle(HANDLE entry, DWORD attributes, bool& posix, bool restoreOnFailure);

// One entry as the listing of its directory gave it.
struct ListedEntry {
  std::wstring name;
  DWORD attributes = 0;
  LONGLONG fileId = 0;     // the file system's ID, 0 or -1 where it has none
  ULONGLONG size = 0;      // its data's size
  LONGLONG lastWrite = 0;  // its last-write time
};

// The entries of a directory opened with FILE_LIST_DIRECTORY, read in batches through its handle
// and handed out one by one, "." and ".." left out.
class DirectoryListing {
 public:
  explicit DirectoryListing(HANDLE directory) : directory_(directory) {}
  // The next entry: true; or false at the end (code 0) or on a failed read (its code).
  bool Next(ListedEntry& entry, int& code);

 private:
  HANDLE directory_;
  std::vector<LONGLONG> buffer_;  // FILE_ID_BOTH_DIR_INFO records, 8-byte aligned
  std::size_t offset_ = 0;
  bool pending_ = false;  // records left in buffer_ from offset_
};

// One NtCreateFile of `name` relative to the open directory `parent`, as itself (a link is opened,
// not followed, where the platform can): the disposition (FILE_OPEN, FILE_CREATE, ...), share
// mode and create options as given. The status; on success the handle, and in `created` whether
// the entry was made.
NTSTATUS CreateRelative(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                        ULONG options, win32::UniqueHandle& entry, bool* created = nullptr,
                        PSECURITY_DESCRIPTOR security = nullptr);
// The platform's error code for an NT status.
int CodeOfStatus(NTSTATUS status);

// Opens `name`, an entry of the open directory `parent`, as itself: a link is opened, not
// followed (where the platform can). `options` adds NT create options: FILE_DIRECTORY_FILE or
// FILE_NON_DIRECTORY_FILE (an entry of the other kind gives kNotAsListed), FILE_DELETE_ON_CLOSE.
// Where the rights asked for are refused it asks again with DELETE, FILE_READ_ATTRIBUTES and
// SYNCHRONIZE only, plus FILE_LIST_DIRECTORY when asked for. Retries a sharing violation a few
// times. 0; the platform's error code; kNotAsListed; or ERROR_FILE_NOT_FOUND also for an entry
// whose deletion is already pending.
int OpenEntry(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG options, win32::UniqueHandle& entry);
