#include "sandbox.h"

#include <algorithm>
#include <iterator>

#include "support/files.h"
#include "support/unix_side.h"
#include "win32/unique.h"

namespace fuzz {

const wchar_t* const kSeedNames[14] = {L"a.txt", L"ro.txt", L"hidden.txt",   L"sp ace.txt", L"\u00e9t\u00e9.txt",
                                       L"d",     L"d\\e",   L"d\\e\\f.txt",  L"d\\g.txt",   L".dot",
                                       L"d\\up", L"lnk",    L"d\\up\\g.txt", L"d\\into"};

namespace {

constexpr wchar_t kEnvironmentKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
// Spare boxes made by one Unix program: a long run needs a few batches.
constexpr std::uint64_t kSparesPerBatch = 256;
// The work root's folders that requests change or that the sandbox changes itself.
const wchar_t* const kUnwatched[] = {L"box", L"spares", L"trash"};

std::uint64_t HashFile(const std::wstring& path) {
  std::string content;
  if (!support::ReadBytes(path, content)) return 0;
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (char c : content) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return hash;
}

bool IsUnwatched(const std::wstring& name) {
  return std::any_of(std::begin(kUnwatched), std::end(kUnwatched),
                     [&](const wchar_t* skip) { return _wcsicmp(name.c_str(), skip) == 0; });
}

bool IsLinkAt(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());  // a dangling link has none
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::string Quoted(const std::wstring& path) { return support::ShellQuote(support::UnixPath(path)); }

}  // namespace

// Walks without recursion: a hostile tree copy can nest directories very deep.
void TakeSnapshot(const std::wstring& root, Snapshot& out) {
  out.clear();
  std::vector<std::wstring> pending{L""};
  while (!pending.empty()) {
    std::wstring rel = pending.back();
    pending.pop_back();
    WIN32_FIND_DATAW entry;
    win32::UniqueFind find(FindFirstFileW((root + L"\\" + rel + L"*").c_str(), &entry));
    if (!find) continue;
    do {
      std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      if (rel.empty() && IsUnwatched(name)) continue;
      std::wstring child = rel + name;
      Entry e;
      e.attributes = entry.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_ARCHIVE};
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A link is recorded, never followed.
      } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        pending.push_back(child + L"\\");
      } else {
        e.size = (static_cast<ULONGLONG>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
        e.hash = HashFile(root + L"\\" + child);
      }
      out[child] = e;
    } while (FindNextFileW(find.get(), &entry));
  }
}

void SeedTree(const std::wstring& dir) {
  CreateDirectoryW(dir.c_str(), nullptr);
  support::WriteBytes(dir + L"\\a.txt", "alpha\n");
  support::WriteBytes(dir + L"\\ro.txt", "read-only\n", FILE_ATTRIBUTE_READONLY);
  support::WriteBytes(dir + L"\\hidden.txt", "hidden\n", FILE_ATTRIBUTE_HIDDEN);
  support::WriteBytes(dir + L"\\sp ace.txt", std::string(3000, 's'));
  support::WriteBytes(dir + L"\\\u00e9t\u00e9.txt", "\xc3\xa9t\xc3\xa9\n");
  CreateDirectoryW((dir + L"\\d").c_str(), nullptr);
  CreateDirectoryW((dir + L"\\d\\e").c_str(), nullptr);
  support::WriteBytes(dir + L"\\d\\e\\f.txt", "deep\n", FILE_ATTRIBUTE_READONLY);
  support::WriteBytes(dir + L"\\d\\g.txt", "g\n");
  CreateDirectoryW((dir + L"\\.dot").c_str(), nullptr);
  support::WriteBytes(dir + L"\\.dot\\x.txt", "dot\n");
  // what d\into points at, so that the link never dangles after a reseed
  CreateDirectoryW((dir + L"\\out0").c_str(), nullptr);
  CreateDirectoryW((dir + L"\\out0\\e").c_str(), nullptr);
}

Sandbox::Sandbox(std::wstring root) : root_(std::move(root)) {
  if (root_.empty()) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    root_ = std::wstring(temp) + L"pi_fuzz_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
            std::to_wstring(GetTickCount());
  }
  while (root_.size() > 3 && (root_.back() == L'\\' || root_.back() == L'/')) root_.pop_back();
  wchar_t full[MAX_PATH * 2];
  DWORD n = GetFullPathNameW(root_.c_str(), static_cast<DWORD>(std::size(full)), full, nullptr);
  if (n > 0 && n < std::size(full)) root_.assign(full, n);
  CreateDirectoryW(root_.c_str(), nullptr);
  box_ = root_ + L"\\box";
  canary_ = root_ + L"\\canary";
  spares_ = root_ + L"\\spares";
  trash_ = root_ + L"\\trash";
  linked_ = !support::UnixPath(root_).empty();
  CreateDirectoryW(box_.c_str(), nullptr);
  support::EmptyDirectory(box_);
  support::EmptyDirectory(canary_);
  SeedTree(canary_);
  support::WriteBytes(root_ + L"\\next-to-box.txt", "outside\n", FILE_ATTRIBUTE_READONLY);
}

// d\up to its own parent d (a copy of d must stop there with 1921), d\into to out0\e inside a
// copy's target (a copy of d or of the box into out0 must not enter it, 1921 too), and lnk out to
// the canary. (A link to the box itself would make every copy of d take the whole box along,
// earlier copies included, and the box would double with each such copy.)
std::vector<std::wstring> Sandbox::Links() const {
  if (!linked_) return {};
  return {box_ + L"\\d\\up", box_ + L"\\d\\into", box_ + L"\\" + kOutsideLink};
}

bool Sandbox::HasEveryLink() const {
  std::vector<std::wstring> links = Links();
  return std::all_of(links.begin(), links.end(), IsLinkAt);
}

// A link met anywhere in the box but at its own place: one that a Move took along with its folder.
bool Sandbox::HasStrayLinks() const {
  if (!linked_) return false;
  const std::vector<std::wstring> links = Links();
  std::vector<std::wstring> pending{box_};
  while (!pending.empty()) {
    std::wstring dir = std::move(pending.back());
    pending.pop_back();
    WIN32_FIND_DATAW entry;
    win32::UniqueFind find(FindFirstFileW((dir + L"\\*").c_str(), &entry));
    for (BOOL found = find ? TRUE : FALSE; found; found = FindNextFileW(find.get(), &entry)) {
      std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = dir + L"\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        if (std::find(links.begin(), links.end(), child) == links.end()) return true;
      } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        pending.push_back(child);
      }
    }
  }
  return false;
}

// One Unix program: the boxes put aside so far removed, and a batch of spare boxes, each a folder
// d with the two links and the link out, all aimed at the box's own paths.
bool Sandbox::MakeSpares() {
  const std::string box = Quoted(box_);  // what is below it need not exist yet
  std::string script = "rm -rf " + Quoted(trash_) + " && mkdir -p " + Quoted(trash_) + " " + Quoted(spares_) +
                       " && cd " + Quoted(spares_) + " && for k in $(seq " + std::to_string(sparesMade_) + " " +
                       std::to_string(sparesMade_ + kSparesPerBatch - 1) + "); do mkdir -p $k/d && ln -s " + box +
                       "/d $k/d/up && ln -s " + box + "/out0/e $k/d/into && ln -s " + Quoted(canary_) + " $k/lnk; done";
  ++counts_.batches;
  if (support::RunUnixShell(script) != 0) return false;
  sparesMade_ += kSparesPerBatch;
  return true;
}

void Sandbox::SwapInSpare() {
  if (nextSpare_ == sparesMade_ && !MakeSpares()) return;
  ++counts_.swaps;
  // A folder that is a process's current directory cannot be moved.
  SetCurrentDirectoryW(root_.c_str());
  MoveFileExW(box_.c_str(), (trash_ + L"\\" + std::to_wstring(trashed_++)).c_str(), 0);
  MoveFileExW((spares_ + L"\\" + std::to_wstring(nextSpare_++)).c_str(), box_.c_str(), 0);
  SetCurrentDirectoryW(box_.c_str());
}

void Sandbox::Reset() {
  ++counts_.resets;
  if (HasStrayLinks()) SwapInSpare();  // only the Unix side could remove it
  support::EmptyDirectory(box_, Links());
  SeedTree(box_);
  if (!HasEveryLink()) {  // checked after the seed, which makes what the links point at
    SwapInSpare();
    SeedTree(box_);
  }
  if (!HasEveryLink()) ++counts_.incomplete;
}

void Sandbox::Remove() { RemoveWorkRoot(root_); }

bool IsWorkRoot(const std::wstring& root) {
  // Only what a run makes there, so that a folder named by mistake is never removed.
  static const wchar_t* const kOwn[] = {L"box", L"canary", L"spares", L"trash", L"next-to-box.txt"};
  bool box = false, canary = false;
  WIN32_FIND_DATAW entry;
  win32::UniqueFind find(root.empty() ? INVALID_HANDLE_VALUE : FindFirstFileW((root + L"\\*").c_str(), &entry));
  for (BOOL found = find ? TRUE : FALSE; found; found = FindNextFileW(find.get(), &entry)) {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    if (std::none_of(std::begin(kOwn), std::end(kOwn), [&](const wchar_t* own) { return name == own; })) return false;
    const bool folder = (entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
                        FILE_ATTRIBUTE_DIRECTORY;
    box = box || (name == L"box" && folder);
    canary = canary || (name == L"canary" && folder);
  }
  return box && canary;
}

void RemoveWorkRoot(const std::wstring& root) {
  // A process's current directory cannot be removed.
  wchar_t temp[MAX_PATH];
  if (GetTempPathW(MAX_PATH, temp)) SetCurrentDirectoryW(temp);
  if (!support::UnixPath(root).empty()) {
    support::RunUnixShell("rm -rf " + Quoted(root));  // links and all, in one program
    return;
  }
  support::EmptyDirectory(root);
  RemoveDirectoryW(root.c_str());
}

SavedPath ReadPathValue() {
  SavedPath saved;
  win32::UniqueKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnvironmentKey, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) return saved;
  DWORD size = 0;
  if (RegQueryValueExW(key.get(), L"Path", nullptr, &saved.type, nullptr, &size) == ERROR_SUCCESS) {
    saved.data.resize(size);
    if (RegQueryValueExW(key.get(), L"Path", nullptr, &saved.type, saved.data.data(), &size) == ERROR_SUCCESS) {
      saved.data.resize(size);
      saved.present = true;
    }
  }
  return saved;
}

bool RestorePathValue(const SavedPath& saved) {
  win32::UniqueKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnvironmentKey, 0, KEY_SET_VALUE, key.put()) != ERROR_SUCCESS) return false;
  LONG status = saved.present ? RegSetValueExW(key.get(), L"Path", 0, saved.type, saved.data.data(),
                                               static_cast<DWORD>(saved.data.size()))
                              : RegDeleteValueW(key.get(), L"Path");
  key.reset();
  if (status != ERROR_SUCCESS && !(status == ERROR_FILE_NOT_FOUND && !saved.present)) return false;
  SavedPath now = ReadPathValue();
  return now.present == saved.present && (!saved.present || (now.type == saved.type && now.data == saved.data));
}
}  // namespace fuzz
