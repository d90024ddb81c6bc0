// The fuzzer tells the machine's failures from the helper's: a helper that cannot be started, or
// whose first wait cannot be watched, is reported with its cause as a failure of the machine, is
// tried again a bounded number of times, and ends the run with a verdict and an exit code of its
// own, with no fault of the helper's counted. And the debugged start names each cause itself.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "harness/harness.h"
#include "support/unix_side.h"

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

namespace {

// The lines of a fuzz run's totals that the seed alone decides: what was sent, how sessions
// ended, what each handler was asked and answered. Times and the sandbox's own figures vary.
std::string SeedsFigures(const std::string& output) {
  const std::string out = "\n" + output;
  std::string kept;
  for (const char* head : {"seed ", "crashes ", "lost connections ", "files changed ", "extended sessions ",
                           "install episodes ", "handler calls "}) {
    std::size_t at = out.find(std::string("\n") + head);
    if (at == std::string::npos) return "no line " + std::string(head) + " in:" + out;
    std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    if (line.rfind("seed ", 0) == 0) line = line.substr(0, line.rfind(", "));  // its time
    kept += line + "\n";
  }
  return kept;
}

struct FuzzWords {
  std::wstring sandbox, checkpoint;
  std::wstring operator()(const wchar_t* seed, const wchar_t* more) const {
    return std::wstring(L"--quiet --seed ") + seed + L" --count 400 --sandbox " + client::QuoteWord(sandbox) +
           L" --checkpoint " + client::QuoteWord(checkpoint) + L" --checkpoint-every 200 " + more;
  }
};

DWORD RunFuzzer(const std::wstring& words, std::string& out) {
  harness::CapturedRun run(Beside(L"pipe_fuzzer.exe"), words);
  if (!run.Wait(300000)) return STILL_ACTIVE;
  out = run.text();
  return run.exitCode();
}

}  // namespace

// A run stopped at a checkpoint, as a kill would leave it, and gone on from there sends the
// messages the whole run sends and gets the same answers; the checkpoint is gone at the end.
TEST(FuzzHarness, ARunGoneOnFromItsCheckpointIsTheWholeRun) {
  harness::TempDir t;
  std::string whole, part, rest;
  // One sandbox for both: its paths are in the messages, and their lengths decide some of the
  // replies.
  const FuzzWords words{t / L"box", t / L"run.checkpoint"};
  ASSERT_EQ(RunFuzzer(L"--quiet --seed 3 --count 400 --sandbox " + client::QuoteWord(words.sandbox), whole), 0u)
      << whole;
  ASSERT_EQ(RunFuzzer(words(L"3", L"--stop-at 200"), part), 4u) << part;
  EXPECT_NE(part.find("STOPPED at the checkpoint at message 199"), std::string::npos) << part;
  ASSERT_EQ(RunFuzzer(words(L"3", L""), rest), 0u) << rest;
  EXPECT_NE(rest.find("going on from the checkpoint at message 199 (part 2)"), std::string::npos) << rest;
  EXPECT_NE(rest.find("run in 2 parts"), std::string::npos) << rest;
  EXPECT_EQ(SeedsFigures(rest), SeedsFigures(whole));
  EXPECT_EQ(GetFileAttributesW(words.checkpoint.c_str()), INVALID_FILE_ATTRIBUTES);
}

// What a stopped part left around its sandbox is judged when the run goes on; a checkpoint of
// other words is refused, and so is a sandbox that holds what no run made.
TEST(FuzzHarness, ARunGoingOnJudgesWhatThePartBeforeLeftOutsideTheSandbox) {
  harness::TempDir t;
  const FuzzWords words{t / L"parts", t / L"run.checkpoint"};
  std::string out;
  ASSERT_EQ(RunFuzzer(words(L"4", L"--stop-at 200"), out), 4u) << out;
  EXPECT_EQ(RunFuzzer(words(L"5", L""), out), 2u) << out;
  EXPECT_NE(out.find("the checkpoint is of --seed 4 --count 400"), std::string::npos) << out;

  // A file no run makes: the folder is not taken for the run's, and nothing in it is removed.
  harness::WriteFileText(words.sandbox + L"\\mine.txt", "mine\n");
  EXPECT_EQ(RunFuzzer(words(L"4", L""), out), 2u) << out;
  EXPECT_NE(out.find("holds what no run made there"), std::string::npos) << out;
  EXPECT_EQ(harness::ReadFileText(words.sandbox + L"\\mine.txt"), "mine\n");
  ASSERT_TRUE(DeleteFileW((words.sandbox + L"\\mine.txt").c_str()));

  harness::WriteFileText(words.sandbox + L"\\canary\\a.txt", "changed while no run watched\n");
  EXPECT_EQ(RunFuzzer(words(L"4", L""), out), 1u) << out;
  EXPECT_NE(out.find("FAULT at message 199: outside the sandbox: changed: canary\\a.txt"), std::string::npos) << out;
}

// A sandbox on a disk that is full: the seeds and the install episode's versions are written
// short, and every request there fails, but the helper answers each as it should: no fault, and
// no failure of the machine either (the helper itself runs from another disk). Such a run found
// an install's unwritten journal left in its staging area.
TEST(FuzzHarness, ASandboxOnAFullDiskIsNoFaultOfTheHelpersNorTheMachines) {
  support::SmallDrive drive;
  if (!drive.ready()) GTEST_SKIP() << "no small drive: " << drive.why();
  drive.Fill();
  std::string out;
  EXPECT_EQ(RunFuzzer(L"--quiet --seed 1 --count 300 --environment-retries 1 --sandbox " +
                          client::QuoteWord(drive.root() + L"fz"),
                      out),
            0u)
      << out;
  EXPECT_NE(out.find("install episodes 1 "), std::string::npos) << out;
  EXPECT_NE(out.find("staging left behind 0"), std::string::npos) << out;
  EXPECT_NE(out.find("machine failures (not the helper's) 0, waits after them 0"), std::string::npos) << out;
  EXPECT_NE(out.find("no faults"), std::string::npos) << out;
}
