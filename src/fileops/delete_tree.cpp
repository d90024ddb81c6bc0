// DeleteDirectoryTree: a walk of its own over handles, so that it removes exactly the tree it
// names. It never enters a link, never leaves the tree, and takes any name at any depth.
#include <windows.h>

#include <vector>

#include "fileops/codes.h"
#include "fileops/entries.h"
#include "fileops/fileops.h"
#include "fileops/full_path.h"

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The file system's own ID in the listing, where it gives one, must be the handle's.
bool IsListedEntry(const ListedEntry& listed, const EntryFacts& facts) {
  if (listed.fileId == 0 || listed.fileId == -1) return true;
  return static_cast<ULONGLONG>(listed.fileId) == facts.identity.index;
}

bool OpensAsRoot(const std::wstring& root, const FileIdentity& identity) {
  win32::UniqueHandle handle(CreateFileW(root.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  EntryFacts facts;
  return handle && ReadEntryFacts(handle.get(), facts) == 0 && facts.identity == identity;
}

// Whether a drive letter of one type can stand for the entry's volume, of another: a letter takes
// the type of the volume it leads to, a substituted folder's too. Letters that need media or a
// network are never asked unless the entry lies on such a drive: an empty card reader can stall.
bool CanLeadToTheVolume(UINT letterType, UINT entryType) {
  if (letterType == DRIVE_REMOTE || letterType == DRIVE_UNKNOWN || letterType == DRIVE_NO_ROOT_DIR) return false;
  if (entryType == DRIVE_UNKNOWN || entryType == DRIVE_NO_ROOT_DIR) {
    return letterType == DRIVE_FIXED || letterType == DRIVE_RAMDISK;
  }
  return letterType == entryType;
}

// True when the entry is the root directory of a volume: of the one its path lies on, or of
// any local drive (a drive letter can stand for a folder of another drive: subst, Wine's drives).
bool IsVolumeRoot(const std::wstring& full, const FileIdentity& identity) {
  wchar_t volume[MAX_PATH + 1];
  UINT entryType = DRIVE_UNKNOWN;
  if (GetVolumePathNameW(full.c_str(), volume, MAX_PATH + 1)) {
    if (OpensAsRoot(volume, identity)) return true;
    entryType = GetDriveTypeW(volume);
  }

  DWORD previousMode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);  // no "insert a disk"
  bool root = false;
  // Every letter, not GetLogicalDrives' list: under Wine a drive added while the server runs is
  // missing from that list, yet opens.
  for (wchar_t letter = L'A'; letter <= L'Z' && !root; ++letter) {
    const wchar_t path[] = {letter, L':', L'\\', L'\0'};
    if (CanLeadToTheVolume(GetDriveTypeW(path), entryType)) root = OpensAsRoot(path, identity);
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

// One directory of the walk: its handle, held from its check until its own removal, its listing,
// and its name and ID in its parent, to tell afterwards whether it went.
struct Level {
  Level(win32::UniqueHandle handle, DWORD attributes, std::wstring name, ULONGLONG index)
      : directory(std::move(handle)),
        attributes(attributes),
        listing(directory.get()),
        name(std::move(name)),
        index(index) {}
  win32::UniqueHandle directory;
  DWORD attributes;
  DirectoryListing listing;
  std::wstring name;
  ULONGLONG index;
};

// True when the directory of this ID is still there under its name: a deletion that the platform
// accepted may not take place (Wine takes any directory's, and removes it only if it is empty when
// the last handle closes), and one that another process still holds open is pending, not there.
bool StillThere(HANDLE parent, const std::wstring& name, ULONGLONG index) {
  win32::UniqueHandle entry;
  EntryFacts facts;
  return OpenEntry(parent, name, FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_DIRECTORY_FILE, entry) == 0 &&
         ReadEntryAttributesAndIndex(entry.get(), facts) == 0 && facts.identity.index == index;
}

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
  // What became of one entry of a level: its code, and for a directory to walk into, its handle.
  struct Outcome {
    int code = 0;
    win32::UniqueHandle directory;
    DWORD attributes = 0;  // the directory's
    ULONGLONG index = 0;
  };
  // One entry of a level: a file or a link is deleted; a directory opened and handed back, to be walked.
  Outcome RemoveEntry(HANDLE parent, const ListedEntry& listed);
  WorkObserver* work_;
  bool posixDelete_ = true;  // until the platform or the file system refuses the flags
};

// The files (links among them) and bytes below a directory, as the walk will meet them: links
// are counted, never entered. Listed through handles of its own that share everything (a listing
// by path would be refused beside the walk's handle on the top, which asks for deletion), one
// per level, closed before the walk begins.
void CountTree(const std::wstring& full, const WorkObserver* work, std::uint64_t& files, std::uint64_t& bytes) {
  struct Counted {
    explicit Counted(win32::UniqueHandle handle) : directory(std::move(handle)), listing(directory.get()) {}
    win32::UniqueHandle directory;
    DirectoryListing listing;
  };
  std::vector<Counted> levels;
  win32::UniqueHandle top(CreateFileW(full.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr));
  if (!top) return;
  levels.emplace_back(std::move(top));
  ListedEntry entry;
  while (!levels.empty() && !StopAsked(work)) {
    int code = 0;
    if (!levels.back().listing.Next(entry, code)) {
      levels.pop_back();
      continue;
    }
    if (!IsPlainDirectory(entry.attributes)) {
      ++files;
      bytes += entry.size;
      continue;
    }
    win32::UniqueHandle below;
    if (OpenEntry(levels.back().directory.get(), entry.name, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_DIRECTORY_FILE,
                  below) == 0) {
      levels.emplace_back(std::move(below));
    }
  }
}

int TreeRemover::Remove(HANDLE entry, DWORD attributes) {
  return DeleteThroughHandle(entry, attributes, posixDelete_, /*restoreOnFailure*/ false);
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

TreeRemover::Outcome TreeRemover::RemoveEntry(HANDLE parent, const ListedEntry& listed) {
  constexpr ACCESS_MASK kRights = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
  win32::UniqueHandle entry;
  Outcome outcome;
  if (IsLink(listed.attributes)) {
    // Deleted through its handle only if the handle is the link itself.
    DWORD attributes = 0;
    if ((outcome.code = OpenEntry(parent, listed.name, kRights, 0, entry)) != 0) return outcome;
    if ((outcome.code = ReadEntryAttributes(entry.get(), attributes)) != 0) return outcome;
    outcome.code = IsLink(attributes) ? Remove(entry.get(), attributes) : kNotAsListed;
    return outcome;
  }
  if (!IsPlainDirectory(listed.attributes)) {
    // A file, opened only as a file. Where the platform has no POSIX deletion, a file that is
    // not read-only goes with its handle, as the platform's own DeleteFileW does it.
    if (!posixDelete_ && !(listed.attributes & FILE_ATTRIBUTE_READONLY)) {
      outcome.code =
          OpenEntry(parent, listed.name, DELETE | SYNCHRONIZE, FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, entry);
      if (outcome.code != ERROR_ACCESS_DENIED) return outcome;  // else read-only by now: as below
    }
    if ((outcome.code = OpenEntry(parent, listed.name, kRights, FILE_NON_DIRECTORY_FILE, entry)) != 0) return outcome;
    outcome.code = Remove(entry.get(), listed.attributes);
    return outcome;
  }
  // A directory, entered only as the one that was listed.
  EntryFacts facts;
  outcome.code = OpenEntry(parent, listed.name, kRights | FILE_LIST_DIRECTORY, FILE_DIRECTORY_FILE, entry);
  if (outcome.code == 0) outcome.code = ReadEntryAttributesAndIndex(entry.get(), facts);
  if (outcome.code != 0) return outcome;
  if (IsLink(facts.attributes)) {
    outcome.code = Remove(entry.get(), facts.attributes);  // swapped for a link: the link goes
  } else if (!IsListedEntry(listed, facts)) {
    outcome.code = kNotAsListed;
  } else {
    outcome.directory = std::move(entry);
    outcome.attributes = facts.attributes;
    outcome.index = facts.identity.index;
  }
  return outcome;
}

int TreeRemover::RemoveTree(win32::UniqueHandle top, DWORD attributes) {
  FirstFailure result;  // the walk is in order, on this thread
  // A stack of levels rather than recursion: a tree may be thousands of levels deep.
  std::vector<Level> levels;
  levels.emplace_back(std::move(top), attributes, std::wstring(), 0);
  ListedEntry listed;
  while (!levels.empty()) {
    if (StopAsked(work_)) return ERROR_CANCELLED;
    Level& level = levels.back();
    int code = 0;
    if (!level.listing.Next(listed, code)) {
      result.KeepFirst(code);
      code = RemoveEmptied(level.directory.get(), level.attributes);
      const std::wstring name = std::move(level.name);
      const ULONGLONG index = level.index;
      levels.pop_back();  // the last handle closes: a classic deletion takes place now
      // Something made in it meanwhile keeps it: not empty (the top is judged by the caller).
      if (code == 0 && !levels.empty() && StillThere(levels.back().directory.get(), name, index)) {
        code = ERROR_DIR_NOT_EMPTY;
      }
      result.KeepFirst(code);
      continue;
    }
    Outcome outcome = RemoveEntry(level.directory.get(), listed);
    if (work_ && !IsPlainDirectory(listed.attributes)) work_->Advanced(1, listed.size);  // gone or failed
    if (outcome.code == ERROR_FILE_NOT_FOUND) continue;                                  // gone already, or going
    result.KeepFirst(outcome.code);
    if (outcome.directory) {  // `level` is not used after this
      levels.emplace_back(std::move(outcome.directory), outcome.attributes, listed.name, outcome.index);
    }
  }
  return result.code;
}

}  // namespace

int DeleteTreeIn(HANDLE parent, const std::wstring& name) {
  win32::UniqueHandle entry;
  if (int code = OpenEntry(parent, name, kDeleteRights[0], 0, entry)) return code;
  EntryFacts facts;
  if (int code = ReadEntryAttributesAndIndex(entry.get(), facts)) return code;
  TreeRemover remover(nullptr);
  if (!IsPlainDirectory(facts.attributes)) return remover.Remove(entry.get(), facts.attributes);  // a file or a link
  int code = remover.RemoveTree(std::move(entry), facts.attributes);
  if (code == 0 && StillThere(parent, name, facts.identity.index)) code = ERROR_DIR_NOT_EMPTY;
  return code;
}

int DeleteDirectoryTree(const std::wstring& path, WorkObserver* work) {
  std::wstring full;
  if (int code = MakeFullPath(path, full)) return code;
  if (NamesVolumeOrShare(full)) return ERROR_ACCESS_DENIED;
  DropTrailingBackslashes(full);  // a trailing backslash is accepted
  if (HasWildcard(full)) return ERROR_INVALID_NAME;

  // A first look through a handle that asks for no data access, which another process's open
  // cannot refuse; the read-only bit is cleared through it even if the tree then cannot go.
  win32::UniqueHandle look = OpenTop(full, kLookRights);
  if (!look) return LastErrorCode();
  EntryFacts facts;
  if (int code = ReadEntryFacts(look.get(), facts)) return code;
  if (IsVolumeRoot(full, facts.identity)) return ERROR_ACCESS_DENIED;
  DWORD named = GetFileAttributesW(full.c_str());
  if (named != INVALID_FILE_ATTRIBUTES && IsLink(named) && !IsLink(facts.attributes)) return kNotAsListed;
  // Only cleared, never put back: the tree is meant to go.
  if (facts.attributes & FILE_ATTRIBUTE_READONLY) ClearReadOnly(look.get(), facts.attributes);

  win32::UniqueHandle top = OpenTop(full, kDeleteRights);
  if (!top) return LastErrorCode();
  EntryFacts again;
  if (int code = ReadEntryFacts(top.get(), again)) return code;
  if (!(again.identity == facts.identity) || IsLink(again.attributes) != IsLink(facts.attributes)) {
    return kNotAsListed;  // swapped between the two opens
  }
  look.reset();  // the last handle but the walk's must be gone before the top can go
  TreeRemover remover(work);
  if (!IsPlainDirectory(facts.attributes)) return remover.Remove(top.get(), facts.attributes);  // a file or a link
  if (work && work->WantsTotals()) {
    std::uint64_t files = 0, bytes = 0;
    CountTree(full, work, files, bytes);
    work->Planned(files, bytes);
  }
  int code = remover.RemoveTree(std::move(top), facts.attributes);
  // The reply says the tree is gone only when its top is.
  if (code == 0) {
    win32::UniqueHandle still = OpenTop(full, kLookRights);
    EntryFacts now;
    if (still && ReadEntryFacts(still.get(), now) == 0 && now.identity == facts.identity) code = ERROR_DIR_NOT_EMPTY;
  }
  return code;
}
