#include "pipe/starter.h"

#include <tlhelp32.h>

#include <utility>

namespace {

DWORD FindParentProcessId() {
  win32::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
  }
  return 0;
}

bool GetCreationTime(HANDLE process, ULONGLONG& time) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
  time = (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return true;
}

}  // namespace

StarterProcess FindStarterProcess() {
  StarterProcess starter;
  starter.id = FindParentProcessId();
  if (starter.id == 0) return starter;

  win32::UniqueHandle parent(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, starter.id));
  if (!parent) return starter;

  // A parent younger than we are is a stranger that inherited a dead parent's ID; one that has
  // already ended, though some handle keeps it known, will never connect either.
  ULONGLONG parentCreated = 0, selfCreated = 0;
  if (GetCreationTime(parent.get(), parentCreated) && GetCreationTime(GetCurrentProcess(), selfCreated) &&
      parentCreated > selfCreated) {
    return starter;
  }
  if (WaitForSingleObject(parent.get(), 0) == WAIT_OBJECT_0) return starter;
  starter.handle = std::move(parent);
  return starter;
}
