#include "fontkeys/fontkeys.h"

#include <aclapi.h>

#include <cstring>

#include "win32/last_error.h"
#include "win32/late_bound.h"
#include "win32/unique.h"

const wchar_t* const FontKeyTable[FontKeyCount] = {
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts",
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Font Drivers",
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Type 1 Installer\\Copyrights",
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Type 1 Installer\\LastType1Sweep",
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Type 1 Installer\\Type 1 Fonts",
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Type 1 Installer\\Upgraded Type1",
};

namespace {

// Opens the key, creating it first when it is missing. 0 or the failing call's status.
LONG OpenFontKey(const wchar_t* subKey, REGSAM access, win32::UniqueKey& key) {
  win32::UniqueKey first;
  LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, access, first.put());
  if (status != ERROR_SUCCESS || !first) {
    status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                             first.put(), nullptr);
    if (status != ERROR_SUCCESS) return status;
  }
  first.reset();
  status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, access, key.put());
  if (status == ERROR_SUCCESS && !key) return ERROR_INVALID_HANDLE;
  return status;
}

// Reads the DACL part of the key's security descriptor into a heap block.
LONG ReadKeyDescriptor(HKEY key, win32::UniqueHeap& descriptor) {
  DWORD size = 0;
  LONG status = RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
  if (status != ERROR_INSUFFICIENT_BUFFER) return status == ERROR_SUCCESS ? ERROR_INVALID_DATA : status;
  descriptor.reset(HeapAlloc(GetProcessHeap(), 0, size));
  if (!descriptor) return ERROR_NOT_ENOUGH_MEMORY;
  return RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor.get(), &size);
}

// A font key, opened (created first if missing) with FontKeyAccess, and its DACL.
struct FontKeyDacl {
  win32::UniqueKey key;
  win32::UniqueHeap descriptor;  // holds the DACL
  PACL dacl = nullptr;           // null for a key without a DACL or with a null DACL
};

// The steps both modes begin with. 0, or the status of the step that failed.
LONG ReadFontKeyDacl(const wchar_t* subKey, FontKeyDacl& out) {
  if (LONG status = OpenFontKey(subKey, GetFontKeyAccess(), out.key)) return status;
  if (LONG status = ReadKeyDescriptor(out.key.get(), out.descriptor)) return status;
  BOOL present = FALSE, defaulted = FALSE;
  if (!GetSecurityDescriptorDacl(out.descriptor.get(), &present, &out.dacl, &defaulted)) {
    return static_cast<LONG>(win32::LastError());
  }
  if (!present) out.dacl = nullptr;
  return ERROR_SUCCESS;
}

void WriteStandardOutput(const char* text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!out || out == INVALID_HANDLE_VALUE) return;  // a windowed start has none: the text is lost
  DWORD written = 0;
  WriteFile(out, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

}  // namespace

REGSAM GetFontKeyAccess() { return win32::RunsUnderWow64() ? (KEY_ALL_ACCESS | KEY_WOW64_64KEY) : KEY_ALL_ACCESS; }

bool AuditFontKey(const wchar_t* subKey) {
  // A key we could not examine fails: the audit must not pass what it never saw.
  FontKeyDacl key;
  if (ReadFontKeyDacl(subKey, key) != ERROR_SUCCESS) return false;
  if (!key.dacl) return true;  // no DACL at all grants everyone everything

  ULONG count = 0;
  win32::UniqueLocal<PEXPLICIT_ACCESS_W> entries;
  if (GetExplicitEntriesFromAclW(key.dacl, &count, entries.put()) != ERROR_SUCCESS) return false;
  for (ULONG i = 0; i < count; ++i) {
    if (entries.get()[i].grfAccessPermissions != KEY_ALL_ACCESS) return false;
  }
  return true;
}

bool RepairFontKey(const wchar_t* subKey) {
  FontKeyDacl key;
  if (ReadFontKeyDacl(subKey, key) != ERROR_SUCCESS || !key.dacl) return false;

  SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY;
  win32::UniqueSid everyone;
  if (!AllocateAndInitializeSid(&worldAuthority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, everyone.put())) {
    return false;
  }
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = KEY_ALL_ACCESS;
  entry.grfAccessMode = SET_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  BuildTrusteeWithSidW(&entry.Trustee, everyone.get());
  entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;

  win32::UniqueLocal<PACL> newDacl;
  if (SetEntriesInAclW(1, &entry, key.dacl, newDacl.put()) != ERROR_SUCCESS) return false;

  SECURITY_DESCRIPTOR updated;
  if (!InitializeSecurityDescriptor(&updated, SECURITY_DESCRIPTOR_REVISION)) return false;
  if (!SetSecurityDescriptorDacl(&updated, TRUE, newDacl.get(), FALSE)) return false;
  return RegSetKeySecurity(key.key.get(), DACL_SECURITY_INFORMATION, &updated) == ERROR_SUCCESS;
}

bool AuditFontKeys() {
  for (const wchar_t* subKey : FontKeyTable) {
    if (!AuditFontKey(subKey)) return false;  // the keys after it are not visited
  }
  return true;
}

int RunCheckRegistry() {
  if (AuditFontKeys()) {
    WriteStandardOutput("No problems detected.");
    return 0;
  }
  WriteStandardOutput("Problems found. Run as Administrator with -fixRegistry parameter.");
  return 1;
}

int RunFixRegistry() {
  for (const wchar_t* subKey : FontKeyTable) RepairFontKey(subKey);
  return 1;
}
