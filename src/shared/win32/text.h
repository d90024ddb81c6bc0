// UTF-16 text to UTF-8 and back, for output and for the tests' byte strings.
#pragma once

#include <string>

namespace win32 {

// An unpaired surrogate becomes U+FFFD.
std::string Narrow(const std::wstring& text);
// Bytes that are not UTF-8 become U+FFFD.
std::wstring Widen(const std::string& text);
// The text in capitals, as the file system compares names: without regard to case.
std::wstring FoldCase(const std::wstring& text);

}  // namespace win32
