/*
 * Saves the state of a fuzzing run as lines of text and reads it back, so that a run can go on
 * from where it stood. Saving writes a complete new file beside the old one and then renames it
 * over the old one; loading checks the first line, then hands each further line to a parser that
 * picks the field by the line's key. Both directions walk the same tables of member pointers,
 * which keeps the order of the unnamed counters in step.
 */
#include "checkpoint.h"

#include <iterator>
#include <sstream>

#include "support/files.h"
#include "win32/unique.h"

namespace fuzz {

namespace {

// Loading compares the whole first line with this text, so changing any of it makes files saved
// before unreadable.
constexpr char kMagic[] = "pipe_fuzzer checkpoint 1";

// Every counter, in the order the file holds them.
constexpr std::uint64_t Stats::*kStatFields[] = {
    &Stats::sent,
    &Stats::replies,
    &Stats::sessions,
    &Stats::restarts,
    &Stats::crashes,
    &Stats::badExits,
    &Stats::malformed,
    &Stats::wrong,
    &Stats::unexpectedEnds,
    &Stats::unwantedReplies,
    &Stats::hangs,
    &Stats::longTraceLines,
    &Stats::startFailures,
    &Stats::outsideChanges,
    &Stats::pathNotRestored,
    &Stats::extendedSessions,
    &Stats::progressMessages,
    &Stats::cancels,
    &Stats::goneClients,
    &Stats::badProgress,
    &Stats::installEpisodes,
    &Stats::installsEndedNew,
    &Stats::installsEndedOld,
    &Stats::mixedTrees,
    &Stats::stagingLeftovers,
    &Stats::badNotes,
    &Stats::environmentFailures,
    &Stats::environmentRetries,
};
// The file holds bare numbers in this order, so moving or inserting an entry changes what a saved
// line means.
constexpr std::uint64_t FixtureCounts::*kFixtureFields[] = {&FixtureCounts::resets, &FixtureCounts::swaps,
                                                            &FixtureCounts::batches, &FixtureCounts::incomplete};

// Command words are ASCII, so a byte per unit carries them.
std::string Narrow(const std::wstring& word) { return std::string(word.begin(), word.end()); }
std::wstring Widen(const std::string& word) { return std::wstring(word.begin(), word.end()); }

// Two lowercase digits a byte, high half first: 0x0A, 0xFF gives "0aff". No bytes give "-", since
// a blank would leave the reader's >> without a word to take.
std::string Hex(const std::vector<BYTE>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (BYTE b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out.empty() ? "-" : out;
}

// Reverses Hex: "-" gives no bytes, "0aff" gives 0x0A and 0xFF, and an odd count of digits is
// refused.
bool Unhex(const std::string& text, std::vector<BYTE>& bytes) {
  bytes.clear();
  if (text == "-") return true;
  if (text.size() % 2) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    std::istringstream digits(text.substr(i, 2));
    if (!(digits >> std::hex >> value)) return false;
    bytes.push_back(static_cast<BYTE>(value));
  }
  return true;
}

// Written through to the disk before the name changes.
bool WriteDurably(const std::wstring& path, const std::string& content) {
  // CREATE_ALWAYS empties a file left by an interrupted save, and share mode 0 keeps others from
  // opening it meanwhile.
  win32::UniqueHandle file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  DWORD written = 0;
  // A short write counts as failure, and the flush comes last so that true means the content has
  // been handed to the disk.
  return WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
         written == content.size() && FlushFileBuffers(file.get());
}

// One line of the file past its key; false when it is out of form.
bool ReadField(const std::string& key, std::istringstream& fields, RunState& state) {
  static const std::pair<const char*, std::uint64_t RunState::*> kNumbers[] = {
      {"seed", &RunState::seed},   {"count", &RunState::count},          {"index", &RunState::index},
      {"parts", &RunState::parts}, {"elapsed-ms", &RunState::elapsedMs},
  };
  for (const auto& [name, field] : kNumbers) {
    // The stream turns false on a missing, non-numeric or overflowing number, which refuses the
    // line.
    if (key == name) return !!(fields >> state.*field);
  }
  bool ok = true;
  if (key == "stats") {
    // Once one counter fails to read, ok stops the rest from being read, so a line with too few
    // counters is refused.
    for (auto field : kStatFields) ok = ok && !!(fields >> state.stats.*field);
    return ok;
  }
  if (key == "fixture") {
    for (auto field : kFixtureFields) ok = ok && !!(fields >> state.fixture.*field);
    return ok;
  }
  std::string text;
  if (key == "path") {
    return !!(fields >> state.path.present >> state.path.type >> text) && Unhex(text, state.path.data);
  }
  if (key == "next-install-b") return !!(fields >> state.nextInstallIsB);
  // Takes the rest of the line, as an engine's state is many numbers with spaces between; >> would
  // stop after the first.
  if (key == "generator") return !!std::getline(fields >> std::ws, state.generator);
  if (key == "mix") return !!std::getline(fields >> std::ws, state.mix);
  if (key == "calls") {
    std::pair<std::uint64_t, std::uint64_t> calls;
    ok = !!(fields >> text >> calls.first >> calls.second);
    state.handlerCalls[Widen(text)] = calls;
    return ok;
  }
  if (key == "ms") {
    ULONGLONG ms = 0;
    ok = !!(fields >> text >> ms);
    state.handlerMs[Widen(text)] = ms;
    return ok;
  }
  // An unknown key, or the empty key of a blank line, refuses the whole file.
  return false;
}

}  // namespace

// The standard text form of the engine, decimal numbers parted by spaces, fits on one line of the
// checkpoint.
std::string EngineState(const std::mt19937_64& engine) {
  std::ostringstream out;
  out << engine;
  return out.str();
}

bool SetEngineState(std::mt19937_64& engine, const std::string& state) {
  std::istringstream in(state);
  return !!(in >> engine);
}

// The generator and mix texts must be non-empty and free of line breaks, and handler words free of
// spaces, or LoadCheckpoint cannot read them back.
bool SaveCheckpoint(const std::wstring& file, const RunState& state) {
  std::ostringstream out;
  out << kMagic << "\nseed " << state.seed << "\ncount " << state.count << "\nindex " << state.index << "\nparts "
      << state.parts << "\nelapsed-ms " << state.elapsedMs << "\nstats";
  for (auto field : kStatFields) out << ' ' << state.stats.*field;
  out << "\nfixture";
  for (auto field : kFixtureFields) out << ' ' << state.fixture.*field;
  out << "\npath " << state.path.present << ' ' << state.path.type << ' ' << Hex(state.path.data) << "\nnext-install-b "
      << state.nextInstallIsB << "\ngenerator " << state.generator << "\nmix " << state.mix << '\n';
  for (const auto& [word, calls] : state.handlerCalls)
    out << "calls " << Narrow(word) << ' ' << calls.first << ' ' << calls.second << '\n';
  for (const auto& [word, ms] : state.handlerMs) out << "ms " << Narrow(word) << ' ' << ms << '\n';
  // Marks the file as whole: without this line LoadCheckpoint reports it as cut short.
  out << "end\n";
  const std::wstring temporary = file + L".new";
  // The rename runs only after a full, flushed write, so a failed write leaves the previous
  // checkpoint as it was.
  return WriteDurably(temporary, out.str()) &&
         MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// On false, why holds a phrase to follow the file's name, and state may be partly filled; a file
// that fails the first-line check leaves state untouched.
bool LoadCheckpoint(const std::wstring& file, RunState& state, std::string& why) {
  std::string content;
  if (!support::ReadBytes(file, content)) {
    why = "cannot be read";
    return false;
  }
  std::istringstream in(content);
  std::string line;
  if (!std::getline(in, line) || line != kMagic) {
    why = "is not a checkpoint";
    return false;
  }
  // Starts from defaults, so handler entries from an earlier use of state do not mix with those
  // loaded.
  state = RunState{};
  bool ended = false;
  while (!ended && std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    ended = key == "end";
    if (!ended && !ReadField(key, fields, state)) {
      // The cut at 80 characters keeps a long line, such as the generator's, from flooding the
      // message.
      why = "has a line out of form: " + line.substr(0, 80);
      return false;
    }
  }
  if (!ended || state.generator.empty() || state.mix.empty()) {
    why = "is cut short";
    return false;
  }
  return true;
}

}  // namespace fuzz
