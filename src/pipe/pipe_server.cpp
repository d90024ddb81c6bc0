#include "pipe/pipe_server.h"

#include "pipe/connection.h"
#include "pipe/dispatcher.h"
#include "pipe/starter.h"
#include "trace/trace.h"
#include "win32/last_error.h"

namespace {

// How long a refused or vanished client's instance stays unlistened before the next wait. All
// instances of the pipe share one name, so a client that reached the wrong helper retries; in this
// pause its retry can only reach another helper's instance, not ours again (docs/ROBUSTNESS.md
// says what Wine does here).
constexpr DWORD RelistenPauseMs = 50;

// The pipe's security: an absolute descriptor whose DACL allows the interactive users (S-1-5-4)
// to read and write, but not to add instances of the pipe (FILE_CREATE_PIPE_INSTANCE, which
// GENERIC_WRITE would include), and allows the administrators (S-1-5-32-544) everything, so that a
// second elevated helper can still create its own instance. The SID and ACL storage must outlive
// the pipe's creation, so they live here with the descriptor.
struct PipeSecurity {
  win32::UniqueSid interactive;
  win32::UniqueSid administrators;
  DWORD aclStorage[32];  // DWORD-aligned room for the ACL header and two entries
  SECURITY_DESCRIPTOR descriptor;
};

// 0, or the last-error code of the step that failed, with that step's name.
DWORD BuildPipeSecurity(PipeSecurity& security, const wchar_t*& step) {
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  step = L"AllocateAndInitializeSid";
  if (!AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0,
                                security.interactive.put()) ||
      !AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                security.administrators.put())) {
    return win32::LastError();
  }
  PACL acl = reinterpret_cast<PACL>(security.aclStorage);
  const DWORD aceBytes = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
  DWORD aclBytes = sizeof(ACL) + aceBytes + GetLengthSid(security.interactive.get()) + aceBytes +
                   GetLengthSid(security.administrators.get());
  step = L"InitializeAcl";
  if (aclBytes > sizeof(security.aclStorage)) return ERROR_INSUFFICIENT_BUFFER;
  if (!InitializeAcl(acl, aclBytes, ACL_REVISION)) return win32::LastError();
  step = L"AddAccessAllowedAce";
  if (!AddAccessAllowedAce(acl, ACL_REVISION, protocol::ClientRights, security.interactive.get()))
    return win32::LastError();
  if (!AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, security.administrators.get()))
    return win32::LastError();
  step = L"InitializeSecurityDescriptor";
  if (!InitializeSecurityDescriptor(&security.descriptor, SECURITY_DESCRIPTOR_REVISION)) return win32::LastError();
  step = L"SetSecurityDescriptorDacl";
  if (!SetSecurityDescriptorDacl(&security.descriptor, TRUE, acl, FALSE)) return win32::LastError();
  return 0;
}

enum class WaitResult { Connected, ClientGone, StarterEnded, Failed };

// Listens for a client while watching the starting process. Traces the wait's line.
WaitResult WaitForClient(HANDLE pipe, HANDLE event, HANDLE starter) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD code = ConnectNamedPipe(pipe, &overlapped) ? 0 : win32::LastError();
  if (code == ERROR_IO_PENDING) {
    HANDLE waitOn[2] = {event, starter};
    DWORD woke = WaitForMultipleObjects(2, waitOn, FALSE, INFINITE);
    if (woke != WAIT_OBJECT_0) {
      DWORD waitError = GetLastError();
      // The kernel writes to the OVERLAPPED until the cancelled call has ended.
      CancelIo(pipe);
      DWORD ignored = 0;
      GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
      if (woke == WAIT_OBJECT_0 + 1) return WaitResult::StarterEnded;
      // Not the starter's end: the wait itself failed, and nothing can be watched any more.
      if (TraceEnabled) {
        Trace(L"*** The wait for a client failed, errCode = %d (%08x)\n", static_cast<int>(waitError), waitError);
      }
      return WaitResult::Failed;
    }
    DWORD ignored = 0;
    code = GetOverlappedResult(pipe, &overlapped, &ignored, FALSE) ? 0 : win32::LastError();
  }

  if (code == 0) {
    if (TraceEnabled) Trace(L"ConnectNamedPipe succeeded normally\n");
    return WaitResult::Connected;
  }
  if (code == ERROR_PIPE_CONNECTED) {
    if (TraceEnabled)
      Trace(L"*** ConnectNamedPipe failed, errCode = ERROR_PIPE_CONNECTED (already connected -- ?!?)\n");
    return WaitResult::Connected;
  }
  if (TraceEnabled) Trace(L"*** ConnectNamedPipe failed, unknown errCode: %d (%08x)\n", static_cast<int>(code), code);
  // A client that opened the pipe and closed it again before the wait: nobody to serve yet.
  if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE) return WaitResult::ClientGone;
  return WaitResult::Failed;
}

// Only the process that started us is served; anyone else is dropped unread.
bool IsStarter(HANDLE pipe, const StarterProcess& starter) {
  ULONG clientId = 0;
  if (!GetNamedPipeClientProcessId(pipe, &clientId)) clientId = 0;
  if (starter.handle && clientId == starter.id) return true;
  if (TraceEnabled) {
    Trace(L"*** Refused pipe client: process %u is not the starting process %u\n", static_cast<unsigned>(clientId),
          static_cast<unsigned>(starter.id));
  }
  return false;
}

void TraceStarterEnded(const StarterProcess& starter) {
  if (TraceEnabled) {
    Trace(L"*** The starting process %u has ended: nobody is left to serve\n", static_cast<unsigned>(starter.id));
  }
}

void TraceReadFailed(DWORD code) {
  if (TraceEnabled) Trace(L"*** ReadFile failed, errCode = %d (%08x)\n", static_cast<int>(code), code);
}

// Runs a long command under the watch. False when the connection ends without its reply:
// nobody is left to take the reply of a command that a vanished client or starter stopped, and
// the connection ends with the lines it always ends with.
bool RunLongCommand(Connection& connection, const ParsedRequest& parsed, const StarterProcess& starter,
                    std::wstring& reply, std::vector<std::wstring>& notes) {
  switch (connection.RunWatched(parsed, reply, notes)) {
    case WorkEnd::Done:
      return true;
    case WorkEnd::ClientGone:
    case WorkEnd::ProtocolError:
      if (connection.readError() != 0) TraceReadFailed(connection.readError());
      return false;
    case WorkEnd::StarterEnded:
      TraceStarterEnded(starter);
      return false;
    case WorkEnd::Disconnect:
      return false;
  }
  return false;
}

// The notes, then the reply. False, with the trace line, when a write fails.
bool WriteAnswer(Connection& connection, const std::vector<std::wstring>& notes, const std::wstring& reply) {
  bool written = true;
  for (const std::wstring& note : notes) written = written && connection.WriteReply(note);
  if (written && connection.WriteReply(reply)) return true;
  DWORD code = GetLastError();
  if (TraceEnabled) Trace(L"*** WriteFile failed, errCode = %d (%08x)\n", static_cast<int>(code), code);
  return false;
}

void ServeClient(win32::UniqueHandle pipe, const StarterProcess& starter) {
  Connection connection(std::move(pipe), starter.handle.get());
  std::wstring text;
  std::wstring reply;
  std::vector<std::wstring> notes;
  text.reserve(protocol::MaxMessageBytes / sizeof(wchar_t));
  reply.reserve(protocol::MaxReplyUnits + 1);

  for (;;) {
    DWORD bytesRead = 0;
    if (!connection.Read(bytesRead)) {
      TraceReadFailed(GetLastError());
      return;
    }
    // An empty message ends the connection too. The read succeeded, so the thread's last error
    // says nothing about it: the line names the empty message's own code.
    if (bytesRead == 0) {
      TraceReadFailed(ERROR_NO_DATA);
      return;
    }
    FormRequestText(connection.message(), bytesRead, text);

    ParsedRequest parsed = ParseRequest(text, bytesRead, connection.extended);
    notes.clear();
    switch (parsed.next) {
      case Next::EndConnection:  // "Disconnect": no reply
        return;
      case Next::Nothing:
        continue;
      case Next::StartExtended:
        connection.extended = true;
        reply = parsed.reply;
        break;
      case Next::Reply:
        reply = parsed.reply;
        break;
      case Next::Run:
        if (!parsed.longWork) {
          reply = RunCommand(parsed, nullptr);
        } else if (!RunLongCommand(connection, parsed, starter, reply, notes)) {
          return;
        }
        break;
    }
    if (!WriteAnswer(connection, notes, reply)) return;
  }
}

}  // namespace

bool IsSessionName(const std::wstring& session, DWORD starter) {
  std::wstring id = std::to_wstring(starter) + L'.';
  if (session.size() != id.size() + protocol::SessionRandomDigits || session.compare(0, id.size(), id) != 0) {
    return false;
  }
  for (std::size_t i = id.size(); i < session.size(); ++i) {
    wchar_t c = session[i];
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  }
  return true;
}

namespace {

// Makes the helper's pipe (its session's own, where there is one), with its trace lines. False
// when it cannot be made.
bool CreateHelperPipe(const std::optional<std::wstring>& session, const StarterProcess& starter,
                      win32::UniqueHandle& pipe) {
  PipeSecurity security;
  const wchar_t* step = L"";
  if (DWORD code = BuildPipeSecurity(security, step); code != 0) {
    // One line for every step of the descriptor; the step that failed is named after it.
    if (TraceEnabled) {
      Trace(L"*** ERROR:  InitializeSecurityDescriptor failed, err = %d (%08x), at %s\n", static_cast<int>(code), code,
            step);
    }
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), &security.descriptor, TRUE};
  // A session's name is the client's own: it holds the starter's ID, and the pipe is made as its
  // first instance or not at all, so that nobody who made the name before can share it.
  std::wstring name = protocol::PipeName;
  DWORD firstInstance = 0;
  if (session) {
    if (!IsSessionName(*session, starter.id)) {
      if (TraceEnabled) Trace(L"*** ERROR:  the session pipe's name is not in form: %s\n", session->c_str());
      return false;
    }
    name = name + L'.' + *session;
    firstInstance = FILE_FLAG_FIRST_PIPE_INSTANCE;
  }
  pipe.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | firstInstance,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              PIPE_UNLIMITED_INSTANCES, /*out*/ protocol::MaxMessageBytes,
                              /*in*/ protocol::MaxMessageBytes,
                              /*timeout*/ 0, &attributes));
  if (!pipe) {
    if (TraceEnabled) Trace(L"*** ERROR:  CreateNamedPipe failed\n");
    return false;
  }
  if (TraceEnabled) Trace(L"CreateNamedPipe succeeded\n");
  return true;
}

// Waits for the starter's client, refusing any other, and serves it. 0 at every end but a
// failure to wait.
int ServeTheStarter(win32::UniqueHandle pipe, HANDLE event, const StarterProcess& starter) {
  for (;;) {
    switch (WaitForClient(pipe.get(), event, starter.handle.get())) {
      case WaitResult::Connected:
        if (IsStarter(pipe.get(), starter)) {
          ServeClient(std::move(pipe), starter);
          return 0;
        }
        break;
      case WaitResult::ClientGone:
        break;
      case WaitResult::StarterEnded:
        TraceStarterEnded(starter);
        return 0;
      case WaitResult::Failed:
        return 0;
    }
    DisconnectNamedPipe(pipe.get());
    if (WaitForSingleObject(starter.handle.get(), RelistenPauseMs) == WAIT_OBJECT_0) {
      TraceStarterEnded(starter);
      return 0;
    }
  }
}

}  // namespace

int RunPipeServer(const std::optional<std::wstring>& session) {
  // Without the process that started us there is nobody to serve: a pipe would wait for ever.
  StarterProcess starter = FindStarterProcess();
  if (!starter.handle) {
    if (TraceEnabled) {
      Trace(L"*** No starting process to serve: process %u has ended or cannot be opened\n",
            static_cast<unsigned>(starter.id));
    }
    return 1;
  }
  win32::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  win32::UniqueHandle pipe;
  if (!event) {
    if (TraceEnabled) Trace(L"*** ERROR:  CreateNamedPipe failed\n");
    return 1;
  }
  if (!CreateHelperPipe(session, starter, pipe)) return 1;
  return ServeTheStarter(std::move(pipe), event.get(), starter);
}
