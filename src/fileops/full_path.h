// Paths resolved once to the platform's own full form, so that every call after works on exactly
// the entry that the path named when it was received.
#pragma once

#include <cstddef>
#include <string>

// The prefix of the full form, and its length.
constexpr wchar_t kVerbatimPrefix[] = L"\\\\?\\";
constexpr std::size_t kVerbatimPrefixLength = sizeof(kVerbatimPrefix) / sizeof(wchar_t) - 1;

// The full "\\?\" form of a path: "C:\a", "a" (against the current directory), "\\.\C:\a" and
// "\\server\share\a" become "\\?\C:\a", "\\?\C:\cwd\a", "\\?\C:\a" and "\\?\UNC\server\share\a".
// A path already in that form is kept as it is: it names exactly one entry, trailing dots and
// spaces included. 0, or the platform's error code for a path it cannot resolve.
int MakeFullPath(const std::wstring& path, std::wstring& full);

// True when the last component of the path holds a wildcard, "*" or "?".
bool HasWildcard(const std::wstring& path);

// True when a full "\\?\" path names a volume or a share as a whole: "\\?\C:", "\\?\C:\",
// "\\?\Volume{...}\", "\\?\UNC\server\share", with or without a final backslash.
bool NamesVolumeOrShare(const std::wstring& full);

// Drops the backslashes at the end of a full path; one stays, or comes back, on a volume's or a
// share's own ("\\?\C:\").
void DropTrailingBackslashes(std::wstring& full);
