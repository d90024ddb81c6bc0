// PluginInstallerClient: starts the helper, sends requests, prints each reply.
//
//   PluginInstallerClient [options] [--] [request ...]
//
// Each request argument is sent as one request text, as it stands. Without request arguments
// the requests are read from standard input, one per line. The options are in kUsage below. An
// argument that begins with "-" or "/" is an option; a request that begins so follows "--".
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <iostream>
#include <stop_token>
#include <string>
#include <vector>

#include "raw_helper.h"
#include "version.h"
#include "win32/dependent_load.h"
#include "win32/late_bound.h"
#include "win32/text.h"

namespace {

constexpr char kUsage[] =
    "Usage: PluginInstallerClient [options] [--] [request ...]\n"
    "       PluginInstallerClient --quote WORD...\n"
    "\n"
    "Starts TarnwickPluginInstaller.exe, sends each request (or each line of standard input) over\n"
    "its pipe, prints every reply, then sends \"Disconnect\".\n"
    "\n"
    "Options:\n"
    "  --helper PATH   the helper to start (default: TarnwickPluginInstaller.exe beside this program)\n"
    "  --args TEXT     command-line tail for the helper, e.g. \"-debug\" or \"-checkRegistry\"\n"
    "  --trace         start the helper with -debug under a debugger and print its trace lines\n"
    "  --no-start      start no helper; talk to whichever server listens on the pipe\n"
    "  --timeout MS    how long to try to reach the helper's pipe (default 30000)\n"
    "  --no-progress   no progress line (there is none when standard error is not a console)\n"
    "  --no-location-check  start the helper even where others could change it (a build tree);\n"
    "                  the check is off by itself for a plain launch, which does not elevate\n"
    "  --elevate       start the helper through the elevation prompt (the default on Windows)\n"
    "  --install SOURCE TARGET  send an install of SOURCE onto TARGET (with the two below)\n"
    "  --keep-extra    the install keeps TARGET's entries that SOURCE lacks\n"
    "  --manifest FILE SHA256  the install checks the tree against this manifest\n"
    "  --recover TARGET  send a recovery of what an install of TARGET left\n"
    "  --make-manifest FOLDER FILE  write a manifest of FOLDER to FILE, print its SHA-256, exit\n"
    "  --quote WORD... print each WORD quoted as one request word, then exit\n"
    "  --version       print the version and exit\n"
    "  --help, -h, /?  print this text and exit\n"
    "\n"
    "A tree copy or delete shows one progress line on standard error; Ctrl+C cancels it, prints\n"
    "its reply and ends the session (not with --trace or --no-start, which speak the plain protocol).\n"
    "Ctrl+C while no request runs ends the client at once. \"Cancel\" and \"Disconnect\" are not\n"
    "requests to send: Ctrl+C cancels, the end of the input disconnects.\n"
    "\n"
    "Exit codes: 0 every request succeeded (in a registry mode: the helper exited with 0);\n"
    "1 the helper would not start, or its pipe broke; 2 the command line was wrong;\n"
    "3 Ctrl+C cancelled a request (its reply says 1223); 4 a request failed or was refused (in a\n"
    "registry mode: the helper exited with another code); 130 Ctrl+C ended the client between requests.\n";

constexpr int kCancelledExit = 3;
constexpr int kFailedExit = 4;
constexpr int kInterruptedExit = 130;  // as shells report an end by Ctrl+C
// Stands in the requests for an --install until the options after it are read.
constexpr wchar_t kInstallSlot[] = L"\x01install";

void PrintWide(const std::wstring& text) {
  std::string out = win32::Narrow(text);
  std::fwrite(out.data(), 1, out.size(), stdout);
}

struct Options {
  std::wstring helper = client::PathBesideProgram(L"TarnwickPluginInstaller.exe");
  std::wstring args;
  bool trace = false;
  bool start = true;
  bool elevate = !win32::RunningUnderWine();
  bool progress = true;
  bool checkLocation = true;
  DWORD timeoutMs = 30000;
  std::vector<std::wstring> requests;
  // --install's options, applied to every --install of the command line.
  bool keepExtra = false;
  std::wstring manifest, manifestSha256;
  std::vector<std::pair<std::wstring, std::wstring>> installs;  // in the order given, among the requests
};

// A wrong command line: what was wrong, the usage, exit code 2. Nothing is sent to a helper.
int BadCommandLine(const std::string& what) {
  std::fprintf(stderr, "PluginInstallerClient: %s\n\n%s", what.c_str(), kUsage);
  return 2;
}

bool ParseNumber(const wchar_t* text, DWORD& value) {
  wchar_t* end = nullptr;
  unsigned long v = std::wcstoul(text, &end, 10);
  if (!*text || *end || v > 0xFFFFFFFFul) return false;
  value = static_cast<DWORD>(v);
  return true;
}

// Fills o; false when the program is done (help, version, quoting, or a wrong command line),
// with its exit code.
bool ParseOptions(int argc, wchar_t** argv, Options& o, int& exitCode) {
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    if (!options || a.empty() || (a[0] != L'-' && a[0] != L'/')) {
      o.requests.push_back(a);
      continue;
    }
    const int values = a == L"--helper" || a == L"--args" || a == L"--timeout" || a == L"--recover" ? 1
                       : a == L"--install" || a == L"--manifest" || a == L"--make-manifest"         ? 2
                                                                                                    : 0;
    if (i + values >= argc) {
      exitCode = BadCommandLine("option " + win32::Narrow(a) + " needs " + (values == 1 ? "a value" : "two values"));
      return false;
    }
    if (a == L"--") {
      options = false;
    } else if (a == L"--helper") {
      o.helper = argv[++i];
    } else if (a == L"--args") {
      o.args = argv[++i];
    } else if (a == L"--timeout") {
      if (!ParseNumber(argv[++i], o.timeoutMs)) {
        exitCode = BadCommandLine("--timeout takes milliseconds, not " + win32::Narrow(argv[i]));
        return false;
      }
    } else if (a == L"--trace") {
      o.trace = true;
    } else if (a == L"--no-start") {
      o.start = false;
    } else if (a == L"--no-progress") {
      o.progress = false;
    } else if (a == L"--no-location-check") {
      o.checkLocation = false;
    } else if (a == L"--elevate") {
      o.elevate = true;
    } else if (a == L"--install") {
      o.installs.push_back({argv[i + 1], argv[i + 2]});
      o.requests.push_back(kInstallSlot);  // filled in once every option is read
      i += 2;
    } else if (a == L"--recover") {
      o.requests.push_back(client::MakeRequest(L"RecoverInstall", {argv[++i]}));
    } else if (a == L"--keep-extra") {
      o.keepExtra = true;
    } else if (a == L"--manifest") {
      o.manifest = argv[i + 1];
      o.manifestSha256 = argv[i + 2];
      i += 2;
    } else if (a == L"--make-manifest") {
      std::wstring sha256;
      client::Result made = client::WriteManifest(argv[i + 1], argv[i + 2], sha256);
      if (!made.ok()) {
        std::fprintf(stderr, "could not write the manifest: %s: %s\n", win32::Narrow(made.path).c_str(),
                     win32::Narrow(made.message).c_str());
        exitCode = kFailedExit;
      } else {
        PrintWide(L"sha256 " + sha256 + L"\n");
        exitCode = 0;
      }
      return false;
    } else if (a == L"--quote") {
      for (++i; i < argc; ++i) PrintWide(client::QuoteWord(argv[i]) + L"\n");
      exitCode = 0;
      return false;
    } else if (a == L"--version") {
      std::printf("PluginInstallerClient %s\n", PI_VERSION_STRING);
      exitCode = 0;
      return false;
    } else if (a == L"--help" || a == L"-h" || a == L"/?") {
      std::fputs(kUsage, stdout);
      exitCode = 0;
      return false;
    } else {
      exitCode = BadCommandLine("unknown option " + win32::Narrow(a));
      return false;
    }
  }
  // Each --install becomes its request, with the options as they stand at the end.
  std::size_t next = 0;
  for (std::wstring& request : o.requests) {
    if (request != kInstallSlot) continue;
    std::vector<std::wstring> words = {o.installs[next].first, o.installs[next].second};
    ++next;
    if (o.keepExtra) words.push_back(L"--keep-extra");
    if (!o.manifest.empty()) words.insert(words.end(), {L"--manifest", o.manifest, o.manifestSha256});
    request = client::MakeRequest(L"Install", words);
  }
  return true;
}

bool NextRequest(Options& o, std::size_t& index, std::wstring& request) {
  if (!o.requests.empty()) {
    if (index >= o.requests.size()) return false;
    request = o.requests[index++];
    return true;
  }
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  request = win32::Widen(line);
  return true;
}

// One line for each way the helper's pipe can stay out of reach.
void ReportOpenFailure(DWORD e, const client::PipeConnection& pipe, client::HelperProcess& helper) {
  DWORD exitCode = 0;
  if (e == client::kHelperEnded && helper.Wait(0, exitCode)) {
    std::fprintf(stderr, "the helper ended with exit code %lu before its pipe could be opened\n", exitCode);
  } else if (pipe.ForeignServerId() != 0) {
    std::fprintf(stderr,
                 "the pipe is served by another process (ID %lu), not by the helper started here (ID %lu): no "
                 "request was sent\n",
                 pipe.ForeignServerId(), helper.ProcessId());
  } else {
    std::fprintf(stderr, "could not open the helper's pipe: error %lu\n", e);
  }
}

bool IsRegistryMode(const std::wstring& args) {
  return args.find(L"-checkRegistry") != std::wstring::npos || args.find(L"-fixRegistry") != std::wstring::npos;
}

// True for a reply that says the request worked.
bool Succeeded(const std::wstring& reply) { return reply == L"SUCCEEDED" || reply.rfind(L"EXTENDED ", 0) == 0; }

// The exit code for the requests' results: a cancel counts before a failure.
int ExitCodeFor(bool anyCancelled, bool anyFailed) {
  return anyCancelled ? kCancelledExit : anyFailed ? kFailedExit : 0;
}

// Whether a request is in flight: Ctrl+C cancels it, or else ends the client at once (so that it
// never takes the next request typed with it).
std::atomic<bool>& RequestRunning() {
  static std::atomic<bool> running{false};
  return running;
}
// Ctrl+C's stop, for the request in flight and the ones after it.
std::stop_source& CtrlCStop() {
  static std::stop_source stop;
  return stop;
}

BOOL WINAPI OnControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  CtrlCStop().request_stop();
  if (!RequestRunning()) {
    std::fflush(stdout);
    ExitProcess(kInterruptedExit);  // the helper sees its client gone and ends by itself
  }
  return TRUE;  // the request in flight is cancelled; its reply still comes
}

// One line on standard error, rewritten in place: files, bytes, percent, rate, elapsed.
class ProgressLine {
 public:
  explicit ProgressLine(bool enabled) : enabled_(enabled), started_(GetTickCount64()) {}
  void Show(const client::Progress& p) {
    if (!enabled_) return;
    double seconds = static_cast<double>(GetTickCount64() - started_) / 1000.0;
    double mib = 1024.0 * 1024.0;
    double rate = seconds > 0 ? static_cast<double>(p.bytesDone) / mib / seconds : 0.0;
    unsigned whole = static_cast<unsigned>(seconds);
    std::fprintf(stderr, "\r%llu/%llu files %3.0f%%  %.1f/%.1f MiB %3.0f%%  %.1f MiB/s  %u:%02u   ",
                 static_cast<unsigned long long>(p.filesDone), static_cast<unsigned long long>(p.filesTotal),
                 p.FilesPercent(), static_cast<double>(p.bytesDone) / mib, static_cast<double>(p.bytesTotal) / mib,
                 p.BytesPercent(), rate, whole / 60, whole % 60);
    std::fflush(stderr);
    shown_ = true;
  }
  void Finish() {
    if (shown_) std::fputs("\n", stderr);
    shown_ = false;
  }

 private:
  bool enabled_;
  ULONGLONG started_;
  bool shown_ = false;
};

bool StandardErrorIsConsole() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != FALSE;
}

// The plain request mode, through the typed client: progress and Ctrl+C. The exit code.
int ServeRequests(Options& o) {
  client::Installer installer;
  client::InstallerOptions options;
  options.helperPath = o.helper;
  options.arguments = o.args;
  options.elevate = o.elevate;
  options.timeoutMs = o.timeoutMs;
  // The check guards an elevation; a plain launch (under Wine, where every file is owned by the
  // user) gains no rights from it.
  options.checkLocation = o.checkLocation && o.elevate;
  if (client::Result started = installer.Start(options); !started.ok()) {
    std::fprintf(stderr, "could not reach the helper: %s (error %d)\n", win32::Narrow(started.message).c_str(),
                 started.code);
    return 1;
  }
  // Held from the start, so that its exit code can be read once it has gone.
  win32::UniqueHandle helper(
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, installer.helperProcessId()));
  SetConsoleCtrlHandler(OnControl, TRUE);
  const bool showProgress = o.progress && StandardErrorIsConsole();
  std::size_t index = 0;
  std::wstring request;
  bool anyCancelled = false, anyFailed = false, interrupted = false;
  while (!CtrlCStop().stop_requested() && NextRequest(o, index, request)) {
    if (request == L"Disconnect") break;
    PrintWide(L"> " + request + L"\n");
    std::fflush(stdout);
    ProgressLine line(showProgress);
    RequestRunning() = true;
    client::Result r = installer.Send(
        request, [&line](const client::Progress& p) { line.Show(p); }, CtrlCStop().get_token());
    RequestRunning() = false;
    line.Finish();
    if (r.origin == client::Origin::Library) {
      if (r.code == ERROR_CANCELLED) {  // Ctrl+C came before it was sent: nothing was asked
        interrupted = true;
        break;
      }
      std::fprintf(stderr, "not sent: %s\n", win32::Narrow(r.message).c_str());
      anyFailed = true;
      continue;
    }
    if (r.origin == client::Origin::Transport) {
      std::fprintf(stderr, "the pipe broke: %s (error %d)\n", win32::Narrow(r.message).c_str(), r.code);
      return 1;
    }
    for (const std::wstring& note : r.notes) PrintWide(L"< " + note + L"\n");
    PrintWide(L"< " + r.reply + L"\n");
    std::fflush(stdout);
    anyCancelled = anyCancelled || r.code == ERROR_CANCELLED;
    anyFailed = anyFailed || !r.ok();
  }
  installer.Disconnect();
  DWORD helperExit = 0;
  if (!helper || WaitForSingleObject(helper.get(), 60000) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(helper.get(), &helperExit)) {
    std::fputs("the helper did not end\n", stderr);
    return 1;
  }
  std::fprintf(stdout, "helper exit code %lu\n", helperExit);
  return interrupted ? kInterruptedExit : ExitCodeFor(anyCancelled, anyFailed);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  win32::RestrictDllSearch();  // it may run elevated too: no DLL from beside it or its current directory
  Options o;
  int exitCode = 0;
  if (!ParseOptions(argc, argv, o, exitCode)) return exitCode;
  if (o.trace) {
    o.elevate = false;  // an unelevated debugger cannot attach to an elevated helper
    o.args = o.args.empty() ? L"-debug" : L"-debug " + o.args;
  }

  if (o.start && !o.trace && !IsRegistryMode(o.args)) return ServeRequests(o);

  bool anyFailed = false;
  client::HelperProcess helper;
  if (o.start) {
    client::Launch launch = o.trace     ? client::Launch::Debugged
                            : o.elevate ? client::Launch::Elevated
                                        : client::Launch::Plain;
    if (DWORD e = helper.Start(o.helper, o.args, launch)) {
      std::fprintf(stderr, "could not start the helper: error %lu\n", e);
      return 1;
    }
  }

  if (!IsRegistryMode(o.args)) {
    client::PipeConnection pipe;
    if (DWORD e = o.start ? pipe.Open(helper, o.timeoutMs) : pipe.OpenAny(o.timeoutMs)) {
      ReportOpenFailure(e, pipe, helper);
      return 1;
    }
    std::size_t index = 0;
    std::wstring request;
    while (NextRequest(o, index, request)) {
      if (request == L"Disconnect") break;
      std::wstring reply;
      PrintWide(L"> " + request + L"\n");
      if (DWORD e = pipe.Request(request, reply)) {
        std::fprintf(stderr, "the pipe broke: error %lu\n", e);
        return 1;
      }
      PrintWide(L"< " + reply + L"\n");
      std::fflush(stdout);
      anyFailed = anyFailed || !Succeeded(reply);
    }
    pipe.Disconnect();
  }

  if (!o.start) return ExitCodeFor(false, anyFailed);
  DWORD helperExit = 0;
  if (!helper.Wait(60000, helperExit)) {
    std::fputs("the helper did not end\n", stderr);
    return 1;
  }
  if (o.trace) {
    std::fputs("--- helper trace ---\n", stdout);
    for (const std::string& line : helper.TraceLines()) std::fputs(line.c_str(), stdout);
    std::fputs("\n--- end of trace ---\n", stdout);
  }
  std::fprintf(stdout, "%shelper exit code %lu\n", IsRegistryMode(o.args) ? "\n" : "", helperExit);
  // A registry mode's verdict is the helper's exit code: 0 for none found (-checkRegistry).
  if (IsRegistryMode(o.args)) return helperExit == 0 ? 0 : kFailedExit;
  return ExitCodeFor(false, anyFailed);
}
