/*
 * Runs one helper process from start to finish and sorts what goes wrong into faults of the helper
 * and shortages of the machine. StartSession comes first and yields an open pipe; ReadReply then
 * serves one request at a time; EndSession closes the pipe, waits for the process and judges its
 * exit and its trace. Problems are counted in g_stats and reported under the caller's index.
 */
#include "session.h"

#include <cstdio>

#include "fuzz_common.h"
#include "oracle.h"
#include "win32/text.h"

namespace fuzz {
// ---------------------------------------------------------------------------------------------
// A helper session, watched for hangs

DWORD ReadReply(Session& s, std::vector<unsigned char>& raw, std::uint64_t index) {
  // Cleared per call, so the notes belong to the latest request alone.
  s.notes.clear();
  for (;;) {
    if (DWORD e = s.pipe.ReadMessage(raw)) return e;
    std::wstring text = client::ReplyText(raw);
    // The note is kept before its form is checked, so a malformed one is both stored and reported.
    // In a plain session a note is not skipped but falls through and is returned as the reply.
    if (s.extended && LooksLikeInstallNote(text)) {
      s.notes.push_back(text);
      if (!IsInstallNote(text)) {
        ++g_stats.badNotes;
        Fault(index, "install note out of form", Printable(text));
      }
      continue;
    }
    if (!StartsWith(text, L"PROGRESS")) return 0;
    ++g_stats.progressMessages;
    // A bad progress message is reported, yet reading goes on, so the real reply is not left in
    // the pipe for the next request.
    if (!s.extended || !IsProgress(text)) {
      ++g_stats.badProgress;
      Fault(index, s.extended ? "progress message out of form" : "progress in a plain session", Printable(text));
    }
  }
}

namespace {

std::wstring HelperPath() { return client::PathBesideProgram(L"TarnwickPluginInstaller.exe"); }

}  // namespace

namespace {

// Errors that say the machine ran out of something, whoever asked.
bool IsMachineShortage(DWORD code) {
  switch (code) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_COMMITMENT_LIMIT:
      return true;
    default:
      return false;
  }
}

Started Environment(std::uint64_t index, const std::string& why) {
  ++g_stats.environmentFailures;
  EnvironmentFailure(index, "the helper could not run: " + why);
  return Started::Environment;
}

Started HelperFault(std::uint64_t index, const char* what, const std::string& why) {
  ++g_stats.startFailures;
  Fault(index, what, why);
  return Started::HelperFault;
}

}  // namespace

Started StartSession(Session& s, const std::wstring& helper, const std::wstring& arguments, std::uint64_t index) {
  using Kind = client::HelperProcess::ListenOutcome::Kind;
  if (DWORD e = s.process.Start(helper.empty() ? HelperPath() : helper, arguments, client::Launch::Debugged)) {
    return Environment(index, "the process could not be created, error " + std::to_string(e));
  }
  // Opened once the helper listens: a message that ends the connection then always reaches a
  // helper that is past its wait.
  client::HelperProcess::ListenOutcome listen = s.process.WaitForListenOutcome(20000);
  if (listen.kind != Kind::Listening) {
    s.process.Kill();
    // A timeout counts against the helper only if it wrote at least one trace line; with none, it
    // may never have run, and the machine is blamed.
    const bool ran =
        listen.kind == Kind::EndedAfterEntry || (listen.kind == Kind::TimedOut && !s.process.TraceLines().empty());
    if (!ran) return Environment(index, listen.why);
    return HelperFault(index, "helper did not listen", listen.why);
  }
  if (DWORD e = s.pipe.Open(s.process, 20000)) {
    s.process.Kill();
    // The helper was already listening here, so a failed open is its fault unless the error is a
    // shortage such as ERROR_DISK_FULL.
    if (IsMachineShortage(e)) return Environment(index, "its pipe could not be opened, error " + std::to_string(e));
    return HelperFault(index, "pipe did not open", "error " + std::to_string(e));
  }
  ++g_stats.sessions;
  return Started::Yes;
}

void EndSession(Session& s, std::uint64_t index) {
  s.pipe.Close();
  DWORD code = 0;
  if (!s.process.Wait(kExitTimeoutMs, code)) {
    ++g_stats.badExits;
    std::string last;
    std::vector<std::string> lines = s.process.TraceLines();
    // Starts at the fourth line from the end: 10 lines start at 6. The size test keeps the
    // unsigned subtraction from wrapping when there are fewer than four.
    for (std::size_t i = lines.size() > 4 ? lines.size() - 4 : 0; i < lines.size(); ++i) {
      last += '[';
      last.append(lines[i], 0, 160);
      last += ']';
    }
    Fault(index, "helper did not exit, killed; its last trace lines", last);
    s.process.Kill();
    s.process.Wait(5000, code);
  } else if (s.process.Crashed()) {
    // Tested before the exit code, so that a crash is counted once and not again as a bad exit.
    ++g_stats.crashes;
    char buf[64];
    std::snprintf(buf, sizeof(buf), "exception %08lx", static_cast<unsigned long>(s.process.CrashCode()));
    Fault(index, "helper crashed", buf);
  } else if (code != 0) {
    ++g_stats.badExits;
    Fault(index, "helper exit code", std::to_string(code));
  }
  for (const std::string& line : s.process.TraceLines()) {
    if (win32::Widen(line).size() > 1023) {  // the trace buffer holds 1023 units and its NUL
      ++g_stats.longTraceLines;
      Fault(index, "trace line too long", std::to_string(line.size()));
    }
  }
}
}  // namespace fuzz
