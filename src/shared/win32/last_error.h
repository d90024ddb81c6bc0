// The code of a platform call that failed.
#pragma once

#include <windows.h>

namespace win32 {

// The calling thread's last error, read after a call that reported failure. Never 0: a failure
// that left no code (the documentation promises one; not every implementation keeps the promise)
// must not read as success, so it becomes ERROR_FUNCTION_FAILED.
inline DWORD LastError() {
  const DWORD code = GetLastError();
  return code != 0 ? code : ERROR_FUNCTION_FAILED;
}

}  // namespace win32
