// The client library of TarnwickPluginInstaller: start the elevated helper, reach its pipe (its
// own, no other process's) and ask it to copy, move and delete files and trees, create
// directories and set the machine's Path, one call per command.
//
//   client::Installer installer;
//   if (client::Result started = installer.Start(); !started.ok()) return Fail(started.message);
//   client::Result r = installer.Copy(L"C:\\plugin\\build", L"C:\\Program Files\\Plugin",
//                                     [](const client::Progress& p) { ShowPercent(p.Percent()); }, stop);
//
// For clients that speak the text protocol themselves, QuoteWord and MakeRequest build request
// texts (docs/PROTOCOL.md).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace client {

// Turns any text without NUL into one word that the helper's split gives back exactly.
std::wstring QuoteWord(const std::wstring& word);
// A request: the command word as it stands, then each argument quoted.
std::wstring MakeRequest(const std::wstring& command, const std::vector<std::wstring>& args);

// What a call came to.
struct Result {
  // 0 for success; else the helper's code (a Windows error code, or -1 for the failures the
  // protocol gives no code of its own); ERROR_INVALID_PARAMETER when the helper did not take the
  // request; ERROR_CANCELLED when a stop was asked for; or the code of the client's own failure
  // (the helper would not start, the pipe broke).
  int code = 0;
  std::wstring reply;    // the helper's reply text; empty when none came
  std::wstring message;  // what the code means, in the system's words, for a log
  bool ok() const { return code == 0; }
};

// How far a tree copy or tree delete has got. The totals are known from the first report on.
struct Progress {
  std::uint64_t filesDone = 0, filesTotal = 0;
  std::uint64_t bytesDone = 0, bytesTotal = 0;
  // 0 to 100, by bytes where there are any, else by files.
  double Percent() const;
};
// Called on the thread that made the call, between the helper's messages.
using ProgressCallback = std::function<void(const Progress&)>;

struct InstallerOptions {
  // The helper to start; empty: TarnwickPluginInstaller.exe beside the running program.
  std::wstring helperPath;
  // Its command-line tail ("-debug" makes it trace to a debugger).
  std::wstring arguments;
  // Through the elevation prompt; under Wine, which has none, the helper is started plainly.
  bool elevate = true;
  // How long to try to reach the helper's pipe.
  unsigned long timeoutMs = 30000;
  // Refuse to start a helper that anyone but Administrators, SYSTEM and TrustedInstaller could
  // replace or alter: its file and every folder above it are judged first (on Windows the helper
  // always runs elevated). The refusal is ERROR_ACCESS_DENIED, its message naming the path, the
  // account and the right. Off only for development builds run from a build tree.
  bool checkLocation = true;
  // A pipe of the session's own (a random name given to the helper), which no other process can
  // have made first or crowd. Off: the well-known name.
  bool sessionPipe = true;
};

// One helper, started by Start and ended by Disconnect or the destructor. Calls are made one at
// a time; a stop token may be signalled from any thread.
class Installer {
 public:
  Installer();
  ~Installer();  // disconnects
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // Starts the helper, reaches its pipe and asks for progress and cancel (the extended protocol).
  Result Start(const InstallerOptions& options = {});
  // False before Start, and against a helper too old to report progress or take a cancel: then
  // every call still works, without progress, and a stop keeps the next call from starting.
  bool extended() const;
  // The helper's process ID, 0 before Start.
  unsigned long helperProcessId() const;

  // A file onto a file, or a tree into a directory (made if missing, merged if present).
  Result Copy(const std::wstring& source, const std::wstring& target, const ProgressCallback& progress = {},
              const std::stop_token& stop = {});
  // A directory and everything in it, or the one file or link the path names.
  Result DeleteTree(const std::wstring& path, const ProgressCallback& progress = {}, const std::stop_token& stop = {});
  Result Move(const std::wstring& source, const std::wstring& target);
  Result Delete(const std::wstring& file);
  Result MakeDirectory(const std::wstring& directory);
  // Replaces the machine's Path; the value is sent as one word, spaces and all.
  Result SetSystemPath(const std::wstring& value);
  // Any request text, sent as it stands.
  Result Send(const std::wstring& request, const ProgressCallback& progress = {}, const std::stop_token& stop = {});

  // Ends the session; the helper exits. Later calls fail with ERROR_INVALID_HANDLE.
  void Disconnect();

 private:
  struct Session;
  std::unique_ptr<Session> session_;
};

}  // namespace client
