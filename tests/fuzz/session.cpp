#include "session.h"

#include <cstdio>

#include "fuzz_common.h"
#include "oracle.h"
#include "win32/text.h"

namespace fuzz {
// ---------------------------------------------------------------------------------------------
// A helper session, watched for hangs

DWORD ReadReply(Session& s, std::vector<unsigned char>& raw, std::uint64_t index) {
  for (;;) {
    if (DWORD e = s.pipe.ReadMessage(raw)) return e;
    std::wstring text = client::ReplyText(raw);
    if (!StartsWith(text, L"PROGRESS")) return 0;
    ++g_stats.progressMessages;
    if (!s.extended || !IsProgress(text)) {
      ++g_stats.badProgress;
      Fault(index, s.extended ? "progress message out of form" : "progress in a plain session", Printable(text));
    }
  }
}

namespace {

std::wstring HelperPath() { return client::PathBesideProgram(L"TarnwickPluginInstaller.exe"); }

}  // namespace

bool StartSession(Session& s, const std::wstring& arguments, std::uint64_t index) {
  if (DWORD e = s.process.Start(HelperPath(), arguments, client::Launch::Debugged)) {
    ++g_stats.startFailures;
    Fault(index, "helper did not start", "error " + std::to_string(e));
    return false;
  }
  // Opened once the helper listens: a message that ends the connection then always reaches a
  // helper that is past its wait.
  if (DWORD e = s.process.WaitForListen(20000) ? s.pipe.Open(s.process, 20000) : ERROR_TIMEOUT) {
    ++g_stats.startFailures;
    Fault(index, "pipe did not open", "error " + std::to_string(e));
    s.process.Kill();
    return false;
  }
  ++g_stats.sessions;
  return true;
}

void EndSession(Session& s, std::uint64_t index) {
  s.pipe.Close();
  DWORD code = 0;
  if (!s.process.Wait(kExitTimeoutMs, code)) {
    ++g_stats.badExits;
    std::string last;
    std::vector<std::string> lines = s.process.TraceLines();
    for (std::size_t i = lines.size() > 4 ? lines.size() - 4 : 0; i < lines.size(); ++i) {
      last += '[';
      last.append(lines[i], 0, 160);
      last += ']';
    }
    Fault(index, "helper did not exit, killed; its last trace lines", last);
    s.process.Kill();
    s.process.Wait(5000, code);
  } else if (s.process.Crashed()) {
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
