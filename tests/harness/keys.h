// Registry helpers for tests: key existence, DACLs set from SDDL, DACLs read back as text.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace harness {

// Passed for sddl: a null DACL (present, no list), which SDDL cannot express under Wine.
constexpr const wchar_t* kNullDacl = nullptr;

// True when the HKLM key exists in this view, also when our DACL locks us out of it.
bool KeyExists(const std::wstring& path, REGSAM view);
// Sets the DACL of an open key from SDDL (or a null DACL). The status of RegSetKeySecurity.
LONG SetKeySecurity(HKEY key, const wchar_t* sddl);
// Sets the DACL of an HKLM key in the 64-bit view, creating the key first. As the key's owner
// the test can do this even on a key it has locked itself out of.
void SetDacl(const std::wstring& path, const wchar_t* sddl);
// The DACL part of a key's security descriptor, or an empty block when it cannot be read.
std::vector<unsigned char> ReadKeyDescriptor(HKEY key);
// The DACL of an HKLM key (64-bit view) as read back: {"null"} for a null DACL, else one
// "G|D mask inheritance sid" per explicit entry, sorted (the order in which an API merges
// entries is its own).
std::vector<std::string> DaclEntries(const std::wstring& path);

}  // namespace harness
