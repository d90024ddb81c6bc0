// What every client of the helper's pipe needs, typed or not: starting the helper, reaching its
// own pipe instance and no other server's, and reading replies. Part of the shipped library, but
// not of its installed header.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "plugin_installer/client.h"
#include "protocol/pipe_protocol.h"
#include "win32/unique.h"

namespace plugin_installer {

constexpr const wchar_t* kPipeName = protocol::PipeName;
constexpr DWORD kMaxMessageBytes = protocol::MaxMessageBytes;
// The rights a client asks for: read and write. Not GENERIC_WRITE, which includes the right to
// create pipe instances that the helper's access list grants only to administrators.
constexpr DWORD kClientAccess = protocol::ClientAccess;
// The pipe could not be opened because the helper it was to reach ended first.
constexpr DWORD kHelperEnded = ERROR_PROCESS_ABORTED;

// A name for a session's own pipe, the text after the helper's "-session:" word: this
// process's ID and 128 random bits (empty when the system's generator fails).
std::wstring MakeSessionName();
// The pipe that a helper given "-session:NAME" serves.
std::wstring SessionPipeName(const std::wstring& session);

// Opens the pipe of the server process `serverId` (0: whichever server listens), in message
// mode: the session's own name (when `session` is not empty), else or also the well-known one.
// The well-known name is shared by every instance, so a connection that reaches another process
// (a stale helper, another application's helper, a squatter) is kept unused while the open is
// tried again, and closed at the end. Tries until timeoutMs. 0; kHelperEnded when
// `serverProcess` ended first; or the last attempt's error code, with `foreignId` the last
// server refused (0 when none was).
DWORD OpenHelperPipe(const std::wstring& session, DWORD serverId, HANDLE serverProcess, DWORD timeoutMs, DWORD flags,
                     win32::UniqueHandle& pipe, DWORD& foreignId);

// Startup information for a new process: this process's standard handles, and no other of its
// handles (an inheritable file, pipe or token of the application's never reaches the elevated
// helper): they are passed in a handle list (PROC_THREAD_ATTRIBUTE_HANDLE_LIST) where `standard`
// is set. `parent`, where given, is named the new process's parent
// (PROC_THREAD_ATTRIBUTE_PARENT_PROCESS); that is for the tests' stand-in parents only.
class ChildStartup {
 public:
  explicit ChildStartup(bool standard, HANDLE parent = nullptr);
  ~ChildStartup();
  ChildStartup(const ChildStartup&) = delete;
  ChildStartup& operator=(const ChildStartup&) = delete;
  STARTUPINFOW* info() { return &info_.StartupInfo; }
  // CreateProcessW's bInheritHandles: TRUE only with handles in the list.
  BOOL inherit() const { return inheritAll_ || !inherited_.empty() ? TRUE : FALSE; }
  // CreateProcessW's creation flags for the attributes.
  DWORD flags() const { return info_.lpAttributeList ? EXTENDED_STARTUPINFO_PRESENT : 0; }

 private:
  HANDLE parent_;
  bool inheritAll_ = false;
  std::vector<HANDLE> inherited_;
  std::vector<unsigned char> storage_;
  STARTUPINFOEXW info_{};
};

// Starts the helper at exePath, a full path (no search): through the elevation prompt
// (ShellExecuteExW "runas"), or plainly, sharing this process's standard handles and no other.
// 0 or the last error code.
DWORD StartHelperProcess(const std::wstring& exePath, const std::wstring& arguments, bool elevated,
                         win32::UniqueHandle& process, DWORD& processId);

// The decision on one security descriptor: true when an account other than Administrators,
// SYSTEM and TrustedInstaller may replace or alter the object (or, on a folder, what it holds),
// owns it, or when there is no access list at all; `account` and `right` then say who and what.
bool FindUntrustedChanger(PSECURITY_DESCRIPTOR descriptor, bool folder, std::wstring& account, std::wstring& right);
// Judges the helper's file and every folder above it up to the drive's root. 0 when only
// trusted accounts can change them; else ERROR_ACCESS_DENIED (or the error that kept an access
// list from being read) with `why` naming the path, the account and the right.
DWORD CheckHelperLocation(const std::wstring& exePath, std::wstring& why);

// The system's words for a code, without the line end.
std::wstring SystemMessage(int code);
// A result of this origin with the code's words.
Result MakeResult(int code, Origin origin, std::wstring reply = {});

// The reply text of a raw reply message: the units before the first NUL.
std::wstring ReplyText(const std::vector<unsigned char>& raw);

// The one full path of the helper to judge and to start, resolved once against the current
// directory. 0 or the error code.
DWORD MakeFullHelperPath(const std::wstring& path, std::wstring& full);
// The full path of a file beside the running program.
std::wstring PathBesideProgram(const std::wstring& fileName);

}  // namespace plugin_installer
