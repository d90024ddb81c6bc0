// Soak mode: ordinary requests in one connection, the helper's handle count and private bytes
// watched as they go.
#include <windows.h>
#include <psapi.h>
#include <winternl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "sandbox.h"
#include "session.h"
#include "support/files.h"

namespace fuzz {

namespace {

// One reading of the helper. Zero in either field means the figure could not be had.
struct Usage {
  DWORD handles = 0;
  SIZE_T privateBytes = 0;
};

// The handle count as the system's process list gives it: Wine's GetProcessHandleCount answers 0.
DWORD HandleCountFromProcessList(DWORD pid) {
  using QueryFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return 0;
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    ULONG needed = 0;
    LONG status = query(SystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == static_cast<LONG>(0xC0000004L)) {  // STATUS_INFO_LENGTH_MISMATCH
      // Takes the larger of twice the buffer and the wanted size plus 4096: from 65536 with 200000
      // needed, it becomes 204096. The margin allows for processes that start between two calls,
      // and the doubling makes progress even if needed stays 0.
      buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
      continue;
    }
    if (status != 0) return 0;
    break;
  }
  for (std::size_t offset = 0;;) {
    // Entries vary in length, so each gives the byte distance to the next, and 0 marks the last. A
    // pid that is not in the list yields 0, which Measure takes as a failed reading.
    const auto* info = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buffer.data() + offset);
    if (static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(info->UniqueProcessId)) == pid) return info->HandleCount;
    if (info->NextEntryOffset == 0) return 0;
    offset += info->NextEntryOffset;
  }
}

// Returns false when either figure is missing; usage may then be partly filled.
bool Measure(HANDLE process, DWORD pid, Usage& usage) {
  if (!GetProcessHandleCount(process, &usage.handles)) usage.handles = 0;
  if (usage.handles == 0) usage.handles = HandleCountFromProcessList(pid);
  PROCESS_MEMORY_COUNTERS_EX counters{};
  // The size tells the call that this is the extended structure, though the pointer is passed as
  // the shorter type; PrivateUsage lies past the shorter one's end.
  counters.cb = sizeof(counters);
  if (!GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof(counters))) {
    return false;
  }
  // The commit charge. Wine leaves PrivateUsage at 0 but fills PagefileUsage, which Windows
  // documents as the same figure.
  usage.privateBytes = counters.PrivateUsage ? counters.PrivateUsage : counters.PagefileUsage;
  return usage.handles != 0 && usage.privateBytes != 0;
}

}  // namespace

// Sends options.soak requests to a single helper and compares its usage after a warm-up with its
// usage at the end. Returns 0 for a clean run, 1 for a leak or other fault, 2 when the helper
// failed to start properly, and kEnvironmentExit when the machine could not run it.
int RunSoak(const Options& options) {
  Sandbox sandbox(options.root);
  const std::wstring s = sandbox.box() + L"\\";
  SeedTree(sandbox.box() + L"\\seed");
  support::WriteBytes(s + L"ro-target.txt", "old\n", FILE_ATTRIBUTE_READONLY);
  SavedPath savedPath = ReadPathValue();
  std::wstring pathText;
  if (savedPath.present) {
    // The registry data is counted in bytes and may or may not carry a terminator, so the text is
    // built by length and then cut at the first NUL.
    pathText.assign(reinterpret_cast<const wchar_t*>(savedPath.data.data()), savedPath.data.size() / sizeof(wchar_t));
    if (auto nul = pathText.find(L'\0'); nul != std::wstring::npos) pathText.resize(nul);
  }
  if (pathText.empty()) pathText = L"C:\\windows\\system32";

  using client::MakeRequest;
  // One cycle touches every command, on its success and its failure paths.
  const std::wstring longText(2040, L'%');
  // succeeds tells whether the reply must be exactly SUCCEEDED or must be anything else.
  struct Step {
    std::wstring request;
    bool succeeds;
  };
  // The order matters: the second CreateDirectory fails because the first made the folder, and the
  // second Delete because the file has just gone. DeleteDirectory removes soak with the copied
  // tree in it, so that the next cycle can create it again. The seed folder is only read from.
  const std::vector<Step> cycle = {
      {MakeRequest(L"CreateDirectory", {s + L"soak"}), true},
      {MakeRequest(L"CreateDirectory", {s + L"soak"}), false},
      {MakeRequest(L"Copy", {s + L"seed\\a.txt", s + L"soak\\a.txt"}), true},
      {MakeRequest(L"Copy", {s + L"seed\\a.txt", s + L"ro-target.txt"}), true},
      {MakeRequest(L"Copy", {s + L"seed", s + L"soak\\tree"}), true},
      {MakeRequest(L"Move", {s + L"soak\\a.txt", s + L"soak\\b.txt"}), true},
      {MakeRequest(L"Move", {s + L"soak\\missing", s + L"soak\\c.txt"}), false},
      {MakeRequest(L"Delete", {s + L"soak\\b.txt"}), true},
      {MakeRequest(L"Delete", {s + L"soak\\b.txt"}), false},
      {MakeRequest(L"Copy", {s + L"missing", s + L"soak\\x"}), false},
      {MakeRequest(L"DeleteDirectory", {s + L"soak"}), true},
      {L"Bogus %s%n%x \"quoted\"", false},
      {L"Copy", false},
      {longText, false},
  };
  const std::wstring setPath = MakeRequest(L"SetPathEnvVar", {pathText});

  // Declared before the session and so destroyed after it. Each Arm below is followed by a Disarm
  // before the loop can be left, so the thread keeps no pointer to a process object that is gone.
  Watchdog watchdog;
  Session session;
  // The early returns need not restore Path, since no request has been sent yet.
  switch (StartSession(session, options.helper, options.trace ? L"-debug" : L"", 0)) {
    case Started::Yes:
      break;
    case Started::HelperFault:
      return 2;
    case Started::Environment:
      return kEnvironmentExit;
  }
  HANDLE process = session.process.ProcessHandle();
  DWORD pid = session.process.ProcessId();

  // The first requests may fill caches that are not leaks: 50000 requests give a warm-up of 1000,
  // and 5000 give 500.
  const std::uint64_t warmup = std::min<std::uint64_t>(1000, options.soak / 10);
  Usage base{}, peak{}, now{};
  bool measured = true;
  ULONGLONG started = GetTickCount64();
  std::uint64_t i = 0, stepIndex = 0;
  for (; i < options.soak; ++i) {
    if (i == warmup) {
      measured = Measure(process, pid, base) && measured;
      peak = base;
      std::printf("after %llu requests: %lu handles, %llu private bytes\n", static_cast<unsigned long long>(i),
                  static_cast<unsigned long>(base.handles), static_cast<unsigned long long>(base.privateBytes));
    }
    // Every 500th request rewrites Path (to its own value), between two cycles' steps.
    bool isSetPath = i % 500 == 499;
    const Step& step = cycle[stepIndex % cycle.size()];
    // A Path write delays the next step instead of replacing it. At i = 499 the index stays 499,
    // and i = 500 then runs step 499 % 14 = 9; a skipped step would upset the results expected of
    // those after it.
    if (!isSetPath) ++stepIndex;
    const std::wstring& request = isSetPath ? setPath : step.request;
    std::wstring reply;
    watchdog.Arm(&session.process, kRequestTimeoutMs);
    DWORD e = session.pipe.Request(request, reply);
    bool hung = watchdog.Disarm();
    ++g_stats.sent;
    if (e != 0 || hung) {
      // A process killed by the watchdog also breaks the pipe, so hung decides which counter the
      // loss goes to.
      ++(hung ? g_stats.hangs : g_stats.unexpectedEnds);
      Fault(i, "soak connection lost", "error " + std::to_string(e));
      break;
    }
    ++g_stats.replies;
    bool ok = reply == L"SUCCEEDED";
    // A Path write must succeed, while a cycle step must match its expected result. A wrong reply
    // is reported but does not stop the run.
    if (!isSetPath ? ok != step.succeeds : !ok) {
      ++g_stats.wrong;
      Fault(i, "soak reply", Printable(request.substr(0, 80)) + " => " + Printable(reply.substr(0, 120)));
    }
    // These samples feed only the printed peak, so one that fails is passed over and does not
    // clear measured.
    if (i > warmup && i % 10000 == 0 && Measure(process, pid, now)) {
      peak.handles = std::max(peak.handles, now.handles);
      peak.privateBytes = std::max(peak.privateBytes, now.privateBytes);
      if (!options.quiet) {
        std::printf("after %llu requests: %lu handles, %llu private bytes\n", static_cast<unsigned long long>(i),
                    static_cast<unsigned long>(now.handles), static_cast<unsigned long long>(now.privateBytes));
        std::fflush(stdout);
      }
    }
  }
  Usage end{};
  // Taken while the session is still open, because an ended process has no usage left to compare.
  // Measure stands first so that it runs even if the baseline failed.
  measured = Measure(process, pid, end) && measured;
  double seconds = static_cast<double>(GetTickCount64() - started) / 1000.0;
  session.pipe.Disconnect();
  EndSession(session, i);
  // Done after the helper has ended, so that it cannot write Path again afterwards.
  if (!RestorePathValue(savedPath)) {
    ++g_stats.pathNotRestored;
    Fault(i, "Path", "could not be put back");
  }

  std::printf("soak: %llu requests in one connection, %.1f s (%.0f us each)\n",
              static_cast<unsigned long long>(g_stats.sent), seconds,
              g_stats.sent ? seconds * 1e6 / static_cast<double>(g_stats.sent) : 0.0);
  std::printf("handles: %lu after warm-up, %lu at the end, %lu at most\n", static_cast<unsigned long>(base.handles),
              static_cast<unsigned long>(end.handles), static_cast<unsigned long>(std::max(peak.handles, end.handles)));
  std::printf("private bytes: %llu after warm-up, %llu at the end, %llu at most\n",
              static_cast<unsigned long long>(base.privateBytes), static_cast<unsigned long long>(end.privateBytes),
              static_cast<unsigned long long>(std::max(peak.privateBytes, end.privateBytes)));
  bool leak = false;
  if (!measured) {
    std::printf("FAULT: could not read the helper's handle count or memory\n");
    leak = true;
  } else {
    // A leak of one handle or a few bytes per request would show as thousands over the run.
    if (end.handles > base.handles + 2) {
      // Growth of up to two handles is let pass: from 60, a final 62 is accepted and 63 is
      // reported.
      std::printf("FAULT: handle count grew by %lu\n", static_cast<unsigned long>(end.handles - base.handles));
      leak = true;
    }
    // The allowance is 1 MiB, or 1048576 bytes. Over 100000 requests, growth of 10 bytes each
    // stays below it and 11 bytes each exceeds it.
    if (end.privateBytes > base.privateBytes + 1024 * 1024) {
      std::printf("FAULT: private bytes grew by %llu\n",
                  static_cast<unsigned long long>(end.privateBytes - base.privateBytes));
      leak = true;
    }
  }
  bool faulty = leak || g_stats.faults() != 0;
  // After a fault the work directories stay, so that their state can be examined.
  if (!faulty && !options.keep) sandbox.Remove();
  std::printf("%s\n", faulty ? "FAULTS FOUND" : "no faults");
  return faulty ? 1 : 0;
}

}  // namespace fuzz
