// The fuzzer tells the machine's failures from the helper's: a helper that cannot be started, or
// whose first wait cannot be watched, is reported with its cause as a failure of the machine, is
// tried again a bounded number of times, and ends the run with a verdict and an exit code of its
// own, with no fault of the helper's counted. And the debugged start names each cause itself.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "harness/harness.h"

namespace {

using Kind = client::HelperProcess::ListenOutcome::Kind;

std::wstring Beside(const wchar_t* name) { return client::PathBesideProgram(name); }

}  // namespace

TEST(FuzzHarness, ADebuggedStartNamesWhyItDidNotListen) {
  harness::TempDir t;
  struct Case {
    const char* what;
    std::wstring exe;
    Kind kind;
    std::string why;  // a part of the words
  };
  const Case cases[] = {
      {"no such program", t / L"missing.exe", Kind::NotCreated, "could not be created, error "},
      {"a program whose wait cannot be watched", Beside(L"dll_probe.exe"), Kind::NotWatchable,
       "its import of ConnectNamedPipe was not found"},
      {"the helper", harness::HelperPath(), Kind::Listening, "listening"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client::HelperProcess process;
    DWORD started = process.Start(c.exe, L"-debug", client::Launch::Debugged);
    if (c.kind == Kind::NotCreated) {
      EXPECT_NE(started, 0u);
      continue;
    }
    ASSERT_EQ(started, 0u);
    client::HelperProcess::ListenOutcome outcome = process.WaitForListenOutcome(20000);
    EXPECT_EQ(outcome.kind, c.kind) << outcome.why;
    EXPECT_NE(outcome.why.find(c.why), std::string::npos) << outcome.why;
    process.Kill();
  }
}

TEST(FuzzHarness, AStartTheMachineCannotRunIsNoFaultOfTheHelpers) {
  harness::TempDir t;
  for (const std::wstring& helper : {t / L"missing.exe", Beside(L"dll_probe.exe")}) {
    SCOPED_TRACE(harness::Narrow(helper));
    harness::CapturedRun run(Beside(L"pipe_fuzzer.exe"), L"--seed 1 --count 50 --environment-retries 1 --sandbox " +
                                                             client::QuoteWord(t / L"box") + L" --helper " +
                                                             client::QuoteWord(helper));
    ASSERT_TRUE(run.Wait(120000));
    const std::string out = run.text();
    EXPECT_EQ(run.exitCode(), 3u) << out;
    EXPECT_NE(out.find("ENVIRONMENT at message 0: the helper could not run: "), std::string::npos) << out;
    EXPECT_NE(out.find("machine failures (not the helper's) 2, waits after them 1"), std::string::npos) << out;
    EXPECT_NE(out.find("no faults"), std::string::npos) << out;
    EXPECT_NE(out.find("STOPPED: the machine could not run the helper"), std::string::npos) << out;
    EXPECT_EQ(out.find("FAULT at"), std::string::npos) << out;
  }
}
