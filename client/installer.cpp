// The typed client: one helper, one overlapped pipe, and a stop token turned into a cancel
// message while a call waits for the helper's messages.
#include <windows.h>

#include <cwchar>

#include "link.h"
#include "win32/late_bound.h"
#include "plugin_installer/client.h"

namespace client {

namespace {

constexpr wchar_t kHelperName[] = L"TarnwickPluginInstaller.exe";
constexpr wchar_t kFailureWithCode[] = L"FAILURE:  errCode ";
constexpr DWORD kDisconnectWaitMs = 10000;

// The system's words for a code, without the line end; a plain sentence for the protocol's -1.
std::wstring SystemMessage(int code) {
  if (code == 0) return L"The operation completed successfully.";
  if (code == -1) return L"The helper could not do it; the protocol gives no code for this failure (-1).";
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n ? std::wstring(text, n) : L"Error " + std::to_wstring(code) + L".";
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  return message;
}

Result Failure(DWORD code, std::wstring reply = {}) {
  Result r;
  r.code = static_cast<int>(code);
  r.reply = std::move(reply);
  r.message = SystemMessage(r.code);
  return r;
}

// "SUCCEEDED", "FAILURE:  errCode N from ...", or a reply that says the request was not taken.
Result FromReply(const std::wstring& reply) {
  if (reply == L"SUCCEEDED") return Failure(0, reply);
  if (reply.compare(0, std::wcslen(kFailureWithCode), kFailureWithCode) == 0) {
    const wchar_t* digits = reply.c_str() + std::wcslen(kFailureWithCode);
    wchar_t* end = nullptr;
    long code = std::wcstol(digits, &end, 10);
    if (end != digits) return Failure(static_cast<DWORD>(code), reply);
  }
  return Failure(ERROR_INVALID_PARAMETER, reply);
}

bool ParseProgress(const std::wstring& text, Progress& p) {
  const std::wstring head = std::wstring(protocol::ProgressWord) + L' ';
  if (text.compare(0, head.size(), head) != 0) return false;
  unsigned long long v[4];
  if (std::swscanf(text.c_str() + head.size(), L"%llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3]) != 4) return false;
  p = Progress{v[0], v[1], v[2], v[3]};
  return true;
}

}  // namespace

double Progress::Percent() const {
  if (bytesTotal > 0) return 100.0 * static_cast<double>(bytesDone) / static_cast<double>(bytesTotal);
  if (filesTotal > 0) return 100.0 * static_cast<double>(filesDone) / static_cast<double>(filesTotal);
  return 100.0;
}

struct Installer::Session {
  win32::UniqueHandle process;
  DWORD processId = 0;
  win32::UniqueHandle pipe;  // overlapped, so that a wait can also watch the stop
  win32::UniqueHandle readEvent{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  win32::UniqueHandle writeEvent{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  win32::UniqueHandle stopEvent{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  bool extended = false;

  // One message, waited for. 0 or the error code.
  DWORD Write(const std::wstring& text) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = writeEvent.get();
    DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)), written = 0;
    if (!WriteFile(pipe.get(), text.c_str(), bytes, nullptr, &overlapped) && GetLastError() != ERROR_IO_PENDING) {
      return GetLastError();
    }
    if (!GetOverlappedResult(pipe.get(), &overlapped, &written, TRUE)) return GetLastError();
    return written == bytes ? 0 : ERROR_WRITE_FAULT;
  }

  // The next message. While it is awaited, a stop sends one cancel (extended sessions only).
  DWORD Read(std::vector<unsigned char>& raw, bool& cancelSent) {
    raw.resize(kMaxMessageBytes);
    OVERLAPPED overlapped{};
    overlapped.hEvent = readEvent.get();
    DWORD got = 0;
    if (!ReadFile(pipe.get(), raw.data(), kMaxMessageBytes, nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
      DWORD e = GetLastError();
      if (e != ERROR_MORE_DATA) return e;
    }
    for (;;) {
      HANDLE waits[2] = {readEvent.get(), stopEvent.get()};
      DWORD count = extended && !cancelSent ? 2 : 1;
      if (WaitForMultipleObjects(count, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        cancelSent = true;  // a cancel after the reply left is ignored by the helper: no race
        if (DWORD e = Write(protocol::CancelRequest)) {
          CancelIoEx(pipe.get(), &overlapped);
          GetOverlappedResult(pipe.get(), &overlapped, &got, TRUE);
          return e;
        }
        continue;
      }
      break;
    }
    if (!GetOverlappedResult(pipe.get(), &overlapped, &got, TRUE)) return GetLastError();
    raw.resize(got);
    return 0;
  }
};

Installer::Installer() = default;
Installer::~Installer() { Disconnect(); }

Result Installer::Start(const InstallerOptions& options) {
  Disconnect();
  auto session = std::make_unique<Session>();
  if (!session->readEvent || !session->writeEvent || !session->stopEvent) return Failure(GetLastError());
  // The helper judged is the helper started: one full path for both, no search.
  std::wstring path;
  if (DWORD e = MakeFullHelperPath(options.helperPath.empty() ? PathBesideProgram(kHelperName) : options.helperPath,
                                   path)) {
    return Failure(e);
  }
  if (options.checkLocation) {
    std::wstring why;
    if (DWORD e = CheckHelperLocation(path, why)) {
      Result refused = Failure(e);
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
    return Failure(e);
  }
  DWORD foreign = 0;
  if (DWORD e = OpenHelperPipe(sessionName, session->processId, session->process.get(), options.timeoutMs,
                               FILE_FLAG_OVERLAPPED, session->pipe, foreign)) {
    return Failure(e);
  }
  session_ = std::move(session);
  // A helper without the extension says the request is unknown; this one says its version.
  Result asked = Send(protocol::ExtendedRequest);
  if (asked.code != 0 && asked.reply.empty()) return asked;  // the pipe broke
  session_->extended = asked.reply.compare(0, 9, L"EXTENDED ") == 0;
  return Failure(0, asked.reply);
}

bool Installer::extended() const { return session_ && session_->extended; }
unsigned long Installer::helperProcessId() const { return session_ ? session_->processId : 0; }

Result Installer::Send(const std::wstring& request, const ProgressCallback& progress, const std::stop_token& stop) {
  if (!session_ || !session_->pipe) return Failure(ERROR_INVALID_HANDLE);
  if (stop.stop_requested()) return Failure(ERROR_CANCELLED);
  Session& s = *session_;
  ResetEvent(s.stopEvent.get());
  std::stop_callback onStop(stop, [&s] { SetEvent(s.stopEvent.get()); });
  if (DWORD e = s.Write(request)) return Failure(e);
  bool cancelSent = false;
  std::vector<unsigned char> raw;
  for (;;) {
    if (DWORD e = s.Read(raw, cancelSent)) return Failure(e);
    std::wstring text = ReplyText(raw);
    Progress p;
    if (s.extended && ParseProgress(text, p)) {
      if (progress) progress(p);
      continue;
    }
    return FromReply(text);
  }
}

Result Installer::Copy(const std::wstring& source, const std::wstring& target, const ProgressCallback& progress,
                       const std::stop_token& stop) {
  return Send(MakeRequest(L"Copy", {source, target}), progress, stop);
}

Result Installer::DeleteTree(const std::wstring& path, const ProgressCallback& progress, const std::stop_token& stop) {
  return Send(MakeRequest(L"DeleteDirectory", {path}), progress, stop);
}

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

}  // namespace client
