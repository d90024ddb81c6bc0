/*
 * Installs one of two known folder versions over a single target and checks that the target ends
 * as a whole tree, old or new. Begin writes both versions, records the target and the source in
 * old_ and new_, and sends the request; one of the two ending methods must follow before the next
 * Begin replaces those records. Both endings lead to Judge, which reads the target again and then
 * has the staging area searched, but a connection lost in EndInSession is reported without
 * judging. Findings go to Fault and the counters in g_stats.
 */
#include "install_episode.h"

#include <algorithm>
#include <cstdio>

#include "fuzz_common.h"
#include "oracle.h"
#include "support/files.h"
#include "win32/unique.h"

namespace fuzz {

namespace {

// One file of a version.
struct VersionFile {
  // Relative to the version's folder; it may hold subfolders, which WriteVersion creates.
  const wchar_t* name;
  std::string content;
  DWORD attributes;
};

// Sets the last-write time only. If the file cannot be opened, its time stays as it was and
// nothing is reported.
void SetTime(const std::wstring& path, ULONGLONG time) {
  win32::UniqueHandle h(
      CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  FILETIME ft{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
  if (h) SetFileTime(h.get(), nullptr, nullptr, &ft);
}

void WriteVersion(const std::wstring& dir, const std::vector<VersionFile>& files,
                  const std::vector<const wchar_t*>& emptyDirs) {
  support::RemoveTree(dir);
  CreateDirectoryW(dir.c_str(), nullptr);
  for (const VersionFile& f : files) {
    // A time of its content's own, in 2019: alike files alike, and a changed file never looks kept.
    ULONGLONG time = 132000000000000000ull;
    // Mixes each byte in with wrapping 64-bit arithmetic and keeps the result below 10^14. In
    // FILETIME's 100 ns ticks that is about 115 days, so adding the base gives a time from April
    // to August 2019.
    for (char c : f.content) time = (time ^ static_cast<unsigned char>(c)) * 1099511628211ull % 100000000000000ull;
    time += 132000000000000000ull;
    std::wstring path = dir + L"\\" + f.name;
    // Creates the parents from the top down: for sub\deep\c.txt first sub, then sub\deep. A folder
    // that exists already just makes the call fail, which is harmless here.
    for (std::size_t at = dir.size() + 1; (at = path.find(L'\\', at)) != std::wstring::npos; ++at) {
      CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    }
    support::WriteBytes(path, f.content);
    // After the write, which would set a time of its own. Attributes come last, because Windows
    // refuses to open a read-only file for writing.
    SetTime(path, time);
    if (f.attributes) SetFileAttributesW(path.c_str(), f.attributes);
  }
  for (const wchar_t* empty : emptyDirs) CreateDirectoryW((dir + L"\\" + empty).c_str(), nullptr);
}

// The suffix " from install" is 13 characters. The code between head and suffix is not examined,
// and the too-few-words reply does not count as an install's reply.
bool IsInstallReply(const std::wstring& text) {
  return text == L"SUCCEEDED" || (StartsWith(text, L"FAILURE:  errCode ") && text.size() > 13 &&
                                  text.compare(text.size() - 13, 13, L" from install") == 0);
}

}  // namespace

TreeState ReadTreeState(const std::wstring& dir) {
  TreeState state;
  DWORD attributes = GetFileAttributesW(dir.c_str());
  state.exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (state.exists) TakeSnapshot(dir, state.tree);
  return state;
}

// The box comes without a trailing backslash and must start with a drive: its first three
// characters, such as C:\, give the volume root where the staging area is looked for.
InstallEpisode::InstallEpisode(const std::wstring& box)
    : versionA_(box + L"\\install-a"),
      versionB_(box + L"\\install-b"),
      target_(box + L"\\install-live"),
      staging_(box.substr(0, 3) + L"TarnwickPluginInstaller.staging") {}

DWORD InstallEpisode::Begin(Session& s, std::uint64_t) {
  // Equal sizes and different bytes, so the size alone cannot tell the two versions of big.bin
  // apart.
  const std::string big(300 * 1024, 'A'), otherBig(300 * 1024, 'B');
  WriteVersion(versionA_,
               {{L"a.txt", "alpha, version A\n", 0},
                {L"ro.txt", "read-only, in both\n", FILE_ATTRIBUTE_READONLY},
                {L"sub\\b.txt", "only in A\n", 0},
                {L"sub\\deep\\c.txt", "deep, in both\n", 0},
                {L"big.bin", big, 0}},
               {L"empty"});
  WriteVersion(versionB_,
               {{L"a.txt", "alpha, version B, longer\n", 0},
                {L"ro.txt", "read-only, in both\n", FILE_ATTRIBUTE_READONLY},
                {L"sub\\deep\\c.txt", "deep, in both\n", 0},
                {L"new\\n.txt", "only in B\n", FILE_ATTRIBUTE_HIDDEN},
                {L"big.bin", otherBig, 0}},
               {});
  const std::wstring& source = nextIsB_ ? versionB_ : versionA_;
  nextIsB_ = !nextIsB_;
  // Read after both versions are written and before the request goes out; once the install runs,
  // the target may change at any moment.
  old_ = ReadTreeState(target_);
  new_ = ReadTreeState(source);
  ++g_stats.installEpisodes;
  s.notes.clear();  // an earlier request's notes are not this install's
  return s.pipe.SendText(client::MakeRequest(L"Install", {source, target_}));
}

bool InstallEpisode::EndInSession(Session& s, EpisodeEnd end, std::uint64_t index) {
  std::vector<unsigned char> raw;
  DWORD error = 0;
  if (end == EpisodeEnd::CancelAtOnce) {
    ++g_stats.cancels;
    error = s.pipe.SendText(L"Cancel");
  }
  if (error == 0 && end == EpisodeEnd::CancelAfterFirst) {
    // The first message: a progress message, a note or already the reply.
    error = s.pipe.ReadMessage(raw);
    std::wstring first = error == 0 ? client::ReplyText(raw) : L"";
    // The install is already over, so no Cancel is sent and the target is judged at once.
    if (error == 0 && IsInstallReply(first)) {
      Judge(index, first);
      return true;
    }
    if (error == 0 && LooksLikeInstallNote(first)) s.notes.push_back(first);
    ++g_stats.cancels;
    if (error == 0) error = s.pipe.SendText(L"Cancel");
  }
  // A copy of the notes so far, put back in front after ReadReply so that the first message stays
  // ahead of later ones.
  std::vector<std::wstring> notes = s.notes;
  if (error == 0) error = ReadReply(s, raw, index);
  if (error != 0) {
    ++g_stats.unexpectedEnds;
    Fault(index, "connection lost during an install", "error " + std::to_string(error));
    return false;
  }
  s.notes.insert(s.notes.begin(), notes.begin(), notes.end());
  std::wstring reply = client::ReplyText(raw);
  if (!IsInstallReply(reply)) {
    ++g_stats.wrong;
    Fault(index, "wrong reply to an install", Printable(reply));
  }
  const bool installed =
      std::any_of(s.notes.begin(), s.notes.end(), [](const std::wstring& n) { return StartsWith(n, L"INSTALLED "); });
  if (installed != (reply == L"SUCCEEDED")) {
    ++g_stats.badNotes;
    std::wstring notes;
    for (const std::wstring& note : s.notes) notes += L" [" + note + L"]";
    Fault(index, "an install's INSTALLED note and its reply disagree", Printable(reply + notes));
  }
  Judge(index, reply);
  return true;
}

void InstallEpisode::JudgeAfterGone(std::uint64_t index) { Judge(index, L""); }

// SUCCEEDED: the new tree; a failure: the old one; no reply (the client went): either.
void InstallEpisode::Judge(std::uint64_t index, const std::wstring& reply) {
  const TreeState now = ReadTreeState(target_);
  const bool isNew = now == new_, isOld = now == old_;
  // After an install that left the target unchanged, the next one may bring the version already
  // there. Then old_ equals new_, both tests hold, and the episode counts as new only.
  if (isNew) ++g_stats.installsEndedNew;
  if (isOld && !isNew) ++g_stats.installsEndedOld;
  const char* wrong = nullptr;
  if (reply == L"SUCCEEDED" && !isNew) wrong = "SUCCEEDED, and the target is not the new tree";
  if (!reply.empty() && reply != L"SUCCEEDED" && !isOld) wrong = "a failed install changed the target";
  if (reply.empty() && !isNew && !isOld) wrong = "after the client went the target is neither tree";
  if (wrong) {
    ++g_stats.mixedTrees;
    std::wstring differences;
    // Without a reply either tree would have done, but the differences are listed against the old
    // one. "+" is an extra entry, "-" a missing one, "~" a changed one with its attributes now and
    // as wanted.
    const TreeState& want = reply == L"SUCCEEDED" ? new_ : old_;
    for (const auto& [name, entry] : now.tree) {
      auto it = want.tree.find(name);
      if (it == want.tree.end())
        differences += L" +" + name;
      else if (!(it->second == entry))
        differences += L" ~" + name + L"(" + std::to_wstring(entry.attributes) + L"/" +
                       std::to_wstring(it->second.attributes) + L")";
    }
    for (const auto& [name, entry] : want.tree) {
      if (!now.tree.count(name)) differences += L" -" + name;
    }
    Fault(index, wrong, Printable(reply + L":" + differences));
  }
  CheckStaging(index);
}

// No install runs now: each target's staging folder holds its lock file alone.
void InstallEpisode::CheckStaging(std::uint64_t index) {
  // If there is no staging area the first search finds nothing, the loop does not run and no fault
  // is reported.
  WIN32_FIND_DATAW area;
  win32::UniqueFind areas(FindFirstFileW((staging_ + L"\\*").c_str(), &area));
  for (BOOL more = areas ? TRUE : FALSE; more; more = FindNextFileW(areas.get(), &area)) {
    const std::wstring name = area.cFileName;
    if (name == L"." || name == L"..") continue;
    WIN32_FIND_DATAW entry;
    win32::UniqueFind entries(FindFirstFileW((staging_ + L"\\" + name + L"\\*").c_str(), &entry));
    for (BOOL found = entries ? TRUE : FALSE; found; found = FindNextFileW(entries.get(), &entry)) {
      const std::wstring left = entry.cFileName;
      if (left == L"." || left == L".." || left == L"lock") continue;
      ++g_stats.stagingLeftovers;
      Fault(index, "an install left something in its staging area", Printable(name + L"\\" + left));
    }
  }
}

}  // namespace fuzz
