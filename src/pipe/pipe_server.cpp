#include "pipe/pipe_server.h"

#include "entry/trace.h"
#include "pipe/dispatcher.h"
#include "pipe/starter.h"

namespace {

// The pipe's security: an absolute descriptor whose DACL holds one entry, GENERIC_READ |
// GENERIC_WRITE for INTERACTIVE (S-1-5-4). The SID and ACL storage must outlive the pipe's
// creation, so they live here with the descriptor.
struct PipeSecurity {
  win32::UniqueSid interactive;
  DWORD aclStorage[32];  // DWORD-aligned room for the ACL header and one entry
  SECURITY_DESCRIPTOR descriptor;
};

// 0, or the last-error code of the step that failed.
DWORD BuildPipeSecurity(PipeSecurity& security) {
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  if (!AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0,
                                security.interactive.put())) {
    return GetLastError();
  }
  PACL acl = reinterpret_cast<PACL>(security.aclStorage);
  DWORD aclBytes = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(security.interactive.get());
  if (aclBytes > sizeof(security.aclStorage)) return ERROR_INSUFFICIENT_BUFFER;
  if (!InitializeAcl(acl, aclBytes, ACL_REVISION)) return GetLastError();
  if (!AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE, security.interactive.get())) {
    return GetLastError();
  }
  if (!InitializeSecurityDescriptor(&security.descriptor, SECURITY_DESCRIPTOR_REVISION)) return GetLastError();
  if (!SetSecurityDescriptorDacl(&security.descriptor, TRUE, acl, FALSE)) return GetLastError();
  return 0;
}

// Waits for a client. True when one is connected (also when it came before the wait).
bool WaitForClient(HANDLE pipe) {
  ClientConnected = false;
  if (ConnectNamedPipe(pipe, nullptr)) {
    ClientConnected = true;
    if (TraceEnabled) Trace(L"ConnectNamedPipe succeeded normally\n");
    return true;
  }
  DWORD code = GetLastError();
  if (code == ERROR_PIPE_CONNECTED) {
    ClientConnected = true;
    if (TraceEnabled) Trace(L"*** ConnectNamedPipe failed, errCode = ERROR_PIPE_CONNECTED (already connected -- ?!?)\n");
    return true;
  }
  if (TraceEnabled) {
    if (code == ERROR_IO_PENDING) {
      Trace(L"*** ConnectNamedPipe failed, errCode = ERROR_IO_PENDING\n");
    } else {
      Trace(L"*** ConnectNamedPipe failed, unknown errCode: %d (%08x)\n", static_cast<int>(code), code);
    }
  }
  return false;
}

// Only the process that started us is served; anyone else is dropped unread.
bool IsStarter(HANDLE pipe, const StarterProcess& starter) {
  ULONG clientId = 0;
  if (!GetNamedPipeClientProcessId(pipe, &clientId)) clientId = 0;
  if (starter.id != 0 && clientId == starter.id) return true;
  if (TraceEnabled) {
    Trace(L"*** Refused pipe client: process %u is not the starting process %u\n", static_cast<unsigned>(clientId),
          static_cast<unsigned>(starter.id));
  }
  return false;
}

}  // namespace

void FormRequestText(const wchar_t* message, DWORD bytesRead, std::wstring& text) {
  std::size_t units = bytesRead / sizeof(wchar_t);
  std::size_t length = 0;
  while (length < units && message[length] != L'\0') ++length;
  text.assign(message, length);
}

void ServeClient(win32::UniqueHandle pipe) {
  wchar_t request[PipeBufferBytes / sizeof(wchar_t)];
  std::wstring text;
  std::wstring reply;
  text.reserve(PipeBufferBytes / sizeof(wchar_t));
  reply.reserve(MaxReplyUnits + 1);

  while (ClientConnected) {
    DWORD bytesRead = 0;
    BOOL ok = ReadFile(pipe.get(), request, PipeBufferBytes, &bytesRead, nullptr);
    if (!ok || bytesRead == 0) {
      DWORD code = GetLastError();
      if (TraceEnabled) Trace(L"*** ReadFile failed, errCode = %d (%08x)\n", static_cast<int>(code), code);
      break;
    }
    FormRequestText(request, bytesRead, text);

    if (!HandleRequest(text, bytesRead, reply) || !ClientConnected) break;

    DWORD bytes = static_cast<DWORD>((reply.size() + 1) * sizeof(wchar_t));
    DWORD written = 0;
    if (!WriteFile(pipe.get(), reply.c_str(), bytes, &written, nullptr) || written != bytes) {
      DWORD code = GetLastError();
      if (TraceEnabled) Trace(L"*** WriteFile failed, errCode = %d (%08x)\n", static_cast<int>(code), code);
      break;
    }
    FlushFileBuffers(pipe.get());
  }
  FlushFileBuffers(pipe.get());
  DisconnectNamedPipe(pipe.get());
  pipe.reset();
}

int RunPipeServer() {
  StarterProcess starter = FindStarterProcess();

  PipeSecurity security;
  if (DWORD code = BuildPipeSecurity(security); code != 0) {
    if (TraceEnabled) {
      Trace(L"*** ERROR:  InitializeSecurityDescriptor failed, err = %d (%08x)\n", static_cast<int>(code), code);
    }
    return 1;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), &security.descriptor, TRUE};

  win32::UniqueHandle pipe(CreateNamedPipeW(PipeName, PIPE_ACCESS_DUPLEX,
                                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                            PIPE_UNLIMITED_INSTANCES, /*out*/ PipeBufferBytes, /*in*/ PipeBufferBytes,
                                            /*timeout*/ 0, &attributes));
  if (!pipe) {
    if (TraceEnabled) Trace(L"*** ERROR:  CreateNamedPipe failed\n");
    return 1;
  }
  if (TraceEnabled) Trace(L"CreateNamedPipe succeeded\n");

  while (WaitForClient(pipe.get())) {
    if (IsStarter(pipe.get(), starter)) {
      ServeClient(std::move(pipe));
      return 0;
    }
    DisconnectNamedPipe(pipe.get());
  }
  return 0;
}
