#include "syspath/syspath.h"

#include <windows.h>

#include "fileops/fileops.h"
#include "win32/late_bound.h"
#include "win32/unique.h"

namespace {

constexpr wchar_t kEnvironmentKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

}  // namespace

std::wstring MakeSystemPathText(const std::wstring& value) {
  std::wstring text = value;
  if (!text.empty() && text.back() == L';') return text;
  RemoveTrailingBackslash(text);
  text += L'\\';
  return text;
}

bool HasPathEntry(const std::wstring& value) {
  // Any unit that is neither a separator nor a blank belongs to some entry.
  return value.find_first_not_of(L"; \t") != std::wstring::npos;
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
                                SMTO_ABORTIFHUNG, 100, &result);
  return 0;
}
