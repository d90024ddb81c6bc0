// A pipe of the session's own: the client names it on the helper's command line, the helper makes
// it as the name's first instance, and a process that crowds the well-known name cannot delay
// such a session; a name made first by anyone else makes the helper give up.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string Id(DWORD id) { return std::to_string(id); }

}  // namespace

// Ten console clients, one after another, while another process opens the well-known name in a
// tight loop: each is served on its session's pipe without delay.
TEST(SessionPipe, AProcessCrowdingTheWellKnownNameDoesNotDelayASession) {
  harness::TempDir dir;
  harness::CapturedRun knocker(client::PathBesideProgram(L"pipe_knocker.exe"), L"");
  ULONGLONG worst = 0;
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::wstring made = dir / (L"made" + std::to_wstring(run));
    ULONGLONG started = GetTickCount64();
    harness::CapturedRun console(client::PathBesideProgram(L"PluginInstallerClient.exe"),
                                 client::QuoteWord(client::MakeRequest(L"CreateDirectory", {made})));
    ASSERT_TRUE(console.Wait(60000));
    ULONGLONG took = GetTickCount64() - started;
    worst = std::max(worst, took);
    EXPECT_EQ(console.exitCode(), 0u) << console.text();
    EXPECT_NE(console.text().find("< SUCCEEDED\n"), std::string::npos) << console.text();
    EXPECT_TRUE(harness::FileExists(made));
    // Through the well-known name the same client took 6.6 to 12.3 s, or gave up; a session
    // pipe has nobody in its way. (A bound for a loaded machine: the figure is printed.)
    EXPECT_LT(took, 5000u);
  }
  std::printf("the slowest of ten sessions beside the knocker took %llu ms\n", worst);
}

// The helper makes its session's pipe as the name's first instance. Wine ignores
// FILE_FLAG_FIRST_PIPE_INSTANCE (a second instance is made all the same), so the squatter here
// takes the name with room for one instance only, which Wine does enforce: what is tested is that
// a name the helper cannot make for itself makes it exit 1, and that the client says so.
TEST(SessionPipe, ANameMadeFirstByAnotherProcessMakesTheHelperGiveUp) {
  const std::wstring session = client::MakeSessionName();
  ASSERT_FALSE(session.empty());
  win32::UniqueHandle squat(CreateNamedPipeW(client::SessionPipeName(session).c_str(), PIPE_ACCESS_DUPLEX,
                                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0,
                                             nullptr));
  ASSERT_TRUE(squat);
  client::HelperProcess helper;
  ASSERT_EQ(helper.Start(harness::HelperPath(), L"-debug -session:" + session, client::Launch::Debugged), 0u);
  client::PipeConnection pipe;
  EXPECT_EQ(pipe.Open(helper, 20000, session), client::kHelperEnded) << "the client reports the helper's end";
  DWORD code = 0;
  ASSERT_TRUE(helper.Wait(20000, code));
  EXPECT_EQ(code, 1u);
  EXPECT_TRUE(HasLine(helper.TraceLines(), "*** ERROR:  CreateNamedPipe failed\n"))
      << testing::PrintToString(helper.TraceLines());
}

// The name must hold the starter's ID and 32 lowercase hex digits; anything else is refused
// before a pipe is made.
TEST(SessionPipe, ANameNotInFormIsRefused) {
  const std::string self = Id(GetCurrentProcessId());
  const std::string hex(32, 'a');
  for (const std::string& name :
       {self + ".", self + "." + hex.substr(1), self + "." + std::string(32, 'A'),
        Id(GetCurrentProcessId() + 4) + "." + hex, self + "." + hex + "0", self + "." + hex.substr(1) + "\\"}) {
    SCOPED_TRACE(name);
    client::HelperProcess helper;
    ASSERT_EQ(helper.Start(harness::HelperPath(), L"-debug -session:" + harness::Widen(name), client::Launch::Debugged),
              0u);
    DWORD code = 0;
    ASSERT_TRUE(helper.Wait(20000, code));
    EXPECT_EQ(code, 1u);
    EXPECT_TRUE(HasLine(helper.TraceLines(), "*** ERROR:  the session pipe's name is not in form: " + name + "\n"))
        << testing::PrintToString(helper.TraceLines());
  }
}

// An empty session word, or a second one, is out of form too: the helper never falls back on the
// well-known name, nor picks one of two names.
TEST(SessionPipe, AnEmptyOrARepeatedWordIsRefused) {
  const std::string good = Id(GetCurrentProcessId()) + "." + std::string(32, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"-session:", ""},
      {"-session:BAD -session:", "BAD -session:"},
      {"-session:" + good + " -session:" + good, good + " -session:" + good},
  };
  for (const auto& [words, traced] : cases) {
    SCOPED_TRACE(words);
    client::HelperProcess helper;
    ASSERT_EQ(helper.Start(harness::HelperPath(), L"-debug " + harness::Widen(words), client::Launch::Debugged), 0u);
    DWORD code = 0;
    ASSERT_TRUE(helper.Wait(20000, code));
    EXPECT_EQ(code, 1u);
    EXPECT_TRUE(HasLine(helper.TraceLines(), "*** ERROR:  the session pipe's name is not in form: " + traced + "\n"))
        << testing::PrintToString(helper.TraceLines());
  }
}

// A helper given a session's name serves it as it serves the well-known one.
TEST(SessionPipe, TheSessionsPipeIsServedAsTheWellKnownOneIs) {
  const std::wstring session = client::MakeSessionName();
  client::HelperProcess helper;
  ASSERT_EQ(helper.Start(harness::HelperPath(), L"-debug -session:" + session, client::Launch::Debugged), 0u);
  client::PipeConnection pipe;
  ASSERT_EQ(pipe.Open(helper, 20000, session), 0u);
  std::wstring reply;
  ASSERT_EQ(pipe.Request(L"Move a", reply), 0u);
  EXPECT_EQ(reply, L"FAILURE:  Insufficient file args for move");
  ASSERT_EQ(pipe.Disconnect(), 0u);
  DWORD code = 0;
  ASSERT_TRUE(helper.Wait(20000, code));
  EXPECT_EQ(code, 0u);
}
