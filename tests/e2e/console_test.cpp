// The console client's command line, as a Windows tool's: help and version, and a wrong command
// line told in one line with the usage and exit code 2, before anything is started or sent.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

std::wstring ConsoleClient() { return client::PathBesideProgram(L"PluginInstallerClient.exe"); }

// The helper's version block says the version that project(... VERSION ...) gives; the
// console client must say the same, without the fourth part.
std::string HelperVersion() {
  std::wstring path = harness::HelperPath();
  DWORD ignored = 0;
  std::vector<unsigned char> block(GetFileVersionInfoSizeW(path.c_str(), &ignored));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (block.empty() || !GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(block.size()), block.data()) ||
      !VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length)) {
    return "<no version block>";
  }
  return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(fixed->dwFileVersionLS));
}

}  // namespace

TEST(ConsoleClient, SaysItsVersionAndHowToUseIt) {
  struct Case {
    const wchar_t* arguments;
    std::string start;  // what the output begins with
  };
  const Case cases[] = {
      {L"--version", "PluginInstallerClient " + HelperVersion() + "\n"},
      {L"--help", "Usage: PluginInstallerClient [options]"},
      {L"-h", "Usage: PluginInstallerClient [options]"},
      {L"/?", "Usage: PluginInstallerClient [options]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(harness::Narrow(c.arguments));
    harness::CapturedRun run(ConsoleClient(), c.arguments);
    ASSERT_TRUE(run.Wait(20000));
    EXPECT_EQ(run.exitCode(), 0u);
    EXPECT_EQ(run.text().substr(0, c.start.size()), c.start) << run.text();
  }
}

TEST(ConsoleClient, AWrongCommandLineIsToldAndNothingIsSent) {
  harness::TempDir t;
  const std::wstring made = t / L"never made";
  const std::wstring request = client::QuoteWord(client::MakeRequest(L"CreateDirectory", {made}));
  struct Case {
    std::wstring arguments;
    std::string line;  // the first line of the output
  };
  const Case cases[] = {
      {L"--bogus " + request, "PluginInstallerClient: unknown option --bogus"},
      {L"-x " + request, "PluginInstallerClient: unknown option -x"},
      {request + L" --elevated", "PluginInstallerClient: unknown option --elevated"},
      {L"--timeout 5s " + request, "PluginInstallerClient: --timeout takes milliseconds, not 5s"},
      {request + L" --helper", "PluginInstallerClient: option --helper needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(harness::Narrow(c.arguments));
    harness::CapturedRun run(ConsoleClient(), c.arguments);
    ASSERT_TRUE(run.Wait(20000));
    EXPECT_EQ(run.exitCode(), 2u);
    EXPECT_EQ(run.text().substr(0, run.text().find('\n')), c.line);
    EXPECT_NE(run.text().find("Usage: PluginInstallerClient"), std::string::npos);
    EXPECT_FALSE(harness::FileExists(made)) << "a request was sent";
  }
}

// The exit code follows the requests' results, so that a deployment script can read it: 0 only
// when every request succeeded (in a registry mode: when the helper exited 0), 4 when one failed
// or was refused, 1 when the helper would not start. (3, a request cancelled, and 130, Ctrl+C
// between requests, need a terminal: scripts/check-console-progress.sh.)
TEST(ConsoleClient, TheExitCodeFollowsTheRequestsResults) {
  harness::TempDir t;
  const std::wstring made = client::QuoteWord(client::MakeRequest(L"CreateDirectory", {t / L"made"}));
  struct Case {
    std::wstring arguments;
    DWORD exitCode;
    std::string says;  // a part of the output
  };
  const Case cases[] = {
      {made, 0, "< SUCCEEDED"},
      {made, 4, "< FAILURE:  errCode -1 from create directory"},  // it exists now
      {L"Bogus " + client::QuoteWord(client::MakeRequest(L"CreateDirectory", {t / L"other"})), 4,
       "< FAILURE:  Unrecognized request \"Bogus\""},
      {L"Cancel", 4, "not sent: \"Cancel\" gets no reply"},
      {L"--args -checkRegistry", 4, "Problems found."},  // Wine's default access lists hold a narrow entry
      {L"--helper " + client::QuoteWord(t / L"missing.exe") + L" " + made, 1, "could not reach the helper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(harness::Narrow(c.arguments));
    harness::CapturedRun run(ConsoleClient(), c.arguments);
    ASSERT_TRUE(run.Wait(60000));
    EXPECT_EQ(run.exitCode(), c.exitCode) << run.text();
    EXPECT_NE(run.text().find(c.says), std::string::npos) << run.text();
  }
  EXPECT_TRUE(harness::FileExists(t / L"other")) << "the request after a failed one was not sent";
}
