// A process that opens the helper's well-known pipe name in a tight loop and closes each handle
// at once, as a hostile program might to crowd out the helper's real client. Runs until killed.
//   pipe_knocker
#include <windows.h>

#include <cstdio>

#include "helper_launch.h"
#include "win32/unique.h"

int wmain() {
  std::printf("knocking\n");
  std::fflush(stdout);
  for (;;) {
    win32::UniqueHandle knock(
        CreateFileW(client::kPipeName, client::kClientAccess, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  }
}
