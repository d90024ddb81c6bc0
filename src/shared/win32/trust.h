// The judgement of a file's or folder's security descriptor: may anyone but the trusted accounts
// (Administrators, SYSTEM, TrustedInstaller) replace or alter it, or what a folder holds?
#pragma once

#include <windows.h>

#include <string>

namespace win32 {

// True when an account other than Administrators, SYSTEM, TrustedInstaller (and `alsoTrusted`,
// where given) may replace or alter the object (or, on a folder, what it holds), owns it, or
// when there is no access list at all; `account` and `right` then say who and what.
// Inherit-only entries count only for what a folder holds; deny entries are read in order, as the
// platform reads them.
bool FindUntrustedChanger(PSECURITY_DESCRIPTOR descriptor, bool folder, std::wstring& account, std::wstring& right,
                          PSID alsoTrusted = nullptr);

}  // namespace win32
