// The helper's entry and pipe protocol, end to end: the real exe under the debugger, the real
// pipe, the exact trace lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "win32/unique.h"
#include "harness/harness.h"

namespace {

using Lines = std::vector<std::string>;
using harness::RunResult;
using harness::Session;

const std::string kPipeCreated = "CreateNamedPipe succeeded\n";
const std::string kConnected = "ConnectNamedPipe succeeded normally\n";
const std::string kConnectedEarly =
    "*** ConnectNamedPipe failed, errCode = ERROR_PIPE_CONNECTED (already connected -- ?!?)\n";

std::string ExitLine(int code) {
  return "\nTarnwickPluginInstaller exiting with exit code " + std::to_string(code) + "\n";
}

// The lines after the (last) wait for the client, whichever way the client came.
Lines LinesAfterConnect(const RunResult& r) {
  for (std::size_t i = r.lines.size(); i-- > 0;) {
    if (r.lines[i] == kConnected || r.lines[i] == kConnectedEarly) return Lines(r.lines.begin() + i + 1, r.lines.end());
  }
  ADD_FAILURE() << "no connect line";
  return {};
}

std::vector<unsigned char> Bytes(const std::wstring& text, std::size_t extraBytes = 0) {
  std::vector<unsigned char> bytes(text.size() * 2 + extraBytes, 0x41);
  for (std::size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = static_cast<unsigned char>(text[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<unsigned char>(text[i] >> 8);
  }
  return bytes;
}

std::string Request(const std::string& text, std::size_t bytes) {
  return "   Pipe request:  \"" + text + "\" (" + std::to_string(bytes) + " bytes read)\n";
}

std::wstring Unrecognized(const std::wstring& text) { return L"FAILURE:  Unrecognized request \"" + text + L"\""; }

}  // namespace

// ---- entry: the option scan ----

struct OptionCase {
  const wchar_t* arguments;  // the command-line tail
  const char* traced;        // as the first trace line shows it
  int argc;
  bool tracing;
};

TEST(EntryOptions, DebugAnywhereTurnsTracingOnAndOtherFormsDoNot) {
  const OptionCase cases[] = {
      {L"", "", 1, false},
      {L"-debug", "-debug", 1, true},
      {L"first -debug", "first -debug", 2, true},
      {L"-debug -debug", "-debug -debug", 2, true},
      {L"\"-debug\"", "\"-debug\"", 1, true},
      {L"x \"-debug\"", "x \"-debug\"", 2, true},
      {L"-DEBUG", "-DEBUG", 1, false},
      {L"/debug", "/debug", 1, false},
      {L"--debug", "--debug", 1, false},
      {L"-debugx", "-debugx", 1, false},
      {L"x -debug=1 -checkregistry", "x -debug=1 -checkregistry", 3, false},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.traced);
    Session s(c.arguments);
    ASSERT_EQ(s.Connect(), 0u);
    EXPECT_EQ(s.Request(L"x"), Unrecognized(L"x"));
    RunResult r = s.Disconnect();
    EXPECT_EQ(r.exitCode, 0u);
    Lines opening = harness::OpeningLines(c.traced, c.argc);
    if (!c.tracing) {
      EXPECT_EQ(r.lines, opening);  // without -debug, the only lines of the whole run
      continue;
    }
    ASSERT_GE(r.lines.size(), 3u);
    EXPECT_EQ(Lines(r.lines.begin(), r.lines.begin() + 3), (Lines{opening[0], opening[1], kPipeCreated}));
    EXPECT_EQ(r.lines.back(), ExitLine(0));
  }
}

TEST(EntryOptions, RegistryOptionStopsTheScanAndStartsNoPipe) {
  struct Case {
    const wchar_t* arguments;
    const char* traced;
    int argc;
    DWORD exitCode;  // -fixRegistry always ends with 1
  };
  const Case cases[] = {
      {L"-fixRegistry -debug", "-fixRegistry -debug", 2, 1},
      {L"-debug -fixRegistry -checkRegistry", "-debug -fixRegistry -checkRegistry", 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.traced);
    Session s(c.arguments);
    RunResult r = s.Finish();
    EXPECT_EQ(r.exitCode, c.exitCode);
    // Only the two opening lines, even with -debug before the option: no pipe, no exit line.
    EXPECT_EQ(r.lines, harness::OpeningLines(c.traced, c.argc));
  }
  // After the repair every key grants everything only if nothing narrower is left; whatever the
  // verdict, -checkRegistry ran (it prints), and -fixRegistry after it was never looked at.
  harness::ModeResult check = harness::RunMode(L"-checkRegistry -fixRegistry");
  EXPECT_TRUE(check.stdoutText == "No problems detected." ||
              check.stdoutText == "Problems found. Run as Administrator with -fixRegistry parameter.")
      << check.stdoutText;
  EXPECT_EQ(check.exitCode, check.stdoutText == "No problems detected." ? 0u : 1u);
}

TEST(EntryOptions, OverlongCommandLineIsCutToTheTraceBuffer) {
  std::wstring filler(1500, L'x');
  Session s(L"-debug " + filler);
  ASSERT_EQ(s.Connect(), 0u);
  RunResult r = s.Disconnect();
  ASSERT_GE(r.lines.size(), 2u);
  std::string want = "\nTarnwickPluginInstaller.exe -- command line: -debug " + std::string(1500, 'x') + "\n";
  EXPECT_EQ(r.lines[0], want.substr(0, 1023));
  EXPECT_EQ(r.lines[1], "        ==> argc = 2\n");
}

// ---- the wait for the client ----

TEST(PipeWait, ClientAfterTheWaitIsServedAndTheSessionTracedExactly) {
  Session s(L"-debug");
  ASSERT_EQ(s.Connect(), 0u);  // once the helper listens: after its wait began
  EXPECT_EQ(s.Request(L"Copy"), L"FAILURE:  Insufficient file args for copy");
  RunResult r = s.Disconnect();
  EXPECT_EQ(r.exitCode, 0u);
  Lines want = harness::OpeningLines("-debug", 1);
  want.insert(want.end(), {kPipeCreated, kConnected, Request("Copy", 10), "      ==> requestArgc = 1\n",
                           "          Command:  Copy\n", Request("Disconnect", 22), ExitLine(0)});
  EXPECT_EQ(r.lines, want);
}

TEST(PipeWait, ClientBeforeTheWaitIsServedLikeAnyOther) {
  // The hook holds the helper at its "pipe created" line, before it waits; we open the pipe
  // right then, so the wait finds the client already there.
  client::PipeConnection early;
  client::HelperProcess helper;
  helper.SetTraceHook([&](const std::string& line) {
    if (line == kPipeCreated) {
      EXPECT_EQ(early.Open(helper, 5000), 0u);
    }
  });
  ASSERT_EQ(helper.Start(harness::HelperPath(), L"-debug", client::Launch::Debugged), 0u);
  ASSERT_TRUE(helper.WaitForTrace(kConnectedEarly, 20000));
  std::wstring reply;
  ASSERT_EQ(early.Request(L"Delete", reply), 0u);
  EXPECT_EQ(reply, L"FAILURE:  Insufficient file args for delete");
  early.Disconnect();
  DWORD code = 99;
  ASSERT_TRUE(helper.Wait(20000, code));
  EXPECT_EQ(code, 0u);
  Lines lines = helper.TraceLines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[3], kConnectedEarly);
}

TEST(PipeWait, AClientGoneBeforeTheWaitIsForgottenAndTheNextOneServed) {
  // Held before its wait, as above: a client opens the pipe and closes it again right then.
  client::HelperProcess helper;
  helper.SetTraceHook([&](const std::string& line) {
    if (line != kPipeCreated) return;
    client::PipeConnection gone;
    EXPECT_EQ(gone.Open(helper, 5000), 0u);
  });
  ASSERT_EQ(helper.Start(harness::HelperPath(), L"-debug", client::Launch::Debugged), 0u);
  const std::string goneLine = "*** ConnectNamedPipe failed, unknown errCode: 232 (000000e8)\n";
  ASSERT_TRUE(helper.WaitForTrace(goneLine, 20000));
  // The instance is disconnected before the next wait: this open can only come after it.
  client::PipeConnection next;
  ASSERT_EQ(next.Open(helper, 20000), 0u);
  std::wstring reply;
  ASSERT_EQ(next.Request(L"Copy a", reply), 0u);
  EXPECT_EQ(reply, L"FAILURE:  Insufficient file args for copy");
  next.Disconnect();
  DWORD code = 99;
  ASSERT_TRUE(helper.Wait(20000, code));
  EXPECT_EQ(code, 0u);
  Lines want = harness::OpeningLines("-debug", 1);
  want.insert(want.end(),
              {kPipeCreated, goneLine, kConnected, Request("Copy a", 14), "      ==> requestArgc = 2\n",
               "          Command:  Copy\n", "          Arg 1:    a\n", Request("Disconnect", 22), ExitLine(0)});
  EXPECT_EQ(helper.TraceLines(), want);
}

TEST(PipeWait, AnotherProcessThatConnectsFirstIsRefusedAndTheStarterServed) {
  Session s(L"-debug");
  ASSERT_TRUE(s.process().WaitForTrace(kPipeCreated, 20000));
  // A process that did not start the helper gets in first.
  client::HelperProcess intruder;
  ASSERT_EQ(intruder.Start(client::PathBesideProgram(L"PluginInstallerClient.exe"), L"--no-start \"Delete x\"",
                           client::Launch::Plain),
            0u);
  DWORD intruderExit = 0;
  ASSERT_TRUE(intruder.Wait(20000, intruderExit));
  EXPECT_NE(intruderExit, 0u) << "the intruder must not be served";
  ASSERT_TRUE(s.process().WaitForTrace("*** Refused pipe client", 5000));

  ASSERT_EQ(s.Connect(), 0u);
  EXPECT_EQ(s.Request(L"Move a"), L"FAILURE:  Insufficient file args for move");
  RunResult r = s.Disconnect();
  EXPECT_EQ(r.exitCode, 0u);

  std::string refused = "*** Refused pipe client: process " + std::to_string(intruder.ProcessId()) +
                        " is not the starting process " + std::to_string(GetCurrentProcessId()) + "\n";
  EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), refused), 1) << "refusal line with both IDs";
  // The intruder's request was never read.
  for (const std::string& line : r.lines) EXPECT_EQ(line.find("Delete x"), std::string::npos) << line;
  EXPECT_EQ(LinesAfterConnect(r).front(), Request("Move a", 14));
}

// ---- framing and the end of the connection ----

TEST(PipeFraming, ConnectionEndsWithoutReplyOnDisconnectCloseEmptyOrOverlongMessage) {
  struct Case {
    const char* name;
    std::vector<unsigned char> message;  // empty vector with close = true: just close
    bool close;
    std::string line;  // the line after the request lines, before the exit line
  };
  std::vector<unsigned char> overlong(5000, 0x42);
  const Case cases[] = {
      {"Disconnect first", Bytes(std::wstring(L"Disconnect") + L'\0'), false, Request("Disconnect", 22)},
      {"Disconnect, NUL, more", Bytes(std::wstring(L"Disconnect") + L'\0' + L"junk"), false, Request("Disconnect", 30)},
      {"close without Disconnect", {}, true, "*** ReadFile failed, errCode = 109 (0000006d)\n"},
      {"over-long message", overlong, false, "*** ReadFile failed, errCode = 234 (000000ea)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(L"-debug");
    ASSERT_EQ(s.Connect(), 0u);
    if (!c.close) {
      ASSERT_EQ(s.pipe().SendBytes(c.message.data(), static_cast<DWORD>(c.message.size())), 0u);
      std::vector<unsigned char> reply;
      EXPECT_NE(s.pipe().ReadMessage(reply), 0u) << "no reply may come";
    }
    RunResult r = s.Finish();
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(LinesAfterConnect(r), (Lines{c.line, ExitLine(0)}));
  }
}

TEST(PipeFraming, EmptyMessageEndsTheConnection) {
  Session s(L"-debug");
  ASSERT_EQ(s.Connect(), 0u);
  ASSERT_EQ(s.pipe().SendBytes("", 0), 0u);
  std::vector<unsigned char> reply;
  EXPECT_NE(s.pipe().ReadMessage(reply), 0u);
  RunResult r = s.Finish();
  EXPECT_EQ(r.exitCode, 0u);
  Lines after = LinesAfterConnect(r);
  ASSERT_EQ(after.size(), 2u);
  // The read succeeded: the line names ERROR_NO_DATA, not whatever the thread's last error held.
  EXPECT_EQ(after[0], "*** ReadFile failed, errCode = 232 (000000e8)\n");
  EXPECT_EQ(after[1], ExitLine(0));
}

TEST(PipeFraming, RequestTextIsFormedFromTheMessage) {
  struct Case {
    const char* name;
    std::vector<unsigned char> message;
    std::wstring reply;
    std::size_t replyBytes;
    std::string firstLine;
  };
  std::wstring full(2048, L'A');  // 4096 bytes, no NUL
  std::wstring cut = L"FAILURE:  Unrecognized request \"" + std::wstring(2014, L'A') + L"\"";
  const Case cases[] = {
      {"NUL only: empty text, one word", Bytes(std::wstring(1, L'\0')), Unrecognized(L""), 68, Request("", 2)},
      {"text, NUL, text", Bytes(std::wstring(L"Bogus") + L'\0' + L"Copy a b"), Unrecognized(L"Bogus"), 78,
       Request("Bogus", 28)},
      {"no NUL at all", Bytes(L"Bogus"), Unrecognized(L"Bogus"), 78, Request("Bogus", 10)},
      {"odd byte count drops the half unit", Bytes(L"Bogus", 1), Unrecognized(L"Bogus"), 78, Request("Bogus", 11)},
      {"4096 bytes without NUL", Bytes(full), cut, 4096, Request(std::string(2048, 'A'), 4096).substr(0, 1023)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(L"-debug");
    ASSERT_EQ(s.Connect(), 0u);
    ASSERT_EQ(s.pipe().SendBytes(c.message.data(), static_cast<DWORD>(c.message.size())), 0u);
    std::vector<unsigned char> raw;
    ASSERT_EQ(s.pipe().ReadMessage(raw), 0u);
    EXPECT_EQ(raw.size(), c.replyBytes);
    ASSERT_GE(raw.size(), 2u);
    EXPECT_EQ(raw[raw.size() - 1], 0);
    EXPECT_EQ(raw[raw.size() - 2], 0);
    EXPECT_EQ(client::ReplyText(raw), c.reply);
    EXPECT_EQ(client::ReplyText(raw).size() * 2 + 2, raw.size()) << "exactly one NUL, at the end";
    RunResult r = s.Disconnect();
    Lines after = LinesAfterConnect(r);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], c.firstLine);
  }
}

// ---- the dispatcher over the pipe ----

TEST(Dispatcher, RepliesInRequestOrderAndTracesEveryWord) {
  harness::TempDir dir;
  std::wstring missing = dir / L"missing";
  std::wstring target = dir / L"target dir";
  Session s(L"-debug");
  ASSERT_EQ(s.Connect(), 0u);
  struct Exchange {
    std::wstring request;
    std::wstring reply;
  };
  const Exchange exchanges[] = {
      {L"Disconnect now", Unrecognized(L"Disconnect now")},
      {L"disconnect", Unrecognized(L"disconnect")},
      {L"\"Disconnect\"", Unrecognized(L"\"Disconnect\"")},
      {L"Disconnect ", Unrecognized(L"Disconnect ")},
      {L"copy a b", Unrecognized(L"copy a b")},
      {L"Copy a", L"FAILURE:  Insufficient file args for copy"},
      {L"Move", L"FAILURE:  Insufficient file args for move"},
      {L"Delete", L"FAILURE:  Insufficient file args for delete"},
      {L"SetPathEnvVar", L"FAILURE:  Insufficient file args for setpath"},
      {L"CreateDirectory", L"FAILURE:  Insufficient file args for create directory"},
      {L"DeleteDirectory", L"FAILURE:  Insufficient file args for delete directory"},
      {client::MakeRequest(L"Copy", {missing, target, L"extra"}), L"FAILURE:  errCode -1 from attempted copy"},
      {client::MakeRequest(L"CreateDirectory", {target}), L"SUCCEEDED"},
      {client::MakeRequest(L"CreateDirectory", {target}), L"FAILURE:  errCode -1 from create directory"},
      {client::MakeRequest(L"Delete", {missing}), L"FAILURE:  errCode 2 from attempted delete"},
  };
  for (const Exchange& e : exchanges) EXPECT_EQ(s.Request(e.request), e.reply) << harness::Narrow(e.request);
  // A reply that says SUCCEEDED did the work.
  EXPECT_TRUE(harness::Attributes(target) & FILE_ATTRIBUTE_DIRECTORY);

  RunResult r = s.Disconnect();
  EXPECT_EQ(r.exitCode, 0u);
  std::string copy = harness::Narrow(exchanges[11].request);
  Lines after = LinesAfterConnect(r);
  auto at = std::find(after.begin(), after.end(), Request(copy, (copy.size() + 1) * 2));
  ASSERT_NE(at, after.end());
  ASSERT_GE(after.end() - at, 6);
  EXPECT_EQ(Lines(at + 1, at + 6),
            (Lines{"      ==> requestArgc = 4\n", "          Command:  Copy\n",
                   "          Arg 1:    " + harness::Narrow(missing) + "\n",
                   "          Arg 2:    " + harness::Narrow(target) + "\n", "          Arg 3:    extra\n"}));
}

TEST(PipeLifetime, SecondClientAfterTheEndFindsNoPipe) {
  Session s(L"");
  ASSERT_EQ(s.Connect(), 0u);
  RunResult r = s.Disconnect();
  EXPECT_EQ(r.exitCode, 0u);
  win32::UniqueHandle h(CreateFileW(client::kPipeName, client::kClientAccess, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  DWORD e = GetLastError();
  EXPECT_FALSE(h);
  EXPECT_EQ(e, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Trace lines come out in UTF-8, as every other text of the client library. Under Wine the helper's
// wide debug string reaches the debugger in the ANSI code page, so only what that page holds
// (here U+00E9) can be shown; on Windows every character would be.
TEST(EntryOptions, ATraceLineWithANonAsciiArgumentArrivesInUtf8) {
  Session s(L"-debug caf\u00E9");
  ASSERT_EQ(s.Connect(), 0u);
  RunResult r = s.Disconnect();
  ASSERT_GE(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0], "\nTarnwickPluginInstaller.exe -- command line: -debug caf\xC3\xA9\n");
}
