#include "entry/entry.h"

#include <windows.h>

#include <cwchar>

#include "trace/trace.h"
#include "fontkeys/fontkeys.h"
#include "pipe/pipe_server.h"
#include "win32/late_bound.h"
#include "win32/unique.h"

namespace {

enum class Mode { PipeService, CheckRegistry, FixRegistry };

// Takes the words in order: "-debug" turns tracing on; the first registry option ends the scan.
Mode ScanOptions(LPWSTR* words, int count) {
  for (int i = 0; i < count; ++i) {
    const wchar_t* word = words[i];
    if (std::wcscmp(word, L"-debug") == 0) {
      TraceEnabled = true;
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
  if (commandLine) {
    int count = 0;
    win32::UniqueLocal<LPWSTR*> words(win32::SplitCommandLine(commandLine, &count));
    Trace(L"\nTarnwickPluginInstaller.exe -- command line: %s\n", commandLine);
    Trace(L"        ==> argc = %d\n", count);
    if (words) mode = ScanOptions(words.get(), count);
  }
  if (mode == Mode::CheckRegistry) return RunCheckRegistry();
  if (mode == Mode::FixRegistry) return RunFixRegistry();

  // A Ctrl+C meant for the client (whose console the helper may share, as under Wine) must not
  // end the helper in the middle of a file: the client turns it into a cancel.
  SetConsoleCtrlHandler(nullptr, TRUE);
  int exitCode = RunPipeServer();
  if (TraceEnabled) Trace(L"\nTarnwickPluginInstaller exiting with exit code %d\n", exitCode);
  return exitCode;
}
