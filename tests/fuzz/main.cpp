// Pipe protocol fuzzer and soak driver for TarnwickPluginInstaller.exe.
//
//   pipe_fuzzer --seed N --count N [--sandbox DIR] [--keep] [--quiet] [--helper EXE] [--environment-retries N]
//               [--checkpoint FILE [--checkpoint-every N] [--stop-at N]]
//   pipe_fuzzer --soak N [--sandbox DIR] [--trace]
//
// It starts the helper itself, under its debugger thread, so that it is the helper's parent (the
// only peer the helper serves) and sees a crash as a crash. Fuzz mode sends generated messages over
// the real pipe and checks every reply's framing and wording; file commands only ever name paths
// inside DIR\box, and everything else under DIR (the canary tree DIR\canary included) must be the
// same at the end as at the start. Soak mode sends N ordinary requests in one connection and
// watches the helper's handle count and private bytes. Exit code 0 when no fault was seen, 1 when
// one was, 2 when the run could not be set up, 3 when the machine could not run the helper at all
// (no process, no first trace line, out of disk, memory or descriptors) and did not recover after
// --environment-retries waits: that is the machine's failure, not a fault of the helper's.
//
// A run too long for one sitting names a checkpoint (and its own --sandbox): every N messages
// (10000; a multiple of 200) it writes there what it needs to go on, and a later run with the
// same words goes on from it, when it was stopped or killed, with the messages the whole run
// would have sent; what the part before left around the sandbox is judged too. --stop-at N stops
// at the first checkpoint at or after N messages, as a kill would, with exit code 4.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_common.h"

namespace {

bool ParseNumber(const wchar_t* text, std::uint64_t& value) {
  wchar_t* end = nullptr;
  value = std::wcstoull(text, &end, 10);
  return end && end != text && *end == L'\0';
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  fuzz::Options options;
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    bool hasValue = i + 1 < argc;
    if (a == L"--seed" && hasValue && ParseNumber(argv[i + 1], options.seed)) {
      ++i;
    } else if (a == L"--count" && hasValue && ParseNumber(argv[i + 1], options.count)) {
      ++i;
    } else if (a == L"--soak" && hasValue && ParseNumber(argv[i + 1], options.soak)) {
      ++i;
    } else if (a == L"--sandbox" && hasValue) {
      options.root = argv[++i];
    } else if (a == L"--helper" && hasValue) {
      options.helper = argv[++i];
    } else if (a == L"--environment-retries" && hasValue && ParseNumber(argv[i + 1], options.environmentRetries)) {
      ++i;
    } else if (a == L"--checkpoint" && hasValue) {
      options.checkpoint = argv[++i];
    } else if (a == L"--checkpoint-every" && hasValue && ParseNumber(argv[i + 1], options.checkpointEvery) &&
               options.checkpointEvery > 0 && options.checkpointEvery % 200 == 0) {
      ++i;
    } else if (a == L"--stop-at" && hasValue && ParseNumber(argv[i + 1], options.stopAt)) {
      ++i;
    } else if (a == L"--keep") {
      options.keep = true;
    } else if (a == L"--trace") {
      options.trace = true;
    } else if (a == L"--quiet") {
      options.quiet = true;
    } else {
      std::printf(
          "usage: pipe_fuzzer --seed N --count N [--sandbox DIR] [--keep] [--quiet] [--helper EXE]\n"
          "                   [--environment-retries N] [--checkpoint FILE [--checkpoint-every N] [--stop-at N]]\n"
          "       pipe_fuzzer --soak N [--sandbox DIR] [--trace] [--keep] [--helper EXE]\n");
      return 2;
    }
  }
  if (!options.checkpoint.empty() && options.root.empty()) {
    std::printf("--checkpoint needs a --sandbox of its own, the same in every part\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 4096);
  return options.soak ? fuzz::RunSoak(options) : fuzz::RunFuzz(options);
}
