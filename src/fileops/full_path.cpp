#include "fileops/full_path.h"

#include "fileops/codes.h"

#include <windows.h>

namespace {

constexpr wchar_t kDevice[] = L"\\\\.\\";
constexpr wchar_t kUnc[] = L"UNC\\";
constexpr wchar_t kUncHead[] = L"\\\\";

template <std::size_t N>
constexpr std::size_t LengthOf(const wchar_t (&)[N]) {
  return N - 1;
}

bool StartsWith(const std::wstring& text, const wchar_t* head) { return text.rfind(head, 0) == 0; }

// The number of non-empty components of text, split at backslashes.
std::size_t CountComponents(const std::wstring& text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find(L'\\', at);
    if (end == std::wstring::npos) end = text.size();
    if (end > at) ++count;
    at = end + 1;
  }
  return count;
}

}  // namespace

int MakeFullPath(const std::wstring& path, std::wstring& full) {
  // Resolving this form again could change what it names (Wine drops a trailing dot from it).
  if (StartsWith(path, kVerbatimPrefix)) {
    full = path;
    return 0;
  }
  DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return LastErrorCode();
  std::wstring resolved(needed, L'\0');
  DWORD length = GetFullPathNameW(path.c_str(), needed, resolved.data(), nullptr);
  if (length == 0) return LastErrorCode();
  if (length >= needed) return ERROR_FILENAME_EXCED_RANGE;  // the current directory changed between the calls
  resolved.resize(length);

  if (StartsWith(resolved, kDevice)) {
    full = kVerbatimPrefix + resolved.substr(LengthOf(kDevice));
  } else if (StartsWith(resolved, kUncHead)) {
    full = std::wstring(kVerbatimPrefix) + kUnc + resolved.substr(LengthOf(kUncHead));
  } else {
    full = kVerbatimPrefix + resolved;
  }
  return 0;
}

bool HasWildcard(const std::wstring& path) {
  std::size_t start = path.find_last_of(L"\\/");
  start = start == std::wstring::npos ? 0 : start + 1;
  return path.find_first_of(L"*?", start) != std::wstring::npos;
}

bool NamesVolumeOrShare(const std::wstring& full) {
  if (!StartsWith(full, kVerbatimPrefix)) return false;
  std::wstring rest = full.substr(kVerbatimPrefixLength);
  if (StartsWith(rest, kUnc)) return CountComponents(rest.substr(LengthOf(kUnc))) <= 2;  // server and share
  return CountComponents(rest) <= 1;                                                     // "C:", "Volume{...}"
}

void DropTrailingBackslashes(std::wstring& full) {
  while (full.size() > kVerbatimPrefixLength && full.back() == L'\\') full.pop_back();
  if (NamesVolumeOrShare(full)) full += L'\\';
}
