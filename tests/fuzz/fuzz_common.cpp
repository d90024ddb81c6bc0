/*
 * Holds the run's shared counters and turns raw messages and faults into plain log text. Printing
 * a fault leaves g_stats alone, so callers raise the matching counter themselves.
 */
#include "fuzz_common.h"

#include <cstdio>

namespace fuzz {

Stats g_stats;
std::map<std::wstring, std::pair<std::uint64_t, std::uint64_t>> g_handlerCalls;
std::map<std::wstring, ULONGLONG> g_handlerMs;

namespace {

int g_reportedFaults = 0;

}  // namespace

std::string Printable(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

std::string Preview(const std::vector<unsigned char>& bytes) {
  std::wstring units;
  // Pairs bytes low one first, so 41 00 gives "A"; an odd last byte is dropped, and 120 units use
  // up 240 bytes.
  for (std::size_t i = 0; i + 1 < bytes.size() && units.size() < 120; i += 2) {
    units += static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8));
  }
  std::string s = Printable(units);
  if (bytes.size() > 240) s += "...";
  return s;
}

void Fault(std::uint64_t index, const char* what, const std::string& detail) {
  // The first faults are worth reading; after that the counters tell the story.
  if (++g_reportedFaults > 40) return;
  std::printf("FAULT at message %llu: %s: %s\n", static_cast<unsigned long long>(index), what, detail.c_str());
  // Flushed at once, so the line is not lost in the buffer if the run is killed.
  std::fflush(stdout);
}

void EnvironmentFailure(std::uint64_t index, const std::string& what) {
  // Counted apart from g_reportedFaults, so machine failures don't use up the faults' 40 lines.
  static int reported = 0;
  if (++reported > 40) return;
  std::printf("ENVIRONMENT at message %llu: %s\n", static_cast<unsigned long long>(index), what.c_str());
  std::fflush(stdout);
}

// compare clamps the length, so an s shorter than head yields false rather than throwing.
bool StartsWith(const std::wstring& s, const std::wstring& head) { return s.compare(0, head.size(), head) == 0; }

}  // namespace fuzz
