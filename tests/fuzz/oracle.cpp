/*
 * Works out what the helper should do with a message and judges what it sends back. Classify
 * decides from the raw bytes whether the connection ends, a Disconnect was asked for or a reply is
 * due. For a reply, CheckFraming looks at the bytes, CheckWording holds the text against the
 * command table, and CheckNotes compares install notes with the final reply. The table also serves
 * the generator's path check through FindRow, so a changed row affects both what is sent and what
 * is expected.
 */
#include "oracle.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>

#include "fuzz_common.h"
#include "raw_helper.h"
#include "win32/unique.h"

namespace fuzz {

namespace {

// The number counts the command word itself, so Copy's 3 means two paths, and it also bounds the
// words IsSafeRequest checks. The flag after it marks file commands; the last true of the two
// install rows marks those known only in extended mode.
const CommandRow kCommands[] = {
    {L"Copy", 3, true, L"FAILURE:  Insufficient file args for copy", L"FAILURE:  errCode ", L" from attempted copy"},
    {L"Delete", 2, true, L"FAILURE:  Insufficient file args for delete", L"FAILURE:  errCode ",
     L" from attempted delete"},
    {L"Move", 3, true, L"FAILURE:  Insufficient file args for move", L"FAILURE:  errCode ", L" from attempted move"},
    {L"SetPathEnvVar", 2, false, L"FAILURE:  Insufficient file args for setpath", L"FAILURE:  errCode ",
     L" from attempted setpath"},
    {L"CreateDirectory", 2, true, L"FAILURE:  Insufficient file args for create directory", L"FAILURE:  errCode ",
     L" from create directory"},
    {L"DeleteDirectory", 2, true, L"FAILURE:  Insufficient file args for delete directory", L"FAILURE:  errCode ",
     L" from delete directory"},
    {L"Install", 3, true, L"FAILURE:  Insufficient file args for install", L"FAILURE:  errCode ", L" from install",
     true},
    {L"RecoverInstall", 2, true, L"FAILURE:  Insufficient file args for recover install", L"FAILURE:  errCode ",
     L" from recover install", true},
};

const wchar_t kUnrecognizedHead[] = L"FAILURE:  Unrecognized request \"";

// An optional minus and one to ten digits, enough for any 32-bit value such as 4294967295 or
// -2147483648; the range itself is not checked.
bool IsDecimal(const std::wstring& s) {
  std::size_t i = (!s.empty() && s[0] == L'-') ? 1 : 0;
  if (i >= s.size() || s.size() - i > 10) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < L'0' || s[i] > L'9') return false;
  }
  return s != L"0" && s != L"-0";  // 0 is success, never a failure code
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// What the helper should answer: the request text it forms, and the reply its grammar gives.

const CommandRow* FindRow(const wchar_t* word) {
  // Exact and case-sensitive: "copy" finds no row, so the Unrecognized reply is expected for it.
  for (const CommandRow& row : kCommands) {
    if (std::wcscmp(row.word, word) == 0) return &row;
  }
  return nullptr;
}

std::wstring RequestText(const std::vector<unsigned char>& message) { return client::ReplyText(message); }

// Callers must allow for an empty list, which is what a failed split gives. For an empty text
// CommandLineToArgvW returns the running program's path, which matches no command word.
std::vector<std::wstring> SplitWords(const std::wstring& text) {
  std::vector<std::wstring> words;
  int count = 0;
  win32::UniqueLocal<LPWSTR*> argv(CommandLineToArgvW(text.c_str(), &count));
  if (!argv) return words;
  for (int i = 0; i < count; ++i) words.emplace_back(argv.get()[i]);
  return words;
}

// The size is tested before the text is formed. Disconnect must be the whole text: with quotes or
// a trailing tab it is a request that gets a reply.
Expect Classify(const std::vector<unsigned char>& message) {
  if (message.empty() || message.size() > kMaxMessage) return Expect::EndsConnection;
  return RequestText(message) == L"Disconnect" ? Expect::Disconnect : Expect::Reply;
}

std::string CheckWording(const std::wstring& request, const std::wstring& reply, bool extended) {
  std::vector<std::wstring> words = SplitWords(request);
  const CommandRow* row = words.empty() ? nullptr : FindRow(words[0].c_str());
  // Before the extended protocol is on, these commands must be answered like unknown words.
  if (row && row->extendedOnly && !extended) row = nullptr;
  if (request == L"ExtendedProtocol") return reply == L"EXTENDED 1" ? "" : "want EXTENDED 1, at any time";
  if (!row) {
    std::wstring want = std::wstring(kUnrecognizedHead) + request + L"\"";
    // A reply that fits must quote the request exactly; for a longer one only the opening and the
    // length limit are checked.
    if (want.size() <= kMaxReplyUnits) {
      if (reply != want) return "want the Unrecognized reply quoting the request";
    } else if (!StartsWith(reply, kUnrecognizedHead) || reply.size() > kMaxReplyUnits) {
      return "want a cut Unrecognized reply";
    }
    return "";
  }
  if (static_cast<int>(words.size()) < row->minWords) {
    return reply == row->tooFew ? "" : "want the too-few-words reply";
  }
  if (std::wcscmp(row->word, L"DeleteDirectory") == 0) {
    const std::wstring& path = words[1];
    std::size_t last = path.find_last_of(L"\\/");
    // Only the part after the last separator counts: "d\a?c" must give 123, while "a?c\d" may get
    // another reply.
    if (path.find_first_of(L"*?", last == std::wstring::npos ? 0 : last + 1) != std::wstring::npos &&
        reply != L"FAILURE:  errCode 123 from delete directory") {
      return "want 123 for a wildcard in the last name";
    }
  }
  // Counts calls and successes per command. Unrecognized and too-short requests have returned
  // above and are not counted.
  auto& calls = g_handlerCalls[row->word];
  ++calls.first;
  if (reply == L"SUCCEEDED") {
    ++calls.second;
    return "";
  }
  std::wstring head = row->failHead, tail = row->failTail;
  // The strict size test leaves at least one character for the code and keeps head and tail from
  // overlapping: in "FAILURE:  errCode 5 from install" 18 + 13 of 32 characters leave "5".
  if (reply.size() > head.size() + tail.size() && StartsWith(reply, head) &&
      reply.compare(reply.size() - tail.size(), tail.size(), tail) == 0 &&
      IsDecimal(reply.substr(head.size(), reply.size() - head.size() - tail.size()))) {
    return "";
  }
  return "want SUCCEEDED or the command's failure reply";
}

// Empty when the reply message is framed as the protocol says.
std::string CheckFraming(const std::vector<unsigned char>& raw) {
  if (raw.size() < 2 || raw.size() > kMaxMessage) return "size " + std::to_string(raw.size());
  if (raw.size() % 2) return "odd size " + std::to_string(raw.size());
  std::size_t units = raw.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    bool nul = raw[2 * i] == 0 && raw[2 * i + 1] == 0;
    // One comparison for both faults: a unit must be NUL exactly when it is the last.
    if (nul != (i + 1 == units)) return nul ? "NUL before the end" : "no NUL at the end";
  }
  std::wstring text = client::ReplyText(raw);
  if (!StartsWith(text, L"SUCCEEDED") && !StartsWith(text, L"FAILURE:  ")) return "reply begins neither way";
  return "";
}

bool IsProgress(const std::wstring& text) {
  unsigned long long v[5];
  wchar_t tail = 0;
  // The trailing %lc matches only if something follows the fifth number; the count would then be
  // 6, so 5 means nothing is left over.
  return std::swscanf(text.c_str(), L"PROGRESS %llu %llu %llu %llu %llu%lc", &v[0], &v[1], &v[2], &v[3], &v[4],
                      &tail) == 5 &&
         v[0] <= v[1] && v[2] <= v[3];
}

// Tests the opening only, so a malformed note is still taken for a note; IsInstallNote checks its
// form.
bool LooksLikeInstallNote(const std::wstring& text) {
  return StartsWith(text, L"INSTALLED ") || StartsWith(text, L"PENDING ") || StartsWith(text, L"AT ");
}

bool IsInstallNote(const std::wstring& text) {
  if (StartsWith(text, L"PENDING ") || StartsWith(text, L"AT ")) return text.size() > text.find(L' ') + 1;
  unsigned long long v[4];
  wchar_t tail = 0;
  return std::swscanf(text.c_str(), L"INSTALLED %llu %llu %llu %llu%lc", &v[0], &v[1], &v[2], &v[3], &tail) == 4;
}

std::string CheckNotes(const std::wstring& request, const std::vector<std::wstring>& notes, const std::wstring& reply) {
  // Having no notes is fine except for an install that succeeded, which goes on to the count below
  // and fails there for want of its INSTALLED note.
  if (notes.empty() && !(reply == L"SUCCEEDED" && StartsWith(request, L"Install "))) return "";
  std::vector<std::wstring> words = SplitWords(request);
  const bool install = !words.empty() && words[0] == L"Install" && words.size() >= 3;
  const bool recover = !words.empty() && words[0] == L"RecoverInstall" && words.size() >= 2;
  if (!install && !recover) return "install notes before the reply to another request";
  std::size_t installed = 0;
  for (const std::wstring& note : notes) {
    if (StartsWith(note, L"INSTALLED ")) ++installed;
    if (StartsWith(note, L"AT ") && reply == L"SUCCEEDED") return "an AT note before SUCCEEDED";
  }
  if (recover && installed != 0) return "an INSTALLED note before a recovery's reply";
  if (install && installed != (reply == L"SUCCEEDED" ? 1u : 0u))
    return "want one INSTALLED note exactly before SUCCEEDED";
  return "";
}

}  // namespace fuzz
