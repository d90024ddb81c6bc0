// WriteManifest: the manifest of a folder, as an application's build makes it beside its plugin.
#include <windows.h>

#include <string>
#include <vector>

#include "helper_launch.h"
#include "plugin_installer/client.h"
#include "protocol/manifest.h"
#include "win32/last_error.h"
#include "win32/read_to_end.h"
#include "win32/sha256.h"
#include "win32/unique.h"

namespace plugin_installer {

namespace {

// `folder` and `name` joined by a backslash; an empty folder gives the name alone.
std::wstring Joined(const std::wstring& folder, const std::wstring& name) {
  // The backslash is added only between two parts, so the top folder's files get relative paths
  // such as "a.dll" and not "\a.dll".
  if (folder.empty()) return name;
  std::wstring joined;
  joined.reserve(folder.size() + 1 + name.size());
  joined.append(folder).append(1, L'\\').append(name);
  return joined;
}

// Volume serial number and file index together name one directory whatever path leads to it, so a
// folder reached through a link compares equal to the same folder reached directly.
struct Identity {
  DWORD volume = 0;
  ULONGLONG index = 0;
  bool operator==(const Identity& o) const { return volume == o.volume && index == o.index; }
};

DWORD ReadIdentity(const std::wstring& path, Identity& identity) {
  // Attribute access with full sharing lets this open a folder that others are using. Opening a
  // directory needs the backup-semantics flag, and since links are followed here, the identity is
  // the link target's.
  win32::UniqueHandle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h || !GetFileInformationByHandle(h.get(), &info)) return win32::LastError();
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 2 give 0x100000002.
  identity = {info.dwVolumeSerialNumber, (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return 0;
}

// Adds to `entry.size` instead of setting it, so the entry must come in with a size of zero.
// Sharing is for reading only: a file that someone holds open for writing fails here and is not
// hashed while it changes.
DWORD HashFile(const std::wstring& path, protocol::ManifestEntry& entry) {
  win32::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return win32::LastError();
  win32::Sha256 hash;
  std::vector<char> buffer(1 << 20);
  if (DWORD e = win32::ReadToEnd(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                 [&](const char* piece, DWORD got) -> DWORD {
                                   // Hash and size are fed from the same pieces, so the two
                                   // describe the same bytes.
                                   hash.Add(piece, got);
                                   entry.size += got;
                                   return 0;
                                 })) {
    return e;
  }
  entry.sha256 = hash.Finish();
  // An empty digest means that hashing failed. It becomes an error here, so no file entry goes on
  // without its hash.
  return entry.sha256.empty() ? ERROR_INVALID_FUNCTION : 0;
}

// The tree as the helper's install walks it: links followed, but never into one of the walk's own
// ancestors (ERROR_CANT_RESOLVE_FILENAME, as the helper would refuse it).
DWORD ListTree(const std::wstring& path, const std::wstring& rel, std::vector<Identity>& ancestors,
               std::vector<protocol::ManifestEntry>& entries, std::wstring& failedAt) {
  Identity identity;
  // Set ahead of each step that can fail, so that on an error it names the folder or file at
  // fault. Deeper calls overwrite it with their own path.
  failedAt = path;
  if (DWORD e = ReadIdentity(path, identity)) return e;
  // Only the chain from the top down to here is compared, not every folder seen. Two sibling links
  // to one folder are both listed, while a\b linking back to a matches the second ancestor and
  // stops the walk.
  for (const Identity& ancestor : ancestors) {
    if (ancestor == identity) return ERROR_CANT_RESOLVE_FILENAME;
  }
  ancestors.push_back(identity);
  WIN32_FIND_DATAW found;
  win32::UniqueFind listing(FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                             nullptr, FIND_FIRST_EX_LARGE_FETCH));
  if (!listing) return win32::LastError();
  bool empty = true;
  // Subfolders wait until this listing is closed, so the walk holds one find handle at a time
  // however deep the tree is. It also puts a folder's own files before anything from its
  // subfolders.
  std::vector<std::wstring> directories;
  for (BOOL more = TRUE; more; more = FindNextFileW(listing.get(), &found)) {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    empty = false;
    const std::wstring childRel = Joined(rel, name);
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      directories.push_back(name);
      continue;
    }
    protocol::ManifestEntry entry;
    entry.path = childRel;
    failedAt = Joined(path, name);
    if (DWORD e = HashFile(failedAt, entry)) return e;
    entries.push_back(std::move(entry));
  }
  // The end of the listing is the only quiet way out: a manifest missing entries is no manifest.
  if (const DWORD ended = win32::LastError(); ended != ERROR_NO_MORE_FILES) {
    // Still names the last file hashed, while the failure belongs to the folder's listing.
    failedAt = path;
    return ended;
  }
  listing.reset();
  // A folder with content is implied by the paths of its entries; an empty one would vanish
  // without an entry of its own. The top folder has no relative path and gets none.
  if (empty && !rel.empty()) entries.push_back({rel, true, 0, {}});
  for (const std::wstring& name : directories) {
    if (DWORD e = ListTree(Joined(path, name), Joined(rel, name), ancestors, entries, failedAt)) {
      return e;
    }
  }
  // Taken off only on success. After an error the whole walk ends, and the list is not used again.
  ancestors.pop_back();
  return 0;
}

}  // namespace

Result WriteManifest(const std::wstring& folder, const std::wstring& manifest, std::wstring& sha256) {
  std::wstring top;
  // Trailing backslashes are then cut down to a length of three, so "C:\app\" becomes "C:\app" but
  // "C:\" keeps the one that makes it a root.
  if (DWORD e = MakeFullHelperPath(folder, top)) return MakeResult(static_cast<int>(e), Origin::Library);
  while (top.size() > 3 && top.back() == L'\\') top.pop_back();
  std::vector<protocol::ManifestEntry> entries;
  std::vector<Identity> ancestors;
  std::wstring failedAt;
  // The whole tree is listed and hashed before the manifest is opened, so a failed walk leaves an
  // earlier manifest as it was.
  if (DWORD e = ListTree(top, L"", ancestors, entries, failedAt)) {
    Result failed = MakeResult(static_cast<int>(e), Origin::Library);
    failed.path = failedAt;
    return failed;
  }
  const std::string text = protocol::FormatManifest(std::move(entries));
  win32::UniqueHandle out(
      CreateFileW(manifest.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0, code = 0;
  if (!out || !WriteFile(out.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    code = win32::LastError();
  } else if (written != text.size()) {
    code = ERROR_WRITE_FAULT;  // a short write sets no error of its own
  }
  if (code != 0) {
    Result failed = MakeResult(static_cast<int>(code), Origin::Library);
    failed.path = manifest;
    return failed;
  }
  // Taken from the text in memory, the same bytes that were just written, without reading the file
  // back. `sha256` is assigned only on this path; every failure leaves it alone.
  std::string digest = win32::Sha256Of(text.data(), text.size());
  sha256.assign(digest.begin(), digest.end());
  return MakeResult(0, Origin::Library);
}

}  // namespace plugin_installer
