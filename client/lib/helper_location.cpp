// The check that a helper about to be started elevated lies where only administrators can change
// it: its file and every folder above it, each access list read and judged.
#include <windows.h>
#include <aclapi.h>

#include "helper_launch.h"
#include "win32/trust.h"
#include "win32/unique.h"

namespace plugin_installer {

bool FindUntrustedChanger(PSECURITY_DESCRIPTOR descriptor, bool folder, std::wstring& account, std::wstring& right) {
  return win32::FindUntrustedChanger(descriptor, folder, account, right);
}

DWORD CheckHelperLocation(const std::wstring& exePath, std::wstring& why) {
  wchar_t full[MAX_PATH * 4];
  DWORD n = GetFullPathNameW(exePath.c_str(), MAX_PATH * 4, full, nullptr);
  if (n == 0 || n >= MAX_PATH * 4) return GetLastError() ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
  std::wstring path(full, n);
  bool folder = false;
  for (;;) {
    win32::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor;
    DWORD e =
        GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, descriptor.put());
    if (e != ERROR_SUCCESS) {
      why = path + L": its access list cannot be read (error " + std::to_wstring(e) + L")";
      return e;
    }
    std::wstring account, right;
    bool untrusted = FindUntrustedChanger(descriptor.get(), folder, account, right);
    if (untrusted) {
      why = path;
      why.append(L": ").append(account).append(L" ").append(right);
      why.append(L", so the helper could be changed before it runs elevated");
      return ERROR_ACCESS_DENIED;
    }
    std::size_t cut = path.find_last_of(L'\\');
    if (cut == std::wstring::npos || cut < 3 || path.size() <= 3) return 0;  // the drive's root was the last
    path.resize(cut == 2 ? 3 : cut);                                         // "C:\" keeps its separator
    folder = true;
  }
}

}  // namespace plugin_installer
