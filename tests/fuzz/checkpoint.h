// A long run's checkpoint: everything a run needs to go on from a session boundary after it was
// stopped or killed, as the same messages the uninterrupted run would have sent. Written as text,
// to a temporary name first and then moved over the old one, so a kill while writing leaves the
// last good checkpoint in place.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "fuzz_common.h"
#include "sandbox.h"

namespace fuzz {

struct RunState {
  std::uint64_t seed = 0;
  std::uint64_t count = 0;
  std::uint64_t index = 0;      // the message the run goes on with, right after a helper's restart
  std::uint64_t parts = 1;      // runs that made it, this one included
  std::uint64_t elapsedMs = 0;  // time of the messages before index, in every part
  Stats stats;
  std::map<std::wstring, std::pair<std::uint64_t, std::uint64_t>> handlerCalls;
  std::map<std::wstring, ULONGLONG> handlerMs;
  FixtureCounts fixture;
  SavedPath path;         // the machine's Path as the first part found it
  std::string generator;  // the random engines' states, as <random> writes them
  std::string mix;
  bool nextInstallIsB = true;
};

// A random engine's state as text, and back.
std::string EngineState(const std::mt19937_64& engine);
bool SetEngineState(std::mt19937_64& engine, const std::string& state);

bool SaveCheckpoint(const std::wstring& file, const RunState& state);
// False with the reason when the file cannot be read or is not a checkpoint.
bool LoadCheckpoint(const std::wstring& file, RunState& state, std::string& why);

}  // namespace fuzz
