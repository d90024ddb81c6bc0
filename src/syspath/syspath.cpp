#include "syspath/syspath.h"

#include <windows.h>

#include "win32/late_bound.h"
#include "win32/unique.h"

namespace {

// How long each top-level window may take over the setting change before the broadcast moves on.
constexpr UINT kBroadcastTimeoutMs = 100;
constexpr wchar_t kEnvironmentKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// White space and control characters in the Unicode sense: C0 and C1 controls (NEL among them),
// DEL, the spaces of every width, the line and paragraph separators.
bool IsBlank(wchar_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0xA0)) return true;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200A)) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::wstring MakeSystemPathText(const std::wstring& value) {
  std::wstring text = value;
  if (!text.empty() && text.back() == L';') return text;
  if (text.empty() || text.back() != L'\\') text += L'\\';  // one backslash at the end
  return text;
}

bool HasPathEntry(const std::wstring& value) {
  for (std::size_t start = 0; start <= value.size();) {
    std::size_t end = value.find(L';', start);
    if (end == std::wstring::npos) end = value.size();
    std::size_t first = start, last = end;
    while (first < last && IsBlank(value[first])) ++first;
    while (last > first && IsBlank(value[last - 1])) --last;
    // A lone backslash names the current drive's root, not a folder anyone meant.
    if (last > first && !(last - first == 1 && value[first] == L'\\')) return true;
    start = end + 1;
  }
  return false;
}

int SetSystemPath(const std::wstring& value) {
  // An empty value, or one of separators and blanks only, would replace the machine's whole
  // search path with nothing usable.
  if (!HasPathEntry(value)) return ERROR_INVALID_PARAMETER;

  win32::UniqueKey key;
  LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEnvironmentKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
  if (status != ERROR_SUCCESS) return status;

  std::wstring text = MakeSystemPathText(value);
  // References such as %SystemRoot% keep expanding only in an expandable string.
  DWORD type = text.find(L'%') != std::wstring::npos ? REG_EXPAND_SZ : REG_SZ;
  status = RegSetValueExW(key.get(), L"Path", 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  key.reset();
  if (status != ERROR_SUCCESS) return status;

  DWORD_PTR result = 0;
  win32::SendMessageWithTimeout(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                                SMTO_ABORTIFHUNG, kBroadcastTimeoutMs, &result);
  return 0;
}
