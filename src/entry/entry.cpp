#include "entry/entry.h"

#include <windows.h>

#include <cwchar>
#include <optional>
#include <string>

#include "trace/trace.h"
#include "fontkeys/fontkeys.h"
#include "pipe/pipe_server.h"
#include "protocol/pipe_protocol.h"
#include "win32/late_bound.h"
#include "win32/unique.h"

namespace {

enum class Mode { PipeService, CheckRegistry, FixRegistry };

// Takes the words in order: "-debug" turns tracing on, "-session:..." names the session's pipe;
// the first registry option ends the scan. A second session word makes the name one that is never
// in form, so that the helper refuses to start rather than pick one of the two.
Mode ScanOptions(LPWSTR* words, int count, std::optional<std::wstring>& session) {
  const std::size_t sessionWord = std::wcslen(protocol::SessionWord);
  for (int i = 0; i < count; ++i) {
    const wchar_t* word = words[i];
    if (std::wcscmp(word, L"-debug") == 0) {
      TraceEnabled = true;
    } else if (std::wcsncmp(word, protocol::SessionWord, sessionWord) == 0) {
      session = session ? *session + L' ' + word : std::wstring(word + sessionWord);
    } else if (std::wcscmp(word, L"-checkRegistry") == 0) {
      return Mode::CheckRegistry;
    } else if (std::wcscmp(word, L"-fixRegistry") == 0) {
      return Mode::FixRegistry;
    }
  }
  return Mode::PipeService;
}

}  // namespace

int RunProgram(const wchar_t* commandLine) {
  Mode mode = Mode::PipeService;
  std::optional<std::wstring> session;
  if (commandLine) {
    int count = 0;
    win32::UniqueLocal<LPWSTR*> words(win32::SplitCommandLine(commandLine, &count));
    Trace(L"\nTarnwickPluginInstaller.exe -- command line: %s\n", commandLine);
    Trace(L"        ==> argc = %d\n", count);
    if (words) mode = ScanOptions(words.get(), count, session);
  }
  if (mode == Mode::CheckRegistry) return RunCheckRegistry();
  if (mode == Mode::FixRegistry) return RunFixRegistry();

  // A Ctrl+C meant for the client (whose console the helper may share, as under Wine) must not
  // end the helper in the middle of a file: the client turns it into a cancel.
  SetConsoleCtrlHandler(nullptr, TRUE);
  int exitCode = RunPipeServer(session);
  if (TraceEnabled) Trace(L"\nTarnwickPluginInstaller exiting with exit code %d\n", exitCode);
  return exitCode;
}
