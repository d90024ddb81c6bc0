#include "pipe/dispatcher.h"

#include <cwchar>
#include <vector>

#include "trace/trace.h"
#include "fileops/fileops.h"
#include "syspath/syspath.h"
#include "win32/late_bound.h"
#include "win32/unique.h"

namespace {

using Words = std::vector<std::wstring>;

int RunCopy(const Words& w, WorkObserver* work) { return CopyFileOrTree(w[1], w[2], work); }
int RunDelete(const Words& w, WorkObserver*) { return DeleteOneFile(w[1]); }
int RunMove(const Words& w, WorkObserver*) { return MoveEntry(w[1], w[2]); }
int RunSetPath(const Words& w, WorkObserver*) {
  // A value with an unquoted space arrives as several words; storing only the first would cut
  // the machine's search path at that space.
  if (w.size() > 2) return ERROR_INVALID_PARAMETER;
  return SetSystemPath(w[1]);
}
int RunCreateDirectory(const Words& w, WorkObserver*) { return CreateOneDirectory(w[1]); }
int RunDeleteDirectory(const Words& w, WorkObserver* work) { return DeleteDirectoryTree(w[1], work); }

struct Command {
  const wchar_t* word;
  int minWords;  // command word included
  int (*run)(const Words& words, WorkObserver* work);
  bool longWork;  // may take long: watched, stoppable, with progress where asked for
  const wchar_t* tooFewReply;
  const wchar_t* failureFormat;  // one %d: the handler's error code
};

const Command CommandTable[] = {
    {L"Copy", 3, RunCopy, true, L"FAILURE:  Insufficient file args for copy",
     L"FAILURE:  errCode %d from attempted copy"},
    {L"Delete", 2, RunDelete, false, L"FAILURE:  Insufficient file args for delete",
     L"FAILURE:  errCode %d from attempted delete"},
    {L"Move", 3, RunMove, false, L"FAILURE:  Insufficient file args for move",
     L"FAILURE:  errCode %d from attempted move"},
    {L"SetPathEnvVar", 2, RunSetPath, false, L"FAILURE:  Insufficient file args for setpath",
     L"FAILURE:  errCode %d from attempted setpath"},
    {L"CreateDirectory", 2, RunCreateDirectory, false, L"FAILURE:  Insufficient file args for create directory",
     L"FAILURE:  errCode %d from create directory"},
    {L"DeleteDirectory", 2, RunDeleteDirectory, true, L"FAILURE:  Insufficient file args for delete directory",
     L"FAILURE:  errCode %d from delete directory"},
};

constexpr std::size_t kNoCommand = sizeof(CommandTable) / sizeof(CommandTable[0]);

std::size_t FindCommand(const wchar_t* word) {
  for (std::size_t i = 0; i < kNoCommand; ++i) {
    if (std::wcscmp(CommandTable[i].word, word) == 0) return i;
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
  constexpr std::size_t kFixed = (sizeof(kHead) / sizeof(wchar_t) - 1) + 1;  // + closing quote
  std::wstring reply = kHead;
  reply.append(request, 0, protocol::MaxReplyUnits - kFixed);
  reply += L'"';
  return reply;
}

ParsedRequest ParseRequest(const std::wstring& request, DWORD bytesRead, bool extended) {
  if (TraceEnabled) Trace(L"   Pipe request:  \"%s\" (%d bytes read)\n", request.c_str(), static_cast<int>(bytesRead));
  ParsedRequest parsed;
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
  if (!words) count = 0;

  if (TraceEnabled) {
    Trace(L"      ==> requestArgc = %d\n", count);
    if (count >= 1) Trace(L"          Command:  %s\n", words.get()[0]);
    for (int i = 1; i < count; ++i) Trace(L"          Arg %d:    %s\n", i, words.get()[i]);
  }

  std::size_t command = count > 0 ? FindCommand(words.get()[0]) : kNoCommand;
  if (command == kNoCommand) {
    parsed.reply = FormatUnrecognizedReply(request);
    return parsed;
  }
  if (count < CommandTable[command].minWords) {
    parsed.reply = CommandTable[command].tooFewReply;
    return parsed;
  }
  // Every word goes to the handler; the others read only the words they take.
  parsed.next = Next::Run;
  parsed.command = command;
  parsed.longWork = CommandTable[command].longWork;
  parsed.words.assign(words.get(), words.get() + count);
  return parsed;
}

std::wstring RunCommand(const ParsedRequest& parsed, WorkObserver* work) {
  const Command& command = CommandTable[parsed.command];
  int code = command.run(parsed.words, work);
  return code == 0 ? std::wstring(L"SUCCEEDED") : FormatFailure(command.failureFormat, code);
}

bool HandleRequest(const std::wstring& request, DWORD bytesRead, std::wstring& reply) {
  ParsedRequest parsed = ParseRequest(request, bytesRead, /*extended*/ false);
  switch (parsed.next) {
    case Next::EndConnection:
      return false;
    case Next::Run:
      reply = RunCommand(parsed, nullptr);
      return true;
    default:
      reply = parsed.reply;
      return true;
  }
}
