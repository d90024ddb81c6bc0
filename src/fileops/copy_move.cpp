// Copy and move: one entry, or a directory tree walked level by level.
#include <windows.h>

#include <atomic>
#include <unordered_set>
#include <vector>

#include "fileops/copy_pool.h"
#include "fileops/entries.h"
#include "fileops/fileops.h"
#include "fileops/full_path.h"
#include "fileops/read_only_guard.h"
#include "fileops/target.h"
#include "win32/last_error.h"
#include "win32/text.h"
#include "win32/unique.h"

namespace {

// A source directory that is one of the walk's own ancestors, or a directory of the target's tree:
// entering it would copy the tree, or the copy's own output, into itself for ever.

// The full form of a directory path for the walk, without a trailing separator but for a
// root's ("\\?\\C:\\").
int FullDirectoryPath(const std::wstring& path, std::wstring& full) {
  if (int code = MakeFullPath(path, full)) return code;
  DropTrailingBackslashes(full);
  return 0;
}

// A directory path with one backslash at its end, to join names to.
std::wstring AsPrefix(const std::wstring& directory) {
  return directory.back() == L'\\' ? directory : directory + L'\\';
}

// True when `inner` lies strictly below `outer`: both final paths, compared without case.
bool IsBelowFinal(const std::wstring& inner, const std::wstring& outer) {
  return inner.size() > outer.size() && IsAtOrBelowFinal(inner, outer);
}

// True when the target lies inside the source, however either is spelled: the source's final
// path against that of the target's nearest existing ancestor, plus the names below it.
bool IsTargetInsideSource(const std::wstring& source, const std::wstring& target) {
  std::wstring sourceFinal;
  if (ReadFinalPath(source, sourceFinal) != 0) return false;
  std::wstring existing = target, rest;
  for (;;) {
    std::wstring final;
    if (ReadFinalPath(existing, final) == 0) return IsBelowFinal(final + rest, sourceFinal);
    std::size_t cut = existing.find_last_of(L'\\');
    if (cut == std::wstring::npos || cut < kVerbatimPrefixLength) return false;  // nothing of it exists
    rest.insert(0, existing, cut, std::wstring::npos);
    existing.resize(cut);
  }
}

// One source directory of the walk and the target directory it goes to.
struct CopyLevel {
  std::wstring from;  // its full "\\?\" path, ending in a backslash
  SharedTarget to;
  FileIdentity identity;
  std::wstring final;  // its final path
  win32::UniqueFind listing;
  WIN32_FIND_DATAW entry;
  bool started = false;
  // The names taken in `to` so far, in capitals: two source names that differ only in case (a
  // case-sensitive folder may hold both) would land on one target name.
  std::unordered_set<std::wstring> names;
};

// The walk of a tree copy. It runs on the request's thread, in listing order, and streams: it
// makes each target directory before anything below it is handed on, and hands the file copies
// to a pool, copying one itself whenever the pool's queue is full. Every entry gets the next number in walk order, so
// that the result is the code of the first failure in that order, wherever it happened.
class TreeCopy {
 public:
  explicit TreeCopy(WorkObserver* work)
      : work_(work),
        pool_(CopyWorkerCount(), [this](const CopyJob& job, std::vector<char>& buffer) { CopyOneFile(job, buffer); }) {}
  // Walks the source directory (its full path) into the target directory, which is held open.
  // Returns once every copy has ended.
  int Run(const std::wstring& source, SharedTarget target);

 private:
  void Keep(int code) { failure_.Keep(order_, code); }
  // The next entry of the level's listing. False at its end; a failed listing counts here.
  bool NextEntry(CopyLevel& level);
  // Enters a subdirectory: its target opened or made (or its failure counted), its level pushed.
  void EnterDirectory(const std::wstring& from, const wchar_t* name, DWORD listedAttributes, const CopyLevel& parent,
                      const SharedTarget& into);
  bool IsOnThePath(const FileIdentity& identity) const;
  bool IsInTheTargetTree(const std::wstring& final) const;
  // The files and bytes the walk will copy from the source (its top's final path).
  void CountTree(const std::wstring& source, std::uint64_t& files, std::uint64_t& bytes) const;

  // One file's copy, on a worker or on the walk's thread; a failure is kept in its walk order.
  void CopyOneFile(const CopyJob& job, std::vector<char>& buffer) { copies_.Keep(job.order, CopyEntry(job, buffer)); }
  int CopyEntry(const CopyJob& job, std::vector<char>& buffer) {
    if (StopAsked(work_)) {
      cut_ = true;  // skipped; the walk's result is the stop's
      return 0;
    }
    FileCopyWatch watch{work_};
    int code = CopyFileInto(job.from, *job.into, job.to, watch, buffer);
    if (!work_) return code;
    if (watch.stopped) cut_ = true;
    work_->Advanced(1, job.bytes > watch.reported ? job.bytes - watch.reported : 0);
    return watch.stopped ? 0 : code;
  }

  // What the workers read and write; before pool_, which ends them first.
  WorkObserver* const work_;
  std::atomic<bool> cut_{false};  // a stop cut the work short: a file skipped or ended part-way
  SharedFirstFailure copies_;
  CopyPool pool_;
  CopyJob job_;               // the next file to hand on
  std::vector<char> buffer_;  // the walk's own, for the files it copies itself
  std::uint64_t order_ = 0;   // the current entry's place in walk order
  FirstFailure failure_;      // the walk's own, apart from the copies'
  FileIdentity targetTop_;
  std::wstring sourceFinal_, targetFinal_;  // final paths of the two tops; empty where unknown
  std::vector<CopyLevel> levels_;
};

bool TreeCopy::IsOnThePath(const FileIdentity& identity) const {
  if (identity == targetTop_) return true;
  for (const CopyLevel& level : levels_) {
    if (level.identity == identity) return true;
  }
  return false;
}

// Decided on what the directory is, not on how the walk reached it: a link into any folder of
// the target (one the copy has made, merges into or has not reached yet) would have the copy
// read what it writes. A source that lies inside its target (Copy T\new T) keeps its own
// directories: they are what it copies.
bool TreeCopy::IsInTheTargetTree(const std::wstring& final) const {
  if (targetFinal_.empty() || !IsAtOrBelowFinal(final, targetFinal_)) return false;
  return sourceFinal_.empty() || !IsAtOrBelowFinal(final, sourceFinal_);
}

// The same listing and the same skips as the walk, without a handle per directory: a plain
// directory's final path is its parent's plus its name; only a link's is asked for. A directory
// is left out where the walk would refuse it: one of its ancestors, or in the target's tree.
void TreeCopy::CountTree(const std::wstring& source, std::uint64_t& files, std::uint64_t& bytes) const {
  struct Level {
    std::wstring from, final;
    win32::UniqueFind listing;
  };
  auto isAncestor = [](const std::vector<Level>& levels, const std::wstring& final) {
    for (const Level& level : levels) {
      if (level.final.size() == final.size() && IsAtOrBelowFinal(final, level.final)) return true;
    }
    return false;
  };
  std::vector<Level> levels;
  levels.push_back({AsPrefix(source), sourceFinal_, win32::UniqueFind()});
  WIN32_FIND_DATAW entry;
  while (!levels.empty()) {
    if (StopAsked(work_)) return;
    Level& level = levels.back();
    BOOL found = FALSE;
    if (level.listing) {
      found = FindNextFileW(level.listing.get(), &entry);
    } else {
      level.listing.reset(FindFirstFileExW((level.from + L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                           nullptr, FIND_FIRST_EX_LARGE_FETCH));
      found = level.listing ? TRUE : FALSE;
    }
    if (!found) {
      levels.pop_back();
      continue;
    }
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      ++files;
      bytes += (static_cast<std::uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
      continue;
    }
    if (entry.cFileName[0] == L'.') continue;
    std::wstring from = level.from + entry.cFileName;
    std::wstring final = level.final + L'\\' + entry.cFileName;
    if (IsLink(entry.dwFileAttributes) && ReadFinalPath(from, final) != 0) continue;
    if (IsInTheTargetTree(final) || isAncestor(levels, final)) continue;
    levels.push_back({AsPrefix(from), std::move(final), win32::UniqueFind()});  // `level` is not used after this
  }
}

bool TreeCopy::NextEntry(CopyLevel& level) {
  BOOL found = FALSE;
  if (!level.started) {
    level.started = true;
    level.listing.reset(FindFirstFileExW((level.from + L"*").c_str(), FindExInfoBasic, &level.entry,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
    found = level.listing ? TRUE : FALSE;
  } else {
    found = FindNextFileW(level.listing.get(), &level.entry);
  }
  if (found) return true;
  // The end of the listing is the only quiet way out (a root without "." and ".." that holds
  // nothing reports not-found); any other error is this directory's failure, in its place.
  DWORD code = win32::LastError();
  ++order_;
  if (code != ERROR_NO_MORE_FILES && code != ERROR_FILE_NOT_FOUND) Keep(static_cast<int>(code));
  return false;
}

void TreeCopy::EnterDirectory(const std::wstring& from, const wchar_t* name, DWORD listedAttributes,
                              const CopyLevel& parent, const SharedTarget& into) {
  CopyLevel level;
  const int read = IsLink(listedAttributes) ? ReadPathIdentityAndFinalPath(from, level.identity, level.final)
                                            : ReadChildIdentityAndFinalPath(from, parent.identity, parent.final, name,
                                                                            level.identity, level.final);
  if (read != 0) {
    Keep(read);
    return;
  }
  if (IsOnThePath(level.identity) || IsInTheTargetTree(level.final)) {
    Keep(kLoop);  // not entered, and nothing made for it
    return;
  }
  auto target = std::make_shared<TargetDirectory>();
  // A link there, or one that takes its place, is neither entered nor written through.
  if (int code = OpenTargetDirectory(*into, name, *target)) {
    Keep(code);
    return;
  }
  level.from = AsPrefix(from);
  level.to = std::move(target);
  levels_.push_back(std::move(level));
}

int TreeCopy::Run(const std::wstring& source, SharedTarget target) {
  EntryFacts top;
  if (ReadEntryFacts(target->handle.get(), top) == 0) targetTop_ = top.identity;
  if (ReadFinalPathOfHandle(target->handle.get(), targetFinal_) != 0) targetFinal_.clear();
  CopyLevel first;
  first.from = AsPrefix(source);
  first.to = std::move(target);
  if (int code = ReadPathIdentityAndFinalPath(source, first.identity, sourceFinal_)) return code;
  first.final = sourceFinal_;
  levels_.push_back(std::move(first));
  if (work_ && work_->WantsTotals()) {
    std::uint64_t files = 0, bytes = 0;
    CountTree(source, files, bytes);
    work_->Planned(files, bytes);
  }

  std::wstring from;
  while (!levels_.empty()) {
    if (StopAsked(work_)) {
      cut_ = true;
      break;
    }
    CopyLevel& level = levels_.back();
    if (!NextEntry(level)) {
      levels_.pop_back();
      continue;
    }
    const WIN32_FIND_DATAW& entry = level.entry;
    const bool directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (directory && entry.cFileName[0] == L'.') continue;  // ".", ".." and every dot-directory
    ++order_;
    const std::uint64_t bytes = (static_cast<std::uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
    if (!level.names.insert(win32::FoldCase(entry.cFileName)).second) {
      Keep(ERROR_ALREADY_EXISTS);  // the name is taken by an earlier entry: neither merged nor overwritten
      if (work_ && !directory) work_->Advanced(1, bytes);
      continue;
    }
    from.assign(level.from).append(entry.cFileName);
    if (directory) {
      EnterDirectory(from, entry.cFileName, entry.dwFileAttributes, level, level.to);  // `level` is not used after this
      continue;
    }
    job_.order = order_;
    job_.from = from;
    job_.to.assign(entry.cFileName);
    job_.bytes = bytes;
    job_.into = level.to;
    if (!pool_.Submit(job_)) CopyOneFile(job_, buffer_);  // the queue is full, or there is no worker: copied here
  }
  pool_.Finish();
  if (cut_) return ERROR_CANCELLED;
  const FirstFailure copies = copies_.Get();
  failure_.Keep(copies.order, copies.code);
  return failure_.code;
}

// The named target of a tree copy, opened as itself below its parent, or made: a volume's root
// is opened as it is.
int OpenTargetTop(const std::wstring& full, TargetDirectory& top) {
  if (NamesVolumeOrShare(full)) {
    top.handle.reset(CreateFileW(full.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    EntryFacts facts;
    if (!top.handle || ReadEntryAttributesAndIndex(top.handle.get(), facts) != 0) return kDirectoryNotMade;
    top.index = facts.identity.index;
    return 0;
  }
  TargetDirectory parent;
  std::wstring name;
  if (OpenTargetParent(full, parent, name) != 0) return kDirectoryNotMade;
  return OpenTargetDirectory(parent, name, top);
}

// A move onto an existing name: a link to a directory is refused, a file link is replaced as
// itself with no attribute of it (or of what it points to) touched.
int MoveOntoLink(const std::wstring& source, const std::wstring& target, DWORD named) {
  if (named & FILE_ATTRIBUTE_DIRECTORY) return kNotAsListed;
  return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : LastErrorCode();
}

}  // namespace

int MoveEntry(const std::wstring& source, const std::wstring& target) {
  DWORD named = GetFileAttributesW(target.c_str());
  if (named != INVALID_FILE_ATTRIBUTES && IsLink(named)) return MoveOntoLink(source, target, named);
  // A move onto itself (another case, a short name, another form of the path) would lift the
  // read-only bit for nothing and never put it back: the platform's call alone gives the answer.
  // (Identities cost a volume query each; a missing target cannot be the source.)
  if (named != INVALID_FILE_ATTRIBUTES && NameTheSameEntry(source, target)) {
    if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return LastErrorCode();
    // Two names of one file (hard links): a rename may leave both (POSIX's does, and Wine's). The
    // move is done when the target's name alone is left; the same name in another spelling is
    // one name, and stays.
    std::wstring from, to;
    if (PathExists(source) && ReadFinalPath(source, from) == 0 && ReadFinalPath(target, to) == 0 &&
        CompareStringOrdinal(from.c_str(), -1, to.c_str(), -1, TRUE) != CSTR_EQUAL) {
      return DeleteOneFile(source);
    }
    return 0;
  }
  ReadOnlyGuard readOnly(target);
  BOOL ok = MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
  return readOnly.Finish(ok);
}

int CopyFileOrTree(const std::wstring& source, const std::wstring& target, WorkObserver* work) {
  if (!PathExists(source)) return kSourceMissing;
  if (!IsDirectory(source)) {
    std::wstring full;
    if (int code = MakeFullPath(target, full)) return code;
    TargetDirectory parent;
    std::wstring name;
    if (int code = OpenTargetParent(full, parent, name)) return code;
    FileCopyWatch watch{work};
    std::vector<char> buffer;
    int code = CopyFileInto(source, parent, name, watch, buffer);
    return watch.stopped ? ERROR_CANCELLED : code;
  }

  // An empty target has no prefix to build; a lone separator would write into the drive's root.
  if (target.empty()) return kDirectoryNotMade;
  // The walk works on full paths, so that every name (a trailing dot or space, any length) is
  // copied as it is.
  std::wstring from, to;
  if (FullDirectoryPath(source, from) != 0 || FullDirectoryPath(target, to) != 0) return kDirectoryNotMade;
  // A target inside the source would be listed by the walk and copied into itself, level after
  // level, until the paths grow too long.
  if (IsTargetInsideSource(from, to)) return kDirectoryNotMade;
  auto top = std::make_shared<TargetDirectory>();
  if (int code = OpenTargetTop(to, *top)) return code;
  return TreeCopy(work).Run(from, std::move(top));
}
