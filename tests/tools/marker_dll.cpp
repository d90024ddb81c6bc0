// A DLL that stands in for a planted one: loaded into a process, it leaves a file named after
// itself and the process ID in the folder that PI_MARKER_DIR names, and does nothing else.
#include <windows.h>

#include <cwchar>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t dir[MAX_PATH], name[MAX_PATH], path[3 * MAX_PATH];
  if (!GetEnvironmentVariableW(L"PI_MARKER_DIR", dir, MAX_PATH)) return TRUE;
  DWORD n = GetModuleFileNameW(self, name, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return TRUE;
  const wchar_t* base = std::wcsrchr(name, L'\\');
  base = base ? base + 1 : name;
  std::swprintf(path, 3 * MAX_PATH, L"%ls\\%ls.%lu", dir, base, GetCurrentProcessId());
  // Closed by hand: the DLL is built alone, without the shared owners, to stay a plain stand-in.
  HANDLE marker = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
  return TRUE;
}
