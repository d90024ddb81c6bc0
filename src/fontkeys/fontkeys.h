// Audit and repair of the access lists of the font keys under HKEY_LOCAL_MACHINE.
#pragma once

#include <windows.h>

constexpr int FontKeyCount = 6;
extern const wchar_t* const FontKeyTable[FontKeyCount];

// KEY_ALL_ACCESS, plus KEY_WOW64_64KEY for a 32-bit process on 64-bit Windows.
REGSAM GetFontKeyAccess();

// True when no entry of the key's DACL has a mask other than KEY_ALL_ACCESS.
bool AuditFontKey(const wchar_t* subKey);
// Merges full access for Everyone into the key's DACL. True when the new DACL was stored.
bool RepairFontKey(const wchar_t* subKey);
// True when every key of FontKeyTable passes; stops at the first that fails.
bool AuditFontKeys();

// "-checkRegistry": prints the verdict to standard output; 0 when no problem was found, else 1.
int RunCheckRegistry();
// "-fixRegistry": repairs all six keys; always 1.
int RunFixRegistry();
