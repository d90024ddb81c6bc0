// A process that takes the helper's pipe name before the helper does: it creates an instance of
// \\.\pipe\TarnwickPluginInstallerPipe and keeps listening. Each client is held for a moment; if
// it sends anything, the squatter answers "SUCCEEDED" as a helper would and appends what it
// received to LOG, one line per message. Runs until it is killed.
//   pipe_squatter LOG
#include <windows.h>

#include <cstdio>

#include "raw_helper.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  HANDLE pipe = CreateNamedPipeW(client::kPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096,
                                 4096, 0, nullptr);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (pipe == INVALID_HANDLE_VALUE || !event) return 1;
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    OVERLAPPED o{};
    o.hEvent = event;
    if (!ConnectNamedPipe(pipe, &o) && GetLastError() == ERROR_IO_PENDING) WaitForSingleObject(event, INFINITE);
    wchar_t message[2048];
    DWORD got = 0;
    o = OVERLAPPED{};
    o.hEvent = event;
    BOOL read = ReadFile(pipe, message, sizeof(message), nullptr, &o);
    if (read || GetLastError() == ERROR_IO_PENDING || GetLastError() == ERROR_MORE_DATA) {
      if (WaitForSingleObject(event, 200) != WAIT_OBJECT_0) CancelIo(pipe);
      if (GetOverlappedResult(pipe, &o, &got, TRUE) || GetLastError() == ERROR_MORE_DATA) {
        FILE* log = _wfopen(argv[1], L"ab");
        if (log) {
          std::fprintf(log, "%lu bytes\n", static_cast<unsigned long>(got));
          std::fclose(log);
        }
        static const wchar_t kReply[] = L"SUCCEEDED";
        DWORD written = 0;
        o = OVERLAPPED{};
        o.hEvent = event;
        if (WriteFile(pipe, kReply, sizeof(kReply), nullptr, &o) || GetLastError() == ERROR_IO_PENDING) {
          GetOverlappedResult(pipe, &o, &written, TRUE);
        }
      }
    }
    DisconnectNamedPipe(pipe);
  }
}
