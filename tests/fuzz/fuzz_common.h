// What every part of the fuzzer shares: its options, its counters and how it reports a fault.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "protocol/pipe_protocol.h"

namespace fuzz {

constexpr DWORD kMaxMessage = protocol::MaxMessageBytes;
constexpr std::size_t kMaxReplyUnits = protocol::MaxReplyUnits;
constexpr DWORD kRequestTimeoutMs = 60000;  // a request that takes longer is reported as a hang
constexpr DWORD kExitTimeoutMs = 20000;

struct Options {
  std::uint64_t seed = 1;
  std::uint64_t count = 2000;
  std::uint64_t soak = 0;
  std::wstring root;  // DIR
  bool keep = false;
  bool trace = false;  // soak: start the helper with -debug
  bool quiet = false;
  std::wstring helper;  // the helper to start; empty: the one beside the fuzzer
  // How often a start that the machine could not run (no process, no first trace line) is tried
  // again, after waits of 1, 2, 4 ... up to 30 s, before the run stops with the machine's verdict.
  std::uint64_t environmentRetries = 8;
  // A long run's checkpoint: read and gone on from when it exists, written every checkpointEvery
  // messages (a multiple of 200, where the helper restarts anyway), removed when the run ends.
  std::wstring checkpoint;
  std::uint64_t checkpointEvery = 10000;
  std::uint64_t stopAt = 0;  // stop at the first checkpoint at or after this many messages, as a kill would
};

struct Stats {
  std::uint64_t sent = 0;
  std::uint64_t replies = 0;
  std::uint64_t sessions = 0;
  std::uint64_t restarts = 0;
  std::uint64_t crashes = 0;
  std::uint64_t badExits = 0;         // ended with a code other than 0, or did not end
  std::uint64_t malformed = 0;        // reply framing broken
  std::uint64_t wrong = 0;            // framing fine, wording not what the request calls for
  std::uint64_t unexpectedEnds = 0;   // connection lost on a message that should get a reply
  std::uint64_t unwantedReplies = 0;  // a reply to a message that should end the connection
  std::uint64_t hangs = 0;
  std::uint64_t longTraceLines = 0;
  std::uint64_t startFailures = 0;
  std::uint64_t outsideChanges = 0;
  std::uint64_t pathNotRestored = 0;
  std::uint64_t extendedSessions = 0;
  std::uint64_t progressMessages = 0;
  std::uint64_t cancels = 0;          // sent right behind a tree copy or delete
  std::uint64_t goneClients = 0;      // closed right after asking for one
  std::uint64_t badProgress = 0;      // a progress message out of form, or one in a plain session
  std::uint64_t installEpisodes = 0;  // installs of one known version over the other
  std::uint64_t installsEndedNew = 0, installsEndedOld = 0;
  std::uint64_t mixedTrees = 0;        // an install's target neither tree, or not the one its reply says
  std::uint64_t stagingLeftovers = 0;  // an install's work left in its staging area
  std::uint64_t badNotes = 0;          // install notes out of form, for another request, or against the reply
  // Starts the machine could not run at all, and the waits before they were tried again: not
  // the helper's faults.
  std::uint64_t environmentFailures = 0;
  std::uint64_t environmentRetries = 0;
  std::uint64_t faults() const {
    return crashes + badExits + malformed + wrong + unexpectedEnds + unwantedReplies + hangs + longTraceLines +
           startFailures + outsideChanges + pathNotRestored + badProgress + mixedTrees + stagingLeftovers + badNotes;
  }
};

extern Stats g_stats;
// Handler calls per command word, and how many of them succeeded: shows the run reached them.
extern std::map<std::wstring, std::pair<std::uint64_t, std::uint64_t>> g_handlerCalls;
extern std::map<std::wstring, ULONGLONG> g_handlerMs;  // time per command word, handler calls or not

// Printable ASCII as it is, everything else escaped, so the log is plain text.
std::string Printable(const std::wstring& text);
// The first units of a message, printable.
std::string Preview(const std::vector<unsigned char>& bytes);
// Prints the fault (the first 40 of a run).
void Fault(std::uint64_t index, const char* what, const std::string& detail);
// Prints a failure of the machine, not the helper's (the first 40 of a run).
void EnvironmentFailure(std::uint64_t index, const std::string& what);
// The fuzzer's exit code when the machine could not run the helper and did not recover.
constexpr int kEnvironmentExit = 3;
// The fuzzer's exit code when it stopped at a checkpoint, as --stop-at asked.
constexpr int kStoppedExit = 4;
bool StartsWith(const std::wstring& s, const std::wstring& head);

// The two modes.
int RunFuzz(const Options& options);
int RunSoak(const Options& options);

}  // namespace fuzz
