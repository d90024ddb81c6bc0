// The typed client: one helper, one overlapped pipe, and a stop token turned into a cancel
// message while a call waits for the helper's messages. A call that leaves early reads the
// helper's answer to its end, or ends the session, so that no later call reads a stale reply.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <exception>

#include "helper_launch.h"
#include "plugin_installer/client.h"
#include "win32/last_error.h"
#include "win32/late_bound.h"

namespace plugin_installer {

namespace {

constexpr wchar_t kHelperName[] = L"TarnwickPluginInstaller.exe";
constexpr wchar_t kFailureWithCode[] = L"FAILURE:  errCode ";
constexpr DWORD kDisconnectWaitMs = 10000;
// How long a call that was left early (a throwing callback, a time-out) waits for the helper to
// answer its cancel before it gives the session up.
constexpr ULONGLONG kDrainMs = 30000;
// What Read reports when the stop was asked for while it waited.
constexpr DWORD kStopAsked = 0xFFFFFFFF;

}  // namespace

// The system's words for a code, without the line end; a plain sentence for the protocol's -1.
std::wstring SystemMessage(int code) {
  if (code == 0) return L"The operation completed successfully.";
  if (code == -1) return L"The helper could not do it; the protocol gives no code for this failure (-1).";
  win32::UniqueLocal<wchar_t*> text;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(text.put()), 0, nullptr);
  std::wstring message = n ? std::wstring(text.get(), n) : L"Error " + std::to_wstring(code) + L".";
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  return message;
}

Result MakeResult(int code, Origin origin, std::wstring reply) {
  Result r;
  r.code = code;
  r.origin = origin;
  r.reply = std::move(reply);
  r.message = SystemMessage(code);
  return r;
}

namespace {

Result FromTransport(DWORD code) { return MakeResult(static_cast<int>(code), Origin::Transport); }

// "SUCCEEDED", "FAILURE:  errCode N from ...", or a reply that says the request was not taken.
Result FromReply(const std::wstring& reply) {
  if (reply == L"SUCCEEDED") return MakeResult(0, Origin::Helper, reply);
  if (reply.compare(0, std::wcslen(kFailureWithCode), kFailureWithCode) == 0) {
    const wchar_t* digits = reply.c_str() + std::wcslen(kFailureWithCode);
    wchar_t* end = nullptr;
    long code = std::wcstol(digits, &end, 10);
    // A failure never reads as success, whatever number it carries.
    if (end != digits) {
      return MakeResult(code != 0 ? static_cast<int>(code) : ERROR_FUNCTION_FAILED, Origin::Helper, reply);
    }
  }
  return MakeResult(ERROR_INVALID_PARAMETER, Origin::Helper, reply);
}

bool StartsWithWord(const std::wstring& text, const wchar_t* word) {
  const std::size_t n = std::wcslen(word);
  return text.compare(0, n, word) == 0 && text.size() > n && text[n] == L' ';
}

// A message the helper sends before an install's reply.
bool IsNote(const std::wstring& text) {
  return StartsWithWord(text, protocol::InstalledWord) || StartsWithWord(text, protocol::PendingWord) ||
         StartsWithWord(text, protocol::FailedAtWord);
}

// The result with what the notes before its reply said.
Result WithNotes(Result r, std::vector<std::wstring> notes) {
  for (const std::wstring& note : notes) {
    const std::wstring rest = note.substr(note.find(L' ') + 1);
    if (StartsWithWord(note, protocol::PendingWord)) {
      r.install.waitingForRestart.push_back(rest);
    } else if (StartsWithWord(note, protocol::FailedAtWord)) {
      r.path = rest;
    } else {
      unsigned long long v[3] = {};
      if (std::swscanf(rest.c_str(), L"%llu %llu %llu", &v[0], &v[1], &v[2]) == 3) {
        r.install.written = v[0];
        r.install.kept = v[1];
        r.install.removed = v[2];
      }
    }
  }
  r.notes = std::move(notes);
  return r;
}

bool ParseProgress(const std::wstring& text, Progress& p) {
  const std::wstring head = std::wstring(protocol::ProgressWord) + L' ';
  if (text.compare(0, head.size(), head) != 0) return false;
  unsigned long long v[4];
  if (std::swscanf(text.c_str() + head.size(), L"%llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3]) != 4) return false;
  p = Progress{v[0], v[1], v[2], v[3]};
  return true;
}

double Share(std::uint64_t done, std::uint64_t total) {
  return total == 0 ? 100.0 : 100.0 * static_cast<double>(std::min(done, total)) / static_cast<double>(total);
}

}  // namespace

double Progress::FilesPercent() const { return Share(filesDone, filesTotal); }
double Progress::BytesPercent() const { return Share(bytesDone, bytesTotal); }
double Progress::Percent() const { return bytesTotal > 0 ? BytesPercent() : FilesPercent(); }

struct Installer::Session {
  win32::UniqueHandle process;
  DWORD processId = 0;
  win32::UniqueHandle pipe;  // overlapped, so that a wait can also watch the stop; reset once ended
  win32::UniqueHandle readEvent{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  win32::UniqueHandle writeEvent{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  win32::UniqueHandle stopEvent{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  bool extended = false;
  DWORD callTimeoutMs = 0;

  // One message, waited for. 0 or the error code.
  DWORD Write(const std::wstring& text) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = writeEvent.get();
    DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)), written = 0;
    if (!WriteFile(pipe.get(), text.c_str(), bytes, nullptr, &overlapped) && GetLastError() != ERROR_IO_PENDING) {
      return win32::LastError();
    }
    if (!GetOverlappedResult(pipe.get(), &overlapped, &written, TRUE)) return win32::LastError();
    return written == bytes ? 0 : ERROR_WRITE_FAULT;
  }

  // The next message, waited for until `deadline` (a tick count; 0: none). 0 with `raw` filled;
  // kStopAsked when `watchStop` and the stop came first; WAIT_TIMEOUT at the deadline; else the
  // error code. Nothing is left under way when it returns.
  DWORD Read(std::vector<unsigned char>& raw, ULONGLONG deadline, bool watchStop) {
    raw.resize(kMaxMessageBytes);
    OVERLAPPED overlapped{};
    overlapped.hEvent = readEvent.get();
    if (!ReadFile(pipe.get(), raw.data(), kMaxMessageBytes, nullptr, &overlapped)) {
      DWORD e = win32::LastError();
      if (e != ERROR_IO_PENDING && e != ERROR_MORE_DATA) return e;
    }
    HANDLE waits[2] = {readEvent.get(), stopEvent.get()};
    DWORD timeout = INFINITE;
    if (deadline) {
      ULONGLONG now = GetTickCount64();
      timeout = now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
    }
    DWORD woke = WaitForMultipleObjects(watchStop ? 2 : 1, waits, FALSE, timeout);
    DWORD got = 0;
    if (woke != WAIT_OBJECT_0) {
      // The kernel writes to the OVERLAPPED until the cancelled read has ended; a message that
      // made it meanwhile is taken as it is.
      CancelIoEx(pipe.get(), &overlapped);
      if (GetOverlappedResult(pipe.get(), &overlapped, &got, TRUE)) {
        raw.resize(got);
        return 0;
      }
      if (GetLastError() != ERROR_OPERATION_ABORTED) return win32::LastError();
      return woke == WAIT_OBJECT_0 + 1 ? kStopAsked : WAIT_TIMEOUT;
    }
    if (!GetOverlappedResult(pipe.get(), &overlapped, &got, TRUE)) return win32::LastError();
    raw.resize(got);
    return 0;
  }

  // Ends the session at once: the helper sees its client gone, stops any work and exits.
  void End() { pipe.reset(); }

  // Brings a call that was left early back in step: a cancel (unless one went already), then the
  // helper's messages read to its final reply. That reply, or an empty text after ending the
  // session when none came within kDrainMs.
  std::wstring Drain(bool cancelSent) {
    if (!cancelSent && (!extended || Write(protocol::CancelRequest) != 0)) {
      End();  // a helper without cancel would go on with the work: nothing to wait for
      return {};
    }
    std::vector<unsigned char> raw;
    const ULONGLONG deadline = GetTickCount64() + kDrainMs;
    for (;;) {
      if (Read(raw, deadline, /*watchStop*/ false) != 0) {
        End();
        return {};
      }
      std::wstring text = ReplyText(raw);
      Progress ignored;
      if (!ParseProgress(text, ignored) && !IsNote(text)) return text;
    }
  }
};

Installer::Installer() = default;
Installer::~Installer() { Disconnect(); }
Installer::Installer(Installer&&) noexcept = default;
Installer& Installer::operator=(Installer&& other) noexcept {
  if (this != &other) {
    Disconnect();
    session_ = std::move(other.session_);
  }
  return *this;
}

Result Installer::Start(const InstallerOptions& options) {
  Disconnect();
  auto session = std::make_unique<Session>();
  if (!session->readEvent || !session->writeEvent || !session->stopEvent) return FromTransport(win32::LastError());
  session->callTimeoutMs = options.callTimeoutMs;
  // The helper judged is the helper started: one full path for both, no search.
  std::wstring path;
  if (DWORD e =
          MakeFullHelperPath(options.helperPath.empty() ? PathBesideProgram(kHelperName) : options.helperPath, path)) {
    return FromTransport(e);
  }
  if (options.checkLocation) {
    std::wstring why;
    if (DWORD e = CheckHelperLocation(path, why)) {
      Result refused = MakeResult(static_cast<int>(e), Origin::Library);
      refused.message = why;
      return refused;
    }
  }
  bool elevated = options.elevate && !win32::RunningUnderWine();
  // A pipe of the session's own: nobody can have made its name before, nor stand in its way.
  std::wstring sessionName = options.sessionPipe ? MakeSessionName() : std::wstring();
  std::wstring arguments = options.arguments;
  if (!sessionName.empty()) arguments += (arguments.empty() ? L"" : L" ") + (protocol::SessionWord + sessionName);
  if (DWORD e = StartHelperProcess(path, arguments, elevated, session->process, session->processId)) {
    return FromTransport(e);
  }
  DWORD foreign = 0;
  if (DWORD e = OpenHelperPipe(sessionName, session->processId, session->process.get(), options.timeoutMs,
                               FILE_FLAG_OVERLAPPED, session->pipe, foreign)) {
    return FromTransport(e);
  }
  session_ = std::move(session);
  // A helper without the extension says the request is unknown; this one says its version.
  Result asked = Send(protocol::ExtendedRequest);
  if (asked.origin == Origin::Transport) return asked;
  session_->extended = asked.reply.compare(0, 9, L"EXTENDED ") == 0;
  return MakeResult(0, Origin::Helper, asked.reply);
}

bool Installer::extended() const { return session_ && session_->extended; }
unsigned long Installer::helperProcessId() const { return session_ ? session_->processId : 0; }

Result Installer::Send(const std::wstring& request, const ProgressCallback& progress, const std::stop_token& stop) {
  if (!session_ || !session_->pipe) return FromTransport(ERROR_INVALID_HANDLE);
  if (request == protocol::CancelRequest || request == L"Disconnect") {
    // Neither gets a reply: a call that waited for one would wait for ever.
    Result refused = MakeResult(ERROR_NOT_SUPPORTED, Origin::Library);
    refused.message = L"\"" + request + L"\" gets no reply: " +
                      (request == L"Disconnect" ? L"call Disconnect()" : L"stop the call's stop token") + L" instead.";
    return refused;
  }
  if (stop.stop_requested()) return MakeResult(ERROR_CANCELLED, Origin::Library);
  Session& s = *session_;
  ResetEvent(s.stopEvent.get());
  std::stop_callback onStop(stop, [&s] { SetEvent(s.stopEvent.get()); });
  if (DWORD e = s.Write(request)) {
    s.End();
    return FromTransport(e);
  }
  const ULONGLONG deadline = s.callTimeoutMs ? GetTickCount64() + s.callTimeoutMs : 0;
  bool cancelSent = false;
  std::vector<unsigned char> raw;
  std::vector<std::wstring> notes;
  for (;;) {
    DWORD e = s.Read(raw, deadline, s.extended && !cancelSent);
    if (e == kStopAsked) {
      cancelSent = true;  // a cancel after the reply left is ignored by the helper: no race
      if (DWORD w = s.Write(protocol::CancelRequest)) {
        s.End();
        return FromTransport(w);
      }
      continue;
    }
    if (e == WAIT_TIMEOUT) {
      Result late = FromTransport(ERROR_TIMEOUT);
      late.reply = s.Drain(cancelSent);
      return late;
    }
    if (e != 0) {
      s.End();
      return FromTransport(e);
    }
    std::wstring text = ReplyText(raw);
    if (s.extended && IsNote(text)) {
      notes.push_back(std::move(text));
      continue;
    }
    Progress p;
    if (!s.extended || !ParseProgress(text, p)) return WithNotes(FromReply(text), std::move(notes));
    if (!progress) continue;
    try {
      progress(p);
    } catch (...) {
      // The work stops and its reply is read before the exception goes on to the caller.
      std::exception_ptr thrown = std::current_exception();
      s.Drain(cancelSent);
      std::rethrow_exception(thrown);
    }
  }
}

Result Installer::Copy(const std::wstring& source, const std::wstring& target, const ProgressCallback& progress,
                       const std::stop_token& stop) {
  return Send(MakeRequest(L"Copy", {source, target}), progress, stop);
}

Result Installer::DeleteTree(const std::wstring& path, const ProgressCallback& progress, const std::stop_token& stop) {
  return Send(MakeRequest(L"DeleteDirectory", {path}), progress, stop);
}

Result Installer::Install(const std::wstring& source, const std::wstring& target, const InstallOptions& options,
                          const ProgressCallback& progress, const std::stop_token& stop) {
  if (session_ && session_->pipe && !session_->extended) {
    Result refused = MakeResult(ERROR_NOT_SUPPORTED, Origin::Library);
    refused.message = L"The helper is too old to install: it does not speak the extended protocol.";
    return refused;
  }
  std::vector<std::wstring> words = {source, target};
  if (options.keepExtra) words.push_back(protocol::KeepExtraWord);
  if (!options.manifest.empty()) {
    words.push_back(protocol::ManifestWord);
    words.push_back(options.manifest);
    words.push_back(options.manifestSha256);
  }
  return Send(MakeRequest(L"Install", words), progress, stop);
}

Result Installer::RecoverInstall(const std::wstring& target) { return Send(MakeRequest(L"RecoverInstall", {target})); }

Result Installer::Move(const std::wstring& source, const std::wstring& target) {
  return Send(MakeRequest(L"Move", {source, target}));
}
Result Installer::Delete(const std::wstring& file) { return Send(MakeRequest(L"Delete", {file})); }
Result Installer::MakeDirectory(const std::wstring& directory) {
  return Send(MakeRequest(L"CreateDirectory", {directory}));
}
Result Installer::SetSystemPath(const std::wstring& value) { return Send(MakeRequest(L"SetPathEnvVar", {value})); }

void Installer::Disconnect() {
  if (!session_) return;
  Session& s = *session_;
  if (s.pipe && s.Write(L"Disconnect") == 0) {
    // The helper answers nothing; it ends the connection, and then the pipe reports that.
    for (ULONGLONG deadline = GetTickCount64() + kDisconnectWaitMs; GetTickCount64() < deadline; Sleep(1)) {
      DWORD available = 0;
      if (!PeekNamedPipe(s.pipe.get(), nullptr, 0, nullptr, &available, nullptr)) break;
    }
  }
  session_.reset();
}

}  // namespace plugin_installer
