// Reading a whole file through one buffer.
#pragma once

#include <windows.h>

#include "win32/last_error.h"

namespace win32 {

// Reads `file` from where it stands to its end through `buffer`, handing each piece to `take`,
// which answers 0 to go on or a code that stops the read. A read that fails answers its code
// (never 0), so a read cut off is never taken for the file's end.
template <typename Take>
DWORD ReadToEnd(HANDLE file, char* buffer, DWORD size, Take take) {
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, size, &got, nullptr)) return LastError();
    if (got == 0) return 0;
    if (const DWORD code = take(buffer, got)) return code;
  }
}

}  // namespace win32
