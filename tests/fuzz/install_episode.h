// Install episodes: an install of one known version of a folder over the other, ended the ways a
// client ends one (read to its reply, cancelled, gone), and the target judged after each: the
// old tree or the new one, never a mix, and nothing of the install left in its staging area.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "sandbox.h"
#include "session.h"

namespace fuzz {

enum class EpisodeEnd { Reply, CancelAtOnce, CancelAfterFirst, GoneAtOnce, GoneAfterFirst };

// A folder's state as the oracle compares it: missing, or a directory and its whole tree.
struct TreeState {
  bool exists = false;
  Snapshot tree;
  bool operator==(const TreeState& o) const { return exists == o.exists && tree == o.tree; }
};
TreeState ReadTreeState(const std::wstring& dir);

class InstallEpisode {
 public:
  // In the box: two versions of a plugin folder and the target they are installed over.
  explicit InstallEpisode(const std::wstring& box);
  // Writes both versions afresh (requests may have changed them), notes the target's state and
  // sends the install of the version the target is not.
  DWORD Begin(Session& s, std::uint64_t index);
  // Ends it as `end` says while the session lives on; false when the pipe broke (counted).
  bool EndInSession(Session& s, EpisodeEnd end, std::uint64_t index);
  // For the Gone ends: after the client closed the pipe and the helper has ended.
  void JudgeAfterGone(std::uint64_t index);
  // Which version the next episode installs, for a checkpoint.
  bool nextIsB() const { return nextIsB_; }
  void setNextIsB(bool b) { nextIsB_ = b; }

 private:
  void Judge(std::uint64_t index, const std::wstring& reply);
  void CheckStaging(std::uint64_t index);
  std::wstring versionA_, versionB_, target_, staging_;
  TreeState old_, new_;
  bool nextIsB_ = true;
};

}  // namespace fuzz
