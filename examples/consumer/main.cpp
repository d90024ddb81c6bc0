// Copies a folder into place through the helper that ships beside this program, with a progress
// line on standard error; Ctrl+C cancels the copy (what is copied stays). --dev is for a
// development build run from a folder that its user may change: the library's check that only
// administrators can change the helper is turned off.
//   consumer [--dev] SOURCE TARGET
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <stop_token>

#include "plugin_installer/client.h"

namespace {

std::stop_source g_stop;

BOOL WINAPI OnControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  g_stop.request_stop();
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  client::InstallerOptions options;
  if (argc == 4 && std::wcscmp(argv[1], L"--dev") == 0) {
    options.checkLocation = false;
    ++argv;
    --argc;
  }
  if (argc != 3) {
    std::fputs("usage: consumer [--dev] SOURCE TARGET\n", stderr);
    return 2;
  }
  client::Installer installer;
  if (client::Result started = installer.Start(options); !started.ok()) {
    std::fprintf(stderr, "the helper did not start: %ls\n", started.message.c_str());
    return 1;
  }
  SetConsoleCtrlHandler(OnControl, TRUE);
  client::Result copied = installer.Copy(
      argv[1], argv[2],
      [](const client::Progress& p) {
        std::fprintf(stderr, "\r%llu of %llu files, %3.0f%%", static_cast<unsigned long long>(p.filesDone),
                     static_cast<unsigned long long>(p.filesTotal), p.Percent());
      },
      g_stop.get_token());
  std::fputs("\n", stderr);
  std::printf("%ls\n", copied.reply.c_str());
  if (!copied.ok()) std::fprintf(stderr, "%ls\n", copied.message.c_str());
  return copied.ok() ? 0 : 1;
}
