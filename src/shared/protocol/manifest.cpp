/*
 * Turns a list of file and directory entries into manifest text and back. Formatting sorts its own
 * copy by case-folded path, then writes the header and one line an entry. Parsing walks the lines
 * once and checks each field before the entry is stored. The first bad line ends the parse, and
 * the entries read before it stay in the output vector, so a caller may use that list only after a
 * true result.
 */
#include "protocol/manifest.h"

#include <windows.h>

#include <algorithm>
#include <set>

#include "win32/text.h"

namespace protocol {

namespace {

bool IsRelativePath(const std::wstring& path) {
  if (path.empty() || path.front() == L'\\' || path.back() == L'\\') return false;
  for (wchar_t c : path) {
    if (c < 0x20 || c == L'/' || c == L':') return false;
  }
  // Each part between backslashes is compared whole: "a..b" passes, "a\..\b" does not, and two
  // backslashes in a row give an empty part, which fails.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(L'\\', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring part = path.substr(start, end - start);
    if (part.empty() || part == L"." || part == L"..") return false;
    start = end + 1;
  }
  return true;
}

bool IsDigest(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string FormatManifest(std::vector<ManifestEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const ManifestEntry& a, const ManifestEntry& b) {
    return win32::FoldCase(a.path) < win32::FoldCase(b.path);
  });
  std::string text = std::string(ManifestHeader) + "\n";
  for (const ManifestEntry& e : entries) {
    // The conditional binds looser than +, so the size and digest belong to the file branch alone.
    text += e.directory ? "dir " : "file " + std::to_string(e.size) + " " + e.sha256 + " ";
    text += win32::Narrow(e.path);
    text += "\n";
  }
  return text;
}

bool ParseManifest(const std::string& text, std::vector<ManifestEntry>& entries, std::string& error) {
  entries.clear();
  std::set<std::wstring> seen;
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto bad = [&](const char* why) {
      error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    if (number == 1) {
      if (line != ManifestHeader) return bad("not a manifest of this version");
      continue;
    }
    ManifestEntry entry;
    std::string path;
    if (line.rfind("dir ", 0) == 0) {
      entry.directory = true;
      path = line.substr(4);
    } else if (line.rfind("file ", 0) == 0) {
      std::size_t sizeEnd = line.find(' ', 5);
      if (sizeEnd == std::string::npos || sizeEnd == 5) return bad("a file line needs a size, a digest and a path");
      const std::string size = line.substr(5, sizeEnd - 5);
      if (size.size() > 20 || !std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return bad("the size is not a number");
      }
      entry.size = std::stoull(size);
      // With size 4096, sizeEnd is 9: the digest fills 10 to 73, the space is at 74 and the path
      // starts at 75. A line that ends there has an empty path, which IsRelativePath refuses
      // below.
      if (line.size() < sizeEnd + 66 || line[sizeEnd + 65] != ' ') return bad("a file line needs a digest and a path");
      entry.sha256 = line.substr(sizeEnd + 1, 64);
      if (!IsDigest(entry.sha256)) return bad("the digest is not 64 lowercase hex digits");
      path = line.substr(sizeEnd + 66);
    } else {
      return bad("neither a file nor a dir line");
    }
    entry.path = win32::Widen(path);
    if (!IsRelativePath(entry.path)) return bad("the path is not a relative one");
    // Folded before the comparison, so "A.txt" and "a.TXT" count as one path.
    if (!seen.insert(win32::FoldCase(entry.path)).second) return bad("the path is listed twice");
    entries.push_back(std::move(entry));
  }
  if (number == 0) {
    error = "empty";
    return false;
  }
  return true;
}

}  // namespace protocol
