/*
 * Turns a request's text into a decision, and a decision into a command's reply. ParseRequest runs
 * no command: it matches the whole-text requests first, then splits the words and looks the first
 * one up in a constant table. The row's index travels in ParsedRequest to RunCommand, which calls
 * that row's handler and words its error code as a reply. Keeping the two steps apart lets a
 * caller pick the thread and the observer for long work; HandleRequest simply chains them.
 */
#include "pipe/dispatcher.h"

#include <cwchar>
#include <vector>

#include "trace/trace.h"
#include "fileops/fileops.h"
#include "fileops/install.h"
#include "syspath/syspath.h"
#include "win32/late_bound.h"
#include "win32/unique.h"

namespace {

using Words = std::vector<std::wstring>;
using Notes = std::vector<std::wstring>;

// In every handler w[0] is the command word, so arguments start at w[1]. Handlers index without
// checking because ParseRequest has already held the word count against the row's minWords.
int RunCopy(const Words& w, WorkObserver* work, Notes&) { return CopyFileOrTree(w[1], w[2], work); }
int RunDelete(const Words& w, WorkObserver*, Notes&) { return DeleteOneFile(w[1]); }
int RunMove(const Words& w, WorkObserver*, Notes&) { return MoveEntry(w[1], w[2]); }
int RunSetPath(const Words& w, WorkObserver*, Notes&) {
  // A value with an unquoted space arrives as several words; storing only the first would cut
  // the machine's search path at that space.
  if (w.size() > 2) return ERROR_INVALID_PARAMETER;
  // Exactly two words are left here: minWords ruled out fewer, the test above more.
  return SetSystemPath(w[1]);
}
int RunCreateDirectory(const Words& w, WorkObserver*, Notes&) { return CreateOneDirectory(w[1]); }
int RunDeleteDirectory(const Words& w, WorkObserver* work, Notes&) { return DeleteDirectoryTree(w[1], work); }

// The notes an install leaves before its reply: the files waiting for a restart, then its counts;
// or the path its failure concerns.
void AddInstallNotes(int code, const InstallReport& report, Notes& notes) {
  // Pending files are noted whatever the code, so a failed install reports them too.
  for (const std::wstring& file : report.pending) notes.push_back(std::wstring(protocol::PendingWord) + L' ' + file);
  if (code == 0 && report.failedAt.empty()) {
    // With 5 written, 2 kept, 1 removed and 1 pending, the word is followed by "5 2 1 1".
    notes.push_back(std::wstring(protocol::InstalledWord) + L' ' + std::to_wstring(report.written) + L' ' +
                    std::to_wstring(report.kept) + L' ' + std::to_wstring(report.removed) + L' ' +
                    std::to_wstring(report.pending.size()));
  } else if (code != 0 && !report.failedAt.empty()) {
    notes.push_back(std::wstring(protocol::FailedAtWord) + L' ' + report.failedAt);
  }
}

// "Install SOURCE TARGET [--keep-extra] [--manifest FILE SHA256]".
int RunInstall(const Words& w, WorkObserver* work, Notes& notes) {
  InstallRequest request;
  request.source = w[1];
  request.target = w[2];
  // Options may come in either order, and a repeated manifest overwrites the earlier one. A
  // manifest word needs two more words: at i = 3 it takes six words in all, and with five the test
  // 3 + 2 < 5 fails, so the request is rejected before InstallTree is called.
  for (std::size_t i = 3; i < w.size(); ++i) {
    if (w[i] == protocol::KeepExtraWord) {
      request.keepExtra = true;
    } else if (w[i] == protocol::ManifestWord && i + 2 < w.size()) {
      request.manifest = w[++i];
      request.manifestSha256 = w[++i];
    } else {
      return ERROR_INVALID_PARAMETER;
    }
  }
  InstallReport report;
  int code = InstallTree(request, work, report);
  AddInstallNotes(code, report, notes);
  return code;
}

int RunRecoverInstall(const Words& w, WorkObserver*, Notes& notes) {
  InstallReport report;
  int code = RecoverInstall(w[1], report);
  // Unlike an install, a successful recovery adds no counts, only the pending files.
  for (const std::wstring& file : report.pending) notes.push_back(std::wstring(protocol::PendingWord) + L' ' + file);
  if (code != 0 && !report.failedAt.empty())
    notes.push_back(std::wstring(protocol::FailedAtWord) + L' ' + report.failedAt);
  return code;
}

struct Command {
  const wchar_t* word;
  int minWords;  // command word included
  // Returns 0 for success; any other value goes into failureFormat.
  int (*run)(const Words& words, WorkObserver* work, Notes& notes);
  bool longWork;      // may take long: watched, stoppable, with progress where asked for
  bool extendedOnly;  // a command of the extended protocol: unknown to a plain session
  const wchar_t* tooFewReply;
  const wchar_t* failureFormat;  // one %d: the handler's error code
};

// minWords must cover each index a handler reads unconditionally. A row's position is its identity
// between ParseRequest and RunCommand.
const Command CommandTable[] = {
    {L"Copy", 3, RunCopy, true, false, L"FAILURE:  Insufficient file args for copy",
     L"FAILURE:  errCode %d from attempted copy"},
    {L"Delete", 2, RunDelete, false, false, L"FAILURE:  Insufficient file args for delete",
     L"FAILURE:  errCode %d from attempted delete"},
    {L"Move", 3, RunMove, false, false, L"FAILURE:  Insufficient file args for move",
     L"FAILURE:  errCode %d from attempted move"},
    {L"SetPathEnvVar", 2, RunSetPath, false, false, L"FAILURE:  Insufficient file args for setpath",
     L"FAILURE:  errCode %d from attempted setpath"},
    {L"CreateDirectory", 2, RunCreateDirectory, false, false, L"FAILURE:  Insufficient file args for create directory",
     L"FAILURE:  errCode %d from create directory"},
    {L"DeleteDirectory", 2, RunDeleteDirectory, true, false, L"FAILURE:  Insufficient file args for delete directory",
     L"FAILURE:  errCode %d from delete directory"},
    {L"Install", 3, RunInstall, true, true, L"FAILURE:  Insufficient file args for install",
     L"FAILURE:  errCode %d from install"},
    {L"RecoverInstall", 2, RunRecoverInstall, true, true, L"FAILURE:  Insufficient file args for recover install",
     L"FAILURE:  errCode %d from recover install"},
};

// One past the last row, 8 for these eight rows: both the search's bound and its "not found"
// result.
constexpr std::size_t kNoCommand = sizeof(CommandTable) / sizeof(CommandTable[0]);

// The match is exact and case-sensitive. A plain session passes over the extendedOnly rows, so
// their words come back as not found.
std::size_t FindCommand(const wchar_t* word, bool extended) {
  for (std::size_t i = 0; i < kNoCommand; ++i) {
    if ((extended || !CommandTable[i].extendedOnly) && std::wcscmp(CommandTable[i].word, word) == 0) return i;
  }
  return kNoCommand;
}

std::wstring FormatFailure(const wchar_t* format, int code) {
  wchar_t buffer[protocol::MaxReplyUnits + 1];
  FormatBounded(buffer, protocol::MaxReplyUnits + 1, format, code);
  return buffer;
}

}  // namespace

std::wstring FormatUnrecognizedReply(const std::wstring& request) {
  static const wchar_t kHead[] = L"FAILURE:  Unrecognized request \"";
  // The head is 32 units without its NUL, and the closing quote makes 33. Of the 2047 units a
  // reply may hold, 2014 remain for the request's text.
  constexpr std::size_t kFixed = (sizeof(kHead) / sizeof(wchar_t) - 1) + 1;  // + closing quote
  std::wstring reply = kHead;
  reply.append(request, 0, protocol::MaxReplyUnits - kFixed);
  reply += L'"';
  return reply;
}

ParsedRequest ParseRequest(const std::wstring& request, DWORD bytesRead, bool extended) {
  if (TraceEnabled) Trace(L"   Pipe request:  \"%s\" (%d bytes read)\n", request.c_str(), static_cast<int>(bytesRead));
  ParsedRequest parsed;
  // Compared with the whole text before any splitting, so "Disconnect now" goes on to the table
  // and is answered as unrecognized.
  if (request == L"Disconnect") {
    parsed.next = Next::EndConnection;
    return parsed;
  }
  if (request == protocol::ExtendedRequest) {
    parsed.next = Next::StartExtended;
    parsed.reply = protocol::ExtendedReply;
    return parsed;
  }
  if (extended && request == protocol::CancelRequest) {
    parsed.next = Next::Nothing;  // the work it was meant for has ended already
    return parsed;
  }

  int count = 0;
  win32::UniqueLocal<LPWSTR*> words(win32::SplitCommandLine(request.c_str(), &count));
  // A failed split counts as no words, which leads to the unrecognized reply and keeps the null
  // array from being read.
  if (!words) count = 0;

  if (TraceEnabled) {
    Trace(L"      ==> requestArgc = %d\n", count);
    if (count >= 1) Trace(L"          Command:  %s\n", words.get()[0]);
    for (int i = 1; i < count; ++i) Trace(L"          Arg %d:    %s\n", i, words.get()[i]);
  }

  std::size_t command = count > 0 ? FindCommand(words.get()[0], extended) : kNoCommand;
  if (command == kNoCommand) {
    parsed.reply = FormatUnrecognizedReply(request);
    return parsed;
  }
  // "Copy a" has 2 words against 3, so it gets tooFewReply; next keeps its default, Reply.
  if (count < CommandTable[command].minWords) {
    parsed.reply = CommandTable[command].tooFewReply;
    return parsed;
  }
  // Every word goes to the handler; the others read only the words they take.
  parsed.next = Next::Run;
  parsed.command = command;
  parsed.longWork = CommandTable[command].longWork;
  // Copies the words into strings, because the split array is released on return.
  parsed.words.assign(words.get(), words.get() + count);
  return parsed;
}

// Call only after Next::Run: a default ParsedRequest has command 0, the Copy row, and no words for
// it to read.
std::wstring RunCommand(const ParsedRequest& parsed, WorkObserver* work, std::vector<std::wstring>* notes) {
  const Command& command = CommandTable[parsed.command];
  Notes ignored;
  int code = command.run(parsed.words, work, notes ? *notes : ignored);
  // Code 5 from Delete, for example, gives "FAILURE:  errCode 5 from attempted delete".
  return code == 0 ? std::wstring(L"SUCCEEDED") : FormatFailure(command.failureFormat, code);
}

bool HandleRequest(const std::wstring& request, DWORD bytesRead, std::wstring& reply) {
  ParsedRequest parsed = ParseRequest(request, bytesRead, /*extended*/ false);
  switch (parsed.next) {
    case Next::EndConnection:
      return false;
    case Next::Run:
      // Even long commands run on the calling thread here, with no observer and their notes
      // dropped.
      reply = RunCommand(parsed, nullptr);
      return true;
    // Next::Nothing cannot arrive here, since it needs an extended session.
    default:
      reply = parsed.reply;
      return true;
  }
}
