// Starts the helper that ships beside this program, has it create one directory, disconnects.
//   consumer DIRECTORY
#include <cstdio>

#include "plugin_client.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  client::HelperProcess helper;
  auto launch = client::RunningUnderWine() ? client::Launch::Plain : client::Launch::Elevated;  // no prompt under Wine
  if (helper.Start(client::PathBesideProgram(L"TarnwickPluginInstaller.exe"), L"", launch) != 0) return 1;
  client::PipeConnection pipe;
  std::wstring reply;
  if (pipe.Open(helper, 30000) != 0 || pipe.Request(client::MakeRequest(L"CreateDirectory", {argv[1]}), reply) != 0) {
    return 1;
  }
  pipe.Disconnect();
  std::printf("%ls\n", reply.c_str());
  return reply == L"SUCCEEDED" ? 0 : 1;
}
