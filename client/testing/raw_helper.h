// The raw side of the helper's pipe, for tests, benchmarks and the console client's --trace:
// a connection that sends any bytes, and a helper started under a debugger that collects its
// trace lines, held at its first wait, or given a stand-in parent. Neither installed nor packed;
// applications use plugin_installer/client.h.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helper_launch.h"
#include "plugin_installer/client.h"
#include "protocol/pipe_protocol.h"
#include "win32/unique.h"

namespace plugin_installer {

class HelperProcess;

// One connection to the helper's pipe, in message mode.
class PipeConnection {
 public:
  PipeConnection() = default;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  // Opens the pipe of the helper that `helper` started, and no other server's: the pipe's name is
  // shared by every instance, so a connection that reaches another process (a stale helper,
  // another application's helper, a squatter) is kept unused while the open is tried again, and
  // closed at the end. Tries until timeoutMs. 0; kHelperEnded when the helper ended first; or
  // the last attempt's error code (see ForeignServerId).
  // With `session`, the helper's own session pipe (it was given "-session:" + session) is tried
  // first, and the well-known name too.
  DWORD Open(const HelperProcess& helper, DWORD timeoutMs, const std::wstring& session = std::wstring());
  // Opens whichever server listens on the pipe, without asking whom it reached.
  DWORD OpenAny(DWORD timeoutMs);
  // The process ID of the last server that Open reached and refused, 0 when there was none.
  DWORD ForeignServerId() const { return foreign_; }
  // Writes one message of exactly these bytes. 0 or the last error code.
  DWORD SendBytes(const void* data, DWORD size);
  // Writes text plus one NUL as one message.
  DWORD SendText(const std::wstring& text);
  // Reads one message. 0 (raw holds it), or the last error code (ERROR_MORE_DATA for a
  // message over kMaxMessageBytes, ERROR_BROKEN_PIPE when the helper has closed).
  DWORD ReadMessage(std::vector<unsigned char>& raw);
  // Sends a request and reads its reply text (up to the reply's NUL). 0 or the error code.
  DWORD Request(const std::wstring& text, std::wstring& reply);
  // Sends "Disconnect", waits (up to 10 s) until the helper has ended the connection, and closes
  // the handle. Closing at once could leave a helper that had not yet begun its wait with a
  // client that is already gone, and it would wait for the next one.
  DWORD Disconnect();
  void Close() { pipe_.reset(); }
  HANDLE handle() const { return pipe_.get(); }
  bool is_open() const { return static_cast<bool>(pipe_); }

 private:
  win32::UniqueHandle pipe_;
  DWORD foreign_ = 0;
};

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
  // Makes `parent` the new process's parent, as if that process had started it
  // (PROC_THREAD_ATTRIBUTE_PARENT_PROCESS). For tests of a helper whose starter goes away. The
  // handle needs PROCESS_CREATE_PROCESS and must stay open until Start returns.
  void SetParentProcess(HANDLE parent);
  // Debugged launch only, before Start: the helper's first call of `function` (a stdcall function
  // of `argumentCount` arguments in the system DLL `module`) returns `result` at once, without
  // running. Stubbed() then tells how it was called.
  void StubSystemCall(const wchar_t* module, const char* function, unsigned argumentCount, DWORD result);
  struct StubbedCall {
    bool armed = false;  // the stand-in was in place at the helper's start
    bool called = false;
    std::vector<DWORD> arguments;  // as passed
    DWORD firstPointee = 0;        // the DWORD that the second argument points to, where it is a pointer
    std::size_t linesBefore = 0;   // trace lines the helper had sent before the call
  };
  StubbedCall Stubbed() const;
  // Starts exePath with the given command-line tail, once per object (ERROR_ALREADY_INITIALIZED
  // after that). 0 or the last error code.
  DWORD Start(const std::wstring& exePath, const std::wstring& arguments, Launch launch);
  // Waits for the process to end. True with its exit code, false on time-out.
  bool Wait(DWORD timeoutMs, DWORD& exitCode);
  // Debugged launch only: waits until a trace line holding text has arrived. False on time-out
  // or when the process ended first.
  bool WaitForTrace(const std::string& text, DWORD timeoutMs);
  // How a debugged start went up to the helper's first wait, in a form that names the cause.
  struct ListenOutcome {
    enum class Kind {
      Listening,         // the first ConnectNamedPipe call has returned
      NotCreated,        // the process could not be made: `code` is the error
      NotWatchable,      // the watch on the call could not be armed: `why` says which call failed
      EndedBeforeEntry,  // it ended before its first trace line (it never reached wWinMain): `code`
      EndedAfterEntry,   // it ended after its first trace line: `code` is its exit code
      TimedOut,          // it ran, and did not listen in time
    };
    Kind kind = Kind::TimedOut;
    DWORD code = 0;
    std::string why;  // the whole cause in words
  };
  // Debugged launch only: waits until the helper's first ConnectNamedPipe call has returned, so
  // that a client that opens the pipe from then on is one the helper was already waiting for, or
  // until it is clear that it will not (x86 only: a breakpoint on the imported function and on
  // its return address).
  ListenOutcome WaitForListenOutcome(DWORD timeoutMs);
  // The same, true only for Listening.
  bool WaitForListen(DWORD timeoutMs) { return WaitForListenOutcome(timeoutMs).kind == ListenOutcome::Kind::Listening; }
  // Trace lines received so far (debugged launch only), in order, as 8-bit text decoded.
  std::vector<std::string> TraceLines() const;
  // The code of the unhandled exception the process died of, or 0 (debugged launch only).
  DWORD CrashCode() const;
  bool Crashed() const { return CrashCode() != 0; }
  // Fixed once Start has returned 0: read without a lock.
  DWORD ProcessId() const;
  HANDLE ProcessHandle() const;
  void Kill();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace plugin_installer
