// Shell and window functions taken from their system DLLs on first use. Importing shell32 and
// user32 would load them, and the graphics libraries they pull in, before the helper can create
// its pipe: tens of milliseconds of start-up spent on code that only the word split and one
// command need.
#pragma once

#include <windows.h>

namespace win32 {

// CommandLineToArgvW: from shcore.dll where it lives (Windows 8 on), else from shell32.dll.
// Null with the last error set when neither can be had.
LPWSTR* SplitCommandLine(LPCWSTR text, int* count);
// IsWow64Process from kernel32.dll, which older systems do not export. True only when it exists
// and says that this is a 32-bit process on 64-bit Windows.
bool RunsUnderWow64();
// SendMessageTimeoutW from user32.dll; 0 when it cannot be had.
LRESULT SendMessageWithTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                               PDWORD_PTR result);

}  // namespace win32
