#include "generator.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>

#include "oracle.h"
#include "sandbox.h"

namespace fuzz {

namespace {

// ---------------------------------------------------------------------------------------------
// Safety: file commands may only name paths inside the sandbox.

bool IsDeviceName(const std::wstring& name) {
  std::wstring base = name.substr(0, name.find(L'.'));
  while (!base.empty() && (base.back() == L' ')) base.pop_back();
  for (wchar_t& c : base) c = static_cast<wchar_t>(towupper(c));
  static const wchar_t* const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (const wchar_t* d : kDevices) {
    if (base == d) return true;
  }
  return base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0) && base[3] >= L'0' &&
         base[3] <= L'9';
}

// One path component that cannot climb out, name a stream or a device, or (but for a tree
// delete, which must refuse them) hold a wildcard.
bool IsSafeName(const std::wstring& name, bool wildcards) {
  if (name.empty()) return false;
  if (name.find_first_not_of(L". ") == std::wstring::npos) return false;  // ".", "..", "... "
  if (name.find_first_of(wildcards ? L"\\/:\"<>|" : L"\\/:*?\"<>|") != std::wstring::npos) return false;
  return !IsDeviceName(name);
}

// The components of a path below the sandbox: each safe, the outside link only last, and only
// for a tree delete.
bool AreSafeComponents(const std::wstring& rest, bool treeDelete) {
  bool named = false;
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t end = rest.find_first_of(L"\\/", start);
    if (end == std::wstring::npos) end = rest.size();
    std::wstring part = rest.substr(start, end - start);
    if (!part.empty()) {
      bool last = rest.find_first_not_of(L"\\/", end) == std::wstring::npos;
      if (!IsSafeName(part, treeDelete && last)) return false;
      if (_wcsicmp(part.c_str(), kOutsideLink) == 0 && !(treeDelete && last)) return false;
      named = true;
    }
    start = end + 1;
  }
  return named;
}

// boxes: the sandbox's spellings, each with a trailing backslash. An empty word names nothing;
// a relative one names entries in the helper's current directory, the sandbox.
bool IsSafeArgument(const std::wstring& word, const std::vector<std::wstring>& boxes, bool treeDelete) {
  if (word.empty()) return true;
  for (const std::wstring& box : boxes) {
    if (word.size() > box.size() && _wcsnicmp(word.c_str(), box.c_str(), box.size()) == 0) {
      return AreSafeComponents(word.substr(box.size()), treeDelete);
    }
  }
  if (word.find(L':') != std::wstring::npos || word[0] == L'\\' || word[0] == L'/') return false;
  return AreSafeComponents(word, treeDelete);
}

}  // namespace

bool IsSafeRequest(const std::wstring& text, const std::vector<std::wstring>& boxes) {
  std::vector<std::wstring> words = SplitWords(text);
  const CommandRow* row = words.empty() ? nullptr : FindRow(words[0].c_str());
  if (!row || !row->fileCommand || static_cast<int>(words.size()) < row->minWords) return true;
  const bool treeDelete = std::wcscmp(row->word, L"DeleteDirectory") == 0;
  // An install stages at the root of its target's volume: the box through the Unix root would
  // stage at the machine's own root, outside the sandbox.
  std::vector<std::wstring> allowed = boxes;
  if (row->extendedOnly) {
    allowed.erase(std::remove_if(allowed.begin(), allowed.end(),
                                 [](const std::wstring& b) { return _wcsnicmp(b.c_str(), L"Z:", 2) == 0; }),
                  allowed.end());
  }
  for (int i = 1; i < row->minWords; ++i) {
    if (!IsSafeArgument(words[static_cast<std::size_t>(i)], allowed, treeDelete)) return false;
  }
  return true;
}

}  // namespace fuzz
