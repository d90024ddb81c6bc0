// The sandbox: DIR\box, the only place requests may name; DIR\canary and a file beside the box,
// which nothing may change; the machine's Path value, put back at the end. Under Wine the box
// holds three directory links, which only the Unix side can make or remove: a box that has lost
// one is put aside whole and a spare box, made with its links in batches, takes its place, so
// that a long run starts no Unix program per reseed.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace fuzz {

// What the snapshot records of one entry.
struct Entry {
  DWORD attributes = 0;
  ULONGLONG size = 0;
  std::uint64_t hash = 0;
  bool operator==(const Entry& o) const { return attributes == o.attributes && size == o.size && hash == o.hash; }
};
using Snapshot = std::map<std::wstring, Entry>;
// Everything under the work root but the box and the spare boxes, links recorded, never followed.
void TakeSnapshot(const std::wstring& root, Snapshot& out);

// The box's link out to the canary: a path may end in it only for "DeleteDirectory", which must
// remove the link and nothing behind it.
constexpr wchar_t kOutsideLink[] = L"lnk";
// Names the generator likes to use; the seed files and the canary share some of them on purpose.
// "d\\up" is a link to its own parent d, "d\\into" one into a copy's target out0, "lnk" one to the
// canary outside the box (where links can be made).
extern const wchar_t* const kSeedNames[14];

// Writes the seed files and folders into dir (made if missing).
void SeedTree(const std::wstring& dir);

// How the box's links fared over a run.
struct FixtureCounts {
  std::uint64_t resets = 0;      // the box emptied and seeded again
  std::uint64_t swaps = 0;       // a box that had lost a link, or held a stray one, put aside
  std::uint64_t batches = 0;     // Unix programs started to make spare boxes
  std::uint64_t incomplete = 0;  // resets after which a link was still missing
};

class Sandbox {
 public:
  // Makes the work directories under `root` (a new folder in Temp when empty).
  explicit Sandbox(std::wstring root);
  const std::wstring& root() const { return root_; }
  const std::wstring& box() const { return box_; }
  const std::wstring& canary() const { return canary_; }
  const FixtureCounts& counts() const { return counts_; }
  // Empties the box but for its links, and seeds it again. No helper may be running in it: a
  // box that has to be put aside is moved, and the current directory with it for a moment.
  void Reset();
  // Removes the work directories.
  void Remove();

 private:
  std::vector<std::wstring> Links() const;
  bool HasEveryLink() const;
  bool HasStrayLinks() const;
  void SwapInSpare();
  bool MakeSpares();
  std::wstring root_, box_, canary_, spares_, trash_;
  bool linked_ = false;  // under Wine, where the Unix side can make links
  std::uint64_t nextSpare_ = 0, sparesMade_ = 0, trashed_ = 0;
  FixtureCounts counts_;
};

// True for a folder that holds a work root's box and canary and nothing a run does not make:
// what a run left behind.
bool IsWorkRoot(const std::wstring& root);
// Removes a work root and all below it, links and all, never following one: what a run that was
// stopped or killed left behind.
void RemoveWorkRoot(const std::wstring& root);

// The machine's Path value as it was, to be put back.
struct SavedPath {
  bool present = false;
  DWORD type = 0;
  std::vector<BYTE> data;
};
SavedPath ReadPathValue();
// True when the value is back as saved.
bool RestorePathValue(const SavedPath& saved);

}  // namespace fuzz
