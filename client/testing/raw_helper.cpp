/*
 * Runs a helper process and talks to it over its message pipe, if wanted as its debugger. A
 * debugged Start hands process creation to a thread that turns debug events into fields of a
 * shared State, and the waiting methods sleep on that State's condition variable until their
 * condition holds or time runs out. The trace hook, parent and stubbed call are stored without a
 * lock and read by that thread, so they must be set before Start. A PipeConnection must be opened
 * before anything is sent, and Request pairs one message out with one message back.
 */
#include "raw_helper.h"

#include "breakpoints.h"

#include <shellapi.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

#include "win32/text.h"

namespace plugin_installer {

namespace {

// How long Disconnect waits for the helper to end the connection.
constexpr ULONGLONG kDisconnectWaitMs = 10000;
// The exit code of a helper that Kill ended: one no helper gives itself.
constexpr UINT kKilledExitCode = 0xDEAD;

}  // namespace

// ---- PipeConnection ----

DWORD PipeConnection::Open(const HelperProcess& helper, DWORD timeoutMs, const std::wstring& session) {
  // The helper's id and handle go along, so Start must have succeeded first. OpenAny passes zero
  // and null in their place.
  return OpenHelperPipe(session, helper.ProcessId(), helper.ProcessHandle(), timeoutMs, 0, pipe_, foreign_);
}

DWORD PipeConnection::OpenAny(DWORD timeoutMs) { return OpenHelperPipe({}, 0, nullptr, timeoutMs, 0, pipe_, foreign_); }

DWORD PipeConnection::SendBytes(const void* data, DWORD size) {
  DWORD written = 0;
  if (!WriteFile(pipe_.get(), data, size, &written, nullptr)) return GetLastError();
  // A short write is still a success to WriteFile, so it needs an error code supplied here.
  return written == size ? 0 : ERROR_WRITE_FAULT;
}

DWORD PipeConnection::SendText(const std::wstring& text) {
  // The size is in bytes and counts the NUL: "Disconnect" has 10 units, so 22 bytes are sent.
  return SendBytes(text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

DWORD PipeConnection::ReadMessage(std::vector<unsigned char>& raw) {
  raw.resize(kMaxMessageBytes);
  DWORD read = 0;
  if (!ReadFile(pipe_.get(), raw.data(), kMaxMessageBytes, &read, nullptr)) {
    // Saved before the resize, which could change the last error. For a message that is too long,
    // `raw` keeps the part that fitted.
    DWORD e = GetLastError();
    raw.resize(read);
    return e;
  }
  raw.resize(read);
  return 0;
}

DWORD PipeConnection::Request(const std::wstring& text, std::wstring& reply) {
  // Emptied first, so a failed request cannot leave an earlier reply behind.
  reply.clear();
  if (DWORD e = SendText(text)) return e;
  std::vector<unsigned char> raw;
  if (DWORD e = ReadMessage(raw)) return e;
  reply = ReplyText(raw);
  return 0;
}

DWORD PipeConnection::Disconnect() {
  // If this send fails, the wait below is skipped, since a helper that got no request has no
  // reason to end the connection.
  DWORD e = SendText(L"Disconnect");
  // The helper answers nothing; it ends the connection, and then the pipe reports that.
  for (ULONGLONG deadline = GetTickCount64() + kDisconnectWaitMs; e == 0 && GetTickCount64() < deadline; Sleep(1)) {
    DWORD available = 0;
    // Peeking takes nothing out of the pipe; its failure is the sign that the other end has
    // closed.
    if (!PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr)) break;
  }
  // The handle is closed even when the wait runs out. The result tells only whether the request
  // was sent, not whether the helper ended the connection in time.
  Close();
  return e;
}

// ---- HelperProcess ----

struct HelperProcess::State {
  // Guards what the debugger thread and the callers both touch while the helper runs. The fields
  // set before Start are read without it.
  std::mutex mutex;
  std::condition_variable changed;
  // The attempt to create the process is over, whether or not it worked; `startError` tells which.
  bool started = false;
  bool exited = false;
  DWORD startError = 0;
  DWORD exitCode = 0;
  DWORD crashCode = 0;
  win32::UniqueHandle process;
  DWORD processId = 0;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> traceHook;
  HANDLE parent = nullptr;
  const void* stubbedFunction = nullptr;  // StubSystemCall's, in this process
  unsigned stubbedArguments = 0;
  DWORD stubbedResult = 0;
  HelperProcess::StubbedCall stubbed;
  bool listening = false;      // the helper's first ConnectNamedPipe has returned
  bool listenUnknown = false;  // that call cannot be watched
  std::string listenUnknownWhy;
  std::thread debugThread;
};

HelperProcess::HelperProcess() : state_(std::make_shared<State>()) {}

HelperProcess::~HelperProcess() {
  // A std::thread that is still joinable when destroyed ends the program, so the debugger thread
  // is joined here. Killing a running helper first brings the exit event that ends its loop. A
  // helper started without the debugger is left running, and only its handle is closed.
  if (state_->debugThread.joinable()) {
    DWORD code;
    if (!Wait(0, code)) Kill();
    state_->debugThread.join();
  }
}

namespace {

// The quotes keep a path with spaces as one word: C:\My App\h.exe with the tail "-x" gives "C:\My
// App\h.exe" -x. The tail is added as it stands, so its own quoting is the caller's task.
std::wstring MakeCommandLine(const std::wstring& exePath, const std::wstring& arguments) {
  std::wstring line = L"\"" + exePath + L"\"";
  if (!arguments.empty()) line += L" " + arguments;
  return line;
}

// The debug string in UTF-8, as every other text of the library. The platform hands over a
// string of the ANSI code page where the debugger cannot take a wide one.
std::string ReadDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO& info) {
  std::string text;
  if (info.fUnicode) {
    std::wstring wide(info.nDebugStringLength, L'\0');
    // Stays zero if the read fails, which makes the result an empty string.
    SIZE_T got = 0;
    ReadProcessMemory(process, info.lpDebugStringData, wide.data(), wide.size() * sizeof(wchar_t), &got);
    wide.resize(got / sizeof(wchar_t));
    // The reported length can take in the terminating NUL, so the text is cut at the first one.
    if (auto nul = wide.find(L'\0'); nul != std::wstring::npos) wide.resize(nul);
    return win32::Narrow(wide);
  }
  text.resize(info.nDebugStringLength);
  SIZE_T got = 0;
  ReadProcessMemory(process, info.lpDebugStringData, text.data(), text.size(), &got);
  text.resize(got);
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  // The first call only measures, and the second converts into a buffer of that size. Empty text
  // measures zero and stays empty.
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return win32::Narrow(wide);
}

// What the debugger thread makes of the helper's debug events: trace lines, a crash, the
// loader's breakpoint (where the watch on ConnectNamedPipe is set) and that call's return.
struct DebugEvents {
  DebugEvents(const std::shared_ptr<HelperProcess::State>& state, HANDLE process) : state(state), process(process) {}
  // A reference to the debug loop's pointer, and the handle below is not owned either, so this
  // object must not outlive the loop that made it.
  const std::shared_ptr<HelperProcess::State>& state;
  HANDLE process;
  ReturnBreakpoint listen;
  StandInBreakpoint stub;
  const void* imageBase = nullptr;
  bool loaderBreakpointSeen = false;

  // The status to continue the event with.
  DWORD Take(const DEBUG_EVENT& event) {
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        // This event comes before any breakpoint, so the base is known by the time the import
        // table is searched.
        imageBase = event.u.CreateProcessInfo.lpBaseOfImage;
        win32::UniqueHandle(event.u.CreateProcessInfo.hFile).reset();  // the debugger's to close
        return DBG_CONTINUE;
      case LOAD_DLL_DEBUG_EVENT:
        win32::UniqueHandle(event.u.LoadDll.hFile).reset();
        return DBG_CONTINUE;
      case OUTPUT_DEBUG_STRING_EVENT:
        TakeTraceLine(ReadDebugString(process, event.u.DebugString));
        return DBG_CONTINUE;
      case EXCEPTION_DEBUG_EVENT:
        return TakeException(event);
      default:
        return DBG_CONTINUE;
    }
  }

  void TakeTraceLine(std::string line) {
    // Called without the mutex held, so the hook may itself call methods such as TraceLines. The
    // helper stands still until the event is continued, and the line joins `lines` only after the
    // hook returns.
    if (state->traceHook) state->traceHook(line);
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->lines.push_back(std::move(line));
    }
    state->changed.notify_all();
  }

  DWORD TakeException(const DEBUG_EVENT& event) {
    const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
    if (record.ExceptionCode != EXCEPTION_BREAKPOINT) {
      // A first-chance exception may still be caught by the helper's own handlers, so it is passed
      // back and not recorded. A second chance means that no handler took it, and that counts as
      // the crash.
      if (!event.u.Exception.dwFirstChance) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->crashCode = record.ExceptionCode;
      }
      return DBG_EXCEPTION_NOT_HANDLED;
    }
    // The first breakpoint of a debuggee is the loader's, not one planted here. The imports are
    // bound by then, so the table already holds the addresses that the watch needs.
    if (!loaderBreakpointSeen) {
      loaderBreakpointSeen = true;
      std::string why;
      if (!listen.Arm(process, imageBase, "ConnectNamedPipe", why)) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->listenUnknown = true;
        state->listenUnknownWhy = why;
      }
      if (state->stubbedFunction) {
        bool armed = stub.Arm(process, state->stubbedFunction, state->stubbedArguments, state->stubbedResult);
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stubbed.armed = armed;
      }
      return DBG_CONTINUE;
    }
    std::vector<DWORD> arguments;
    // Asked first; it gives false for a breakpoint that is not its own, which then falls through
    // to the listen watch.
    if (stub.OnBreakpoint(process, event.dwThreadId, record.ExceptionAddress, arguments)) {
      DWORD pointee = 0;
      SIZE_T got = 0;
      // The second argument is taken as a pointer and followed while the helper is still held. If
      // it cannot be read, the value stays zero.
      if (arguments.size() > 1) {
        ReadProcessMemory(
            process,
            reinterpret_cast<LPCVOID>(static_cast<DWORD_PTR>(arguments[1])),  // NOLINT(performance-no-int-to-ptr)
            &pointee, sizeof(pointee), &got);
      }
      std::lock_guard<std::mutex> lock(state->mutex);
      state->stubbed.called = true;
      state->stubbed.arguments = std::move(arguments);
      state->stubbed.firstPointee = pointee;
      // Places the call among the trace lines: with 5 lines received so far, lines[5] is the first
      // one after the call.
      state->stubbed.linesBefore = state->lines.size();
      return DBG_CONTINUE;
    }
    bool returned = false;
    // The hit on the function's entry is also accepted, but with `returned` false. Only the second
    // hit, at the return address, marks the helper as listening.
    if (listen.OnBreakpoint(process, event.dwThreadId, record.ExceptionAddress, returned) && returned) {
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->listening = true;
      }
      state->changed.notify_all();
    }
    return DBG_CONTINUE;
  }
};

// Runs on its own thread: the thread that creates a debuggee must be the one that waits for
// its debug events.
void RunDebugLoop(const std::shared_ptr<HelperProcess::State>& state, const std::wstring& exePath,
                  std::wstring commandLine) {
  ChildStartup startup(/*standard*/ false, state->parent);
  PROCESS_INFORMATION pi{};
  // The flag limits debugging to the helper itself, so processes it starts raise no events here.
  // The command line is this thread's own copy because CreateProcessW may write into that buffer.
  BOOL ok = CreateProcessW(exePath.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                           DEBUG_ONLY_THIS_PROCESS | startup.flags(), nullptr, nullptr, startup.info(), &pi);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Set on failure as well, since Start waits for this flag alone and would otherwise never
    // wake.
    state->started = true;
    if (!ok) {
      state->startError = GetLastError();
      // A process that was never created counts as ended, so later waits return at once instead of
      // running to their time-out.
      state->exited = true;
    } else {
      state->process.reset(pi.hProcess);
      state->processId = pi.dwProcessId;
      // Held only to be closed at the end of this block; the process handle is the one kept.
      win32::UniqueHandle thread(pi.hThread);
    }
  }
  state->changed.notify_all();
  if (!ok) return;

  DebugEvents events(state, pi.hProcess);
  for (;;) {
    DEBUG_EVENT event{};
    if (!WaitForDebugEvent(&event, INFINITE)) break;
    DWORD status = events.Take(event);
    if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->exitCode = event.u.ExitProcess.dwExitCode;
        state->exited = true;
      }
      // The exiting process is held until this event is continued, so the loop must do it before
      // leaving.
      ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
      state->changed.notify_all();
      break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
}

}  // namespace

void HelperProcess::SetTraceHook(std::function<void(const std::string&)> hook) { state_->traceHook = std::move(hook); }

void HelperProcess::SetParentProcess(HANDLE parent) { state_->parent = parent; }

void HelperProcess::StubSystemCall(const wchar_t* module, const char* function, unsigned argumentCount, DWORD result) {
  HMODULE loaded = GetModuleHandleW(module);
  // A module that is not loaded in this process gives null, and then nothing is armed at the
  // loader's breakpoint.
  state_->stubbedFunction = loaded ? reinterpret_cast<const void*>(GetProcAddress(loaded, function)) : nullptr;
  state_->stubbedArguments = argumentCount;
  state_->stubbedResult = result;
}

HelperProcess::StubbedCall HelperProcess::Stubbed() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->stubbed;
}

HelperProcess::ListenOutcome HelperProcess::WaitForListenOutcome(DWORD timeoutMs) {
  using Kind = ListenOutcome::Kind;
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return state_->listening || state_->listenUnknown || state_->exited; });
  ListenOutcome outcome;
  // The order of these tests matters because several flags can be set together. A helper that
  // listened and then ended still counts as listening, and a failed creation also sets `exited`,
  // so it is tested before the exit cases.
  if (state_->listening) {
    outcome.kind = Kind::Listening;
    outcome.why = "listening";
  } else if (state_->startError) {
    outcome = {Kind::NotCreated, state_->startError,
               "the process could not be created, error " + std::to_string(state_->startError)};
  } else if (state_->listenUnknown) {
    outcome = {Kind::NotWatchable, 0, "the watch on its first wait could not be armed: " + state_->listenUnknownWhy};
  } else if (state_->exited) {
    // A trace line is taken as the sign that the helper's own code ran: exit code 3 with no lines
    // is EndedBeforeEntry, with one line EndedAfterEntry.
    const bool entered = !state_->lines.empty();
    outcome = {entered ? Kind::EndedAfterEntry : Kind::EndedBeforeEntry, state_->exitCode,
               std::string(entered ? "it ended after its first trace line" : "it ended before its first trace line") +
                   ", exit code " + std::to_string(state_->exitCode)};
  } else {
    outcome = {Kind::TimedOut, 0,
               "it did not listen within " + std::to_string(timeoutMs) + " ms, after " +
                   std::to_string(state_->lines.size()) + " trace lines"};
  }
  return outcome;
}

bool HelperProcess::WaitForTrace(const std::string& text, DWORD timeoutMs) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  bool found = false;
  state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    // All lines are searched, so one that arrived before this call counts too. The search comes
    // before the test for the end, so a match in the helper's last lines is still found.
    for (const std::string& line : state_->lines) found = found || line.find(text) != std::string::npos;
    return found || state_->exited;
  });
  return found;
}

DWORD HelperProcess::Start(const std::wstring& exePath, const std::wstring& arguments, Launch launch) {
  // One process per object: a second start would replace a running debugger thread.
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A debugged start that fails leaves its thread joinable, so this object then refuses another
    // start. A failed start without the debugger leaves nothing behind and may be repeated.
    if (state_->debugThread.joinable() || state_->process) return ERROR_ALREADY_INITIALIZED;
  }
  // The program named, resolved once, and no other: no search for the first word.
  std::wstring full;
  if (DWORD e = MakeFullHelperPath(exePath, full)) return e;
  std::wstring commandLine = MakeCommandLine(full, arguments);
  if (launch == Launch::Debugged) {
    // The thread gets its own shared pointer to the State. Start then waits until creation is
    // over, so the process id and handle are set by the time it returns success.
    state_->debugThread = std::thread(RunDebugLoop, state_, full, commandLine);
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->started; });
    return state_->startError;
  }
  if (launch == Launch::Elevated || (launch == Launch::Plain && !state_->parent)) {
    win32::UniqueHandle process;
    DWORD id = 0;
    if (DWORD e = StartHelperProcess(full, arguments, launch == Launch::Elevated, process, id)) return e;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->process = std::move(process);
    state_->processId = id;
    return 0;
  }
  // Plain with a stand-in parent: the helper shares our standard handles, so the registry modes'
  // verdict shows.
  ChildStartup startup(/*standard*/ true, state_->parent);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(full.c_str(), commandLine.data(), nullptr, nullptr, startup.inherit(), startup.flags(), nullptr,
                      nullptr, startup.info(), &pi)) {
    return GetLastError();
  }
  win32::UniqueHandle thread(pi.hThread);
  state_->process.reset(pi.hProcess);
  state_->processId = pi.dwProcessId;
  return 0;
}

bool HelperProcess::Wait(DWORD timeoutMs, DWORD& exitCode) {
  // A debugged helper's end is learnt from the debugger thread's flag, with the exit code its exit
  // event carried. Any other helper is waited for through its process handle.
  if (state_->debugThread.joinable()) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return state_->exited; })) {
      return false;
    }
    exitCode = state_->exitCode;
    return true;
  }
  if (!state_->process) return false;
  // On a time-out or a failed wait `exitCode` is left as the caller had it.
  if (WaitForSingleObject(state_->process.get(), timeoutMs) != WAIT_OBJECT_0) return false;
  GetExitCodeProcess(state_->process.get(), &exitCode);
  return true;
}

std::vector<std::string> HelperProcess::TraceLines() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Returns a copy, so the caller can go through the lines while the debugger thread adds more.
  return state_->lines;
}

DWORD HelperProcess::CrashCode() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->crashCode;
}

DWORD HelperProcess::ProcessId() const { return state_->processId; }

// Null before a successful start. The handle stays owned by this object, so callers must not close
// it or use it after the object is gone.
HANDLE HelperProcess::ProcessHandle() const { return state_->process.get(); }

void HelperProcess::Kill() {
  HANDLE process = ProcessHandle();
  // Termination is only requested here and may finish after the call returns; Wait tells when the
  // helper has really ended.
  if (process) TerminateProcess(process, kKilledExitCode);
}

}  // namespace plugin_installer
