// Install: plan (the source's tree against the target's), stage (what changed, copied into the
// staging folder and checked there), commit (renames, journalled before the first), clean up.
#include "fileops/install.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "fileops/copy_pool.h"
#include "fileops/entries.h"
#include "fileops/fileops.h"
#include "fileops/full_path.h"
#include "fileops/target.h"
#include "protocol/manifest.h"
#include "win32/late_bound.h"
#include "win32/read_to_end.h"
#include "win32/sha256.h"
#include "win32/text.h"
#include "win32/trust.h"
#include "win32/unique.h"

namespace {

constexpr wchar_t kStagingRootName[] = L"TarnwickPluginInstaller.staging";
constexpr wchar_t kLockName[] = L"lock";
constexpr wchar_t kJournalName[] = L"journal";
constexpr wchar_t kNewName[] = L"new";
constexpr wchar_t kOldName[] = L"old";
constexpr char kJournalHeader[] = "TPI-INSTALL 1";
// Only Administrators and SYSTEM may write the staging root, and what it holds inherits that.
constexpr wchar_t kStagingSecurity[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr std::size_t kMaxManifestBytes = 256u << 20;
// Which attributes count when a target file is compared with its source.
constexpr DWORD kComparedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// ---- names ----

// `folder` and `name` joined by a backslash; an empty folder gives the name alone, an empty name
// the folder.
std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty()) return name;
  if (name.empty()) return folder;
  std::wstring joined;
  joined.reserve(folder.size() + 1 + name.size());
  joined.append(folder).append(1, L'\\').append(name);
  return joined;
}

// ---- the staging area: <volume>\TarnwickPluginInstaller.staging\<target's key> ----

// The helper's own account: it may own and write its staging area (under Wine every file is
// owned by it).
struct OwnUser {
  std::vector<BYTE> storage;
  PSID sid() { return storage.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(storage.data())->User.Sid; }
};

OwnUser ReadOwnUser() {
  OwnUser user;
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return user;
  win32::UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  user.storage.resize(size);
  if (!size || !GetTokenInformation(token.get(), TokenUser, user.storage.data(), size, &size)) user.storage.clear();
  return user;
}

// Nobody but the trusted accounts may change the folder, or what it holds.
int CheckStagingSecurity(HANDLE folder) {
  win32::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor;
  DWORD e = GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, descriptor.put());
  if (e != ERROR_SUCCESS) return static_cast<int>(e);
  OwnUser user = ReadOwnUser();
  std::wstring account, right;
  return win32::FindUntrustedChanger(descriptor.get(), true, account, right, user.sid()) ? ERROR_ACCESS_DENIED : 0;
}

struct Area {
  TargetDirectory folder;  // the target's own folder in the staging root
  std::wstring path;       // its full path
  win32::UniqueHandle lock;
};

int OpenArea(const TargetDirectory& parent, const std::wstring& name, Area& area, std::wstring& failedAt) {
  // The staging root lies at the root of the target's volume: renames do not cross volumes.
  std::wstring parentPath;
  if (int code = ReadFinalPathOfHandle(parent.handle.get(), parentPath)) return code;
  wchar_t volume[MAX_PATH * 2];
  if (!GetVolumePathNameW((parentPath + L'\\').c_str(), volume, MAX_PATH * 2)) return LastErrorCode();
  std::wstring volumeRoot = volume;
  if (volumeRoot.rfind(kVerbatimPrefix, 0) != 0) volumeRoot = kVerbatimPrefix + volumeRoot;
  TargetDirectory rootParent;
  rootParent.handle.reset(CreateFileW(volumeRoot.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE, kShareAll,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!rootParent.handle) return LastErrorCode();
  EntryFacts facts;
  if (int code = ReadEntryAttributesAndIndex(rootParent.handle.get(), facts)) return code;
  rootParent.index = facts.identity.index;

  const std::wstring rootPath = (volumeRoot.back() == L'\\' ? volumeRoot : volumeRoot + L'\\') + kStagingRootName;
  failedAt = rootPath;
  win32::UniqueLocal<PSECURITY_DESCRIPTOR> security;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kStagingSecurity, SDDL_REVISION_1, security.put(),
                                                            nullptr)) {
    return LastErrorCode();
  }
  win32::UniqueHandle made;
  CreateRelative(rootParent.handle.get(), kStagingRootName, FILE_LIST_DIRECTORY, kShareAll, FILE_CREATE,
                 FILE_DIRECTORY_FILE, made, nullptr, security.get());  // where it is missing; judged below
  made.reset();
  TargetDirectory root;
  if (int code = OpenTargetDirectory(rootParent, kStagingRootName, root, /*make*/ false)) return code;
  win32::UniqueHandle judged;
  if (CreateRelative(root.handle.get(), L"", READ_CONTROL, kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE, judged) < 0) {
    judged.reset(CreateFileW(rootPath.c_str(), READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  }
  if (!judged) return LastErrorCode();
  if (int code = CheckStagingSecurity(judged.get())) return code;

  // The target's key: its final path, without regard to case, hashed.
  const std::string key = win32::Narrow(win32::FoldCase(parentPath + L'\\' + name));
  const std::wstring folderName = win32::Widen(win32::Sha256Of(key.data(), key.size()).substr(0, 32));
  if (folderName.empty()) return ERROR_INVALID_FUNCTION;
  failedAt = rootPath + L'\\' + folderName;
  if (int code = OpenTargetDirectory(root, folderName, area.folder)) return code;
  area.path = failedAt;
  // Held for the whole install: a second install of the same target finds it taken.
  NTSTATUS status = CreateRelative(area.folder.handle.get(), kLockName, GENERIC_READ | GENERIC_WRITE, 0, FILE_OPEN_IF,
                                   FILE_NON_DIRECTORY_FILE, area.lock);
  if (status < 0) {
    int code = CodeOfStatus(status);
    return code == ERROR_SHARING_VIOLATION ? kInstallBusy : code;
  }
  failedAt.clear();
  return 0;
}

// ---- the journal ----

enum class OpKind { Aside, Put };
struct Op {
  OpKind kind;
  std::wstring rel;  // "" for the target itself
};

struct Journal {
  std::wstring id;
  bool commit = false;     // the plan is complete: the renames may have begun
  bool committed = false;  // every rename is done: only the clean-up is left
  std::vector<Op> ops;
};

int AppendDurably(HANDLE file, const std::string& text) {
  DWORD written = 0;
  if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    return LastErrorCode();
  }
  if (written != text.size()) return ERROR_WRITE_FAULT;
  return FlushFileBuffers(file) ? 0 : LastErrorCode();
}

int StartJournal(const Area& area, const std::wstring& id, win32::UniqueHandle& journal) {
  NTSTATUS status = CreateRelative(area.folder.handle.get(), kJournalName, GENERIC_WRITE | DELETE, 0, FILE_OVERWRITE_IF,
                                   FILE_NON_DIRECTORY_FILE | FILE_WRITE_THROUGH, journal);
  if (status < 0) return CodeOfStatus(status);
  if (int code = AppendDurably(journal.get(), std::string(kJournalHeader) + "\nID " + win32::Narrow(id) + "\n")) {
    // A full disk, say: a journal that names no install would only lie in the staging area.
    bool posix = true;
    DeleteThroughHandle(journal.get(), 0, posix, false);
    journal.reset();
    return code;
  }
  return 0;
}

// What the journal holds: `present` when there is one of ours (its first line the header, its id
// the hex the helper writes). A line cut short by the end of the file (a write the helper did not
// finish) counts as never written; a journal cut short before its ID line ends was never begun,
// and says so in `unbegun`. A journal that is there but cannot be opened or read fails with that
// code: only its absence may let the clean-up remove the folder it names, backup and all.
int ReadJournal(const Area& area, Journal& journal, bool& present, bool& unbegun) {
  present = unbegun = false;
  win32::UniqueHandle file;
  if (NTSTATUS status = CreateRelative(area.folder.handle.get(), kJournalName, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN,
                                       FILE_NON_DIRECTORY_FILE, file);
      status < 0) {
    const int code = CodeOfStatus(status);
    return code == ERROR_FILE_NOT_FOUND ? 0 : code;
  }
  std::string text, chunk(65536, '\0');
  if (DWORD code = win32::ReadToEnd(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()),
                                    [&](const char* piece, DWORD got) -> DWORD {
                                      text.append(piece, got);
                                      return 0;
                                    })) {
    return static_cast<int>(code);
  }
  const std::string begun = std::string(kJournalHeader) + "\nID ";
  if (text.size() < begun.size()) {
    unbegun = begun.compare(0, text.size(), text) == 0;
  } else {
    unbegun = text.compare(0, begun.size(), begun) == 0 && text.find('\n', begun.size()) == std::string::npos;
  }
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // cut short
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (number == 0) {
      if (line != kJournalHeader) return 0;
    } else if (line.rfind("ID ", 0) == 0) {
      journal.id = win32::Widen(line.substr(3));
    } else if (line.rfind("ASIDE ", 0) == 0) {
      journal.ops.push_back({OpKind::Aside, win32::Widen(line.substr(6))});
    } else if (line == "ASIDE") {
      journal.ops.push_back({OpKind::Aside, L""});
    } else if (line.rfind("PUT ", 0) == 0) {
      journal.ops.push_back({OpKind::Put, win32::Widen(line.substr(4))});
    } else if (line == "PUT") {
      journal.ops.push_back({OpKind::Put, L""});
    } else if (line == "COMMIT") {
      journal.commit = true;
    } else if (line == "COMMITTED") {
      journal.committed = true;
    }
  }
  // An id of anything but the hex the helper writes would lead the clean-up elsewhere.
  present = !journal.id.empty() && journal.id.find_first_not_of(L"0123456789abcdef") == std::wstring::npos;
  return 0;
}

std::string FormatPlan(const std::vector<Op>& ops) {
  std::string text;
  for (const Op& op : ops) {
    text += op.kind == OpKind::Aside ? "ASIDE" : "PUT";
    if (!op.rel.empty()) text += ' ' + win32::Narrow(op.rel);
    text += '\n';
  }
  return text + "COMMIT\n";
}

// Zero when the journal is gone (or was never there).
int RemoveJournal(const Area& area) {
  win32::UniqueHandle file;
  NTSTATUS status = CreateRelative(area.folder.handle.get(), kJournalName, DELETE, kShareAll, FILE_OPEN,
                                   FILE_NON_DIRECTORY_FILE, file);
  if (status < 0) {
    const int code = CodeOfStatus(status);
    return code == ERROR_FILE_NOT_FOUND ? 0 : code;
  }
  bool posix = true;
  return DeleteThroughHandle(file.get(), 0, posix, false);
}

// ---- the three places an entry can be: live in the target, staged, backed up ----

// A place: the directory that holds its top, and the top's name. An entry at `rel` below it is
// reached through every directory on the way, each opened as itself.
struct Place {
  const TargetDirectory* parent;
  std::wstring top;
};

// The folders of one place, each opened once, as itself, below the folder that holds it, and
// kept for the entries after: an install touches many entries of few folders.
class PlaceFolders {
 public:
  explicit PlaceFolders(const Place& place) : place_(place) {}

  // The folder that holds `rel` (made where `make`); `leaf` is rel's last name. For rel "" (the
  // place's top itself) that is the place's parent.
  int OpenHolder(const std::wstring& rel, bool make, std::shared_ptr<TargetDirectory>& holder, std::wstring& leaf) {
    const std::size_t cut = rel.find_last_of(L'\\');
    leaf = rel.empty() ? place_.top : cut == std::wstring::npos ? rel : rel.substr(cut + 1);
    const std::wstring folder = rel.empty()                 ? std::wstring()
                                : cut == std::wstring::npos ? place_.top
                                                            : place_.top + L'\\' + rel.substr(0, cut);
    return OpenFolder(folder, make, holder);
  }

  // The folder `rel` itself ("" is the place's top).
  int Open(const std::wstring& rel, bool make, std::shared_ptr<TargetDirectory>& folder) {
    return OpenFolder(rel.empty() ? place_.top : place_.top + L'\\' + rel, make, folder);
  }

 private:
  // `folder`: "" for the place's parent, else a path below it that begins with the top's name.
  int OpenFolder(const std::wstring& folder, bool make, std::shared_ptr<TargetDirectory>& out) {
    const std::wstring key = win32::FoldCase(folder);
    if (auto found = open_.find(key); found != open_.end()) {
      out = found->second;
      return 0;
    }
    auto made = std::make_shared<TargetDirectory>();
    if (folder.empty()) {
      HANDLE duplicate = nullptr;
      if (!DuplicateHandle(GetCurrentProcess(), place_.parent->handle.get(), GetCurrentProcess(), &duplicate, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        return LastErrorCode();
      }
      made->handle.reset(duplicate);
      made->index = place_.parent->index;
    } else {
      const std::size_t cut = folder.find_last_of(L'\\');
      std::shared_ptr<TargetDirectory> parent;
      if (int code = OpenFolder(cut == std::wstring::npos ? std::wstring() : folder.substr(0, cut), make, parent)) {
        return code;
      }
      if (int code =
              OpenTargetDirectory(*parent, cut == std::wstring::npos ? folder : folder.substr(cut + 1), *made, make)) {
        return code;
      }
    }
    open_[key] = made;
    out = std::move(made);
    return 0;
  }

  const Place& place_;
  std::map<std::wstring, std::shared_ptr<TargetDirectory>> open_;  // by folded path
};

// A file or directory that goes live gets the access list it would have had if made in its new
// folder: a rename keeps the old one (the staging folder's), so it inherits anew from its parent.
void InheritFromNewParent(HANDLE entry) {
  // Under Wine an access list is the file's Unix mode: writing one changes the mode (and so the
  // read-only bit), and nothing is inherited. There is nothing to carry over there.
  if (win32::RunningUnderWine()) return;
  ACL empty;
  if (!InitializeAcl(&empty, sizeof(empty), ACL_REVISION)) return;
  SetSecurityInfo(entry, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                  nullptr, &empty, nullptr);
}

// True when the entry open as `entry` is the one named `leaf` in the folder of final path
// `holderPath`, not what a link there leads to. Wine opens a link as its target even when asked
// for the link itself, and a rename or a deletion through such a handle acts on the target; its
// final path then names the target.
bool IsWhereItWasOpened(HANDLE entry, const std::wstring& holderPath, const std::wstring& leaf) {
  std::wstring entryPath;
  if (holderPath.empty() || ReadFinalPathOfHandle(entry, entryPath) != 0) return false;
  const std::wstring expected = holderPath + L'\\' + leaf;
  return CompareStringOrdinal(entryPath.c_str(), static_cast<int>(entryPath.size()), expected.c_str(),
                              static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

struct Places {
  Place live, staged, backup;
};

// The renames of a commit and of its undo, between the three places. The folders that hold the
// entries moved are opened once each and kept for the moves after.
class Mover {
 public:
  explicit Mover(const Places& places) : places_(places) {}

  int Perform(const Op& op, std::wstring& failedAt) {
    return op.kind == OpKind::Aside ? Move(places_.live, places_.backup, op.rel, false, true, failedAt)
                                    : Move(places_.staged, places_.live, op.rel, true, false, failedAt);
  }

  // Undoes whatever of the plan was done, last first. Each step tells by itself whether it took
  // place (its source is gone from the staging folder), so a helper cut off between a rename and
  // anything after it is undone all the same, and an undo can run again over what one before it
  // did. The first step that failed is named in `failedRel`.
  int Undo(const std::vector<Op>& ops, std::wstring* failedRel = nullptr) {
    int result = 0;
    std::wstring ignored;
    std::set<std::wstring> notTakenOut;  // folded names whose backup must wait
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
      bool there = false;
      int code = 0;
      if (it->kind == OpKind::Put) {
        code = Find(places_.staged, it->rel, there);
        if (code == 0 && !there) code = TakeOut(it->rel);
        if (code != 0) notTakenOut.insert(win32::FoldCase(it->rel));
      } else if (!notTakenOut.count(win32::FoldCase(it->rel))) {
        code = Find(places_.backup, it->rel, there);
        if (code == 0 && there) code = Move(places_.backup, places_.live, it->rel, false, false, ignored);
      }
      if (result == 0 && code != 0 && failedRel) *failedRel = it->rel;
      if (result == 0) result = code;
    }
    return result;
  }

  // Closes every folder it holds, so that they can be removed.
  void Close() {
    folders_.clear();
    finals_.clear();
  }

 private:
  PlaceFolders& FoldersOf(const Place& place) {
    auto found = folders_.find(&place);
    if (found == folders_.end()) found = folders_.emplace(&place, std::make_unique<PlaceFolders>(place)).first;
    return *found->second;
  }

  // The folder's final path, read once, where it is needed.
  const std::wstring& FinalPathOf(const std::shared_ptr<TargetDirectory>& folder) {
    std::wstring& final = finals_[folder.get()];
    if (final.empty()) ReadFinalPathOfHandle(folder->handle.get(), final);
    return final;
  }

  // Takes what was put live at `rel` back into the staging folder. Gone from the target (its
  // users may remove what lies there), it leaves a stand-in there instead: an undo that runs
  // again must see this step as undone, or it would take what the backup put back at that name.
  int TakeOut(const std::wstring& rel) {
    std::wstring ignored;
    int code = Move(places_.live, places_.staged, rel, false, true, ignored);
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return code;
    std::shared_ptr<TargetDirectory> holder;
    std::wstring leaf;
    if (int opened = FoldersOf(places_.staged).OpenHolder(rel, true, holder, leaf)) return opened;
    win32::UniqueHandle standIn;
    NTSTATUS status = CreateRelative(holder->handle.get(), leaf, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN_IF,
                                     FILE_NON_DIRECTORY_FILE, standIn);
    return CodeOfStatus(status);
  }

  // Whether the entry at `rel` is there, in `there`; or the failure that left it unknown (a
  // machine short of handles, say), on which the undo must stop rather than guess: a backup
  // taken for absent would be removed with the install's folder.
  int Find(const Place& place, const std::wstring& rel, bool& there) {
    there = false;
    std::shared_ptr<TargetDirectory> holder;
    std::wstring leaf;
    win32::UniqueHandle entry;
    int code = FoldersOf(place).OpenHolder(rel, false, holder, leaf);
    if (code == 0) {
      code = CodeOfStatus(
          CreateRelative(holder->handle.get(), leaf, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0, entry));
    }
    there = code == 0;
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? 0 : code;
  }

  // Moves the entry at `rel` from one place to the same `rel` in another, as itself. Out of the
  // target (`fromLive`), an entry is moved only where its handle is the entry itself: a link is
  // moved as the link, never what it leads to (kNotAsListed where the platform cannot).
  int Move(const Place& from, const Place& to, const std::wstring& rel, bool inherit, bool fromLive,
           std::wstring& failedAt) {
    std::shared_ptr<TargetDirectory> fromHolder, toHolder;
    std::wstring leaf;
    if (int code = FoldersOf(from).OpenHolder(rel, false, fromHolder, leaf)) return code;
    win32::UniqueHandle entry;
    ACCESS_MASK rights = DELETE | FILE_READ_ATTRIBUTES | (inherit ? WRITE_DAC | READ_CONTROL : 0);
    if (NTSTATUS status = CreateRelative(fromHolder->handle.get(), leaf, rights, kShareAll, FILE_OPEN, 0, entry);
        status < 0) {
      return CodeOfStatus(status);
    }
    if (fromLive && !IsWhereItWasOpened(entry.get(), FinalPathOf(fromHolder), leaf)) return kNotAsListed;
    if (int code = FoldersOf(to).OpenHolder(rel, true, toHolder, leaf)) return code;
    if (int code = RenameInto(entry.get(), toHolder->handle.get(), leaf, false)) return code;
    if (inherit) InheritFromNewParent(entry.get());
    failedAt.clear();
    return 0;
  }

  const Places& places_;
  std::map<const Place*, std::unique_ptr<PlaceFolders>> folders_;
  std::map<const TargetDirectory*, std::wstring> finals_;
};

// ---- the clean-up ----

// Removes an install's folder; what cannot go now (a file in use) is scheduled for deletion at
// the next restart under the name it has there, folders after what they hold.
void RemoveInstallFolder(const Area& area, const std::wstring& id, std::vector<std::wstring>* pending) {
  const std::wstring path = area.path + L'\\' + id;
  int code = DeleteTreeIn(area.folder.handle.get(), id);
  if (code == 0 || code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return;
  std::vector<std::wstring> files, folders{path};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    WIN32_FIND_DATAW entry;
    win32::UniqueFind listing(
        FindFirstFileExW((folders[i] + L"\\*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0));
    for (BOOL found = listing ? TRUE : FALSE; found; found = FindNextFileW(listing.get(), &entry)) {
      std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      if (IsPlainDirectory(entry.dwFileAttributes)) {
        folders.push_back(folders[i] + L'\\' + name);
      } else {
        files.push_back(folders[i] + L'\\' + name);
      }
    }
  }
  for (const std::wstring& file : files) {
    if (MoveFileExW(file.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) && pending) pending->push_back(file);
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    MoveFileExW(it->c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  }
}

// Ends an install whose renames are all done, all undone or never begun: its folder and its
// journal go. After an undo the journal goes first: a helper cut off while the folder goes then
// leaves a folder that no journal names, removed as stale by the next install or recovery. Were
// the journal left, the next would undo again, and take the files put back in place for staged
// ones already removed; a journal that cannot go keeps the folder (undoing again is harmless while
// the folder is whole). Otherwise the folder goes first, so that a clean-up cut off runs again
// whole and schedules what is in use.
void CloseInstall(const Area& area, const std::wstring& id, bool undone, std::vector<std::wstring>* pending) {
  if (!undone) RemoveInstallFolder(area, id, pending);
  if (RemoveJournal(area) == 0 && undone) RemoveInstallFolder(area, id, pending);
}

// Other installs' folders that waited for a restart: whatever of them can go now goes.
void RemoveStaleFolders(const Area& area, const std::wstring& keep) {
  WIN32_FIND_DATAW entry;
  std::vector<std::wstring> stale;
  win32::UniqueFind listing(
      FindFirstFileExW((area.path + L"\\*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0));
  for (BOOL found = listing ? TRUE : FALSE; found; found = FindNextFileW(listing.get(), &entry)) {
    std::wstring name = entry.cFileName;
    if (IsPlainDirectory(entry.dwFileAttributes) && name != L"." && name != L".." && name != keep) {
      stale.push_back(name);
    }
  }
  listing.reset();
  for (const std::wstring& name : stale) DeleteDirectoryTree(area.path + L'\\' + name);
}

// Resolves what an earlier install of this target left: a plan that was committed is cleaned up,
// one that was not is undone, staging that never reached its plan is removed.
int Resolve(const Area& area, const TargetDirectory& parent, const std::wstring& name, const std::wstring& full,
            InstallReport& report) {
  Journal journal;
  bool present = false, unbegun = false;
  if (int code = ReadJournal(area, journal, present, unbegun)) {
    report.failedAt = Join(area.path, kJournalName);
    return code;  // the journal and what it names stay, for another try
  }
  if (!present) {
    if (unbegun) RemoveJournal(area);  // cut off before it named its install
    RemoveStaleFolders(area, L"");
    return 0;
  }
  TargetDirectory install;
  const int opened = OpenTargetDirectory(area.folder, journal.id, install, /*make*/ false);
  if (opened != 0 && opened != ERROR_FILE_NOT_FOUND && opened != ERROR_PATH_NOT_FOUND) {
    report.failedAt = Join(area.path, journal.id);
    return opened;  // there, but not to be opened: it and the journal stay, for another try
  }
  if (opened == 0 && journal.commit && !journal.committed) {
    Places places{{&parent, name}, {&install, kNewName}, {&install, kOldName}};
    std::wstring failedRel;
    if (int code = Mover(places).Undo(journal.ops, &failedRel)) {
      // The entry of the target in the way (something made at a name the install had put aside,
      // say): once it is gone, the next try finishes.
      report.failedAt = Join(full, failedRel);
      return code;  // the journal stays, for another try
    }
  }
  install = TargetDirectory{};
  CloseInstall(area, journal.id, journal.commit && !journal.committed, &report.pending);
  RemoveStaleFolders(area, L"");
  return 0;
}

// ---- the two trees ----

struct SourceNode {
  std::wstring rel, path;  // relative name; the full path to read it by
  bool directory = false;
  DWORD attributes = 0;
  std::uint64_t size = 0;
  LONGLONG lastWrite = 0;
  std::vector<std::size_t> children;
};

// The source's tree, links followed as the tree copy follows them: never into one of the walk's
// own ancestors or the target's tree (kLoop), and no two names that differ only in case.
class SourceWalk {
 public:
  SourceWalk(std::wstring targetFinal) : targetFinal_(std::move(targetFinal)) {}
  int Walk(const std::wstring& top, std::vector<SourceNode>& nodes, std::wstring& failedAt) {
    SourceNode root;
    root.directory = true;
    root.path = top;
    nodes.push_back(std::move(root));
    int code = WalkDirectory(nodes, 0, failedAt);
    if (code == 0) failedAt.clear();
    return code;
  }

 private:
  int WalkDirectory(std::vector<SourceNode>& nodes, std::size_t at, std::wstring& failedAt) {
    Ancestor here;
    const std::wstring path = nodes[at].path;
    failedAt = path;
    const std::size_t cut = path.find_last_of(L'\\');
    const int read = ancestors_.empty() || IsLink(nodes[at].attributes)
                         ? ReadPathIdentityAndFinalPath(path, here.identity, here.final)
                         : ReadChildIdentityAndFinalPath(path, ancestors_.back().identity, ancestors_.back().final,
                                                         path.substr(cut + 1), here.identity, here.final);
    if (read != 0) return read;
    for (const Ancestor& ancestor : ancestors_) {
      if (ancestor.identity == here.identity) return kLoop;
    }
    if (!targetFinal_.empty() && IsAtOrBelowFinal(here.final, targetFinal_)) return kLoop;
    ancestors_.push_back(std::move(here));
    std::set<std::wstring> names;
    WIN32_FIND_DATAW entry;
    win32::UniqueFind listing(FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                               nullptr, FIND_FIRST_EX_LARGE_FETCH));
    if (!listing) return LastErrorCode();
    std::vector<std::size_t> directories;
    for (BOOL found = TRUE; found; found = FindNextFileW(listing.get(), &entry)) {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      SourceNode node;
      node.rel = Join(nodes[at].rel, name);
      node.path = Join(path, name);
      if (!names.insert(win32::FoldCase(name)).second) {
        failedAt = node.path;
        return ERROR_ALREADY_EXISTS;
      }
      node.directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      node.attributes = entry.dwFileAttributes;
      node.size = (static_cast<std::uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
      node.lastWrite =
          (static_cast<LONGLONG>(entry.ftLastWriteTime.dwHighDateTime) << 32) | entry.ftLastWriteTime.dwLowDateTime;
      nodes[at].children.push_back(nodes.size());
      if (node.directory) directories.push_back(nodes.size());
      nodes.push_back(std::move(node));
    }
    if (GetLastError() != ERROR_NO_MORE_FILES) return LastErrorCode();
    listing.reset();
    for (std::size_t child : directories) {
      if (int code = WalkDirectory(nodes, child, failedAt)) return code;
    }
    ancestors_.pop_back();
    return 0;
  }

  struct Ancestor {
    FileIdentity identity;
    std::wstring final;
  };
  std::wstring targetFinal_;
  std::vector<Ancestor> ancestors_;
};

enum class Kind { File, Directory, Link };
struct TargetNode {
  std::wstring rel;
  Kind kind = Kind::File;
  DWORD attributes = 0;
  std::uint64_t size = 0;
  LONGLONG lastWrite = 0;
  std::vector<std::size_t> children;
};

// The target's tree, through handles: links are entries of their own, never entered.
int WalkTarget(const TargetDirectory& top, std::vector<TargetNode>& nodes, std::wstring& failedAt) {
  TargetNode root;
  root.kind = Kind::Directory;
  nodes.push_back(std::move(root));
  struct Level {
    std::shared_ptr<TargetDirectory> directory;
    std::size_t node;
  };
  std::vector<Level> pending;
  auto topCopy = std::make_shared<TargetDirectory>();
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), top.handle.get(), GetCurrentProcess(), &duplicate, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return LastErrorCode();
  }
  topCopy->handle.reset(duplicate);
  topCopy->index = top.index;
  pending.push_back({topCopy, 0});
  while (!pending.empty()) {
    Level level = std::move(pending.back());
    pending.pop_back();
    DirectoryListing listing(level.directory->handle.get());
    ListedEntry entry;
    int code = 0;
    while (listing.Next(entry, code)) {
      TargetNode node;
      node.rel = Join(nodes[level.node].rel, entry.name);
      node.kind = IsLink(entry.attributes)                             ? Kind::Link
                  : (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::Directory
                                                                       : Kind::File;
      node.attributes = entry.attributes;
      node.size = entry.size;
      node.lastWrite = entry.lastWrite;
      std::size_t index = nodes.size();
      nodes[level.node].children.push_back(index);
      nodes.push_back(std::move(node));
      if (nodes[index].kind != Kind::Directory) continue;
      auto below = std::make_shared<TargetDirectory>();
      if (int opened = OpenTargetDirectory(*level.directory, entry.name, *below, false)) {
        if (opened != kNotAsListed) {
          failedAt = nodes[index].rel;
          return opened;
        }
        nodes[index].kind = Kind::Link;  // what stands there is a link after all: replaced as itself
        continue;
      }
      pending.push_back({below, index});
    }
    if (code != 0) {
      failedAt = nodes[level.node].rel;
      return code;
    }
  }
  return 0;
}

// ---- the plan ----

struct StagedFile {
  std::size_t source;    // its node
  std::string expected;  // the manifest's SHA-256; empty without one
};
struct KeptFile {
  std::size_t source;
  std::string expected;
};

struct Plan {
  std::vector<Op> ops;
  std::vector<std::size_t> stagedDirectories;  // source nodes: made in the staging folder, parents first
  std::vector<StagedFile> staged;
  std::vector<KeptFile> kept;
};

class Planner {
 public:
  Planner(const std::vector<SourceNode>& source, const std::vector<TargetNode>& target, bool keepExtra,
          const std::map<std::wstring, const protocol::ManifestEntry*>& manifest)
      : source_(source), target_(target), keepExtra_(keepExtra), manifest_(manifest) {}

  void PlanTop(bool targetIsDirectory, bool targetExists, Plan& plan) {
    if (targetIsDirectory) return PlanDirectory(0, 0, plan);
    if (targetExists) plan.ops.push_back({OpKind::Aside, L""});
    StageTree(0, plan);
    plan.ops.push_back({OpKind::Put, L""});
  }

 private:
  std::string Expected(const SourceNode& node) const {
    auto it = manifest_.find(win32::FoldCase(node.rel));
    return it == manifest_.end() ? std::string() : it->second->sha256;
  }
  void StageTree(std::size_t node, Plan& plan) {
    const SourceNode& n = source_[node];
    if (!n.directory) {
      plan.staged.push_back({node, Expected(n)});
      return;
    }
    plan.stagedDirectories.push_back(node);
    for (std::size_t child : n.children) StageTree(child, plan);
  }
  static std::wstring LastName(const std::wstring& rel) {
    std::size_t cut = rel.find_last_of(L'\\');
    return cut == std::wstring::npos ? rel : rel.substr(cut + 1);
  }
  void PlanDirectory(std::size_t sourceNode, std::size_t targetNode, Plan& plan) {
    std::map<std::wstring, std::size_t> there;
    for (std::size_t child : target_[targetNode].children) there[win32::FoldCase(LastName(target_[child].rel))] = child;
    for (std::size_t child : source_[sourceNode].children) {
      const SourceNode& s = source_[child];
      auto found = there.find(win32::FoldCase(LastName(s.rel)));
      const TargetNode* t = found == there.end() ? nullptr : &target_[found->second];
      const bool sameName = t && LastName(t->rel) == LastName(s.rel);
      if (found != there.end()) there.erase(found);
      if (s.directory && t && sameName && t->kind == Kind::Directory) {
        PlanDirectory(child, static_cast<std::size_t>(t - target_.data()), plan);
        continue;
      }
      if (!s.directory && t && sameName && t->kind == Kind::File && t->size == s.size && t->lastWrite == s.lastWrite &&
          (t->attributes & kComparedAttributes) == (s.attributes & kComparedAttributes)) {
        plan.kept.push_back({child, Expected(s)});
        continue;
      }
      if (t) plan.ops.push_back({OpKind::Aside, t->rel});
      StageTree(child, plan);
      plan.ops.push_back({OpKind::Put, s.rel});
    }
    if (keepExtra_) return;
    for (const auto& [folded, child] : there) plan.ops.push_back({OpKind::Aside, target_[child].rel});
  }

  const std::vector<SourceNode>& source_;
  const std::vector<TargetNode>& target_;
  bool keepExtra_;
  const std::map<std::wstring, const protocol::ManifestEntry*>& manifest_;
};

// ---- the manifest ----

int ReadManifest(const InstallRequest& request, std::vector<protocol::ManifestEntry>& entries, std::wstring& failedAt) {
  failedAt = request.manifest;
  win32::UniqueHandle file(CreateFileW(request.manifest.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return LastErrorCode();
  // A pipe or a device could hold the read (and the helper) for as long as its other end likes.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return kManifestRefused;
  // Read once: what is judged is what was read.
  std::string text, chunk(1 << 16, '\0');
  if (DWORD code = win32::ReadToEnd(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()),
                                    [&](const char* piece, DWORD got) -> DWORD {
                                      text.append(piece, got);
                                      return text.size() > kMaxManifestBytes ? static_cast<DWORD>(kManifestRefused) : 0;
                                    })) {
    return static_cast<int>(code);
  }
  if (!win32::SameDigest(win32::Sha256Of(text.data(), text.size()), request.manifestSha256)) return kManifestRefused;
  std::string error;
  if (!protocol::ParseManifest(text, entries, error)) return kManifestRefused;
  failedAt.clear();
  return 0;
}

// The tree holds exactly what the manifest lists: every file with its size, every empty
// directory; nothing more.
int MatchManifest(const std::vector<SourceNode>& nodes, const std::vector<protocol::ManifestEntry>& entries,
                  const std::wstring& sourceTop, std::map<std::wstring, const protocol::ManifestEntry*>& byName,
                  std::wstring& failedAt) {
  for (const protocol::ManifestEntry& e : entries) byName[win32::FoldCase(e.path)] = &e;
  // What the tree holds that the manifest can list: its files and its empty directories.
  std::map<std::wstring, const SourceNode*> listable;
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    if (!nodes[i].directory || nodes[i].children.empty()) listable[win32::FoldCase(nodes[i].rel)] = &nodes[i];
  }
  for (const protocol::ManifestEntry& e : entries) {
    auto it = listable.find(win32::FoldCase(e.path));
    if (it == listable.end() || it->second->directory != e.directory) {
      failedAt = sourceTop + L'\\' + e.path;
      return ERROR_FILE_NOT_FOUND;
    }
  }
  for (const auto& [folded, node] : listable) {
    failedAt = node->path;
    if (!byName.count(folded)) return kManifestRefused;
    if (!node->directory && byName[folded]->size != node->size) return kManifestMismatch;
  }
  failedAt.clear();
  return 0;
}

// ---- staging ----

class Stager {
 public:
  Stager(const std::vector<SourceNode>& nodes, WorkObserver* work)
      : nodes_(nodes),
        work_(work),
        pool_(CopyWorkerCount(), [this](const CopyJob& job, std::vector<char>& buffer) { CopyOne(job, buffer); }) {}

  int Run(const TargetDirectory& install, const Plan& plan, std::wstring& failedAt) {
    Place staged{&install, kNewName};
    PlaceFolders folders(staged);
    auto open = [&](const std::wstring& rel, std::shared_ptr<TargetDirectory>& out) {
      return folders.Open(rel, true, out);
    };
    for (std::size_t node : plan.stagedDirectories) {
      std::shared_ptr<TargetDirectory> ignored;
      if (int code = open(nodes_[node].rel, ignored)) {
        failedAt = nodes_[node].path;
        return code;
      }
    }
    expected_.resize(plan.staged.size());
    for (std::size_t order = 0; order < plan.staged.size() && !StopAsked(work_); ++order) {
      const SourceNode& n = nodes_[plan.staged[order].source];
      std::size_t cut = n.rel.find_last_of(L'\\');
      std::wstring holderRel = cut == std::wstring::npos ? std::wstring() : n.rel.substr(0, cut);
      std::shared_ptr<TargetDirectory> into;
      // The top's own files go into the staging folder's "new" itself.
      if (int code = open(holderRel, into)) {
        failedAt = n.path;
        return code;
      }
      expected_[order] = plan.staged[order].expected;
      job_.order = order;
      job_.from = n.path;
      job_.to = cut == std::wstring::npos ? n.rel : n.rel.substr(cut + 1);
      job_.bytes = n.size;
      job_.into = into;
      if (!pool_.Submit(job_)) CopyOne(job_, buffer_);
    }
    pool_.Finish();
    if (StopAsked(work_) || stopped_) return ERROR_CANCELLED;
    const FirstFailure first = failure_.Get();
    if (first.code != 0) failedAt = nodes_[plan.staged[first.order].source].path;
    return first.code;
  }

 private:
  void CopyOne(const CopyJob& job, std::vector<char>& buffer) {
    if (StopAsked(work_)) return;
    const std::string& expected = expected_[job.order];
    win32::Sha256 hash;
    FileCopyWatch watch{work_};
    if (!expected.empty()) watch.hash = &hash;
    int code = CopyFileInto(job.from, *job.into, job.to, watch, buffer);
    if (watch.stopped) stopped_ = true;
    if (work_) work_->Advanced(1, job.bytes > watch.reported ? job.bytes - watch.reported : 0);
    // The bytes checked are the bytes staged, in a folder nobody else may write.
    if (code == 0 && !expected.empty() && hash.Finish() != expected) code = kManifestMismatch;
    if (code == 0 || watch.stopped) return;
    failure_.Keep(job.order, code);
  }

  const std::vector<SourceNode>& nodes_;
  WorkObserver* work_;
  std::vector<std::string> expected_;
  std::atomic<bool> stopped_{false};
  SharedFirstFailure failure_;
  CopyPool pool_;
  CopyJob job_;
  std::vector<char> buffer_;
};

// A kept file checked against its line where there is a manifest: hashed where it lies.
int CheckKept(PlaceFolders& live, const SourceNode& node, const std::string& expected, std::vector<char>& buffer) {
  std::shared_ptr<TargetDirectory> holder;
  std::wstring leaf;
  if (int code = live.OpenHolder(node.rel, false, holder, leaf)) return code;
  win32::UniqueHandle file;
  if (NTSTATUS status = CreateRelative(holder->handle.get(), leaf, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN,
                                       FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, file);
      status < 0) {
    return CodeOfStatus(status);
  }
  win32::Sha256 hash;
  if (DWORD code = win32::ReadToEnd(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                    [&](const char* piece, DWORD got) -> DWORD {
                                      hash.Add(piece, got);
                                      return 0;
                                    })) {
    return static_cast<int>(code);
  }
  return hash.Finish() == expected ? 0 : kManifestMismatch;
}

std::wstring NewInstallId() { return win32::RandomHex(8); }

// The target, resolved: its parent held open, its name, its final path.
struct Target {
  std::wstring full, name, final;
  TargetDirectory parent;
};

int ResolveTarget(const std::wstring& path, Target& target, std::wstring& failedAt) {
  failedAt = path;
  if (int code = MakeFullPath(path, target.full)) return code;
  DropTrailingBackslashes(target.full);
  if (NamesVolumeOrShare(target.full)) return ERROR_ACCESS_DENIED;
  if (int code = OpenTargetParent(target.full, target.parent, target.name)) return code;
  std::wstring parentFinal;
  if (int code = ReadFinalPathOfHandle(target.parent.handle.get(), parentFinal)) return code;
  target.final = parentFinal + L'\\' + target.name;
  failedAt.clear();
  return 0;
}

// A path at or below `full`, spelled from `asked` (the request's spelling of `full`) on; false
// when it is elsewhere.
bool SpellAsAsked(std::wstring& path, const std::wstring& full, const std::wstring& asked) {
  if (full.empty() || !IsAtOrBelowFinal(path, full)) return false;
  std::wstring spelled = asked;
  while (spelled.size() > 1 && (spelled.back() == L'\\' || spelled.back() == L'/')) spelled.pop_back();
  path = spelled + path.substr(full.size());
  return true;
}

// The steps of one install, each with its failure's path in the report.
class Installer {
 public:
  Installer(const InstallRequest& request, WorkObserver* work, InstallReport& report)
      : request_(request), work_(work), report_(report) {}

  int Run() {
    int code = RunSteps();
    // The path a failure concerns, spelled as the request spelled the source or the target.
    if (!SpellAsAsked(report_.failedAt, source_, request_.source)) {
      SpellAsAsked(report_.failedAt, target_.full, request_.target);
    }
    return code;
  }

 private:
  int RunSteps() {
    if (int code = ResolveTarget(request_.target, target_, report_.failedAt)) return code;
    if (int code = ResolveSource()) return code;
    if (int code = OpenArea(target_.parent, target_.name, area_, report_.failedAt)) return code;
    if (int code = Resolve(area_, target_.parent, target_.name, target_.full, report_)) return code;
    if (int code = ReadManifestIfAny()) return code;
    if (int code = MakePlan()) return code;
    id_ = NewInstallId();
    if (int code = StartJournal(area_, id_, journal_)) return Fail(code, area_.path);
    int code = StageAndCommit();
    if (code != 0) {
      journal_.reset();
      // An undo that did not finish keeps the journal and the folder: the next install or
      // recovery finishes it, where removing them would lose what still lies in the backup.
      if (!undoUnfinished_) CloseInstall(area_, id_, /*undone*/ true, nullptr);
    }
    return code;
  }

  int Fail(int code, const std::wstring& path) {
    report_.failedAt = path;
    return code;
  }

  int ResolveSource() {
    report_.failedAt = request_.source;
    if (int code = MakeFullPath(request_.source, source_)) return code;
    DropTrailingBackslashes(source_);
    DWORD attributes = GetFileAttributesW(source_.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastErrorCode();
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_DIRECTORY;
    std::wstring sourceFinal;
    if (int code = ReadFinalPath(source_, sourceFinal)) return code;
    // Neither may lie inside the other: the walk would take in its own output, or the install
    // remove its own source.
    if (IsAtOrBelowFinal(target_.final, sourceFinal) || IsAtOrBelowFinal(sourceFinal, target_.final)) {
      return kInstallOverlap;
    }
    report_.failedAt.clear();
    return 0;
  }

  int ReadManifestIfAny() {
    if (request_.manifest.empty()) return 0;
    return ReadManifest(request_, manifestEntries_, report_.failedAt);
  }

  int MakePlan() {
    SourceWalk walk(target_.final);
    if (int code = walk.Walk(source_, sourceNodes_, report_.failedAt)) return code;
    std::map<std::wstring, const protocol::ManifestEntry*> byName;
    if (!request_.manifest.empty()) {
      if (int code = MatchManifest(sourceNodes_, manifestEntries_, source_, byName, report_.failedAt)) return code;
    }
    TargetDirectory top;
    int opened = OpenTargetDirectory(target_.parent, target_.name, top, /*make*/ false);
    targetExists_ = opened != ERROR_FILE_NOT_FOUND;
    const bool targetIsDirectory = opened == 0;
    if (targetIsDirectory) {
      if (int code = WalkTarget(top, targetNodes_, report_.failedAt)) {
        report_.failedAt = target_.full + L'\\' + report_.failedAt;
        return code;
      }
    }
    top = TargetDirectory{};  // no handle of the walk may stand in a rename's way
    Planner(sourceNodes_, targetNodes_, request_.keepExtra, byName).PlanTop(targetIsDirectory, targetExists_, plan_);

    std::uint64_t files = 0, bytes = 0;
    std::set<std::wstring> sourceFiles;
    for (const SourceNode& n : sourceNodes_) {
      if (n.directory) continue;
      ++files;
      bytes += n.size;
      sourceFiles.insert(win32::FoldCase(n.rel));
    }
    for (const TargetNode& n : targetNodes_) {
      if (n.kind != Kind::Directory && !sourceFiles.count(win32::FoldCase(n.rel))) ++report_.removed;
    }
    if (request_.keepExtra) report_.removed = 0;
    if (work_ && work_->WantsTotals()) work_->Planned(files, bytes);
    report_.kept = plan_.kept.size();
    report_.written = plan_.staged.size();
    return 0;
  }

  int StageAndCommit() {
    TargetDirectory install;
    if (int code = OpenTargetDirectory(area_.folder, id_, install)) return Fail(code, area_.path);
    Places places{{&target_.parent, target_.name}, {&install, kNewName}, {&install, kOldName}};
    if (int code = CheckKeptFiles(places.live)) return code;
    {
      Stager stager(sourceNodes_, work_);
      if (int code = stager.Run(install, plan_, report_.failedAt)) return code;
    }
    if (StopAsked(work_)) return ERROR_CANCELLED;
    // Written and flushed before the first rename: from here a cut-off install is undone from it.
    if (int code = AppendDurably(journal_.get(), FormatPlan(plan_.ops))) return Fail(code, area_.path);
    std::size_t done = 0;
    int code = 0;
    Mover mover(places);
    for (; done < plan_.ops.size() && code == 0; ++done) {
      if (StopAsked(work_)) {
        code = ERROR_CANCELLED;
        break;
      }
      code = mover.Perform(plan_.ops[done], report_.failedAt);
      if (code != 0 && report_.failedAt.empty()) report_.failedAt = Join(target_.full, plan_.ops[done].rel);
      if (code != 0) break;
    }
    if (code != 0) {
      std::vector<Op> begun(plan_.ops.begin(), plan_.ops.begin() + static_cast<std::ptrdiff_t>(done + 1));
      undoUnfinished_ = mover.Undo(begun) != 0;
      return code;
    }
    if (int failed = AppendDurably(journal_.get(), "COMMITTED\n")) {
      undoUnfinished_ = mover.Undo(plan_.ops) != 0;
      return Fail(failed, area_.path);
    }
    mover.Close();  // its folders closed, so that the install's folder can go
    install = TargetDirectory{};
    journal_.reset();
    CloseInstall(area_, id_, /*undone*/ false, &report_.pending);
    return 0;
  }

  int CheckKeptFiles(const Place& live) {
    PlaceFolders folders(live);
    std::vector<char> buffer;
    for (const KeptFile& kept : plan_.kept) {
      if (work_) work_->Advanced(1, sourceNodes_[kept.source].size);
      if (kept.expected.empty()) continue;
      if (buffer.empty()) buffer.resize(1 << 20);
      if (int code = CheckKept(folders, sourceNodes_[kept.source], kept.expected, buffer)) {
        return Fail(code, target_.full + L'\\' + sourceNodes_[kept.source].rel);
      }
    }
    return 0;
  }

  const InstallRequest& request_;
  WorkObserver* work_;
  InstallReport& report_;
  Target target_;
  std::wstring source_, id_;
  Area area_;
  win32::UniqueHandle journal_;
  std::vector<protocol::ManifestEntry> manifestEntries_;
  std::vector<SourceNode> sourceNodes_;
  std::vector<TargetNode> targetNodes_;
  bool targetExists_ = false;
  bool undoUnfinished_ = false;  // renames of the commit that could not be undone
  Plan plan_;
};

}  // namespace

int InstallTree(const InstallRequest& request, WorkObserver* work, InstallReport& report) {
  return Installer(request, work, report).Run();
}

int RecoverInstall(const std::wstring& target, InstallReport& report) {
  Target resolved;
  if (int code = ResolveTarget(target, resolved, report.failedAt)) return code;
  Area area;
  if (int code = OpenArea(resolved.parent, resolved.name, area, report.failedAt)) return code;
  int code = Resolve(area, resolved.parent, resolved.name, resolved.full, report);
  SpellAsAsked(report.failedAt, resolved.full, target);
  return code;
}
