// Scratch files for the tests and the fuzzer: whole-file writes and reads, and tree removal
// that never follows a link.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace support {

// Writes the file anew with exactly these bytes, then these attributes (0: as created).
bool WriteBytes(const std::wstring& path, const std::string& content, DWORD attributes = 0);
// The whole file; false when it cannot be opened.
bool ReadBytes(const std::wstring& path, std::string& content);
// Removes everything below dir, leaving dir itself and the entries named in keep (full paths,
// as this walk spells them: dir + "\\" + names). Links inside are removed themselves, never
// followed; read-only entries are made writable first. Any depth, no recursion.
void EmptyDirectory(const std::wstring& dir, const std::vector<std::wstring>& keep = {});
// EmptyDirectory, then dir itself.
void RemoveTree(const std::wstring& dir);

}  // namespace support
