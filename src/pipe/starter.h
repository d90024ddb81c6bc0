// The process that started this one: the only peer the pipe serves.
#pragma once

#include <windows.h>

#include "win32/unique.h"

struct StarterProcess {
  DWORD id = 0;
  // Held open so that the ID cannot pass to another process while we run.
  win32::UniqueHandle handle;
};

// Finds the parent process and opens it. id stays 0 when the parent is gone, cannot be
// opened, or was created after this process (its ID was reused).
StarterProcess FindStarterProcess();
