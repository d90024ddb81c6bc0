#include "fontkeys/fontkeys.h"

#include <aclapi.h>

#include <cstring>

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

using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, PBOOL);
// Looked up by name, since older systems do not export it.
IsWow64ProcessFunction IsWow64ProcessPointer = nullptr;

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

void WriteStandardOutput(const char* text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!out || out == INVALID_HANDLE_VALUE) return;  // a windowed start has none: the text is lost
  DWORD written = 0;
  WriteFile(out, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

}  // namespace

REGSAM GetFontKeyAccess() {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32");
  IsWow64ProcessPointer = kernel32 ? reinterpret_cast<IsWow64ProcessFunction>(
                                         reinterpret_cast<void*>(GetProcAddress(kernel32, "IsWow64Process")))
                                   : nullptr;
  BOOL wow64 = FALSE;
  if (IsWow64ProcessPointer) IsWow64ProcessPointer(GetCurrentProcess(), &wow64);
  return wow64 == TRUE ? (KEY_ALL_ACCESS | KEY_WOW64_64KEY) : KEY_ALL_ACCESS;
}

bool AuditFontKey(const wchar_t* subKey) {
  // A key we could not examine fails: the audit must not pass what it never saw.
  win32::UniqueKey key;
  if (OpenFontKey(subKey, GetFontKeyAccess(), key) != ERROR_SUCCESS) return false;
  win32::UniqueHeap descriptor;
  if (ReadKeyDescriptor(key.get(), descriptor) != ERROR_SUCCESS) return false;

  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted)) return false;
  if (!present || !dacl) return true;  // no DACL at all grants everyone everything

  ULONG count = 0;
  win32::UniqueLocal<PEXPLICIT_ACCESS_W> entries;
  if (GetExplicitEntriesFromAclW(dacl, &count, entries.put()) != ERROR_SUCCESS) return false;
  for (ULONG i = 0; i < count; ++i) {
    if (entries.get()[i].grfAccessPermissions != KEY_ALL_ACCESS) return false;
  }
  return true;
}

bool RepairFontKey(const wchar_t* subKey) {
  win32::UniqueKey key;
  if (OpenFontKey(subKey, GetFontKeyAccess(), key) != ERROR_SUCCESS) return false;
  win32::UniqueHeap descriptor;
  if (ReadKeyDescriptor(key.get(), descriptor) != ERROR_SUCCESS) return false;

  SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY;
  win32::UniqueSid everyone;
  if (!AllocateAndInitializeSid(&worldAuthority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, everyone.put())) {
    return false;
  }

  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) || !present || !dacl) return false;

  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = KEY_ALL_ACCESS;
  entry.grfAccessMode = SET_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.pMultipleTrustee = nullptr;
  entry.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(everyone.get());

  win32::UniqueLocal<PACL> newDacl;
  if (SetEntriesInAclW(1, &entry, dacl, newDacl.put()) != ERROR_SUCCESS) return false;

  SECURITY_DESCRIPTOR updated;
  if (!InitializeSecurityDescriptor(&updated, SECURITY_DESCRIPTOR_REVISION)) return false;
  if (!SetSecurityDescriptorDacl(&updated, TRUE, newDacl.get(), FALSE)) return false;
  return RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, &updated) == ERROR_SUCCESS;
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
