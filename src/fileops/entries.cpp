#include "fileops/entries.h"

#include <winternl.h>

#include "win32/last_error.h"

namespace {

// The few NT status codes the open distinguishes (ntstatus.h does not mix with windows.h).
constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022L);
constexpr NTSTATUS kSharingViolation = static_cast<NTSTATUS>(0xC0000043L);
constexpr NTSTATUS kDeletePending = static_cast<NTSTATUS>(0xC0000056L);
constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103L);
constexpr auto kFileInternalInformation = static_cast<FILE_INFORMATION_CLASS>(6);
constexpr auto kObjectNameInformation = static_cast<OBJECT_INFORMATION_CLASS>(1);
struct InternalInformation {  // FILE_INTERNAL_INFORMATION
  LARGE_INTEGER IndexNumber;
};
constexpr int kSharingRetries = 10;
// The deletion that takes the name at once and ignores the read-only bit: FileDispositionInfoEx
// with POSIX_SEMANTICS and IGNORE_READONLY_ATTRIBUTE, Windows 10 1809 and later. Declared here,
// since the build targets Windows 7, where the call fails and the classic deletion is used.
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;           // FILE_DISPOSITION_FLAG_DELETE
constexpr DWORD kDispositionPosix = 0x2;            // FILE_DISPOSITION_FLAG_POSIX_SEMANTICS
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;  // FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE
constexpr DWORD kDeleteAtOnce = kDispositionDelete | kDispositionPosix | kDispositionIgnoreReadOnly;
// The attribute bits that an attribute write takes back as they were read.
constexpr DWORD kWritableAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

void WriteAttributes(HANDLE entry, DWORD attributes) {
  FILE_BASIC_INFO basic{};  // times of zero stay as they are
  DWORD kept = attributes & (kWritableAttributes | FILE_ATTRIBUTE_READONLY);
  basic.FileAttributes = kept ? kept : FILE_ATTRIBUTE_NORMAL;
  SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof(basic));
}

// True when the file has other names than the one it was opened by.
bool HasOtherNames(HANDLE entry) {
  FILE_STANDARD_INFO standard{};
  return GetFileInformationByHandleEx(entry, FileStandardInfo, &standard, sizeof(standard)) &&
         standard.NumberOfLinks > 1;
}
constexpr std::size_t kListingBytes = 8192;

NTSTATUS OpenRelative(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG options,
                      win32::UniqueHandle& out) {
  return CreateRelative(parent, name, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                        options | FILE_OPEN_FOR_BACKUP_INTENT, out);
}

}  // namespace

NTSTATUS CreateRelative(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                        ULONG options, win32::UniqueHandle& entry, bool* created, PSECURITY_DESCRIPTOR security) {
  UNICODE_STRING unicode;
  unicode.Buffer = const_cast<PWSTR>(name.c_str());
  unicode.Length = unicode.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE, parent, security);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  NTSTATUS status =
      NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                   options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  entry.reset(status >= 0 ? handle : nullptr);  // the handle is written only on success
  if (created) *created = status >= 0 && io.Information == FILE_CREATED;
  return status;
}

int CodeOfStatus(NTSTATUS status) {
  if (status >= 0) return 0;
  const ULONG code = RtlNtStatusToDosError(status);
  return code != 0 ? static_cast<int>(code) : ERROR_FUNCTION_FAILED;  // a failure never reads as success
}

namespace {

// Opens what the path names, links followed, asking only for its attributes.
win32::UniqueHandle OpenToLook(const std::wstring& path) {
  return win32::UniqueHandle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// The object's own name, "\\??\\C:\\..." for a drive, made "\\\\?\\C:\\...".
int ReadObjectName(HANDLE handle, std::wstring& final) {
  std::vector<LONGLONG> buffer((sizeof(UNICODE_STRING) + 65536) / sizeof(LONGLONG) + 1);
  ULONG length = 0;
  NTSTATUS status = NtQueryObject(handle, kObjectNameInformation, buffer.data(),
                                  static_cast<ULONG>(buffer.size() * sizeof(LONGLONG)), &length);
  if (status < 0) return static_cast<int>(RtlNtStatusToDosError(status));
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
  final.assign(name->Buffer, name->Length / sizeof(wchar_t));
  if (final.rfind(L"\\??\\", 0) == 0) final[1] = L'\\';
  return 0;
}

}  // namespace

int ReadFinalPathOfHandle(HANDLE handle, std::wstring& final) {
  int code = 0;
  // A volume without a drive letter has no DOS name; its NT name serves for comparing as well.
  for (DWORD kind : {DWORD{VOLUME_NAME_DOS}, DWORD{VOLUME_NAME_NT}}) {
    DWORD needed = GetFinalPathNameByHandleW(handle, nullptr, 0, kind);
    if (needed == 0) {
      code = LastErrorCode();
      continue;
    }
    final.assign(needed, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, final.data(), needed, kind);
    if (length == 0 || length >= needed) {
      code = length == 0 ? LastErrorCode() : ERROR_MORE_DATA;  // failed, or grew in between
      final.clear();
      continue;
    }
    final.resize(length);
    if (!final.empty() && final.back() == L'\\') final.pop_back();
    return 0;
  }
  // Wine answers ERROR_MORE_DATA for a path of more than about 300 units; its name for the
  // object is the same final path, links resolved, and has no such limit.
  if (code != ERROR_MORE_DATA) return code;
  if (int failed = ReadObjectName(handle, final)) return failed;
  if (!final.empty() && final.back() == L'\\') final.pop_back();
  return 0;
}

int ReadPathIdentity(const std::wstring& path, FileIdentity& identity) {
  win32::UniqueHandle handle = OpenToLook(path);
  if (!handle) return LastErrorCode();
  EntryFacts facts;
  int code = ReadEntryFacts(handle.get(), facts);
  identity = facts.identity;
  return code;
}

int ReadFinalPath(const std::wstring& path, std::wstring& final) {
  win32::UniqueHandle handle = OpenToLook(path);
  if (!handle) return LastErrorCode();
  return ReadFinalPathOfHandle(handle.get(), final);
}

int ReadPathIdentityAndFinalPath(const std::wstring& path, FileIdentity& identity, std::wstring& final) {
  win32::UniqueHandle handle = OpenToLook(path);
  if (!handle) return LastErrorCode();
  EntryFacts facts;
  if (int code = ReadEntryFacts(handle.get(), facts)) return code;
  identity = facts.identity;
  return ReadFinalPathOfHandle(handle.get(), final);
}

int ReadChildIdentityAndFinalPath(const std::wstring& path, const FileIdentity& parent, const std::wstring& parentFinal,
                                  const std::wstring& name, FileIdentity& identity, std::wstring& final) {
  win32::UniqueHandle handle = OpenToLook(path);
  if (!handle) return LastErrorCode();
  if (int code = ReadFinalPathOfHandle(handle.get(), final)) return code;
  EntryFacts facts;
  const bool besideParent = final.size() == parentFinal.size() + 1 + name.size() &&
                            IsAtOrBelowFinal(final, parentFinal) &&
                            CompareStringOrdinal(final.c_str() + parentFinal.size() + 1, static_cast<int>(name.size()),
                                                 name.c_str(), static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
  if (!besideParent) {
    if (int code = ReadEntryFacts(handle.get(), facts)) return code;
    identity = facts.identity;
    return 0;
  }
  if (int code = ReadEntryAttributesAndIndex(handle.get(), facts)) return code;
  identity = {parent.volume, facts.identity.index};
  return 0;
}

bool IsAtOrBelowFinal(const std::wstring& inner, const std::wstring& outer) {
  if (inner.size() < outer.size() || (inner.size() > outer.size() && inner[outer.size()] != L'\\')) return false;
  return CompareStringOrdinal(inner.c_str(), static_cast<int>(outer.size()), outer.c_str(),
                              static_cast<int>(outer.size()), TRUE) == CSTR_EQUAL;
}

bool NameTheSameEntry(const std::wstring& first, const std::wstring& second) {
  FileIdentity a, b;
  return ReadPathIdentity(first, a) == 0 && ReadPathIdentity(second, b) == 0 && a == b;
}

int ReadEntryFacts(HANDLE handle, EntryFacts& facts) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return LastErrorCode();
  facts.attributes = info.dwFileAttributes;
  facts.identity.volume = info.dwVolumeSerialNumber;
  facts.identity.index = (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return 0;
}

int ReadEntryAttributes(HANDLE handle, DWORD& attributes) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof(tag))) {
    return LastErrorCode();
  }
  attributes = tag.FileAttributes;
  return 0;
}

int ReadEntryAttributesAndIndex(HANDLE handle, EntryFacts& facts) {
  if (int code = ReadEntryAttributes(handle, facts.attributes)) return code;
  InternalInformation internal;
  IO_STATUS_BLOCK io{};
  NTSTATUS status = NtQueryInformationFile(handle, &io, &internal, sizeof(internal), kFileInternalInformation);
  if (status < 0) return static_cast<int>(RtlNtStatusToDosError(status));
  facts.identity.index = static_cast<ULONGLONG>(internal.IndexNumber.QuadPart);
  return 0;
}

void ClearReadOnly(HANDLE entry, DWORD attributes) {
  WriteAttributes(entry, attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
}

int DeleteThroughHandle(HANDLE entry, DWORD attributes, bool& posix, bool restoreOnFailure) {
  if (posix) {
    DWORD flags = kDeleteAtOnce;  // FILE_DISPOSITION_INFO_EX holds just these flags
    if (SetFileInformationByHandle(entry, kDispositionInfoEx, &flags, sizeof(flags))) return 0;
    DWORD code = win32::LastError();
    if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_FUNCTION) {
      return static_cast<int>(code);
    }
    posix = false;
  }
  // The classic deletion refuses a read-only entry; the name goes when the last handle closes.
  const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly) ClearReadOnly(entry, attributes);
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof(disposition))) {
    DWORD code = win32::LastError();
    if (readOnly && restoreOnFailure) WriteAttributes(entry, attributes);
    return static_cast<int>(code);
  }
  // Set through the handle before it closes: the names that stay see the file as it was.
  if (readOnly && HasOtherNames(entry)) WriteAttributes(entry, attributes);
  return 0;
}

bool DirectoryListing::Next(ListedEntry& entry, int& code) {
  code = 0;
  for (;;) {
    if (!pending_) {
      // The first read starts from the top, wherever an earlier listing of the same handle (or
      // of one it was duplicated from) left off.
      const bool first = buffer_.empty();
      if (first) buffer_.resize(kListingBytes / sizeof(LONGLONG));
      if (!GetFileInformationByHandleEx(directory_, first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                                        buffer_.data(), static_cast<DWORD>(buffer_.size() * sizeof(LONGLONG)))) {
        DWORD error = win32::LastError();
        // The end of the listing is the only quiet way out: anything else is this directory's failure.
        if (error != ERROR_NO_MORE_FILES) code = static_cast<int>(error);
        return false;
      }
      offset_ = 0;
      pending_ = true;
    }
    const auto* record =
        reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(reinterpret_cast<const BYTE*>(buffer_.data()) + offset_);
    if (record->NextEntryOffset == 0) {
      pending_ = false;
    } else {
      offset_ += record->NextEntryOffset;
    }
    entry.name.assign(record->FileName, record->FileNameLength / sizeof(wchar_t));
    if (entry.name == L"." || entry.name == L"..") continue;
    entry.attributes = record->FileAttributes;
    entry.fileId = record->FileId.QuadPart;
    entry.size = static_cast<ULONGLONG>(record->EndOfFile.QuadPart);
    entry.lastWrite = record->LastWriteTime.QuadPart;
    return true;
  }
}

int OpenEntry(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG options, win32::UniqueHandle& entry) {
  NTSTATUS status = 0;
  for (int attempt = 0;; ++attempt) {
    status = OpenRelative(parent, name, access, options, entry);
    if (status == kAccessDenied) {
      // An access list may grant the deletion and little else.
      ACCESS_MASK least = DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE | (access & FILE_LIST_DIRECTORY);
      if (least != access) status = OpenRelative(parent, name, least, options, entry);
    }
    // Another process's brief open without FILE_SHARE_DELETE (a scanner, an indexer) often ends soon.
    if (status != kSharingViolation || attempt == kSharingRetries) break;
    SwitchToThread();
  }
  if (status >= 0) return 0;
  if (status == kDeletePending) return ERROR_FILE_NOT_FOUND;
  if (status == kFileIsADirectory || status == kNotADirectory) return kNotAsListed;
  return static_cast<int>(RtlNtStatusToDosError(status));
}
