// The machine-wide Path writer.
#pragma once

#include <string>

// Writes value as HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment\Path and
// announces the change. 0, or the failing registry call's status. A value without a single entry
// (see HasPathEntry) would leave the machine without a search path: it is refused with
// ERROR_INVALID_PARAMETER and nothing is written.
int SetSystemPath(const std::wstring& value);

// True when the list holds an entry: a piece between semicolons that holds more than white space,
// control and format characters (Unicode's: NBSP, the ideographic space, U+200B, U+FEFF among
// them) and more than full stops and slashes (".", "\.", "/", a lone backslash).
bool HasPathEntry(const std::wstring& value);

// The text stored for a value: it ends in exactly the backslash it had, or gets one added. A
// list that ends in a semicolon is kept as it is, so that no lone backslash entry (the current
// drive's root) lands on the search path.
std::wstring MakeSystemPathText(const std::wstring& value);
