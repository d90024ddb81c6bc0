// The process that started this one: the only peer the pipe serves.
#pragma once

#include <windows.h>

#include "win32/unique.h"

struct StarterProcess {
  DWORD id = 0;  // the parent's process ID, 0 when none was found
  // Open (with SYNCHRONIZE) only when the parent is still the process that started us; held so that
  // its ID cannot pass to another process while we run, and so that we can wait for its end.
  win32::UniqueHandle handle;
};

// Finds the parent process and opens it. The handle stays empty when the parent is gone or has
// ended, cannot be opened, or was created after this process (its ID was reused).
StarterProcess FindStarterProcess();
