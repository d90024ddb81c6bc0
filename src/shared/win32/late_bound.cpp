/*
 * Finds system functions by name at run time, so a missing DLL or export becomes a failed result
 * instead of a process that cannot start. Functions of kernel32 and ntdll are looked up in the
 * modules already loaded; the rest go through LoadSystemLibrary and FindFunction. The two
 * process-wide restrictions look theirs up on each call. The other lookups keep their outcome in a
 * function-local static, so a failed one is remembered too and not tried again.
 */
#include "win32/late_bound.h"

#include <cwchar>

namespace win32 {

// An elevated process must never pick a DLL up from its current or its own directory, nor let
// the DLL's own dependencies be found there. A system without the search flags (Windows 7
// before KB2533623) refuses them with ERROR_INVALID_PARAMETER; the full path then names the DLL
// itself at least.
HMODULE LoadSystemLibrary(const wchar_t* name) {
  if (HMODULE module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return module;
  if (GetLastError() != ERROR_INVALID_PARAMETER) return nullptr;
  wchar_t path[MAX_PATH];
  UINT length = GetSystemDirectoryW(path, MAX_PATH);
  std::size_t nameLength = std::wcslen(name);
  // The length leaves out the NUL, so the sum must stay below MAX_PATH to leave room for it: 19
  // units of directory, a backslash and the 10 of "bcrypt.dll" make 30. If the buffer was too
  // small, the length is the size needed, which this test refuses as well.
  if (length == 0 || length + 1 + nameLength >= MAX_PATH) return nullptr;
  path[length] = L'\\';
  std::wmemcpy(path + length + 1, name, nameLength + 1);
  return LoadLibraryW(path);
}

namespace {

template <class Function>
Function FindFunction(const wchar_t* dll, const char* name) {
  HMODULE module = LoadSystemLibrary(dll);
  if (!module) return nullptr;
  // The module is never freed, so callers may keep this pointer in a static.
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

bool RestrictDllSearch() {
  using Restrict = BOOL(WINAPI*)(DWORD);
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");  // in every process, never unloaded
  auto setDirectories =
      kernel32
          ? reinterpret_cast<Restrict>(reinterpret_cast<void*>(GetProcAddress(kernel32, "SetDefaultDllDirectories")))
          : nullptr;
  return setDirectories && setDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

bool EnforceRedirectionTrust() {
  using SetPolicy = BOOL(WINAPI*)(int, PVOID, SIZE_T);
  constexpr int kProcessRedirectionTrustPolicy = 16;     // PROCESS_MITIGATION_POLICY
  constexpr DWORD kEnforceRedirectionTrust = 0x1;        // PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY's first flag
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");  // in every process, never unloaded
  auto setPolicy =
      kernel32
          ? reinterpret_cast<SetPolicy>(reinterpret_cast<void*>(GetProcAddress(kernel32, "SetProcessMitigationPolicy")))
          : nullptr;
  DWORD flags = kEnforceRedirectionTrust;
  return setPolicy && setPolicy(kProcessRedirectionTrustPolicy, &flags, sizeof(flags));
}

LPWSTR* SplitCommandLine(LPCWSTR text, int* count) {
  using Split = LPWSTR*(WINAPI*)(LPCWSTR, int*);
  static Split split = [] {
    // A null result covers both a missing DLL and a DLL without the export, so either case moves
    // on to shell32.
    Split found = FindFunction<Split>(L"shcore.dll", "CommandLineToArgvW");
    return found ? found : FindFunction<Split>(L"shell32.dll", "CommandLineToArgvW");
  }();
  if (!split) {
    // Set on every call, because the lookup ran only once and a later call would otherwise leave
    // an unrelated code behind.
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return split(text, count);
}

bool RunningUnderWine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");  // in every process, never unloaded
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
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

BOOL ShellExecuteWithInfo(SHELLEXECUTEINFOW* info) {
  using Execute = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);
  static Execute execute = FindFunction<Execute>(L"shell32.dll", "ShellExecuteExW");
  if (!execute) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return execute(info);
}

bool FillRandom(void* buffer, ULONG size) {
  using Generate = LONG(WINAPI*)(void*, PUCHAR, ULONG, ULONG);
  constexpr ULONG kSystemPreferred = 0x00000002;  // BCRYPT_USE_SYSTEM_PREFERRED_RNG
  static Generate generate = FindFunction<Generate>(L"bcrypt.dll", "BCryptGenRandom");
  // An NTSTATUS that is not negative means success. The system-preferred flag requires the null
  // algorithm handle.
  return generate && generate(nullptr, static_cast<PUCHAR>(buffer), size, kSystemPreferred) >= 0;
}

std::wstring RandomHex(ULONG bytes) {
  std::string raw(bytes, '\0');
  if (!FillRandom(raw.data(), bytes)) return {};
  static const wchar_t kHex[] = L"0123456789abcdef";
  std::wstring hex;
  for (char c : raw) {
    // Where char is signed, a byte such as 0xf0 would be negative and index before the table. As
    // unsigned it gives "f0", and 16 bytes give 32 digits.
    auto byte = static_cast<unsigned char>(c);
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xf];
  }
  return hex;
}

LRESULT SendMessageWithTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                               PDWORD_PTR result) {
  using Send = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM, UINT, UINT, PDWORD_PTR);
  static Send send = FindFunction<Send>(L"user32.dll", "SendMessageTimeoutW");
  // The platform call also answers 0 for a failure or a timeout, so the result alone does not tell
  // a caller which case it was.
  return send ? send(window, message, wParam, lParam, flags, timeoutMs, result) : 0;
}

}  // namespace win32
