// DeleteDirectoryTree: a walk of its own over handles, so that it removes exactly the tree it
// names. It never enters a link, never leaves the tree, and takes any name at any depth.
#include <windows.h>

#include <cwchar>
#include <vector>

#include "fileops/entries.h"
#include "fileops/fileops.h"
#include "fileops/full_path.h"

namespace {

constexpr DWORD kLink = FILE_ATTRIBUTE_REPARSE_POINT;  // junctions, symbolic links, mount points
// The deletion that takes the name at once and ignores the read-only bit: FileDispositionInfoEx
// with POSIX_SEMANTICS and IGNORE_READONLY_ATTRIBUTE, Windows 10 1809 and later. Declared here,
// since the build targets Windows 7, where the call fails and the classic deletion is used.
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDeleteAtOnce = 0x1 | 0x2 | 0x10;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The attribute bits that an attribute write takes back as they were read.
constexpr DWORD kWritableAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool IsPlainDirectory(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & kLink) == 0;
}

// The file system's own ID in the listing, where it gives one, must be the handle's.
bool IsListedEntry(const ListedEntry& listed, const EntryKind& kind) {
  if (listed.fileId == 0 || listed.fileId == -1) return true;
  return static_cast<ULONGLONG>(listed.fileId) == kind.index;
}

// Clears the read-only bit through the handle; every other bit is written back as read.
void ClearReadOnly(HANDLE entry, DWORD attributes) {
  FILE_BASIC_INFO basic{};  // times of zero stay as they are
  DWORD kept = attributes & kWritableAttributes;
  basic.FileAttributes = kept ? kept : FILE_ATTRIBUTE_NORMAL;
  SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof(basic));
}

bool OpensAsRoot(const std::wstring& root, const FileIdentity& identity) {
  win32::UniqueHandle handle(CreateFileW(root.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  HandleFacts facts;
  return handle && ReadHandleFacts(handle.get(), facts) == 0 && facts.identity == identity;
}

// True when the entry is the root directory of a volume: of the one its path lies on, or of
// any local drive (a drive letter can stand for a folder of another drive: subst, Wine's drives).
bool IsVolumeRoot(const std::wstring& full, const FileIdentity& identity) {
  wchar_t volume[MAX_PATH + 1];
  if (GetVolumePathNameW(full.c_str(), volume, MAX_PATH + 1) && OpensAsRoot(volume, identity)) return true;

  DWORD previousMode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);  // no "insert a disk"
  bool root = false;
  // Every letter, not GetLogicalDrives' list: under Wine a drive added while the server runs is
  // missing from that list, yet opens.
  for (wchar_t letter = L'A'; letter <= L'Z' && !root; ++letter) {
    const wchar_t path[] = {letter, L':', L'\\', L'\0'};
    UINT type = GetDriveTypeW(path);
    if (type == DRIVE_REMOTE || type == DRIVE_UNKNOWN || type == DRIVE_NO_ROOT_DIR)
      continue;  // never wait on a network
    root = OpensAsRoot(path, identity);
  }
  SetThreadErrorMode(previousMode, nullptr);
  return root;
}

// Rights for the first look at the top, then for its deletion: each list from most to fewest,
// the next asked for where the one before is refused.
const ACCESS_MASK kLookRights[] = {FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                                   FILE_READ_ATTRIBUTES | SYNCHRONIZE};
const ACCESS_MASK kDeleteRights[] = {
    DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
    DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
    DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
};

// Opens the top entry as itself (a link is opened, not followed, where the platform can).
template <std::size_t N>
win32::UniqueHandle OpenTop(const std::wstring& full, const ACCESS_MASK (&tries)[N]) {
  win32::UniqueHandle top;
  for (ACCESS_MASK access : tries) {
    top.reset(CreateFileW(full.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (top || GetLastError() != ERROR_ACCESS_DENIED) break;
  }
  return top;
}

// One directory of the walk: its handle, held from its check until its own removal, and its listing.
struct Level {
  Level(win32::UniqueHandle handle, DWORD attributes)
      : directory(std::move(handle)), attributes(attributes), listing(directory.get()) {}
  win32::UniqueHandle directory;
  DWORD attributes;
  DirectoryListing listing;
};

// Entries are left in place with kNotAsListed when they are no longer what their listing said
// when they are opened, and so are links that the platform opens only as their targets (Wine
// follows a link even when asked not to, and deleting through such a handle deletes the target).
class TreeRemover {
 public:
  explicit TreeRemover(WorkObserver* work) : work_(work) {}
  // Deletes the entry behind the handle: a file, a link itself, or an empty directory.
  int Remove(HANDLE entry, DWORD attributes);
  // Deletes a directory and everything in it, depth first, in listing order. 0, or the code of
  // the first entry that could not be removed; the walk goes on after it.
  int RemoveTree(win32::UniqueHandle top, DWORD attributes);

 private:
  // Deletes a directory whose entries the walk has removed, waiting briefly for other processes'
  // handles to them to close.
  int RemoveEmptied(HANDLE directory, DWORD attributes);
  // One entry of a level: a file or a link is deleted; a directory opened and returned, to be walked.
  int RemoveEntry(HANDLE parent, const ListedEntry& listed, win32::UniqueHandle& directory, EntryKind& kind);
  WorkObserver* work_;
  bool posixDelete_ = true;  // until the platform or the file system refuses the flags
};

// The files (links among them) and bytes below a directory, as the walk will meet them: links
// are counted, never entered.
void CountTree(const std::wstring& full, const WorkObserver* work, std::uint64_t& files, std::uint64_t& bytes) {
  std::vector<std::wstring> pending{full};
  WIN32_FIND_DATAW entry;
  while (!pending.empty() && !StopAsked(work)) {
    std::wstring directory = std::move(pending.back());
    pending.pop_back();
    win32::UniqueFind listing(FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic, &entry,
                                               FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
    for (BOOL found = listing ? TRUE : FALSE; found; found = FindNextFileW(listing.get(), &entry)) {
      if (IsPlainDirectory(entry.dwFileAttributes)) {
        if (std::wcscmp(entry.cFileName, L".") != 0 && std::wcscmp(entry.cFileName, L"..") != 0) {
          pending.push_back(directory + L'\\' + entry.cFileName);
        }
        continue;
      }
      ++files;
      bytes += (static_cast<std::uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
    }
  }
}

int TreeRemover::Remove(HANDLE entry, DWORD attributes) {
  if (posixDelete_) {
    DWORD flags = kDeleteAtOnce;  // FILE_DISPOSITION_INFO_EX holds just these flags
    if (SetFileInformationByHandle(entry, kDispositionInfoEx, &flags, sizeof(flags))) return 0;
    DWORD code = GetLastError();
    if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_FUNCTION) {
      return static_cast<int>(code);
    }
    posixDelete_ = false;
  }
  // The classic deletion refuses a read-only entry; the name goes when the last handle closes.
  if (attributes & FILE_ATTRIBUTE_READONLY) ClearReadOnly(entry, attributes);
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof(disposition))) return 0;
  return static_cast<int>(GetLastError());
}

// Without POSIX deletion a deleted child keeps its name until every handle to it is closed, and
// another process (a scanner, an indexer) may hold one for a moment: the directory is then not
// empty yet (145). Tried again a few times, as standard libraries' tree deletes do.
int TreeRemover::RemoveEmptied(HANDLE directory, DWORD attributes) {
  constexpr int kTries = 5;
  int code = Remove(directory, attributes);
  for (int attempt = 1; attempt < kTries && code == ERROR_DIR_NOT_EMPTY && !posixDelete_; ++attempt) {
    Sleep(static_cast<DWORD>(attempt));
    code = Remove(directory, attributes);
  }
  return code;
}

int TreeRemover::RemoveEntry(HANDLE parent, const ListedEntry& listed, win32::UniqueHandle& directory,
                             EntryKind& kind) {
  constexpr ACCESS_MASK kRights = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
  win32::UniqueHandle entry;
  if (listed.attributes & kLink) {
    // Deleted through its handle only if the handle is the link itself.
    if (int code = OpenEntry(parent, listed.name, kRights, 0, entry)) return code;
    if (int code = ReadEntryKind(entry.get(), false, kind)) return code;
    if (!(kind.attributes & kLink)) return kNotAsListed;
    return Remove(entry.get(), kind.attributes);
  }
  if (!IsPlainDirectory(listed.attributes)) {
    // A file, opened only as a file. Where the platform has no POSIX deletion, a file that is
    // not read-only goes with its handle, as the platform's own DeleteFileW does it.
    if (!posixDelete_ && !(listed.attributes & FILE_ATTRIBUTE_READONLY)) {
      int code =
          OpenEntry(parent, listed.name, DELETE | SYNCHRONIZE, FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, entry);
      if (code != ERROR_ACCESS_DENIED) return code;  // else read-only by now: as below
    }
    if (int code = OpenEntry(parent, listed.name, kRights, FILE_NON_DIRECTORY_FILE, entry)) return code;
    return Remove(entry.get(), listed.attributes);
  }
  // A directory, entered only as the one that was listed.
  if (int code = OpenEntry(parent, listed.name, kRights | FILE_LIST_DIRECTORY, FILE_DIRECTORY_FILE, entry)) return code;
  if (int code = ReadEntryKind(entry.get(), true, kind)) return code;
  if (kind.attributes & kLink) return Remove(entry.get(), kind.attributes);  // swapped for a link: the link goes
  if (!IsListedEntry(listed, kind)) return kNotAsListed;
  directory = std::move(entry);
  return 0;
}

int TreeRemover::RemoveTree(win32::UniqueHandle top, DWORD attributes) {
  int result = 0;
  auto keep = [&result](int code) {
    if (result == 0) result = code;
  };
  // A stack of levels rather than recursion: a tree may be thousands of levels deep.
  std::vector<Level> levels;
  levels.emplace_back(std::move(top), attributes);
  ListedEntry listed;
  while (!levels.empty()) {
    if (StopAsked(work_)) return ERROR_CANCELLED;
    Level& level = levels.back();
    int code = 0;
    if (!level.listing.Next(listed, code)) {
      keep(code);
      keep(RemoveEmptied(level.directory.get(), level.attributes));
      levels.pop_back();
      continue;
    }
    win32::UniqueHandle directory;
    EntryKind kind;
    code = RemoveEntry(level.directory.get(), listed, directory, kind);
    if (work_ && !IsPlainDirectory(listed.attributes)) work_->Advanced(1, listed.size);  // gone or failed
    if (code == ERROR_FILE_NOT_FOUND) continue;                                          // gone already, or going
    keep(code);
    if (directory) levels.emplace_back(std::move(directory), kind.attributes);  // `level` is not used after this
  }
  return result;
}

}  // namespace

int DeleteDirectoryTree(const std::wstring& path, WorkObserver* work) {
  std::wstring full;
  if (int code = MakeFullPath(path, full)) return code;
  if (full.size() > 4 && full.back() == L'\\') full.pop_back();  // a trailing backslash is accepted
  if (NamesVolumeOrShare(full)) return ERROR_ACCESS_DENIED;
  if (HasWildcard(full)) return ERROR_INVALID_NAME;

  // A first look through a handle that asks for no data access, which another process's open
  // cannot refuse; the read-only bit is cleared through it even if the tree then cannot go.
  win32::UniqueHandle look = OpenTop(full, kLookRights);
  if (!look) return static_cast<int>(GetLastError());
  HandleFacts facts;
  if (int code = ReadHandleFacts(look.get(), facts)) return code;
  if (IsVolumeRoot(full, facts.identity)) return ERROR_ACCESS_DENIED;
  DWORD named = GetFileAttributesW(full.c_str());
  if (named != INVALID_FILE_ATTRIBUTES && (named & kLink) && !(facts.attributes & kLink)) return kNotAsListed;
  // Only cleared, never put back: the tree is meant to go.
  if (facts.attributes & FILE_ATTRIBUTE_READONLY) ClearReadOnly(look.get(), facts.attributes);

  win32::UniqueHandle top = OpenTop(full, kDeleteRights);
  if (!top) return static_cast<int>(GetLastError());
  HandleFacts again;
  if (int code = ReadHandleFacts(top.get(), again)) return code;
  if (!(again.identity == facts.identity) || (again.attributes & kLink) != (facts.attributes & kLink)) {
    return kNotAsListed;  // swapped between the two opens
  }
  TreeRemover remover(work);
  if (!IsPlainDirectory(facts.attributes)) return remover.Remove(top.get(), facts.attributes);  // a file or a link
  if (work && work->WantsTotals()) {
    std::uint64_t files = 0, bytes = 0;
    CountTree(full, work, files, bytes);
    work->Planned(files, bytes);
  }
  return remover.RemoveTree(std::move(top), facts.attributes);
}
