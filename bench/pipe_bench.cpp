// Measures the helper from the client's side and prints one line per figure:
//   sample NAME VALUE      one measurement (bench.sh takes the median, min and max)
//   info NAME VALUE        a fact about the run (a reply text, an exit code, a counter)
// Commands:
//   roundtrip SERVER COUNT REQUEST   COUNT request/reply round trips to SERVER (the helper or the
//                                    echo server) after a warm-up; microseconds per round trip
//   request HELPER REQUEST           one request to a freshly started helper: the request's own
//                                    time and the whole process's (start to exit)
//   run PROGRAM [ARGS...]            seconds from CreateProcessW to the program's exit
//   startup COUNT HELPER TRIVIAL     COUNT starts of each, alternating: process start to pipe open
//                                    (TRIVIAL also with shell32.dll loaded first, and with
//                                    CommandLineToArgvW called from shcore.dll)
//   memory HELPER COUNT DIR          the helper's memory and handles before and after COUNT
//                                    requests of a mix that works in DIR
//   copymemory HELPER FROM TO        one tree copy; the helper's peak memory, read after its reply
// Every helper is started by this process (the helper serves only the process that started it).
#include <windows.h>
#include <psapi.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <string>
#include <vector>

#include "raw_helper.h"
#include "win32/text.h"
#include "win32/unique.h"

namespace {

double Now() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

using win32::Narrow;

void Sample(const char* name, double value) { std::printf("sample %s %.9g\n", name, value); }
void Info(const char* name, const std::string& value) { std::printf("info %s %s\n", name, value.c_str()); }
void Info(const char* name, unsigned long long value) { std::printf("info %s %llu\n", name, value); }

int Fail(const char* what, DWORD code) {
  std::fprintf(stderr, "pipe_bench: %s failed, error %lu\n", what, static_cast<unsigned long>(code));
  std::fflush(stdout);
  return 1;
}

// One started server with an open pipe connection.
struct Connected {
  client::HelperProcess process;
  client::PipeConnection pipe;
};

DWORD StartAndConnect(const std::wstring& exe, const std::wstring& arguments, Connected& c) {
  if (DWORD e = c.process.Start(exe, arguments, client::Launch::Plain)) return e;
  return c.pipe.Open(c.process, 30000);
}

DWORD Finish(Connected& c) {
  c.pipe.Disconnect();
  DWORD code = 0;
  if (!c.process.Wait(30000, code)) {
    c.process.Kill();
    return ERROR_TIMEOUT;
  }
  return code;
}

// One request and its reply on a raw handle, into a fixed buffer: no allocation in the loop,
// so the client's own cost is the same for every server. The reply's byte count, or 0.
DWORD RoundTrip(HANDLE pipe, const std::wstring& request, unsigned char* reply) {
  DWORD bytes = static_cast<DWORD>((request.size() + 1) * sizeof(wchar_t)), written = 0, read = 0;
  if (!WriteFile(pipe, request.c_str(), bytes, &written, nullptr) || written != bytes) return 0;
  if (!ReadFile(pipe, reply, client::kMaxMessageBytes, &read, nullptr)) return 0;
  return read;
}

std::wstring ReplyOf(const unsigned char* raw, DWORD bytes) {
  return client::ReplyText(std::vector<unsigned char>(raw, raw + bytes));
}

int RunRoundTrips(const std::wstring& server, long count, const std::wstring& request) {
  Connected c;
  if (DWORD e = StartAndConnect(server, L"", c)) return Fail("starting the server", e);
  static unsigned char first[client::kMaxMessageBytes], reply[client::kMaxMessageBytes];
  DWORD firstBytes = RoundTrip(c.pipe.handle(), request, first);
  if (firstBytes == 0) return Fail("the first request", GetLastError());
  Info("reply", Narrow(ReplyOf(first, firstBytes)));
  for (int i = 0; i < 200; ++i) RoundTrip(c.pipe.handle(), request, reply);  // warm-up

  long mismatches = 0;
  double start = Now();
  for (long i = 0; i < count; ++i) {
    DWORD bytes = RoundTrip(c.pipe.handle(), request, reply);
    if (bytes != firstBytes || std::memcmp(reply, first, bytes) != 0) ++mismatches;
  }
  double elapsed = Now() - start;
  Info("mismatches", static_cast<unsigned long long>(mismatches));
  Sample("us_per_rt", elapsed * 1e6 / static_cast<double>(count));
  Sample("total_s", elapsed);
  Info("exit", Finish(c));
  return mismatches == 0 ? 0 : 1;
}

int RunOneRequest(const std::wstring& helper, const std::wstring& request) {
  Connected c;
  double start = Now();
  if (DWORD e = StartAndConnect(helper, L"", c)) return Fail("starting the helper", e);
  double connected = Now();
  std::wstring reply;
  if (DWORD e = c.pipe.Request(request, reply)) return Fail("the request", e);
  double answered = Now();
  DWORD exitCode = Finish(c);
  double ended = Now();
  Info("reply", Narrow(reply));
  Info("exit", exitCode);
  Sample("startup_s", connected - start);
  Sample("request_s", answered - connected);
  Sample("process_s", ended - start);
  return reply == L"SUCCEEDED" ? 0 : 1;
}

struct Usage {
  PROCESS_MEMORY_COUNTERS_EX memory{};
  DWORD handles = 0;
  long listedHandles = -1;  // from the system's handle table; -1 when it cannot be read
};

// SystemExtendedHandleInformation (64): one entry per open handle in the system.
struct HandleEntry {
  PVOID object;
  ULONG_PTR processId;
  ULONG_PTR handleValue;
  ULONG grantedAccess;
  USHORT creatorBackTraceIndex;
  USHORT objectTypeIndex;
  ULONG handleAttributes;
  ULONG reserved;
};
struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};

// Wine answers GetProcessHandleCount for another process with 0, so the count is also taken
// from the system's handle table, which Wine does fill in.
long CountHandlesInTable(DWORD processId) {
  using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return -1;
  std::vector<unsigned char> buffer(1 << 16);
  for (int attempt = 0; attempt < 12; ++attempt) {
    ULONG needed = 0;
    LONG status = query(64, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == 0) {
      const HandleTable* table = reinterpret_cast<const HandleTable*>(buffer.data());
      ULONG_PTR room = (buffer.size() - offsetof(HandleTable, entries)) / sizeof(HandleEntry);
      long count = 0;
      for (ULONG_PTR i = 0; i < table->count && i < room; ++i) {
        if (table->entries[i].processId == processId) ++count;
      }
      return count;
    }
    if (status != static_cast<LONG>(0xC0000004)) return -1;  // anything but STATUS_INFO_LENGTH_MISMATCH
    buffer.resize(needed > buffer.size() ? needed + 4096 : buffer.size() * 2);
  }
  return -1;
}

bool ReadUsage(HANDLE process, Usage& u) {
  u.memory.cb = sizeof(u.memory);
  if (!GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&u.memory), sizeof(u.memory))) {
    return false;
  }
  if (!GetProcessHandleCount(process, &u.handles)) return false;
  u.listedHandles = CountHandlesInTable(GetProcessId(process));
  return true;
}

// Reads up to the final reply; the progress messages on the way are counted.
DWORD ReadPastProgress(client::PipeConnection& pipe, std::wstring& reply, unsigned long long& progress) {
  std::vector<unsigned char> raw;
  for (;;) {
    if (DWORD e = pipe.ReadMessage(raw)) return e;
    reply = client::ReplyText(raw);
    // An install's notes come before its reply too.
    if (reply.compare(0, 10, L"INSTALLED ") == 0 || reply.compare(0, 8, L"PENDING ") == 0) continue;
    if (reply.compare(0, 9, L"PROGRESS ") != 0) return 0;
    ++progress;
  }
}

// One request in an extended session, progress messages and all, as RunOneRequest times it.
int RunWithProgress(const std::wstring& helper, const std::wstring& request) {
  Connected c;
  if (DWORD e = StartAndConnect(helper, L"", c)) return Fail("starting the helper", e);
  std::wstring reply;
  if (DWORD e = c.pipe.Request(L"ExtendedProtocol", reply)) return Fail("the opt-in", e);
  if (reply != L"EXTENDED 1") return Fail("the opt-in was refused", 0);
  unsigned long long progress = 0;
  double start = Now();
  if (DWORD e = c.pipe.SendText(request)) return Fail("the request", e);
  if (DWORD e = ReadPastProgress(c.pipe, reply, progress)) return Fail("the reply", e);
  double answered = Now();
  Usage u;
  if (ReadUsage(c.process.ProcessHandle(), u)) {
    Info("peak_working_set", static_cast<unsigned long long>(u.memory.PeakWorkingSetSize));
  }
  Info("reply", Narrow(reply));
  Info("progress_messages", progress);
  Info("exit", Finish(c));
  Sample("request_s", answered - start);
  return reply == L"SUCCEEDED" ? 0 : 1;
}

// `count` tree copies in one extended session, each cancelled at its first progress message:
// the time from the cancel's write to the reply.
int RunCancels(const std::wstring& helper, const std::wstring& from, const std::wstring& to, long count) {
  Connected c;
  if (DWORD e = StartAndConnect(helper, L"", c)) return Fail("starting the helper", e);
  std::wstring reply;
  if (DWORD e = c.pipe.Request(L"ExtendedProtocol", reply)) return Fail("the opt-in", e);
  for (long i = 0; i < count; ++i) {
    std::wstring target = to + L"\\" + std::to_wstring(i);
    if (DWORD e = c.pipe.SendText(client::MakeRequest(L"Copy", {from, target}))) return Fail("the copy", e);
    std::vector<unsigned char> raw;
    if (DWORD e = c.pipe.ReadMessage(raw)) return Fail("the first progress", e);
    if (client::ReplyText(raw).compare(0, 9, L"PROGRESS ") != 0) return Fail("no progress before the reply", 0);
    double sent = Now();
    if (DWORD e = c.pipe.SendText(L"Cancel")) return Fail("the cancel", e);
    unsigned long long progress = 0;
    if (DWORD e = ReadPastProgress(c.pipe, reply, progress)) return Fail("the reply", e);
    Sample("cancel_ms", (Now() - sent) * 1000.0);
    if (reply != L"FAILURE:  errCode 1223 from attempted copy") return Fail("the cancel's reply", 0);
  }
  Info("exit", Finish(c));
  return 0;
}

int RunProgram(int argc, wchar_t** argv) {
  std::wstring line = client::QuoteWord(argv[0]);
  for (int i = 1; i < argc; ++i) line += L" " + client::QuoteWord(argv[i]);
  // The program's listing goes to NUL, as in a script run with ">nul": what is timed is the
  // work, not our console.
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  win32::UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inherit, OPEN_EXISTING, 0, nullptr));
  if (!nul) return Fail("opening NUL", GetLastError());
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.get();
  si.hStdOutput = nul.get();
  si.hStdError = nul.get();
  PROCESS_INFORMATION pi{};
  double start = Now();
  BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  DWORD startError = GetLastError();
  nul.reset();
  if (!started) return Fail("CreateProcessW", startError);
  win32::UniqueHandle thread(pi.hThread), process(pi.hProcess);
  WaitForSingleObject(process.get(), INFINITE);
  double ended = Now();
  DWORD exitCode = 0;
  GetExitCodeProcess(process.get(), &exitCode);
  Info("exit", exitCode);
  Sample("process_s", ended - start);
  return exitCode == 0 ? 0 : 1;
}

// Process start to an open pipe; the client polls the pipe's name as PipeConnection::Open does.
double TimeStartup(const std::wstring& exe, const std::wstring& arguments) {
  Connected c;
  double start = Now();
  if (StartAndConnect(exe, arguments, c) != 0) return -1;
  double opened = Now();
  Finish(c);
  return opened - start;
}

int RunStartups(long count, const std::wstring& helper, const std::wstring& trivial) {
  TimeStartup(helper, L"");  // the first start of each loads its files into the cache
  TimeStartup(trivial, L"-startOnly -loadShell32");
  for (long i = 0; i < count; ++i) {
    double h = TimeStartup(helper, L"");
    double t = TimeStartup(trivial, L"-startOnly");
    double s = TimeStartup(trivial, L"-startOnly -loadShell32");
    double c = TimeStartup(trivial, L"-startOnly -loadShcore");
    if (h < 0 || t < 0 || s < 0 || c < 0) return Fail("a start", GetLastError());
    Sample("helper_ms", h * 1e3);
    Sample("trivial_ms", t * 1e3);
    Sample("trivial_shell32_ms", s * 1e3);
    Sample("trivial_shcore_ms", c * 1e3);
  }
  return 0;
}

void PrintUsage(const char* when, const Usage& u) {
  std::printf("info %s_peak_working_set %llu\n", when, static_cast<unsigned long long>(u.memory.PeakWorkingSetSize));
  std::printf("info %s_working_set %llu\n", when, static_cast<unsigned long long>(u.memory.WorkingSetSize));
  std::printf("info %s_private_bytes %llu\n", when, static_cast<unsigned long long>(u.memory.PrivateUsage));
  // On Windows the same commit charge as PrivateUsage; Wine leaves PrivateUsage at 0 for other
  // processes and reports their private resident memory here.
  std::printf("info %s_pagefile %llu\n", when, static_cast<unsigned long long>(u.memory.PagefileUsage));
  std::printf("info %s_handles %lu\n", when, static_cast<unsigned long>(u.handles));
  std::printf("info %s_listed_handles %ld\n", when, u.listedHandles);
}

int RunMemory(const std::wstring& helper, long count, const std::wstring& dir) {
  using client::MakeRequest;
  const std::wstring src = dir + L"\\src.bin", dst = dir + L"\\dst.bin", moved = dir + L"\\moved.bin";
  // Every kind of request that is cheap enough to repeat, successes and failures alike.
  const std::wstring mix[] = {
      L"Bench",
      MakeRequest(L"Delete", {dir + L"\\missing.bin"}),
      MakeRequest(L"CreateDirectory", {dir}),
      MakeRequest(L"Copy", {src, dst}),
      MakeRequest(L"Copy", {dir + L"\\missing.bin", dst}),
      MakeRequest(L"Move", {dst, moved}),
      MakeRequest(L"Copy", {L"C:\\bench mem\\no such dir", dir + L"\\x"}),
  };
  const long kinds = static_cast<long>(std::size(mix));

  Connected c;
  if (DWORD e = StartAndConnect(helper, L"", c)) return Fail("starting the helper", e);
  HANDLE process = c.process.ProcessHandle();
  Usage atConnect, before, after;
  if (!ReadUsage(process, atConnect)) return Fail("GetProcessMemoryInfo/GetProcessHandleCount", GetLastError());
  PrintUsage("connect", atConnect);

  static unsigned char reply[client::kMaxMessageBytes];
  std::vector<std::wstring> firstReplies;
  for (long i = 0; i < 100 * kinds; ++i) {  // warm-up: every path has run and allocated once
    DWORD bytes = RoundTrip(c.pipe.handle(), mix[i % kinds], reply);
    if (bytes == 0) return Fail("a warm-up request", GetLastError());
    if (i < kinds) firstReplies.push_back(ReplyOf(reply, bytes));
  }
  for (long k = 0; k < kinds; ++k) {
    std::printf("info mix_%ld %s => %s\n", k, Narrow(mix[k]).c_str(), Narrow(firstReplies[k]).c_str());
  }
  ReadUsage(process, before);
  PrintUsage("before", before);

  long mismatches = 0;
  double start = Now();
  for (long i = 0; i < count; ++i) {
    DWORD bytes = RoundTrip(c.pipe.handle(), mix[i % kinds], reply);
    if (bytes == 0) return Fail("a request", GetLastError());
    if (ReplyOf(reply, bytes) != firstReplies[i % kinds]) ++mismatches;
  }
  double elapsed = Now() - start;
  ReadUsage(process, after);
  PrintUsage("after", after);
  Info("requests", static_cast<unsigned long long>(count));
  Info("mismatches", static_cast<unsigned long long>(mismatches));
  std::printf("info seconds %.3f\n", elapsed);
  Info("exit", Finish(c));
  return mismatches == 0 ? 0 : 1;
}

// The files below dir, counted by a walk.
unsigned long long CountFiles(const std::wstring& dir) {
  unsigned long long files = 0;
  WIN32_FIND_DATAW entry;
  win32::UniqueFind find(FindFirstFileW((dir + L"\\*").c_str(), &entry));
  if (!find) return 0;
  do {
    std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    files += (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? CountFiles(dir + L"\\" + name) : 1;
  } while (FindNextFileW(find.get(), &entry));
  return files;
}

// One tree copy by a fresh helper, and the helper's peak memory read once its reply is in.
int RunCopyMemory(const std::wstring& helper, const std::wstring& from, const std::wstring& to) {
  Connected c;
  if (DWORD e = StartAndConnect(helper, L"", c)) return Fail("starting the helper", e);
  std::wstring reply;
  if (DWORD e = c.pipe.Request(client::MakeRequest(L"Copy", {from, to}), reply)) return Fail("the copy", e);
  Usage u;
  if (!ReadUsage(c.process.ProcessHandle(), u)) return Fail("GetProcessMemoryInfo", GetLastError());
  Info("reply", Narrow(reply));
  Info("files", CountFiles(from));
  Info("peak_working_set", static_cast<unsigned long long>(u.memory.PeakWorkingSetSize));
  // Wine leaves the private commit of another process at 0; its page-file figure stands for it.
  Info("peak_pagefile", static_cast<unsigned long long>(u.memory.PeakPagefileUsage));
  Info("exit", Finish(c));
  return reply == L"SUCCEEDED" ? 0 : 1;
}

int PrintHelp() {
  std::fprintf(stderr,
               "usage: pipe_bench roundtrip SERVER COUNT REQUEST | request HELPER REQUEST | progress HELPER REQUEST |\n"
               "       cancels HELPER FROM TO COUNT | run PROGRAM [ARGS...]\n"
               "                  | startup COUNT HELPER TRIVIAL | memory HELPER COUNT DIR\n"
               "                  | copymemory HELPER FROM TO\n");
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 1 << 14);
  if (argc < 2) return PrintHelp();
  std::wstring command = argv[1];
  if (command == L"roundtrip" && argc == 5) return RunRoundTrips(argv[2], std::wcstol(argv[3], nullptr, 10), argv[4]);
  if (command == L"request" && argc == 4) return RunOneRequest(argv[2], argv[3]);
  if (command == L"progress" && argc == 4) return RunWithProgress(argv[2], argv[3]);
  if (command == L"cancels" && argc == 6)
    return RunCancels(argv[2], argv[3], argv[4], std::wcstol(argv[5], nullptr, 10));
  if (command == L"run" && argc >= 3) return RunProgram(argc - 2, argv + 2);
  if (command == L"startup" && argc == 5) return RunStartups(std::wcstol(argv[2], nullptr, 10), argv[3], argv[4]);
  if (command == L"memory" && argc == 5) return RunMemory(argv[2], std::wcstol(argv[3], nullptr, 10), argv[4]);
  if (command == L"copymemory" && argc == 5) return RunCopyMemory(argv[2], argv[3], argv[4]);
  return PrintHelp();
}
