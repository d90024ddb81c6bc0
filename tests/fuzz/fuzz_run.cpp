// Fuzz mode: generated messages over the real pipe, each reply checked, the sandbox's
// surroundings compared before and after.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "checkpoint.h"
#include "fuzz_common.h"
#include "generator.h"
#include "install_episode.h"
#include "oracle.h"
#include "sandbox.h"
#include "session.h"
#include "support/unix_side.h"
#include "win32/text.h"

namespace fuzz {

namespace {

using Count = unsigned long long;

// The sandbox as a request may spell it: plain, verbatim, device, and through the Unix root.
std::vector<std::wstring> SpellingsOf(const std::wstring& box) {
  std::vector<std::wstring> boxes = {box + L"\\", L"\\\\?\\" + box + L"\\", L"\\\\.\\" + box + L"\\"};
  std::string unixBox = support::UnixPath(box);
  if (!unixBox.empty()) {
    std::wstring z = L"Z:" + win32::Widen(unixBox) + L"\\";
    std::replace(z.begin(), z.end(), L'/', L'\\');
    boxes.push_back(z);
  }
  return boxes;
}

FixtureCounts Sum(const FixtureCounts& a, const FixtureCounts& b) {
  return {a.resets + b.resets, a.swaps + b.swaps, a.batches + b.batches, a.incomplete + b.incomplete};
}

// One run of the fuzzer: its sandbox, its generator, the session it talks to.
class FuzzRun {
 public:
  // earlier: the state of the parts before this one, when it goes on from a checkpoint.
  FuzzRun(const Options& options, Sandbox& sandbox, const RunState* earlier)
      : options_(options),
        sandbox_(sandbox),
        generator_(options.seed, SpellingsOf(sandbox.box())),
        // Session kinds and the moments of cancels and of clients that go, apart from the
        // generator's draws, so that a seed's messages stay the same.
        mix_(options.seed ^ 0x9e3779b97f4a7c15ull),
        episode_(sandbox.box()) {
    if (!earlier) return;
    SetEngineState(generator_.engine(), earlier->generator);
    SetEngineState(mix_, earlier->mix);
    episode_.setNextIsB(earlier->nextInstallIsB);
    first_ = earlier->index;
    parts_ = earlier->parts + 1;
    earlierMs_ = earlier->elapsedMs;
    earlierFixture_ = earlier->fixture;
  }

  // Sends every message; false when the first session could not start for the helper's fault.
  bool Run(const SavedPath& path);
  bool machineGaveUp() const { return machineGaveUp_; }
  bool stopped() const { return stopped_; }
  std::uint64_t index() const { return index_; }
  std::uint64_t parts() const { return parts_; }
  double seconds() const { return static_cast<double>(earlierMs_ + (GetTickCount64() - started_)) / 1000.0; }
  FixtureCounts fixture() const { return Sum(earlierFixture_, sandbox_.counts()); }

 private:
  bool MixChance(std::uint32_t percent) { return mix_() % 100 < percent; }
  // Ends the session (where there is one) and starts the next in a fresh sandbox. False when no
  // helper could be started.
  bool Restart();
  void OptIn();
  // Waits before another try at a start the machine could not run; false when the waits are
  // spent.
  bool WaitForTheMachine(std::uint64_t& waits);
  void PrintProgress() const;
  // At a checkpoint's message: ends the session and writes the checkpoint. False when the run
  // stops there.
  bool PassCheckpoint(const SavedPath& path);
  // One install episode; false when the run must stop.
  bool RunEpisode();
  // One generated message and its checks; false when the run must stop.
  bool SendMessage();
  void CheckReply(const std::vector<unsigned char>& message, const std::wstring& request,
                  const std::vector<unsigned char>& raw);
  void CountTime(const std::vector<std::wstring>& words, const std::wstring& request, ULONGLONG sentAt);

  const Options& options_;
  Sandbox& sandbox_;
  Generator generator_;
  std::mt19937_64 mix_;
  Watchdog watchdog_;
  InstallEpisode episode_;
  std::unique_ptr<Session> session_;
  ULONGLONG started_ = GetTickCount64();
  std::uint64_t index_ = 0;
  std::uint64_t first_ = 0;  // the first message of this part
  std::uint64_t parts_ = 1;
  ULONGLONG earlierMs_ = 0;
  FixtureCounts earlierFixture_;
  bool machineGaveUp_ = false;  // the machine could not run the helper and did not recover
  bool stopped_ = false;        // at a checkpoint, as asked
};

bool FuzzRun::Restart() {
  if (session_) {
    EndSession(*session_, index_);
    ++g_stats.restarts;
  }
  session_ = std::make_unique<Session>();
  sandbox_.Reset();  // no helper runs in the box now
  for (std::uint64_t faults = 0, waits = 0;;) {
    Started started = StartSession(*session_, options_.helper, L"-debug", index_);
    if (started == Started::Yes) {
      if (MixChance(30)) OptIn();
      return true;
    }
    session_ = std::make_unique<Session>();
    if (started == Started::HelperFault) {
      if (++faults < 3) continue;
      session_.reset();
      return false;
    }
    if (!WaitForTheMachine(waits)) {
      session_.reset();  // nothing was started in it
      return false;
    }
  }
}

void FuzzRun::OptIn() {
  std::wstring reply;
  session_->extended = true;
  ++g_stats.extendedSessions;
  if (session_->pipe.Request(L"ExtendedProtocol", reply) != 0 || reply != L"EXTENDED 1") {
    ++g_stats.wrong;
    Fault(index_, "the extended protocol refused", Printable(reply));
  }
}

// Not the helper's doing: the machine may recover (a disk that others filled, descriptors that
// others hold). Wait, longer each time, a bounded number of times.
bool FuzzRun::WaitForTheMachine(std::uint64_t& waits) {
  if (waits == options_.environmentRetries) {
    machineGaveUp_ = true;
    return false;
  }
  ++g_stats.environmentRetries;
  Sleep(static_cast<DWORD>(std::min<std::uint64_t>(1000ull << std::min<std::uint64_t>(waits, 5), 30000)));
  ++waits;
  return true;
}

void FuzzRun::PrintProgress() const {
  const FixtureCounts fixture = this->fixture();
  std::printf(
      "  %llu messages, %llu restarts, %llu faults, %.0f s; sandbox: %llu boxes put aside, %llu Unix "
      "programs, %llu resets short of a link\n",
      static_cast<Count>(index_), static_cast<Count>(g_stats.restarts), static_cast<Count>(g_stats.faults()), seconds(),
      static_cast<Count>(fixture.swaps), static_cast<Count>(fixture.batches), static_cast<Count>(fixture.incomplete));
  std::fflush(stdout);
}

bool FuzzRun::PassCheckpoint(const SavedPath& path) {
  if (session_) {  // as Restart would: nothing that ending it counts is lost
    EndSession(*session_, index_);
    ++g_stats.restarts;
    session_.reset();
  }
  RunState state;
  state.seed = options_.seed;
  state.count = options_.count;
  state.index = index_;
  state.parts = parts_;
  state.elapsedMs = earlierMs_ + (GetTickCount64() - started_);
  state.stats = g_stats;
  state.handlerCalls = g_handlerCalls;
  state.handlerMs = g_handlerMs;
  state.fixture = fixture();
  state.path = path;
  state.generator = EngineState(generator_.engine());
  state.mix = EngineState(mix_);
  state.nextInstallIsB = episode_.nextIsB();
  if (!SaveCheckpoint(options_.checkpoint, state)) {
    std::printf("  checkpoint at message %llu could not be written: error %lu\n", static_cast<Count>(index_),
                GetLastError());
  }
  if (options_.stopAt == 0 || index_ + 1 < options_.stopAt) return true;
  stopped_ = true;
  return false;
}

bool FuzzRun::Run(const SavedPath& path) {
  if (!Restart() && !machineGaveUp_) return false;
  for (index_ = first_; index_ < options_.count && !machineGaveUp_; ++index_) {
    if (!options_.quiet && index_ % 10000 == 0 && index_ > first_) PrintProgress();
    // Keep the sandbox small, so tree copies stay quick. A part that goes on from a checkpoint
    // starts with this restart.
    if (index_ % 200 == 199 && index_ != first_) {
      const bool atCheckpoint = !options_.checkpoint.empty() && (index_ + 1) % options_.checkpointEvery == 0;
      if (atCheckpoint && !PassCheckpoint(path)) return true;
      if (!Restart()) break;
    }
    if (session_->extended && MixChance(3)) {
      if (!RunEpisode()) break;
      continue;
    }
    if (!SendMessage()) break;
  }
  if (session_) {
    session_->pipe.Disconnect();
    EndSession(*session_, index_);
    session_.reset();
  }
  return true;
}

// An install of a known version over the other in the extended session, ended one of the ways
// a client ends one. After the client went, the target is judged once the helper has ended.
bool FuzzRun::RunEpisode() {
  static const EpisodeEnd kEnds[] = {EpisodeEnd::Reply,        EpisodeEnd::Reply,
                                     EpisodeEnd::CancelAtOnce, EpisodeEnd::CancelAfterFirst,
                                     EpisodeEnd::GoneAtOnce,   EpisodeEnd::GoneAfterFirst};
  const EpisodeEnd end = kEnds[mix_() % std::size(kEnds)];
  Session& s = *session_;
  ++g_stats.sent;
  watchdog_.Arm(&s.process, kRequestTimeoutMs);
  DWORD error = episode_.Begin(s, index_);
  if (error != 0) {
    ++g_stats.unexpectedEnds;
    Fault(index_, "connection lost before an install", "send " + std::to_string(error));
  }
  bool alive = false;
  if (error == 0 && (end == EpisodeEnd::GoneAtOnce || end == EpisodeEnd::GoneAfterFirst)) {
    std::vector<unsigned char> first;
    if (end == EpisodeEnd::GoneAfterFirst) s.pipe.ReadMessage(first);
    ++g_stats.goneClients;
  } else if (error == 0) {
    alive = episode_.EndInSession(s, end, index_);
  }
  if (watchdog_.Disarm()) {
    ++g_stats.hangs;
    Fault(index_, "no answer to an install within the time-out", "");
  }
  if (alive) return true;
  s.pipe.Close();
  EndSession(s, index_);
  session_.reset();
  ++g_stats.restarts;
  episode_.JudgeAfterGone(index_);
  return Restart();
}

bool FuzzRun::SendMessage() {
  std::vector<unsigned char> message = generator_.Next();
  Expect expect = Classify(message);
  std::wstring request = RequestText(message);
  // A cancel with nothing to cancel gets no reply in an extended session.
  if (session_->extended && expect == Expect::Reply && request == L"Cancel") expect = Expect::Nothing;
  std::vector<std::wstring> words = SplitWords(request);
  const bool longWork = expect == Expect::Reply && !words.empty() &&
                        (words[0] == L"Copy" || words[0] == L"DeleteDirectory" || words[0] == L"Install");
  ++g_stats.sent;

  ULONGLONG sentAt = GetTickCount64();
  watchdog_.Arm(&session_->process, kRequestTimeoutMs);
  DWORD sendError = session_->pipe.SendBytes(message.data(), static_cast<DWORD>(message.size()));
  if (longWork && sendError == 0 && MixChance(2)) {
    // The client goes while its work runs: the helper must stop it and exit 0 by itself.
    watchdog_.Disarm();
    ++g_stats.goneClients;
    session_->pipe.Close();
    return Restart();
  }
  if (longWork && sendError == 0 && session_->extended && MixChance(30)) {
    ++g_stats.cancels;
    sendError = session_->pipe.SendText(L"Cancel");
  }
  if (expect == Expect::Nothing) {
    watchdog_.Disarm();
    return true;
  }
  std::vector<unsigned char> raw;
  DWORD readError = sendError;
  if (expect == Expect::Reply ? sendError == 0 : true) readError = ReadReply(*session_, raw, index_);
  const bool hung = watchdog_.Disarm();
  CountTime(words, request, sentAt);
  if (hung) {
    ++g_stats.hangs;
    Fault(index_, "no answer within the time-out", Preview(message));
  }
  if (expect != Expect::Reply) {
    // "Disconnect", an empty or an over-long message: no reply, and the helper exits 0.
    if (readError == 0) {
      ++g_stats.unwantedReplies;
      Fault(index_, "reply to a message that ends the connection", Preview(message) + " => " + Preview(raw));
    }
    return Restart();
  }
  if (readError != 0) {
    if (!hung) {
      ++g_stats.unexpectedEnds;
      Fault(
          index_,
          ("connection lost (send " + std::to_string(sendError) + ", read " + std::to_string(readError) + ")").c_str(),
          Preview(message));
    }
    return Restart();
  }
  CheckReply(message, request, raw);
  return true;
}

void FuzzRun::CountTime(const std::vector<std::wstring>& words, const std::wstring& request, ULONGLONG sentAt) {
  const CommandRow* row = words.empty() ? nullptr : FindRow(words[0].c_str());
  ULONGLONG ms = GetTickCount64() - sentAt;
  g_handlerMs[row ? row->word : L"(other)"] += ms;
  if (ms > 2000 && !options_.quiet) {
    std::printf("  slow (%llu ms): %s\n", static_cast<Count>(ms), Printable(request.substr(0, 300)).c_str());
  }
}

void FuzzRun::CheckReply(const std::vector<unsigned char>& message, const std::wstring& request,
                         const std::vector<unsigned char>& raw) {
  ++g_stats.replies;
  // The opt-in holds from its reply on, whenever it comes.
  if (request == L"ExtendedProtocol" && client::ReplyText(raw) == L"EXTENDED 1") {
    session_->extended = true;
    return;
  }
  std::string framing = CheckFraming(raw);
  if (!framing.empty()) {
    ++g_stats.malformed;
    Fault(index_, ("malformed reply: " + framing).c_str(), Preview(message) + " => " + Preview(raw));
    return;
  }
  std::wstring reply = client::ReplyText(raw);
  std::string wording = CheckWording(request, reply, session_->extended);
  if (wording.empty()) wording = CheckNotes(request, session_->notes, reply);
  if (!wording.empty()) {
    ++g_stats.wrong;
    Fault(index_, ("wrong reply: " + wording).c_str(), Preview(message) + " => " + Printable(reply.substr(0, 200)));
  }
}

// Whatever changed outside the box: counted, each named.
void CompareOutside(const Snapshot& before, const Snapshot& after, std::uint64_t index) {
  for (const auto& [name, entry] : before) {
    auto it = after.find(name);
    if (it == after.end() || !(it->second == entry)) {
      ++g_stats.outsideChanges;
      Fault(index, it == after.end() ? "outside the sandbox: gone" : "outside the sandbox: changed", Printable(name));
    }
  }
  for (const auto& [name, entry] : after) {
    if (!before.count(name)) {
      ++g_stats.outsideChanges;
      Fault(index, "outside the sandbox: new", Printable(name));
    }
  }
}

void PrintTotals(std::uint64_t seed, double seconds) {
  const Stats& s = g_stats;
  std::printf(
      "seed %llu: %llu messages sent, %llu replies, %llu sessions, %llu restarts, %.1f s\n"
      "crashes %llu, bad exits %llu, hangs %llu, malformed replies %llu, wrong replies %llu,\n"
      "lost connections %llu, replies where none was due %llu, long trace lines %llu, start failures %llu,\n"
      "files changed outside the sandbox %llu, bad progress messages %llu\n"
      "extended sessions %llu, progress messages %llu, cancels %llu, clients gone during work %llu\n"
      "machine failures (not the helper's) %llu, waits after them %llu\n",
      static_cast<Count>(seed), static_cast<Count>(s.sent), static_cast<Count>(s.replies),
      static_cast<Count>(s.sessions), static_cast<Count>(s.restarts), seconds, static_cast<Count>(s.crashes),
      static_cast<Count>(s.badExits), static_cast<Count>(s.hangs), static_cast<Count>(s.malformed),
      static_cast<Count>(s.wrong), static_cast<Count>(s.unexpectedEnds), static_cast<Count>(s.unwantedReplies),
      static_cast<Count>(s.longTraceLines), static_cast<Count>(s.startFailures), static_cast<Count>(s.outsideChanges),
      static_cast<Count>(s.badProgress), static_cast<Count>(s.extendedSessions), static_cast<Count>(s.progressMessages),
      static_cast<Count>(s.cancels), static_cast<Count>(s.goneClients), static_cast<Count>(s.environmentFailures),
      static_cast<Count>(s.environmentRetries));
  std::printf(
      "install episodes %llu (ended with the new tree %llu, the old %llu), targets neither or against the reply "
      "%llu, staging left behind %llu, notes out of place %llu\n",
      static_cast<Count>(s.installEpisodes), static_cast<Count>(s.installsEndedNew),
      static_cast<Count>(s.installsEndedOld), static_cast<Count>(s.mixedTrees), static_cast<Count>(s.stagingLeftovers),
      static_cast<Count>(s.badNotes));
  std::printf("handler calls (succeeded):");
  for (const auto& [word, calls] : g_handlerCalls) {
    std::printf(" %s %llu (%llu)", Printable(word).c_str(), static_cast<Count>(calls.first),
                static_cast<Count>(calls.second));
  }
}

void PrintFixture(const FixtureCounts& fixture) {
  std::printf(
      "\nsandbox: %llu resets, %llu boxes that had lost a link put aside, %llu Unix programs for spares, "
      "%llu resets with a link missing after them",
      static_cast<Count>(fixture.resets), static_cast<Count>(fixture.swaps), static_cast<Count>(fixture.batches),
      static_cast<Count>(fixture.incomplete));
  std::printf("\nmilliseconds per command word:");
  for (const auto& [word, ms] : g_handlerMs) std::printf(" %s %llu", Printable(word).c_str(), static_cast<Count>(ms));
  std::printf("\n");
}

}  // namespace

// The state of the parts before, when the options name a checkpoint that exists. False with
// the reason printed when it cannot be gone on from.
bool ReadEarlierParts(const Options& options, RunState& earlier, bool& found) {
  found = false;
  if (options.checkpoint.empty() || GetFileAttributesW(options.checkpoint.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return true;
  }
  std::string why;
  if (!LoadCheckpoint(options.checkpoint, earlier, why)) {
    std::printf("the checkpoint %s %s\n", Printable(options.checkpoint).c_str(), why.c_str());
    return false;
  }
  if (earlier.seed != options.seed || earlier.count != options.count) {
    std::printf("the checkpoint is of --seed %llu --count %llu\n", static_cast<Count>(earlier.seed),
                static_cast<Count>(earlier.count));
    return false;
  }
  found = true;
  g_stats = earlier.stats;
  g_handlerCalls = earlier.handlerCalls;
  g_handlerMs = earlier.handlerMs;
  std::printf("going on from the checkpoint at message %llu (part %llu)\n", static_cast<Count>(earlier.index),
              static_cast<Count>(earlier.parts + 1));
  return true;
}

int RunFuzz(const Options& options) {
  RunState earlier;
  bool resuming = false;
  if (!ReadEarlierParts(options, earlier, resuming)) return 2;
  // What a stopped or killed run left: removed, and when this run goes on from it, its
  // surroundings judged against a fresh sandbox's below.
  Snapshot leftBehind;
  const bool hadRoot = IsWorkRoot(options.root);
  if (resuming && !hadRoot && GetFileAttributesW(options.root.c_str()) != INVALID_FILE_ATTRIBUTES) {
    std::printf("the sandbox %s holds what no run made there; it is left as it is\n", Printable(options.root).c_str());
    return 2;
  }
  if (hadRoot) {
    TakeSnapshot(options.root, leftBehind);
    RemoveWorkRoot(options.root);
  }
  Sandbox sandbox(options.root);
  // Relative words resolve in the helper's current directory, which it inherits from us.
  if (!SetCurrentDirectoryW(sandbox.box().c_str())) {
    std::printf("cannot enter the sandbox\n");
    return 2;
  }
  SavedPath savedPath = resuming ? earlier.path : ReadPathValue();
  Snapshot before;
  TakeSnapshot(sandbox.root(), before);
  if (hadRoot && resuming) CompareOutside(before, leftBehind, earlier.index);

  FuzzRun run(options, sandbox, resuming ? &earlier : nullptr);
  if (!run.Run(savedPath)) return 2;
  if (run.stopped()) {
    std::printf("STOPPED at the checkpoint at message %llu, as asked: %llu faults so far\n",
                static_cast<Count>(run.index()), static_cast<Count>(g_stats.faults()));
    return kStoppedExit;
  }
  const double seconds = run.seconds();

  SetCurrentDirectoryW(sandbox.root().c_str());
  Snapshot after;
  TakeSnapshot(sandbox.root(), after);
  CompareOutside(before, after, run.index());
  if (!RestorePathValue(savedPath)) {
    ++g_stats.pathNotRestored;
    Fault(run.index(), "Path", "could not be put back");
  }

  PrintTotals(options.seed, seconds);
  PrintFixture(run.fixture());
  if (run.parts() > 1) {
    std::printf("run in %llu parts, each going on from the checkpoint of the one before\n",
                static_cast<Count>(run.parts()));
  }
  if (!options.checkpoint.empty()) DeleteFileW(options.checkpoint.c_str());  // the run is over
  const bool faulty = g_stats.faults() != 0;
  if (faulty || options.keep) {
    std::printf("work directory kept: %s\n", Printable(sandbox.root()).c_str());
  } else {
    sandbox.Remove();
  }
  std::printf("%s\n", faulty ? "FAULTS FOUND" : "no faults");
  if (faulty) return 1;
  if (run.machineGaveUp()) {
    std::printf("STOPPED: the machine could not run the helper after %llu waits; no fault of the helper's\n",
                static_cast<Count>(options.environmentRetries));
    return kEnvironmentExit;
  }
  return 0;
}

}  // namespace fuzz
