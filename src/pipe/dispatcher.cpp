#include "pipe/dispatcher.h"

#include <cwchar>
#include <vector>

#include "trace/trace.h"
#include "fileops/fileops.h"
#include "pipe/pipe_server.h"
#include "syspath/syspath.h"
#include "win32/late_bound.h"
#include "win32/unique.h"

namespace {

using Words = std::vector<std::wstring>;

int RunCopy(const Words& w) { return CopyOrMoveTree(w[1], w[2]); }
int RunDelete(const Words& w) { return DeleteOneFile(w[1]); }
int RunMove(const Words& w) { return CopyOrMoveFile(w[1], w[2], Transfer::Move); }
int RunSetPath(const Words& w) {
  // A value with an unquoted space arrives as several words; storing only the first would cut
  // the machine's search path at that space.
  if (w.size() > 2) return ERROR_INVALID_PARAMETER;
  return SetSystemPath(w[1]);
}
int RunCreateDirectory(const Words& w) { return CreateOneDirectory(w[1]); }
int RunDeleteDirectory(const Words& w) { return DeleteDirectoryTree(w[1]); }

struct Command {
  const wchar_t* word;
  int minWords;  // command word included
  int (*run)(const Words& words);
  const wchar_t* tooFewReply;
  const wchar_t* failureFormat;  // one %d: the handler's error code
};

const Command CommandTable[] = {
    {L"Copy", 3, RunCopy, L"FAILURE:  Insufficient file args for copy", L"FAILURE:  errCode %d from attempted copy"},
    {L"Delete", 2, RunDelete, L"FAILURE:  Insufficient file args for delete",
     L"FAILURE:  errCode %d from attempted delete"},
    {L"Move", 3, RunMove, L"FAILURE:  Insufficient file args for move", L"FAILURE:  errCode %d from attempted move"},
    {L"SetPathEnvVar", 2, RunSetPath, L"FAILURE:  Insufficient file args for setpath",
     L"FAILURE:  errCode %d from attempted setpath"},
    {L"CreateDirectory", 2, RunCreateDirectory, L"FAILURE:  Insufficient file args for create directory",
     L"FAILURE:  errCode %d from create directory"},
    {L"DeleteDirectory", 2, RunDeleteDirectory, L"FAILURE:  Insufficient file args for delete directory",
     L"FAILURE:  errCode %d from delete directory"},
};

const Command* FindCommand(const wchar_t* word) {
  for (const Command& c : CommandTable) {
    if (std::wcscmp(c.word, word) == 0) return &c;
  }
  return nullptr;
}

std::wstring FormatFailure(const wchar_t* format, int code) {
  wchar_t buffer[MaxReplyUnits + 1];
  FormatBounded(buffer, MaxReplyUnits + 1, format, code);
  return buffer;
}

}  // namespace

std::wstring FormatUnrecognizedReply(const std::wstring& request) {
  static const wchar_t kHead[] = L"FAILURE:  Unrecognized request \"";
  constexpr std::size_t kFixed = (sizeof(kHead) / sizeof(wchar_t) - 1) + 1;  // + closing quote
  std::wstring reply = kHead;
  reply.append(request, 0, MaxReplyUnits - kFixed);
  reply += L'"';
  return reply;
}

void HandleRequest(const std::wstring& request, DWORD bytesRead, std::wstring& reply) {
  if (TraceEnabled) Trace(L"   Pipe request:  \"%s\" (%d bytes read)\n", request.c_str(), static_cast<int>(bytesRead));

  if (request == L"Disconnect") {
    ClientConnected = false;
    return;
  }

  int count = 0;
  win32::UniqueLocal<LPWSTR*> words(win32::SplitCommandLine(request.c_str(), &count));
  if (!words) count = 0;

  if (TraceEnabled) {
    Trace(L"      ==> requestArgc = %d\n", count);
    if (count >= 1) Trace(L"          Command:  %s\n", words.get()[0]);
    for (int i = 1; i < count; ++i) Trace(L"          Arg %d:    %s\n", i, words.get()[i]);
  }

  const Command* command = count > 0 ? FindCommand(words.get()[0]) : nullptr;
  if (!command) {
    reply = FormatUnrecognizedReply(request);
    return;
  }
  if (count < command->minWords) {
    reply = command->tooFewReply;
    return;
  }

  // Every word goes to the handler; the others read only the words they take.
  Words args(words.get(), words.get() + count);
  int code = command->run(args);
  reply = code == 0 ? std::wstring(L"SUCCEEDED") : FormatFailure(command->failureFormat, code);
}
