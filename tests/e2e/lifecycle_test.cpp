// The helper's life around its one connection: it ends with the process that started it, it
// serves only that process, and clients reach their own helper although every instance of the
// pipe has the same name. The real exe, the real console client, the real pipe.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using Lines = std::vector<std::string>;
using harness::RunResult;
using harness::Session;

const std::string kPipeCreated = "CreateNamedPipe succeeded\n";

std::string ExitLine(int code) {
  return "\nTarnwickPluginInstaller exiting with exit code " + std::to_string(code) + "\n";
}

std::wstring ConsoleClient() { return client::PathBesideProgram(L"PluginInstallerClient.exe"); }

struct StarterRun {
  RunResult result;
  DWORD starterId = 0;
};

// A helper started with a stand-in as its parent, held at its first trace line holding `line`
// while the stand-in ends: the starter goes away at exactly that point of the helper's course.
StarterRun RunWithStarterEndingAt(const std::string& line) {
  harness::StandInStarter starter;
  client::HelperProcess helper;
  helper.SetParentProcess(starter.handle());
  helper.SetTraceHook([&](const std::string& traced) {
    if (traced.find(line) != std::string::npos) starter.End();
  });
  StarterRun run;
  run.starterId = starter.id();
  EXPECT_EQ(helper.Start(harness::HelperPath(), L"-debug", client::Launch::Debugged), 0u);
  ULONGLONG started = GetTickCount64();
  EXPECT_TRUE(helper.Wait(20000, run.result.exitCode)) << "the helper outlived its starter";
  std::printf("the helper ended %llu ms after it started\n", GetTickCount64() - started);
  run.result.lines = helper.TraceLines();
  run.result.crashed = helper.Crashed();
  return run;
}

std::string Id(DWORD id) { return std::to_string(id); }

// Whether a session right after still gets its own helper.
void ExpectANewSessionWorks() {
  Session s(L"");
  ASSERT_EQ(s.Connect(), 0u);
  EXPECT_EQ(s.Request(L"Move a"), L"FAILURE:  Insufficient file args for move");
  EXPECT_EQ(s.Disconnect().exitCode, 0u);
}

}  // namespace

// ---- the helper and its starter ----

TEST(Starter, WhenItEndsBeforeAnyClientCameTheHelperStopsWaitingAndExitsZero) {
  StarterRun run = RunWithStarterEndingAt(kPipeCreated);
  EXPECT_EQ(run.result.exitCode, 0u);
  EXPECT_FALSE(run.result.crashed);
  Lines want = harness::OpeningLines("-debug", 1);
  want.insert(want.end(),
              {kPipeCreated, "*** The starting process " + Id(run.starterId) + " has ended: nobody is left to serve\n",
               ExitLine(0)});
  EXPECT_EQ(run.result.lines, want);
  ExpectANewSessionWorks();
}

TEST(Starter, ThatIsGoneAtStartLeavesNobodyToServeAndNoPipe) {
  // Held at its first line, before it looks for its starter.
  StarterRun run = RunWithStarterEndingAt("-- command line:");
  EXPECT_EQ(run.result.exitCode, 1u);
  Lines want = harness::OpeningLines("-debug", 1);
  want.insert(want.end(),
              {"*** No starting process to serve: process " + Id(run.starterId) + " has ended or cannot be opened\n",
               ExitLine(1)});
  EXPECT_EQ(run.result.lines, want);
  ExpectANewSessionWorks();
}

// ---- several servers on one pipe name ----

// Two console clients at the same moment: two helpers, two instances of one name, and each
// client must reach its own.
TEST(SharedName, TwoConsoleClientsStartedTogetherBothSucceed) {
  harness::TempDir dir;
  const std::wstring a = dir / L"made by a", b = dir / L"made by b";
  harness::CapturedRun first(ConsoleClient(), client::QuoteWord(client::MakeRequest(L"CreateDirectory", {a})));
  harness::CapturedRun second(ConsoleClient(), client::QuoteWord(client::MakeRequest(L"CreateDirectory", {b})));
  ASSERT_TRUE(first.Wait(60000));
  ASSERT_TRUE(second.Wait(60000));
  EXPECT_EQ(first.exitCode(), 0u) << first.output();
  EXPECT_EQ(second.exitCode(), 0u) << second.output();
  EXPECT_NE(first.output().find("< SUCCEEDED"), std::string::npos) << first.output();
  EXPECT_NE(second.output().find("< SUCCEEDED"), std::string::npos) << second.output();
  EXPECT_TRUE(harness::Attributes(a) & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(harness::Attributes(b) & FILE_ATTRIBUTE_DIRECTORY);
}

// A helper whose starter lives but never connects keeps an instance listening. A client that
// reaches it is refused, and its retry reaches its own helper.
TEST(SharedName, AClientRefusedByAStaleHelperStillReachesItsOwn) {
  harness::TempDir dir;
  Session stale(L"-debug");
  ASSERT_TRUE(stale.process().WaitForListen(20000));

  const std::wstring made = dir / L"made";
  harness::CapturedRun run(ConsoleClient(), client::QuoteWord(client::MakeRequest(L"CreateDirectory", {made})));
  ASSERT_TRUE(run.Wait(60000));
  EXPECT_EQ(run.exitCode(), 0u) << run.output();
  EXPECT_NE(run.output().find("< SUCCEEDED"), std::string::npos) << run.output();
  EXPECT_TRUE(harness::Attributes(made) & FILE_ATTRIBUTE_DIRECTORY);

  // Under Wine a client reaches the instance made first, the stale one; Windows may pick either.
  bool refused = false;
  for (const std::string& line : stale.process().TraceLines()) refused = refused || line.find("*** Refused") == 0;
  std::printf("the stale helper %s the console client\n", refused ? "refused" : "never saw");

  ASSERT_EQ(stale.Connect(), 0u);
  EXPECT_EQ(stale.Request(L"Delete"), L"FAILURE:  Insufficient file args for delete");
  EXPECT_EQ(stale.Disconnect().exitCode, 0u);
}

// Another process made the pipe's name before the helper and keeps listening. It must never get
// a request: the client either reaches its own helper, or says in one line that another process
// holds the pipe and exits non-zero; its helper then ends by itself.
TEST(SharedName, AProcessThatTookThePipeNameFirstNeverGetsARequest) {
  harness::TempDir dir;
  const std::wstring log = dir / L"squatter.log";
  harness::CapturedRun squatter(client::PathBesideProgram(L"pipe_squatter.exe"), client::QuoteWord(log));
  // The squatter's instance exists once the name answers.
  for (int i = 0; i < 2000 && !WaitNamedPipeW(client::kPipeName, 10) && GetLastError() == ERROR_FILE_NOT_FOUND; ++i) {
    Sleep(1);
  }

  const std::wstring made = dir / L"made";
  harness::CapturedRun run(ConsoleClient(),
                           L"--timeout 10000 " + client::QuoteWord(client::MakeRequest(L"CreateDirectory", {made})));
  ASSERT_TRUE(run.Wait(60000));  // the helper ends with its starter, and with it the output
  const bool reached = run.exitCode() == 0;
  std::printf("the console client %s\n", reached ? "reached its own helper" : "reported the squatter");
  if (reached) {
    EXPECT_NE(run.output().find("< SUCCEEDED"), std::string::npos) << run.output();
    EXPECT_NE(run.output().find("helper exit code 0"), std::string::npos) << run.output();
    EXPECT_TRUE(harness::Attributes(made) & FILE_ATTRIBUTE_DIRECTORY);
  } else {
    const std::string line = "the pipe is served by another process (ID " + Id(squatter.processId()) + ")";
    EXPECT_NE(run.output().find(line), std::string::npos) << run.output();
    EXPECT_FALSE(harness::FileExists(made));
  }
  if (!reached) {
    EXPECT_EQ(run.output().find("> "), std::string::npos) << "a request was sent";
  }
  EXPECT_EQ(harness::ReadFileText(log), "<missing>") << "the squatter received a message";
}

// One helper per HelperProcess: a second Start is refused, and the first helper is not disturbed.
TEST(HelperProcess, ASecondStartIsRefused) {
  for (client::Launch launch : {client::Launch::Debugged, client::Launch::Plain}) {
    client::HelperProcess helper;
    ASSERT_EQ(helper.Start(harness::HelperPath(), L"-debug", launch), 0u);
    EXPECT_EQ(helper.Start(harness::HelperPath(), L"-debug", client::Launch::Debugged),
              static_cast<DWORD>(ERROR_ALREADY_INITIALIZED));
    client::PipeConnection pipe;
    ASSERT_EQ(pipe.Open(helper, 20000), 0u);
    EXPECT_EQ(pipe.Disconnect(), 0u);
    DWORD code = 1;
    EXPECT_TRUE(helper.Wait(20000, code));
    EXPECT_EQ(code, 0u);
  }
}
