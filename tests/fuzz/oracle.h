// The oracle: what the helper should answer to a message, and whether a reply says it.
#pragma once

#include <string>
#include <vector>

namespace fuzz {

struct CommandRow {
  const wchar_t* word;
  int minWords;
  bool fileCommand;
  const wchar_t* tooFew;
  const wchar_t* failHead;  // the failure format around its %d
  const wchar_t* failTail;
  bool extendedOnly = false;  // a plain session answers it as an unknown request
};
// The command's row, or null for a word that is none.
const CommandRow* FindRow(const wchar_t* word);

// The helper's request text for a message: its units up to the first NUL (an odd byte dropped),
// the rule that a reply's text follows too.
std::wstring RequestText(const std::vector<unsigned char>& message);
// The words of a request as the helper splits them.
std::vector<std::wstring> SplitWords(const std::wstring& text);

enum class Expect { Reply, Disconnect, EndsConnection, Nothing };
Expect Classify(const std::vector<unsigned char>& message);

// Empty when the reply fits the request in a plain or an extended session; otherwise what is wrong.
std::string CheckWording(const std::wstring& request, const std::wstring& reply, bool extended);
// Empty when the reply's bytes are one well-formed message; otherwise what is wrong.
std::string CheckFraming(const std::vector<unsigned char>& raw);
// "PROGRESS" and five decimal numbers, done never above total.
bool IsProgress(const std::wstring& text);
// One of an install's notes, which come before its reply: "INSTALLED" and four decimal numbers,
// "PENDING PATH" or "AT PATH".
bool IsInstallNote(const std::wstring& text);
// Is an install's note of any form: begins with one of their words.
bool LooksLikeInstallNote(const std::wstring& text);
// Empty when the notes before a reply fit the request: an install's or a recovery's only,
// "INSTALLED" exactly before an install's SUCCEEDED, "AT" only before a failure.
std::string CheckNotes(const std::wstring& request, const std::vector<std::wstring>& notes, const std::wstring& reply);

}  // namespace fuzz
