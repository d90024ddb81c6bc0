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

// Unicode's format characters (category Cf): invisible, and part of no folder's name anyone typed.
bool IsFormat(char32_t c) {
  if (c < 0x10000) {
    return c == 0x00AD || (c >= 0x0600 && c <= 0x0605) || c == 0x061C || c == 0x06DD || c == 0x070F ||
           (c >= 0x0890 && c <= 0x0891) || c == 0x08E2 || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) ||
           c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
  }
  return c == 0x110BD || c == 0x110CD || (c >= 0x13430 && c <= 0x1343F) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
         (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
}

// True when value[start, end) names a folder: it holds something besides blanks and format
// characters, and that is more than full stops and slashes (".", "\.", "/", a lone backslash),
// which would put the current folder or the current drive's root on every search path.
bool NamesAFolder(const std::wstring& value, std::size_t start, std::size_t end) {
  for (std::size_t i = start; i < end; ++i) {
    char32_t c = value[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < end && value[i + 1] >= 0xDC00 && value[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (value[++i] - 0xDC00);
    }
    if ((c < 0x10000 && IsBlank(static_cast<wchar_t>(c))) || IsFormat(c)) continue;
    if (c != L'.' && c != L'\\' && c != L'/') return true;
  }
  return false;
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
    if (NamesAFolder(value, start, end)) return true;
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
