#include "win32/late_bound.h"

#include <cwchar>

namespace win32 {

namespace {

// Loads a DLL from the system directory only: an elevated process must never pick one up from
// its current or its own directory. The module stays loaded for the life of the process.
HMODULE LoadSystemLibrary(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  UINT length = GetSystemDirectoryW(path, MAX_PATH);
  std::size_t nameLength = std::wcslen(name);
  if (length == 0 || length + 1 + nameLength >= MAX_PATH) return nullptr;
  path[length] = L'\\';
  std::wmemcpy(path + length + 1, name, nameLength + 1);
  return LoadLibraryW(path);
}

template <class Function>
Function FindFunction(const wchar_t* dll, const char* name) {
  HMODULE module = LoadSystemLibrary(dll);
  if (!module) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

LPWSTR* SplitCommandLine(LPCWSTR text, int* count) {
  using Split = LPWSTR*(WINAPI*)(LPCWSTR, int*);
  static Split split = [] {
    Split found = FindFunction<Split>(L"shcore.dll", "CommandLineToArgvW");
    return found ? found : FindFunction<Split>(L"shell32.dll", "CommandLineToArgvW");
  }();
  if (!split) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return split(text, count);
}

bool RunsUnderWow64() {
  using Ask = BOOL(WINAPI*)(HANDLE, PBOOL);
  static Ask ask = [] {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");  // in every process, never unloaded
    return kernel32 ? reinterpret_cast<Ask>(reinterpret_cast<void*>(GetProcAddress(kernel32, "IsWow64Process")))
                    : nullptr;
  }();
  BOOL wow64 = FALSE;
  if (ask) ask(GetCurrentProcess(), &wow64);  // a failed call leaves FALSE
  return wow64 == TRUE;
}

LRESULT SendMessageWithTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                               PDWORD_PTR result) {
  using Send = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM, UINT, UINT, PDWORD_PTR);
  static Send send = FindFunction<Send>(L"user32.dll", "SendMessageTimeoutW");
  return send ? send(window, message, wParam, lParam, flags, timeoutMs, result) : 0;
}

}  // namespace win32
