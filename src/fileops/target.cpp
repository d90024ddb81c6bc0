#include "fileops/target.h"

#include <cstring>
#include <vector>

#include "fileops/entries.h"
#include "fileops/full_path.h"
#include "win32/last_error.h"
#include "win32/late_bound.h"
#include "win32/read_to_end.h"

namespace {

// The NT status codes the target side tells apart (ntstatus.h does not mix with windows.h).
constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035L);
constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103L);

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A target directory is held without delete sharing, so that nobody can rename or remove it (and
// put a link in its place) while the copy writes into it.
constexpr ULONG kPinned = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr ACCESS_MASK kDirectoryRights = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
constexpr ACCESS_MASK kNewFileRights = GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES;
// The attributes a copy carries over from its source, as the platform's copy does.
constexpr DWORD kCarriedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// The largest piece read and written at once, and the smallest buffer taken for it.
constexpr std::size_t kMaxChunk = 1 << 20;
constexpr std::size_t kMinChunk = 64 << 10;
constexpr int kTempNameTries = 4;

// True when the directory open as `directory` lies in the directory whose ID is `parentIndex`.
// Windows opens a link as itself when asked to, and its attributes say what it is. Wine follows
// the link all the same (measured), so there the directory's own listing tells where it really
// lies: its ".." entry names its parent.
bool LiesIn(HANDLE directory, ULONGLONG parentIndex) {
  if (!win32::RunningUnderWine()) return true;
  alignas(LONGLONG) unsigned char buffer[1024];
  if (!GetFileInformationByHandleEx(directory, FileIdBothDirectoryRestartInfo, buffer, sizeof(buffer))) return false;
  for (std::size_t offset = 0;;) {
    const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
    if (record->FileNameLength == 2 * sizeof(wchar_t) && record->FileName[0] == L'.' && record->FileName[1] == L'.') {
      return static_cast<ULONGLONG>(record->FileId.QuadPart) == parentIndex;
    }
    if (record->NextEntryOffset == 0) return false;
    offset += record->NextEntryOffset;
  }
}

int SetBasicInfo(HANDLE file, LARGE_INTEGER lastWrite, DWORD attributes) {
  FILE_BASIC_INFO basic{};  // times of zero stay as they are
  basic.LastWriteTime = lastWrite;
  basic.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic)) ? 0 : LastErrorCode();
}

// The classic disposition: the file goes when its last handle closes, or (FALSE) no longer does.
int SetDeletion(HANDLE file, BOOLEAN remove) {
  FILE_DISPOSITION_INFO disposition{remove};
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition)) ? 0 : LastErrorCode();
}

int MarkForDeletion(HANDLE file) { return SetDeletion(file, TRUE); }
int KeepFile(HANDLE file) { return SetDeletion(file, FALSE); }

// Removes a new file that did not get finished. Wine deletes by the name the file was made under,
// through the directory's path as it was opened: should a link have taken that path's place
// since, the name would lead elsewhere. So the name is asked first whether it still leads to
// this file, and the file is only emptied where it does not. (On Windows it always does: the
// deletion goes by the handle.)
void DiscardNewFile(HANDLE file, HANDLE directory, const std::wstring& name) {
  EntryFacts mine, there;
  std::wstring folder;
  bool same = ReadEntryAttributesAndIndex(file, mine) == 0 && ReadFinalPathOfHandle(directory, folder) == 0;
  if (same) {
    win32::UniqueHandle named(CreateFileW((folder + L'\\' + name).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
    same = named && ReadEntryAttributesAndIndex(named.get(), there) == 0 && there.identity.index == mine.identity.index;
  }
  if (same && MarkForDeletion(file) == 0) return;
  FILE_END_OF_FILE_INFO empty{};
  SetFileInformationByHandle(file, FileEndOfFileInfo, &empty, sizeof(empty));
}

// Reads the source to its end into the target, a chunk at a time, reporting and asking for a stop
// after each.
int CopyData(HANDLE from, HANDLE to, std::uint64_t size, std::vector<char>& buffer, FileCopyWatch& watch) {
  std::size_t want = size < kMinChunk ? kMinChunk : size > kMaxChunk ? kMaxChunk : static_cast<std::size_t>(size);
  if (buffer.size() < want) buffer.resize(want);
  const DWORD chunk = static_cast<DWORD>(buffer.size() < kMaxChunk ? buffer.size() : kMaxChunk);
  const auto put = [&](const char* piece, DWORD got) -> DWORD {
    // A write may take part of the piece (a disk filling up): the rest is written, or its failure told.
    for (DWORD done = 0; done < got;) {
      DWORD wrote = 0;
      if (!WriteFile(to, piece + done, got - done, &wrote, nullptr)) return win32::LastError();
      if (wrote == 0) return ERROR_WRITE_FAULT;
      done += wrote;
    }
    if (watch.hash) watch.hash->Add(piece, got);
    if (!watch.work) return 0;
    watch.work->Advanced(0, got);
    watch.reported += got;
    if (!watch.work->ShouldStop()) return 0;
    watch.stopped = true;
    return ERROR_CANCELLED;
  };
  return static_cast<int>(win32::ReadToEnd(from, buffer.data(), chunk, put));
}

// The source as the copy reads it: its handle, and what the copy carries over.
struct Source {
  win32::UniqueHandle handle;
  FILE_BASIC_INFO basic{};
  std::uint64_t size = 0;
};

int OpenSource(const std::wstring& path, Source& source) {
  source.handle.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!source.handle) return LastErrorCode();
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(source.handle.get(), FileBasicInfo, &source.basic, sizeof(source.basic)) ||
      !GetFileInformationByHandleEx(source.handle.get(), FileStandardInfo, &standard, sizeof(standard))) {
    return LastErrorCode();
  }
  if (source.basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return ERROR_ACCESS_DENIED;  // as the platform's copy
  source.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  return 0;
}

// The data, then the last-write time and attributes, into a file just made.
int Fill(const Source& source, HANDLE to, std::vector<char>& buffer, FileCopyWatch& watch) {
  if (int code = CopyData(source.handle.get(), to, source.size, buffer, watch)) return code;
  return SetBasicInfo(to, source.basic.LastWriteTime, source.basic.FileAttributes & kCarriedAttributes);
}

// FILE_RENAME_INFORMATION, whose name may be relative to a directory handle.
struct RenameInformation {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;
  WCHAR FileName[1];
};
constexpr auto kFileRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);

// Puts the file in place of whatever `name` in `directory` is, replacing it as itself. (The
// platform's SetFileInformationByHandle takes the name for a path of its own under Wine.)
int RenameOnto(HANDLE file, HANDLE directory, const std::wstring& name) {
  return RenameInto(file, directory, name, true);
}

// Windows refuses to rename onto a read-only file: its bit is lifted for the rename, through a
// handle that is the file itself, and put back if the rename fails all the same.
int RenameOntoReadOnly(HANDLE file, HANDLE directory, const std::wstring& name, ULONGLONG index) {
  win32::UniqueHandle existing;
  EntryFacts facts;
  if (CreateRelative(directory, name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, FILE_OPEN,
                     FILE_NON_DIRECTORY_FILE, existing) < 0 ||
      ReadEntryAttributesAndIndex(existing.get(), facts) != 0 || facts.identity.index != index ||
      IsLink(facts.attributes) || !(facts.attributes & FILE_ATTRIBUTE_READONLY)) {
    return ERROR_ACCESS_DENIED;
  }
  LARGE_INTEGER unchanged{};
  if (int code = SetBasicInfo(existing.get(), unchanged, facts.attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    return code;
  }
  int code = RenameOnto(file, directory, name);
  if (code != 0) SetBasicInfo(existing.get(), unchanged, facts.attributes);
  return code;
}

// A name for a finished copy waiting to take an old file's place: random, so that nobody can
// have made it first.
std::wstring TemporaryName() { return L".pi-" + win32::RandomHex(8) + L".tmp"; }

// A hidden or system file is not replaced by one that is not: the platform's copy refuses so too.
bool HidesFromSource(DWORD existing, DWORD source) {
  return ((existing & FILE_ATTRIBUTE_HIDDEN) && !(source & FILE_ATTRIBUTE_HIDDEN)) ||
         ((existing & FILE_ATTRIBUTE_SYSTEM) && !(source & FILE_ATTRIBUTE_SYSTEM));
}

// `name` stands in the directory already: the copy is made under a temporary name beside it and
// renamed onto it once it is whole.
int ReplaceEntry(const Source& source, HANDLE directory, const std::wstring& name, std::vector<char>& buffer,
                 FileCopyWatch& watch) {
  // Opened as itself for deletion, which a file in use without delete sharing refuses (32).
  win32::UniqueHandle existing;
  EntryFacts facts;
  if (NTSTATUS status =
          CreateRelative(directory, name, DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0, existing);
      status < 0) {
    return CodeOfStatus(status);
  }
  if (int code = ReadEntryAttributesAndIndex(existing.get(), facts)) return code;
  existing.reset();  // Wine renames nothing onto a file that is open
  const bool link = IsLink(facts.attributes);
  if (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) return link ? kNotAsListed : ERROR_ACCESS_DENIED;
  if (!link && HidesFromSource(facts.attributes, source.basic.FileAttributes)) return ERROR_ACCESS_DENIED;

  win32::UniqueHandle temporary;
  NTSTATUS status = kNameCollision;
  for (int attempt = 0; attempt < kTempNameTries && status == kNameCollision; ++attempt) {
    status = CreateRelative(directory, TemporaryName(), kNewFileRights, 0, FILE_CREATE,
                            FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, temporary);
  }
  if (status < 0) return CodeOfStatus(status);
  // Marked for deletion while it is written, so that a helper killed before the rename leaves
  // nothing behind; taken back just before. Its name is known to nobody else, so even a deletion
  // by name (Wine's) can reach nothing but this file.
  const bool pending = MarkForDeletion(temporary.get()) == 0;
  int code = Fill(source, temporary.get(), buffer, watch);
  if (code == 0 && pending) code = KeepFile(temporary.get());
  if (code == 0) code = RenameOnto(temporary.get(), directory, name);
  if (code == ERROR_ACCESS_DENIED && !link && (facts.attributes & FILE_ATTRIBUTE_READONLY)) {
    code = RenameOntoReadOnly(temporary.get(), directory, name, facts.identity.index);
  }
  // A name nobody else knows: its deletion by name cannot reach anything but this file.
  if (code != 0) MarkForDeletion(temporary.get());
  return code;
}

}  // namespace

int RenameInto(HANDLE file, HANDLE directory, const std::wstring& name, bool replace) {
  std::vector<unsigned char> storage(sizeof(RenameInformation) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<RenameInformation*>(storage.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = directory;
  info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), info->FileNameLength);
  IO_STATUS_BLOCK io{};
  return CodeOfStatus(
      NtSetInformationFile(file, &io, info, static_cast<ULONG>(storage.size()), kFileRenameInformation));
}

int OpenTargetParent(const std::wstring& full, TargetDirectory& parent, std::wstring& name) {
  std::size_t cut = full.find_last_of(L'\\');
  if (cut == std::wstring::npos || cut < kVerbatimPrefixLength || cut + 1 >= full.size()) return ERROR_INVALID_NAME;
  name = full.substr(cut + 1);
  std::wstring folder = full.substr(0, cut);
  if (NamesVolumeOrShare(folder)) folder += L'\\';
  parent.handle.reset(CreateFileW(folder.c_str(), kDirectoryRights | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!parent.handle) {
    DWORD code = win32::LastError();
    return code == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : static_cast<int>(code);
  }
  EntryFacts facts;
  if (int code = ReadEntryAttributesAndIndex(parent.handle.get(), facts)) return code;
  if (!(facts.attributes & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_PATH_NOT_FOUND;
  parent.index = facts.identity.index;
  return 0;
}

int OpenTargetDirectory(const TargetDirectory& parent, const std::wstring& name, TargetDirectory& directory,
                        bool make) {
  HANDLE in = parent.handle.get();
  win32::UniqueHandle handle;
  NTSTATUS status = CreateRelative(in, name, kDirectoryRights, kPinned, FILE_OPEN, FILE_DIRECTORY_FILE, handle);
  if (status == kNameNotFound && !make) return ERROR_FILE_NOT_FOUND;
  if (status == kNameNotFound) {
    status = CreateRelative(in, name, kDirectoryRights, kPinned, FILE_CREATE, FILE_DIRECTORY_FILE, handle);
    // Made by someone else in the meantime: judged as any directory that was there.
    if (status == kNameCollision) {
      status = CreateRelative(in, name, kDirectoryRights, kPinned, FILE_OPEN, FILE_DIRECTORY_FILE, handle);
    } else if (status < 0) {
      return kDirectoryNotMade;
    }
  }
  if (status == kNotADirectory) return ERROR_PATH_NOT_FOUND;
  if (status < 0) return CodeOfStatus(status);
  EntryFacts facts;
  if (int code = ReadEntryAttributesAndIndex(handle.get(), facts)) return code;
  if (IsLink(facts.attributes) || !LiesIn(handle.get(), parent.index)) return kNotAsListed;
  directory.handle = std::move(handle);
  directory.index = facts.identity.index;
  return 0;
}

int CopyFileInto(const std::wstring& source, const TargetDirectory& directory, const std::wstring& name,
                 FileCopyWatch& watch, std::vector<char>& buffer) {
  Source from;
  if (int code = OpenSource(source, from)) return code;
  HANDLE in = directory.handle.get();
  win32::UniqueHandle to;
  NTSTATUS status =
      CreateRelative(in, name, kNewFileRights, 0, FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, to);
  if (status == kNameCollision) return ReplaceEntry(from, in, name, buffer, watch);
  if (status < 0) return CodeOfStatus(status);
  int code = Fill(from, to.get(), buffer, watch);
  if (code != 0) DiscardNewFile(to.get(), in, name);
  return code;
}
