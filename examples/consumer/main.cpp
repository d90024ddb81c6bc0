// Copies a folder into place through the helper that ships beside this program, the way a GUI
// would: the call runs on a worker thread (std::jthread), its progress goes to the "window
// thread" (here the main thread, which prints it) through a small mailbox, and Ctrl+C is the
// Cancel button: it stops the worker's token from another thread. What is copied stays.
// --dev is for a development build run from a folder that its user may change: the library's
// check that only administrators can change the helper is turned off.
//   consumer [--dev] SOURCE TARGET
#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "plugin_installer/client.h"

namespace pi = plugin_installer;

namespace {

// What the worker hands to the window thread: the latest progress, and the result once it is done.
// A real GUI would post a message to its window instead (PostMessage with a copy of the data).
class Mailbox {
 public:
  void Post(const pi::Progress& progress) {
    std::lock_guard lock(mutex_);
    progress_ = progress;
    changed_.notify_one();
  }
  void Finish(pi::Result result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
    changed_.notify_one();
  }
  // Waits for the next news; false once the result is in and nothing else is waiting.
  bool Take(std::optional<pi::Progress>& progress, std::optional<pi::Result>& result) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return progress_ || result_; });
    progress = std::exchange(progress_, std::nullopt);
    result = std::exchange(result_, std::nullopt);
    return !result;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<pi::Progress> progress_;
  std::optional<pi::Result> result_;
};

std::stop_source* g_cancel = nullptr;  // the Cancel button

BOOL WINAPI OnControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (g_cancel) g_cancel->request_stop();
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  pi::InstallerOptions options;
  if (argc == 4 && std::wcscmp(argv[1], L"--dev") == 0) {
    options.checkLocation = false;
    ++argv;
    --argc;
  }
  if (argc != 3) {
    std::fputs("usage: consumer [--dev] SOURCE TARGET\n", stderr);
    return 2;
  }
  pi::Installer installer;
  if (pi::Result started = installer.Start(options); !started.ok()) {
    std::fprintf(stderr, "the helper did not start: %ls\n", started.message.c_str());
    return 1;
  }

  Mailbox mailbox;
  const std::wstring source = argv[1], target = argv[2];
  // The worker owns the call; the callback runs on it and only posts. Its stop token is the one
  // the Cancel button stops, from any thread.
  std::jthread worker([&](std::stop_token stop) {
    pi::Result copied = installer.Copy(
        source, target, [&](const pi::Progress& p) { mailbox.Post(p); }, stop);
    mailbox.Finish(std::move(copied));
  });
  std::stop_source cancel = worker.get_stop_source();
  g_cancel = &cancel;
  SetConsoleCtrlHandler(OnControl, TRUE);

  std::optional<pi::Progress> progress;
  std::optional<pi::Result> result;
  while (mailbox.Take(progress, result)) {
    if (!progress) continue;
    std::fprintf(stderr, "\r%llu of %llu files (%3.0f%%), %3.0f%% of the bytes",
                 static_cast<unsigned long long>(progress->filesDone),
                 static_cast<unsigned long long>(progress->filesTotal), progress->FilesPercent(),
                 progress->BytesPercent());
  }
  worker.join();
  SetConsoleCtrlHandler(OnControl, FALSE);
  g_cancel = nullptr;
  std::fputs("\n", stderr);
  std::printf("%ls\n", result->reply.c_str());
  if (!result->ok()) std::fprintf(stderr, "%ls\n", result->message.c_str());
  return result->ok() ? 0 : 1;
}
