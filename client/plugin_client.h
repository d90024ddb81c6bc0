// Client side of the helper's pipe protocol: quoting, the pipe connection, and starting the
// helper (optionally under a debugger that collects its trace lines).
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace client {

constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\TarnwickPluginInstallerPipe";
constexpr DWORD kMaxMessageBytes = 4096;

// Turns any text without NUL into one word that the helper's split gives back exactly.
std::wstring QuoteWord(const std::wstring& word);
// A request: the command word as it stands, then each argument quoted.
std::wstring MakeRequest(const std::wstring& command, const std::vector<std::wstring>& args);

// One connection to the helper's pipe, in message mode.
class PipeConnection {
 public:
  PipeConnection() = default;
  ~PipeConnection();
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  // Waits up to timeoutMs for the pipe to exist and opens it. 0 or the last error code.
  DWORD Open(DWORD timeoutMs);
  // Writes one message of exactly these bytes. 0 or the last error code.
  DWORD SendBytes(const void* data, DWORD size);
  // Writes text plus one NUL as one message.
  DWORD SendText(const std::wstring& text);
  // Reads one message. 0 (raw holds it), or the last error code (ERROR_MORE_DATA for a
  // message over kMaxMessageBytes, ERROR_BROKEN_PIPE when the helper has closed).
  DWORD ReadMessage(std::vector<unsigned char>& raw);
  // Sends a request and reads its reply text (up to the reply's NUL). 0 or the error code.
  DWORD Request(const std::wstring& text, std::wstring& reply);
  // Sends "Disconnect" and closes the handle.
  DWORD Disconnect();
  void Close();
  HANDLE handle() const { return pipe_; }
  bool is_open() const { return pipe_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

// The reply text of a raw reply message: the units before the first NUL.
std::wstring ReplyText(const std::vector<unsigned char>& raw);

enum class Launch {
  Plain,     // CreateProcessW
  Debugged,  // CreateProcessW under a debugger thread that collects trace lines
  Elevated,  // ShellExecuteExW with "runas": the platform's elevation prompt
};

// A started helper process.
class HelperProcess {
 public:
  HelperProcess();
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Debugged launch only: called on the debugger thread for each trace line while the helper
  // is held at it, before it runs on. Set before Start.
  void SetTraceHook(std::function<void(const std::string&)> hook);
  // Starts exePath with the given command-line tail. 0 or the last error code.
  DWORD Start(const std::wstring& exePath, const std::wstring& arguments, Launch launch);
  // Waits for the process to end. True with its exit code, false on time-out.
  bool Wait(DWORD timeoutMs, DWORD& exitCode);
  // Debugged launch only: waits until a trace line holding text has arrived. False on time-out
  // or when the process ended first.
  bool WaitForTrace(const std::string& text, DWORD timeoutMs);
  // Trace lines received so far (debugged launch only), in order, as 8-bit text decoded.
  std::vector<std::string> TraceLines() const;
  // True when the process died of an unhandled exception (debugged launch only).
  bool Crashed() const;
  DWORD CrashCode() const;
  DWORD ProcessId() const;
  HANDLE ProcessHandle() const;
  void Kill();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// True when running under Wine (where there is no elevation prompt to ask for).
bool RunningUnderWine();
// The full path of a file beside the running program.
std::wstring PathBesideProgram(const std::wstring& fileName);

}  // namespace client
