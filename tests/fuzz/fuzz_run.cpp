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

// One install of a known version over the other in an extended session, ended as `end` says.
// False when the session is over: the client went, or the pipe broke.
bool RunEpisode(InstallEpisode& episode, Session& s, EpisodeEnd end, std::uint64_t index, Watchdog& watchdog) {
  ++g_stats.sent;
  watchdog.Arm(&s.process, kRequestTimeoutMs);
  DWORD error = episode.Begin(s, index);
  if (error != 0) {
    ++g_stats.unexpectedEnds;
    Fault(index, "connection lost before an install", "send " + std::to_string(error));
  }
  bool alive = false;
  if (error == 0 && (end == EpisodeEnd::GoneAtOnce || end == EpisodeEnd::GoneAfterFirst)) {
    std::vector<unsigned char> first;
    if (end == EpisodeEnd::GoneAfterFirst) s.pipe.ReadMessage(first);
    ++g_stats.goneClients;
  } else if (error == 0) {
    alive = episode.EndInSession(s, end, index);
  }
  if (watchdog.Disarm()) {
    ++g_stats.hangs;
    Fault(index, "no answer to an install within the time-out", "");
  }
  return alive;
}

}  // namespace

int RunFuzz(const Options& options) {
  Sandbox sandbox(options.root);
  const std::wstring& box = sandbox.box();
  // Relative words resolve in the helper's current directory, which it inherits from us.
  if (!SetCurrentDirectoryW(box.c_str())) {
    std::printf("cannot enter the sandbox\n");
    return 2;
  }
  SavedPath savedPath = ReadPathValue();
  Snapshot before;
  TakeSnapshot(sandbox.root(), before);

  // The sandbox as a request may spell it: plain, verbatim, device, and through the Unix root.
  std::vector<std::wstring> boxes = {box + L"\\", L"\\\\?\\" + box + L"\\", L"\\\\.\\" + box + L"\\"};
  std::string unixBox = support::UnixPath(box);
  if (!unixBox.empty()) {
    std::wstring z = L"Z:" + win32::Widen(unixBox) + L"\\";
    std::replace(z.begin(), z.end(), L'/', L'\\');
    boxes.push_back(z);
  }
  Generator generator(options.seed, boxes);
  // Session kinds and the moments of cancels and of clients that go, apart from the generator's
  // draws, so that a seed's messages stay the same.
  std::mt19937_64 mix(options.seed ^ 0x9e3779b97f4a7c15ull);
  auto mixChance = [&mix](std::uint32_t percent) { return mix() % 100 < percent; };
  Watchdog watchdog;
  InstallEpisode episode(box);
  std::unique_ptr<Session> session;
  ULONGLONG started = GetTickCount64();
  std::uint64_t index = 0;

  bool machineGaveUp = false;  // the machine could not run the helper and did not recover
  auto restart = [&]() -> bool {
    if (session) {
      EndSession(*session, index);
      ++g_stats.restarts;
    }
    session.reset(new Session);
    sandbox.Reset();  // no helper runs in the box now
    for (std::uint64_t faults = 0, waits = 0;;) {
      Started started = StartSession(*session, options.helper, L"-debug", index);
      if (started == Started::Yes) {
        if (!mixChance(30)) return true;
        std::wstring reply;
        session->extended = true;
        ++g_stats.extendedSessions;
        if (session->pipe.Request(L"ExtendedProtocol", reply) != 0 || reply != L"EXTENDED 1") {
          ++g_stats.wrong;
          Fault(index, "the extended protocol refused", Printable(reply));
        }
        return true;
      }
      session.reset(new Session);
      if (started == Started::HelperFault) {
        if (++faults < 3) continue;
        session.reset();
        return false;
      }
      // Not the helper's doing: the machine may recover (a disk that others filled, descriptors
      // that others hold). Wait, longer each time, a bounded number of times.
      if (waits == options.environmentRetries) {
        machineGaveUp = true;
        session.reset();  // nothing was started in it
        return false;
      }
      ++g_stats.environmentRetries;
      Sleep(static_cast<DWORD>(std::min<std::uint64_t>(1000ull << std::min<std::uint64_t>(waits, 5), 30000)));
      ++waits;
    }
  };
  if (!restart() && !machineGaveUp) return 2;

  for (index = 0; index < options.count && !machineGaveUp; ++index) {
    if (!options.quiet && index % 10000 == 0 && index > 0) {
      const FixtureCounts& fixture = sandbox.counts();
      std::printf(
          "  %llu messages, %llu restarts, %llu faults, %.0f s; sandbox: %llu boxes put aside, %llu Unix "
          "programs, %llu resets short of a link\n",
          static_cast<unsigned long long>(index), static_cast<unsigned long long>(g_stats.restarts),
          static_cast<unsigned long long>(g_stats.faults()), static_cast<double>(GetTickCount64() - started) / 1000.0,
          static_cast<unsigned long long>(fixture.swaps), static_cast<unsigned long long>(fixture.batches),
          static_cast<unsigned long long>(fixture.incomplete));
      std::fflush(stdout);
    }
    if (index % 200 == 199 && !restart()) break;  // keep the sandbox small, so tree copies stay quick
    if (session->extended && mixChance(3)) {
      static const EpisodeEnd kEnds[] = {EpisodeEnd::Reply,        EpisodeEnd::Reply,
                                         EpisodeEnd::CancelAtOnce, EpisodeEnd::CancelAfterFirst,
                                         EpisodeEnd::GoneAtOnce,   EpisodeEnd::GoneAfterFirst};
      if (!RunEpisode(episode, *session, kEnds[mix() % std::size(kEnds)], index, watchdog)) {
        session->pipe.Close();
        EndSession(*session, index);
        session.reset();
        ++g_stats.restarts;
        episode.JudgeAfterGone(index);
        if (!restart()) break;
      }
      continue;
    }
    std::vector<unsigned char> message = generator.Next();
    Expect expect = Classify(message);
    std::wstring request = RequestText(message);
    // A cancel with nothing to cancel gets no reply in an extended session.
    if (session->extended && expect == Expect::Reply && request == L"Cancel") expect = Expect::Nothing;
    std::vector<std::wstring> requestWords = SplitWords(request);
    const bool longWork =
        expect == Expect::Reply && !requestWords.empty() &&
        (requestWords[0] == L"Copy" || requestWords[0] == L"DeleteDirectory" || requestWords[0] == L"Install");
    ++g_stats.sent;

    ULONGLONG sentAt = GetTickCount64();
    watchdog.Arm(&session->process, kRequestTimeoutMs);
    DWORD sendError = session->pipe.SendBytes(message.data(), static_cast<DWORD>(message.size()));
    if (longWork && sendError == 0 && mixChance(2)) {
      // The client goes while its work runs: the helper must stop it and exit 0 by itself.
      watchdog.Disarm();
      ++g_stats.goneClients;
      session->pipe.Close();
      if (!restart()) break;
      continue;
    }
    if (longWork && sendError == 0 && session->extended && mixChance(30)) {
      ++g_stats.cancels;
      sendError = session->pipe.SendText(L"Cancel");
    }
    std::vector<unsigned char> raw;
    DWORD readError = sendError;
    if (expect == Expect::Nothing) {
      watchdog.Disarm();
      continue;
    }
    if (expect == Expect::Reply ? sendError == 0 : true) readError = ReadReply(*session, raw, index);
    bool hung = watchdog.Disarm();
    {
      const std::vector<std::wstring>& words = requestWords;
      const CommandRow* row = words.empty() ? nullptr : FindRow(words[0].c_str());
      ULONGLONG ms = GetTickCount64() - sentAt;
      g_handlerMs[row ? row->word : L"(other)"] += ms;
      if (ms > 2000 && !options.quiet) {
        std::printf("  slow (%llu ms): %s\n", static_cast<unsigned long long>(ms),
                    Printable(request.substr(0, 300)).c_str());
      }
    }

    if (hung) {
      ++g_stats.hangs;
      Fault(index, "no answer within the time-out", Preview(message));
    }
    if (expect == Expect::Reply) {
      if (readError != 0) {
        if (!hung) {
          ++g_stats.unexpectedEnds;
          Fault(index,
                ("connection lost (send " + std::to_string(sendError) + ", read " + std::to_string(readError) + ")")
                    .c_str(),
                Preview(message));
        }
        if (!restart()) break;
        continue;
      }
      ++g_stats.replies;
      // The opt-in holds from its reply on, whenever it comes.
      if (request == L"ExtendedProtocol" && client::ReplyText(raw) == L"EXTENDED 1") {
        session->extended = true;
        continue;
      }
      std::string framing = CheckFraming(raw);
      if (!framing.empty()) {
        ++g_stats.malformed;
        Fault(index, ("malformed reply: " + framing).c_str(), Preview(message) + " => " + Preview(raw));
        continue;
      }
      std::wstring reply = client::ReplyText(raw);
      std::string wording = CheckWording(request, reply, session->extended);
      if (wording.empty()) wording = CheckNotes(request, session->notes, reply);
      if (!wording.empty()) {
        ++g_stats.wrong;
        Fault(index, ("wrong reply: " + wording).c_str(), Preview(message) + " => " + Printable(reply.substr(0, 200)));
      }
      continue;
    }
    // "Disconnect", an empty or an over-long message: no reply, and the helper exits 0.
    if (readError == 0) {
      ++g_stats.unwantedReplies;
      Fault(index, "reply to a message that ends the connection", Preview(message) + " => " + Preview(raw));
    }
    if (!restart()) break;
  }
  if (session) {
    session->pipe.Disconnect();
    EndSession(*session, index);
    session.reset();
  }
  double seconds = static_cast<double>(GetTickCount64() - started) / 1000.0;

  SetCurrentDirectoryW(sandbox.root().c_str());
  Snapshot after;
  TakeSnapshot(sandbox.root(), after);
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
  if (!RestorePathValue(savedPath)) {
    ++g_stats.pathNotRestored;
    Fault(index, "Path", "could not be put back");
  }

  std::printf(
      "seed %llu: %llu messages sent, %llu replies, %llu sessions, %llu restarts, %.1f s\n"
      "crashes %llu, bad exits %llu, hangs %llu, malformed replies %llu, wrong replies %llu,\n"
      "lost connections %llu, replies where none was due %llu, long trace lines %llu, start failures %llu,\n"
      "files changed outside the sandbox %llu, bad progress messages %llu\n"
      "extended sessions %llu, progress messages %llu, cancels %llu, clients gone during work %llu\n"
      "machine failures (not the helper's) %llu, waits after them %llu\n",
      static_cast<unsigned long long>(options.seed), static_cast<unsigned long long>(g_stats.sent),
      static_cast<unsigned long long>(g_stats.replies), static_cast<unsigned long long>(g_stats.sessions),
      static_cast<unsigned long long>(g_stats.restarts), seconds, static_cast<unsigned long long>(g_stats.crashes),
      static_cast<unsigned long long>(g_stats.badExits), static_cast<unsigned long long>(g_stats.hangs),
      static_cast<unsigned long long>(g_stats.malformed), static_cast<unsigned long long>(g_stats.wrong),
      static_cast<unsigned long long>(g_stats.unexpectedEnds), static_cast<unsigned long long>(g_stats.unwantedReplies),
      static_cast<unsigned long long>(g_stats.longTraceLines), static_cast<unsigned long long>(g_stats.startFailures),
      static_cast<unsigned long long>(g_stats.outsideChanges), static_cast<unsigned long long>(g_stats.badProgress),
      static_cast<unsigned long long>(g_stats.extendedSessions),
      static_cast<unsigned long long>(g_stats.progressMessages), static_cast<unsigned long long>(g_stats.cancels),
      static_cast<unsigned long long>(g_stats.goneClients),
      static_cast<unsigned long long>(g_stats.environmentFailures),
      static_cast<unsigned long long>(g_stats.environmentRetries));
  std::printf(
      "install episodes %llu (ended with the new tree %llu, the old %llu), targets neither or against the reply "
      "%llu, staging left behind %llu, notes out of place %llu\n",
      static_cast<unsigned long long>(g_stats.installEpisodes),
      static_cast<unsigned long long>(g_stats.installsEndedNew),
      static_cast<unsigned long long>(g_stats.installsEndedOld), static_cast<unsigned long long>(g_stats.mixedTrees),
      static_cast<unsigned long long>(g_stats.stagingLeftovers), static_cast<unsigned long long>(g_stats.badNotes));
  std::printf("handler calls (succeeded):");
  for (const auto& [word, calls] : g_handlerCalls) {
    std::printf(" %s %llu (%llu)", Printable(word).c_str(), static_cast<unsigned long long>(calls.first),
                static_cast<unsigned long long>(calls.second));
  }
  const FixtureCounts& fixture = sandbox.counts();
  std::printf(
      "\nsandbox: %llu resets, %llu boxes that had lost a link put aside, %llu Unix programs for spares, "
      "%llu resets with a link missing after them",
      static_cast<unsigned long long>(fixture.resets), static_cast<unsigned long long>(fixture.swaps),
      static_cast<unsigned long long>(fixture.batches), static_cast<unsigned long long>(fixture.incomplete));
  std::printf("\nmilliseconds per command word:");
  for (const auto& [word, ms] : g_handlerMs)
    std::printf(" %s %llu", Printable(word).c_str(), static_cast<unsigned long long>(ms));
  std::printf("\n");
  bool faulty = g_stats.faults() != 0;
  if (faulty || options.keep) {
    std::printf("work directory kept: %s\n", Printable(sandbox.root()).c_str());
  } else {
    sandbox.Remove();
  }
  std::printf("%s\n", faulty ? "FAULTS FOUND" : "no faults");
  if (faulty) return 1;
  if (machineGaveUp) {
    std::printf("STOPPED: the machine could not run the helper after %llu waits; no fault of the helper's\n",
                static_cast<unsigned long long>(options.environmentRetries));
    return kEnvironmentExit;
  }
  return 0;
}

}  // namespace fuzz
