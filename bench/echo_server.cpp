// The floor the helper is measured against: a GUI program built like the helper that creates
// the helper's pipe with the same parameters and access list (but blocking, not overlapped),
// serves one client and answers each message with its own text plus one NUL, flushing after
// each reply as the helper does.
// With "-startOnly" it answers nothing: it creates the pipe, waits for the one client and ends
// when that client goes, the trivial program for start-up timing. "-loadShell32" first loads
// shell32.dll (with what it pulls in), the DLL the helper needs for its first call;
// "-loadShcore" instead splits its command line with CommandLineToArgvW from shcore.dll, which
// exports the same function without pulling in user32 and gdi32.
#include <windows.h>

#include <cwchar>

#include "protocol/pipe_protocol.h"
#include "win32/unique.h"

namespace {

constexpr DWORD kBufferBytes = protocol::MaxMessageBytes;

// The helper's access list: read and write for INTERACTIVE, everything for the administrators.
struct Security {
  win32::UniqueSid interactive, administrators;
  DWORD aclStorage[32];
  SECURITY_DESCRIPTOR descriptor;
};

bool BuildSecurity(Security& s) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  if (!AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, s.interactive.put()) ||
      !AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                s.administrators.put())) {
    return false;
  }
  PACL acl = reinterpret_cast<PACL>(s.aclStorage);
  const DWORD aceBytes = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
  DWORD aclBytes =
      sizeof(ACL) + aceBytes + GetLengthSid(s.interactive.get()) + aceBytes + GetLengthSid(s.administrators.get());
  if (aclBytes > sizeof(s.aclStorage)) return false;
  return InitializeAcl(acl, aclBytes, ACL_REVISION) &&
         AddAccessAllowedAce(acl, ACL_REVISION, protocol::ClientRights, s.interactive.get()) &&
         AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, s.administrators.get()) &&
         InitializeSecurityDescriptor(&s.descriptor, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&s.descriptor, TRUE, acl, FALSE);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
  const bool echo = !(commandLine && std::wcsstr(commandLine, L"-startOnly"));
  if (commandLine && std::wcsstr(commandLine, L"-loadShell32") && !LoadLibraryW(L"shell32.dll")) return 1;
  if (commandLine && std::wcsstr(commandLine, L"-loadShcore")) {
    HMODULE shcore = LoadLibraryW(L"shcore.dll");
    using Split = LPWSTR*(WINAPI*)(LPCWSTR, int*);
    auto split = shcore ? reinterpret_cast<Split>(reinterpret_cast<void*>(GetProcAddress(shcore, "CommandLineToArgvW")))
                        : nullptr;
    int words = 0;
    win32::UniqueLocal<LPWSTR*> list(split ? split(commandLine, &words) : nullptr);
    if (!list) return 1;
  }
  Security security;
  if (!BuildSecurity(security)) return 1;
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), &security.descriptor, TRUE};
  win32::UniqueHandle owned(CreateNamedPipeW(
      protocol::PipeName, PIPE_ACCESS_DUPLEX,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
      /*out*/ kBufferBytes, /*in*/ kBufferBytes, /*timeout*/ 0, &attributes));
  if (!owned) return 1;
  HANDLE pipe = owned.get();
  if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 0;

  static wchar_t request[kBufferBytes / sizeof(wchar_t)];
  static wchar_t reply[kBufferBytes / sizeof(wchar_t)];
  static const wchar_t kDisconnect[] = L"Disconnect";
  for (;;) {
    DWORD bytesRead = 0;
    if (!ReadFile(pipe, request, kBufferBytes, &bytesRead, nullptr) || bytesRead == 0) break;
    DWORD units = bytesRead / sizeof(wchar_t);
    DWORD length = 0;
    while (length < units && request[length] != L'\0') ++length;
    if (length == 10 && std::wmemcmp(request, kDisconnect, 10) == 0) break;
    if (!echo) continue;
    if (length > kBufferBytes / sizeof(wchar_t) - 1) length = kBufferBytes / sizeof(wchar_t) - 1;  // room for the NUL
    std::wmemcpy(reply, request, length);
    reply[length] = L'\0';
    DWORD bytes = (length + 1) * sizeof(wchar_t), written = 0;
    if (!WriteFile(pipe, reply, bytes, &written, nullptr) || written != bytes) break;
    FlushFileBuffers(pipe);
  }
  FlushFileBuffers(pipe);
  DisconnectNamedPipe(pipe);
  return 0;
}
