// The client library of TarnwickPluginInstaller: start the elevated helper, reach its pipe (its
// own, no other process's) and ask it to copy, move and delete files and trees, create
// directories and set the machine's Path, one call per command.
//
//   plugin_installer::Installer installer;
//   plugin_installer::InstallerOptions options;   // a development build run from a build tree:
//   options.checkLocation = false;                 // (its user may change it) the check's opt-out
//   if (auto started = installer.Start(options); !started.ok()) return Fail(started.message);
//   auto r = installer.Copy(L"C:\\plugin\\build", L"C:\\Program Files\\Plugin",
//                           [](const plugin_installer::Progress& p) { ShowPercent(p.FilesPercent()); }, stop);
//
// Threads: every call blocks its caller until the helper has answered, and runs the progress
// callback on that same thread, between the helper's messages. A GUI runs the calls on a worker
// of its own (examples/consumer shows one with std::jthread) and marshals what the callback sees to
// its window thread; the stop token may be signalled from any thread. One call at a time per
// Installer.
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

namespace plugin_installer {

// Turns any text without NUL into one word that the helper's split gives back exactly.
std::wstring QuoteWord(const std::wstring& word);
// A request: the command word as it stands, then each argument quoted.
std::wstring MakeRequest(const std::wstring& command, const std::vector<std::wstring>& args);

// Where a result's code came from.
enum class Origin {
  Helper,     // the helper's reply: 0 for SUCCEEDED, else its failure reply's code (a Windows error
              // code, -1 for the failures the protocol gives no code of its own, 87 for a request
              // it did not take: an unknown command word, too few words, a refused Path value, or
              // a reply that is neither; ERROR_FUNCTION_FAILED for a failure reply whose code is 0)
  Library,    // the library refused the call before anything was sent
  Transport,  // the helper could not be started or reached, the pipe broke, the call timed out
};

// What a call came to.
struct [[nodiscard]] Result {
  // 0 for success; else the error code, whose meaning `origin` tells. ERROR_CANCELLED (1223)
  // from the helper after a stop; ERROR_INVALID_HANDLE from the transport once the session has
  // ended (Disconnect, a broken pipe, a call that could not be brought to its end).
  int code = 0;
  Origin origin = Origin::Helper;
  std::wstring reply;    // the helper's reply text; empty when none came
  std::wstring message;  // what the code means, in the system's words, for a log
  std::wstring path;     // the path a failure concerns, where the helper named one (an install)
  // An install's outcome: files written, kept (unchanged) and removed, and the files moved aside
  // that could not be deleted yet (in use): each waits for the next restart under that name.
  struct InstallCounts {
    std::uint64_t written = 0, kept = 0, removed = 0;
    std::vector<std::wstring> waitingForRestart;
  } install;
  std::vector<std::wstring> notes;  // the helper's messages before its reply, as they came
  bool ok() const { return code == 0; }
};

// How an install checks and treats the tree.
struct InstallOptions {
  // The target's entries that the source lacks stay (otherwise they are removed).
  bool keepExtra = false;
  // A manifest of the tree (WriteManifest makes one) and its SHA-256: the helper installs only
  // bytes that match it, hashed after they reached its own staging folder.
  std::wstring manifest;
  std::wstring manifestSha256;
};

// Writes a manifest of `folder` (every file with its size and SHA-256, every empty directory;
// links followed as the helper follows them) to `manifest`, and gives its SHA-256 in `sha256`.
// An application's build makes one beside its plugin; the install then names both.
Result WriteManifest(const std::wstring& folder, const std::wstring& manifest, std::wstring& sha256);

// How far a tree copy or tree delete has got. The totals are known from the first report on.
struct Progress {
  std::uint64_t filesDone = 0, filesTotal = 0;
  std::uint64_t bytesDone = 0, bytesTotal = 0;
  // 0 to 100 by files, and by bytes (100 where there is nothing to count).
  double FilesPercent() const;
  double BytesPercent() const;
  // By bytes where there are any, else by files.
  double Percent() const;
};
// Called on the thread that made the call, between the helper's messages. A callback that throws
// stops the work (the call cancels it and reads it to its reply); the exception then reaches the
// caller, and the session goes on in step with the helper.
using ProgressCallback = std::function<void(const Progress&)>;

struct InstallerOptions {
  // The helper to start; empty: TarnwickPluginInstaller.exe beside the running program. A
  // relative path means the file in the current directory; it is judged and started as one full
  // path.
  std::wstring helperPath;
  // Its command-line tail ("-debug" makes it trace to a debugger).
  std::wstring arguments;
  // Through the elevation prompt; under Wine, which has none, the helper is started plainly.
  bool elevate = true;
  // How long to try to reach the helper's pipe.
  unsigned long timeoutMs = 30000;
  // The longest one call may take, 0 for no limit. A call past it is cancelled and read to its
  // end (or, where that does not come soon, its session ended); it answers ERROR_TIMEOUT (1460)
  // from the transport.
  unsigned long callTimeoutMs = 0;
  // Refuse to start a helper that anyone but Administrators, SYSTEM and TrustedInstaller could
  // replace or alter: its file and every folder above it are judged first (on Windows the helper
  // always runs elevated). The refusal is ERROR_ACCESS_DENIED, its message naming the path, the
  // account and the right. Off only for development builds run from a build tree (under Wine,
  // where every file is owned by the user, it refuses every helper).
  bool checkLocation = true;
  // A pipe of the session's own (a random name given to the helper), which no other process can
  // have made first or crowd. Off: the well-known name.
  bool sessionPipe = true;
};

// One helper, started by Start and ended by Disconnect or the destructor. Movable, not copyable.
// No call is ever answered by another call's reply: whatever leaves a call early (a throwing
// callback, a stop, a time-out, a broken pipe) either brings the session back in step or ends it.
class Installer {
 public:
  Installer();
  ~Installer();  // disconnects
  Installer(Installer&&) noexcept;
  Installer& operator=(Installer&&) noexcept;  // disconnects the session it had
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
  // Replaces the machine's Path; the value is sent as one word, spaces and all. What is stored
  // ends in one backslash: a value that ends in one, or in a semicolon, is stored as given, any
  // other gets one appended (C:\a;C:\b becomes C:\a;C:\b\). A value holding % is stored as an
  // expandable string. A value with no real entry (empty, blanks, lone dots and slashes) is
  // refused with 87 and nothing is written.
  Result SetSystemPath(const std::wstring& value);
  // Puts `target` (a directory, made if missing; its parent must exist) in the state of `source`
  // all at once: only what changed is written; until every new file is in place nothing of the
  // target changes, and on any failure, a stop or the helper cut off, it is as it was (a later
  // install or RecoverInstall finishes the undo). The result's `install` holds the counts and the
  // files waiting for a restart, `path` the path a failure concerns. Extended helpers only
  // (ERROR_NOT_SUPPORTED from the library against an older one).
  Result Install(const std::wstring& source, const std::wstring& target, const InstallOptions& options = {},
                 const ProgressCallback& progress = {}, const std::stop_token& stop = {});
  // Finishes or undoes what an install of `target` left when it was cut off. SUCCEEDED when
  // nothing was left or it was resolved. A failure keeps what is left for another try; `path`
  // then names the entry of the target in the way (183: something made at a name the install had
  // put aside), or what of the helper's staging could not be opened or read (another program
  // holding it, say), and once it is gone or free the next call finishes.
  Result RecoverInstall(const std::wstring& target);
  // Any request text, sent as it stands. "Cancel" and "Disconnect", which get no reply, are
  // refused (ERROR_NOT_SUPPORTED from the library): a cancel goes through a call's stop token, a
  // disconnect through Disconnect().
  Result Send(const std::wstring& request, const ProgressCallback& progress = {}, const std::stop_token& stop = {});

  // Ends the session; the helper exits. Later calls fail with ERROR_INVALID_HANDLE.
  void Disconnect();

 private:
  struct Session;
  std::unique_ptr<Session> session_;
};

}  // namespace plugin_installer

// The library's name before 2.1, kept for one major version: client::Installer is
// plugin_installer::Installer.
namespace client = plugin_installer;
