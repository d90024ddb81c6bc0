// Shell and window functions taken from their system DLLs on first use. Importing shell32 and
// user32 would load them, and the graphics libraries they pull in, before the helper can create
// its pipe: tens of milliseconds of start-up spent on code that only the word split and one
// command need.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <string>

namespace win32 {

// Loads a DLL from the system directory only, its own dependencies too (LOAD_LIBRARY_SEARCH_
// SYSTEM32; on a system without that flag, by its full path). The module stays loaded for the
// life of the process. Null with the last error set when it cannot be had.
HMODULE LoadSystemLibrary(const wchar_t* name);

// Restricts every later DLL search of this process (LoadLibrary and the loader's resolution of
// a loaded DLL's own imports) to the system directory: SetDefaultDllDirectories with
// LOAD_LIBRARY_SEARCH_SYSTEM32, taken from kernel32.dll, which older systems do not export. Call
// it first thing. False where it cannot be had.
bool RestrictDllSearch();

// Asks for the platform's guard against links that unprivileged users made
// (SetProcessMitigationPolicy with ProcessRedirectionTrustPolicy, EnforceRedirectionTrust; Windows
// 10 22H2 and 11), taken from kernel32.dll, which older systems do not export. Call it first
// thing, before any file work. False where it cannot be had or is refused: not an error, the
// helper's own checks stand either way.
bool EnforceRedirectionTrust();
// CommandLineToArgvW: from shcore.dll where it lives (Windows 8 on), else from shell32.dll.
// Null with the last error set when neither can be had.
LPWSTR* SplitCommandLine(LPCWSTR text, int* count);
// True when the process runs under Wine, whose ntdll exports wine_get_version. Where Wine's
// platform calls differ from Windows' in a way the caller must allow for (an open of a link "as
// itself" follows it there), the caller asks this, and says why.
bool RunningUnderWine();
// IsWow64Process from kernel32.dll, which older systems do not export. True only when it exists
// and says that this is a 32-bit process on 64-bit Windows.
bool RunsUnderWow64();
// ShellExecuteExW from shell32.dll; FALSE with ERROR_PROC_NOT_FOUND when it cannot be had.
BOOL ShellExecuteWithInfo(SHELLEXECUTEINFOW* info);
// BCryptGenRandom from bcrypt.dll with the system's preferred generator. False when it fails
// or cannot be had.
bool FillRandom(void* buffer, ULONG size);
// `bytes` random bytes from the system's generator, as lowercase hex digits; empty when it fails.
std::wstring RandomHex(ULONG bytes);
// SendMessageTimeoutW from user32.dll; 0 when it cannot be had.
LRESULT SendMessageWithTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                               PDWORD_PTR result);

}  // namespace win32
