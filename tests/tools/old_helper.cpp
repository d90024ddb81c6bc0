// A stand-in for a helper of the plain protocol only, as shipped before the extended one: it
// serves one client on the helper's pipe, answers every file command "SUCCEEDED" without doing
// it, "Reply TEXT" with TEXT as it stands (a reply no real helper gives), and everything else
// (the extended protocol's request too) "FAILURE:  Unrecognized request "..."". Each request is
// appended to LOG, one line per message. Ends after "Disconnect". Other command-line words are
// ignored, as such a helper ignored them.
//   old_helper LOG [WORD...]
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "helper_launch.h"
#include "win32/unique.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  win32::UniqueHandle owned(CreateNamedPipeW(client::kPipeName, PIPE_ACCESS_DUPLEX,
                                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                             PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
  if (!owned) return 1;
  HANDLE pipe = owned.get();
  if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
  FILE* log = _wfopen(argv[1], L"a");
  static const wchar_t* const kCommands[] = {L"Copy ",          L"Delete ",          L"Move ",
                                             L"SetPathEnvVar ", L"CreateDirectory ", L"DeleteDirectory "};
  for (;;) {
    wchar_t message[2048];
    DWORD got = 0;
    if (!ReadFile(pipe, message, sizeof(message), &got, nullptr)) break;
    std::wstring request(message, wcsnlen(message, got / sizeof(wchar_t)));
    if (log) {
      std::fprintf(log, "%ls\n", request.c_str());
      std::fflush(log);
    }
    if (request == L"Disconnect") break;
    std::wstring reply = L"FAILURE:  Unrecognized request \"" + request + L"\"";
    if (request.compare(0, 6, L"Reply ") == 0) reply = request.substr(6);
    for (const wchar_t* command : kCommands) {
      if (request.compare(0, std::wcslen(command), command) == 0) reply = L"SUCCEEDED";
    }
    DWORD written = 0;
    if (!WriteFile(pipe, reply.c_str(), static_cast<DWORD>((reply.size() + 1) * sizeof(wchar_t)), &written, nullptr)) {
      break;
    }
    FlushFileBuffers(pipe);
  }
  if (log) std::fclose(log);
  DisconnectNamedPipe(pipe);
  return 0;
}
