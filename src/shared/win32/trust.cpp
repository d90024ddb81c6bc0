// Whether an object's owner and access list let anyone but the trusted accounts change it.
#include "win32/trust.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <vector>

#include "win32/unique.h"

namespace win32 {

namespace {

// Rights that let an account replace or alter the file, or (on a folder) what lies in it. On a
// folder FILE_WRITE_DATA is "add a file" and FILE_APPEND_DATA "add a subfolder".
struct NamedRight {
  ACCESS_MASK mask;
  const wchar_t* file;
  const wchar_t* folder;
};
const NamedRight kChangingRights[] = {
    {FILE_WRITE_DATA, L"write data", L"add files"},
    {FILE_APPEND_DATA, L"append data", L"add folders"},
    {FILE_WRITE_EA, L"write extended attributes", L"write extended attributes"},
    {FILE_DELETE_CHILD, nullptr, L"delete what it holds"},
    {FILE_WRITE_ATTRIBUTES, L"write attributes", L"write attributes"},
    {DELETE, L"delete", L"delete"},
    {WRITE_DAC, L"change the access list", L"change the access list"},
    {WRITE_OWNER, L"change the owner", L"change the owner"},
};

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464: NT SERVICE\TrustedInstaller.
bool IsTrustedInstaller(PSID sid) {
  static const DWORD kRids[] = {956008885u, 3418522649u, 1831038044u, 1853292631u, 2271478464u};
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  if (!IsValidSid(sid) || *GetSidSubAuthorityCount(sid) != 6) return false;
  if (std::memcmp(GetSidIdentifierAuthority(sid), &nt, sizeof(nt)) != 0 || *GetSidSubAuthority(sid, 0) != 80) {
    return false;
  }
  for (DWORD i = 0; i < 5; ++i) {
    if (*GetSidSubAuthority(sid, i + 1) != kRids[i]) return false;
  }
  return true;
}

// Administrators, SYSTEM and TrustedInstaller; and CREATOR OWNER, which stands for whoever makes
// a child, who must already have been allowed to (that right is judged on its own).
bool IsTrusted(PSID sid) {
  return IsWellKnown(sid, WinBuiltinAdministratorsSid) || IsWellKnown(sid, WinLocalSystemSid) ||
         IsTrustedInstaller(sid) || IsWellKnown(sid, WinCreatorOwnerSid);
}

std::wstring AccountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    return domainSize > 0 && domain[0] ? std::wstring(domain) + L"\\" + name : std::wstring(name);
  }
  UniqueLocal<wchar_t*> text;
  if (!ConvertSidToStringSidW(sid, text.put())) return L"an unknown account";
  return text.get();
}

ACCESS_MASK MapFileRights(ACCESS_MASK mask) {
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  MapGenericMask(&mask, &mapping);
  return mask;
}

// What an entry is judged for: the object it sits on, or (on a folder) the files and the folders
// that will inherit it. An inherit-only entry applies to what a folder holds, never to the folder.
enum class Scope { Itself, Files, Folders };

bool AppliesTo(BYTE flags, Scope scope) {
  switch (scope) {
    case Scope::Itself:
      return (flags & INHERIT_ONLY_ACE) == 0;
    case Scope::Files:
      return (flags & OBJECT_INHERIT_ACE) != 0;
    case Scope::Folders:
      return (flags & CONTAINER_INHERIT_ACE) != 0;
  }
  return false;
}

// In the list's order, as the platform reads it: a deny entry takes its rights away from the
// allow entries after it, for its own account, and for everyone when it names Everyone. Only the
// entries that apply in this scope count, deny entries as well as allow entries.
bool FindChangingEntry(PACL dacl, Scope scope, bool folder, PSID alsoTrusted, std::wstring& account,
                       std::wstring& right) {
  struct Denied {
    PSID sid;
    ACCESS_MASK mask;
  };
  std::vector<Denied> denied;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header)) || !AppliesTo(header->AceFlags, scope)) continue;
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* ace = reinterpret_cast<ACCESS_DENIED_ACE*>(header);
      denied.push_back({&ace->SidStart, MapFileRights(ace->Mask)});
      continue;
    }
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) continue;
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    PSID sid = &ace->SidStart;
    if (IsTrusted(sid) || (alsoTrusted && EqualSid(sid, alsoTrusted))) continue;
    ACCESS_MASK granted = MapFileRights(ace->Mask);
    for (const Denied& d : denied) {
      if (EqualSid(d.sid, sid) || IsWellKnown(d.sid, WinWorldSid)) granted &= ~d.mask;
    }
    const bool asFolder = scope == Scope::Folders || (scope == Scope::Itself && folder);
    for (const NamedRight& r : kChangingRights) {
      const wchar_t* name = asFolder ? r.folder : r.file;
      if (!name || !(granted & r.mask)) continue;
      account = AccountName(sid);
      right = std::wstring(L"may ") + name;
      if (header->AceFlags & INHERITED_ACE) right += L" (inherited)";
      if (scope != Scope::Itself) right += L" in what it holds";
      return true;
    }
  }
  return false;
}

}  // namespace

bool FindUntrustedChanger(PSECURITY_DESCRIPTOR descriptor, bool folder, std::wstring& account, std::wstring& right,
                          PSID alsoTrusted) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || !owner ||
      !(IsTrusted(owner) || (alsoTrusted && EqualSid(owner, alsoTrusted)))) {
    account = owner ? AccountName(owner) : L"nobody";
    right = L"owns it";
    return true;
  }
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || !dacl) {
    account = L"Everyone";
    right = L"has every right: there is no access list";
    return true;
  }
  // Judged for the object itself, and for a folder also for what it holds: the files and the
  // folders made in it later, which get its inheritable entries.
  for (Scope scope : {Scope::Itself, Scope::Files, Scope::Folders}) {
    if (scope != Scope::Itself && !folder) break;
    if (FindChangingEntry(dacl, scope, folder, alsoTrusted, account, right)) return true;
  }
  return false;
}

}  // namespace win32
