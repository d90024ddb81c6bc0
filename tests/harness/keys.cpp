/*
 * Checks that HKLM keys exist, puts DACLs on them and reads DACLs back for the tests. A DACL goes
 * in as SDDL, or as a null pointer for a null DACL, and comes back as sorted text lines that a
 * test can compare with a plain list. The functions that take a path and touch a DACL open the key
 * in the 64-bit view, while KeyExists leaves the view to its caller.
 */
#include "harness/keys.h"

#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "harness/harness.h"

namespace harness {

namespace {
constexpr REGSAM k64 = KEY_WOW64_64KEY;
}

bool KeyExists(const std::wstring& path, REGSAM view) {
  win32::UniqueKey key;
  // READ_CONTROL alone: a key we locked ourselves out of still counts as existing.
  LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, READ_CONTROL | view, key.put());
  return status == ERROR_SUCCESS || status == ERROR_ACCESS_DENIED;
}

LONG SetKeySecurity(HKEY key, const wchar_t* sddl) {
  // The pointer is compared, not the text: kNullDacl is nullptr, so a null sddl never reaches the
  // converter below.
  if (sddl == kNullDacl) {
    // Built by hand: Wine turns "D:NO_ACCESS_CONTROL" into an empty DACL, not a null one.
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
    return RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &sd);
  }
  win32::UniqueLocal<PSECURITY_DESCRIPTOR> sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, sd.put(), nullptr)) {
    return static_cast<LONG>(GetLastError());
  }
  return RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd.get());
}

void SetDacl(const std::wstring& path, const wchar_t* sddl) {
  win32::UniqueKey key;
  // Asks for WRITE_DAC alone first, which an owner normally holds whatever the DACL says; opening
  // with KEY_ALL_ACCESS would be refused on a locked key.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, WRITE_DAC | k64, key.put()) != ERROR_SUCCESS) {
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | k64, nullptr, key.put(),
                              nullptr),
              ERROR_SUCCESS);
  }
  ASSERT_EQ(SetKeySecurity(key.get(), sddl), ERROR_SUCCESS);
}

std::vector<unsigned char> ReadKeyDescriptor(HKEY key) {
  DWORD size = 0;
  RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
  std::vector<unsigned char> block(size ? size : 1);
  if (RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, block.data(), &size) != ERROR_SUCCESS) return {};
  return block;
}

std::vector<std::string> DaclEntries(const std::wstring& path) {
  win32::UniqueKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, READ_CONTROL | k64, key.put()) != ERROR_SUCCESS) {
    return {"<missing>"};
  }
  std::vector<unsigned char> block = ReadKeyDescriptor(key.get());
  key.reset();
  if (block.empty()) return {"<unreadable>"};
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // dacl points into block, so block must stay alive until the entries are listed.
  GetSecurityDescriptorDacl(block.data(), &present, &dacl, &defaulted);
  if (!present) return {"absent"};
  // An empty DACL is not null: it has no entries, so it ends as an empty list.
  if (!dacl) return {"null"};
  ULONG count = 0;
  win32::UniqueLocal<PEXPLICIT_ACCESS_W> list;
  if (GetExplicitEntriesFromAclW(dacl, &count, list.put()) != ERROR_SUCCESS) return {"<unlisted>"};
  std::vector<std::string> out;
  for (ULONG i = 0; i < count; ++i) {
    const EXPLICIT_ACCESS_W& e = list.get()[i];
    std::string sidText = "?";
    win32::UniqueLocal<wchar_t*> sid;
    if (e.Trustee.TrusteeForm == TRUSTEE_IS_SID && ConvertSidToStringSidW(e.Trustee.ptstrName, sid.put())) {
      sidText = Narrow(sid.get());
    }
    char head[64];
    // Read access for Everyone, inherited by subkeys, gives "G 00020019 2 S-1-1-0". Every mode but
    // DENY_ACCESS shows as "G".
    std::snprintf(head, sizeof(head), "%s %08lx %lu ", e.grfAccessMode == DENY_ACCESS ? "D" : "G",
                  static_cast<unsigned long>(e.grfAccessPermissions), static_cast<unsigned long>(e.grfInheritance));
    out.push_back(head + sidText);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace harness
