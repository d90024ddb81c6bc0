// Faults around the helper: a client that vanishes mid-session, files held open by another
// process, a target disk that fills up, and hostile paths. The real exe over the real pipe.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "support/unix_side.h"

namespace {

using harness::Session;
using harness::TempDir;

const char kWriteBroken[] = "*** WriteFile failed, errCode = 232 (000000e8)\n";
const char kReadBroken[] = "*** ReadFile failed, errCode = 109 (0000006d)\n";
const char kExitLine[] = "\nTarnwickPluginInstaller exiting with exit code 0\n";

bool HasLine(const harness::RunResult& r, const char* line) {
  return std::find(r.lines.begin(), r.lines.end(), line) != r.lines.end();
}

using harness::DigestOf;
using Digest = harness::TreeDigest;

// Files only, without attributes: what a copy must reproduce (directories get default attributes).
std::map<std::wstring, std::string> ContentsOf(const Digest& d) {
  std::map<std::wstring, std::string> files;
  for (const auto& [name, entry] : d) {
    if (!(entry.first & FILE_ATTRIBUTE_DIRECTORY)) files[name] = entry.second;
  }
  return files;
}

// A tree of dirs x files, each file with its own content.
void MakeTree(const std::wstring& root, int dirs, int files, std::size_t bytes) {
  harness::MakeDirectory(root);
  for (int d = 0; d < dirs; ++d) {
    std::wstring dir = root + L"\\dir" + std::to_wstring(d);
    harness::MakeDirectory(dir);
    for (int f = 0; f < files; ++f) {
      std::string content = "file " + std::to_string(d) + "/" + std::to_string(f) + "\n";
      content.resize(std::max(bytes, content.size()), static_cast<char>('a' + (d + f) % 26));
      harness::WriteFileText(dir + L"\\f" + std::to_wstring(f) + L".txt", content);
    }
  }
}

void SetReadOnlyBit(const std::wstring& path) {
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), harness::Attributes(path) | FILE_ATTRIBUTE_READONLY));
}
bool IsReadOnly(const std::wstring& path) {
  DWORD a = harness::Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY);
}

// The suites whose every test talks to one connected helper.
using DiskFull = harness::ConnectedTest;
using HostilePaths = harness::ConnectedTest;
using LockedFiles = harness::ConnectedTest;

// ---------------------------------------------------------------------------------------------
// The client vanishes

// The client closes its handle at varying points of a request stream: between requests (the
// helper's next read breaks) or right after writing a request (the helper finishes it, then its
// write or its next read breaks). Either way the helper exits 0 and the request in hand is done.
TEST(ClientGone, MidStreamHelperFinishesTheRequestInHandAndExits) {
  TempDir dir;
  const int kRuns = 50;
  ULONGLONG started = GetTickCount64();
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Session s;
    ASSERT_EQ(s.Connect(), 0u);
    bool inHand = run % 2 == 0;
    // Requests read back before the close: 0 to 3. The session connects once the helper listens,
    // so even a close before any request comes after the helper's wait.
    int answered = run % 4;
    for (int i = 0; i < answered; ++i) {
      std::wstring sub = dir / (L"r" + std::to_wstring(run) + L"_" + std::to_wstring(i));
      ASSERT_EQ(s.Request(client::MakeRequest(L"CreateDirectory", {sub})), L"SUCCEEDED");
    }
    std::wstring last = dir / (L"r" + std::to_wstring(run) + L"_last");
    if (inHand) {
      ASSERT_EQ(s.pipe().SendText(client::MakeRequest(L"CreateDirectory", {last})), 0u);
    }
    s.pipe().Close();

    harness::RunResult r = s.Finish();
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_FALSE(r.crashed);
    EXPECT_TRUE(HasLine(r, kWriteBroken) || HasLine(r, kReadBroken)) << testing::PrintToString(r.lines);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), kExitLine);
    EXPECT_EQ(harness::FileExists(last), inHand);
  }
  std::printf("%d sessions closed mid-stream: %.0f ms each\n", kRuns,
              static_cast<double>(GetTickCount64() - started) / kRuns);
}

// The client closes right after asking for a tree copy. Nobody is left to take the reply, so the
// helper stops the copy at the next file, writes no reply and exits 0 with its usual lines: the
// target holds some of the files, each whole, and none torn; the source is untouched.
TEST(ClientGone, DuringTreeCopyTheCopyStops) {
  TempDir dir;
  const std::wstring source = dir / L"src";
  MakeTree(source, 6, 40, 512);
  const Digest before = DigestOf(source);
  const auto want = ContentsOf(before);
  ASSERT_EQ(want.size(), 240u);

  const int kRuns = 25;
  std::size_t copied = 0;
  ULONGLONG started = GetTickCount64();
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::wstring target = dir / (L"dst" + std::to_wstring(run));
    Session s;
    ASSERT_EQ(s.Connect(), 0u);
    ASSERT_EQ(s.pipe().SendText(client::MakeRequest(L"Copy", {source, target})), 0u);
    s.pipe().Close();

    harness::RunResult r = s.Finish(60000);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_FALSE(r.crashed);
    EXPECT_TRUE(HasLine(r, kReadBroken)) << testing::PrintToString(r.lines);
    EXPECT_FALSE(HasLine(r, kWriteBroken)) << testing::PrintToString(r.lines);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), kExitLine);
    const auto got = ContentsOf(DigestOf(target));
    for (const auto& [name, content] : got) EXPECT_EQ(content, want.at(name)) << testing::PrintToString(name);
    // The close reaches the helper's watch at once; 240 copies take far longer.
    EXPECT_LT(got.size(), want.size());
    copied += got.size();
    harness::RemoveTree(target);
  }
  std::printf("%d tree copies (240 files) with the client gone: %.0f ms each, %.1f files copied\n", kRuns,
              static_cast<double>(GetTickCount64() - started) / kRuns, static_cast<double>(copied) / kRuns);
  EXPECT_EQ(DigestOf(source), before);
}

// ---------------------------------------------------------------------------------------------
// Files held open by another process

struct LockedCase {
  const char* name;
  bool readOnly;
};
const LockedCase kLockedCases[] = {{"plain", false}, {"read-only", true}};

TEST_F(LockedFiles, DeleteFailsWith32AndTheReadOnlyBitComesBack) {
  TempDir dir;
  for (const LockedCase& c : kLockedCases) {
    SCOPED_TRACE(c.name);
    std::wstring file = dir / harness::Widen(std::string(c.name) + ".txt");
    harness::WriteFileText(file, "kept");
    if (c.readOnly) SetReadOnlyBit(file);
    {
      harness::Locked lock(file);
      EXPECT_EQ(s().Request(client::MakeRequest(L"Delete", {file})), L"FAILURE:  errCode 32 from attempted delete");
    }
    EXPECT_EQ(harness::ReadFileText(file), "kept");
    EXPECT_EQ(IsReadOnly(file), c.readOnly);
  }
}

TEST_F(LockedFiles, CopyOntoALockedFileFailsWith32AndLeavesItAsItWas) {
  TempDir dir;
  std::wstring source = dir / L"source.txt";
  harness::WriteFileText(source, "new");
  for (const LockedCase& c : kLockedCases) {
    SCOPED_TRACE(c.name);
    std::wstring target = dir / harness::Widen(std::string(c.name) + ".txt");
    harness::WriteFileText(target, "old");
    if (c.readOnly) SetReadOnlyBit(target);
    {
      harness::Locked lock(target);
      EXPECT_EQ(s().Request(client::MakeRequest(L"Copy", {source, target})),
                L"FAILURE:  errCode 32 from attempted copy");
    }
    EXPECT_EQ(harness::ReadFileText(target), "old");
    EXPECT_EQ(IsReadOnly(target), c.readOnly);
  }
  EXPECT_EQ(harness::ReadFileText(source), "new");
}

// A tree copy meets a locked read-only target file and a locked source file: the walk goes on
// past both, copies everything else, reports 32 and gives the locked target its bit back.
TEST_F(LockedFiles, TreeCopyWalksOnPastLockedFilesAndReports32) {
  TempDir dir;
  const std::wstring source = dir / L"src", target = dir / L"dst";
  MakeTree(source, 3, 5, 64);
  const Digest before = DigestOf(source);

  harness::MakeDirectory(target);
  harness::MakeDirectory(target + L"\\dir1");
  const std::wstring lockedTarget = target + L"\\dir1\\f2.txt";
  const std::wstring readOnlyTarget = target + L"\\dir1\\f3.txt";  // read-only, not locked: replaced
  harness::WriteFileText(lockedTarget, "old locked");
  harness::WriteFileText(readOnlyTarget, "old read-only");
  SetReadOnlyBit(lockedTarget);
  SetReadOnlyBit(readOnlyTarget);
  const std::wstring lockedSource = source + L"\\dir2\\f4.txt";

  {
    harness::Locked a(lockedTarget);
    harness::Locked b(lockedSource);
    EXPECT_EQ(s().Request(client::MakeRequest(L"Copy", {source, target})), L"FAILURE:  errCode 32 from attempted copy");
  }
  EXPECT_EQ(s().Disconnect().exitCode, 0u);

  auto want = ContentsOf(before);
  want[L"\\dir1\\f2.txt"] = "old locked";
  want.erase(L"\\dir2\\f4.txt");
  EXPECT_EQ(ContentsOf(DigestOf(target)), want);
  EXPECT_TRUE(IsReadOnly(lockedTarget));
  EXPECT_FALSE(IsReadOnly(readOnlyTarget));  // replaced by a copy of a writable source
  EXPECT_EQ(DigestOf(source), before);
}

// ---------------------------------------------------------------------------------------------
// A target disk that fills up

using support::SmallDrive;

// 2.4 MB of files onto a 1 MiB drive: the walk goes on after the disk is full, the first code
// (ERROR_DISK_FULL, 112) is reported, every file that made it is whole, the source is untouched,
// and the helper still serves the next request.
TEST_F(DiskFull, TreeCopyReportsDiskFullAndKeepsTheSourceIntact) {
  SmallDrive drive;
  if (!drive.ready()) GTEST_SKIP() << "no small drive for the disk-full case: " << drive.why();

  TempDir dir;
  const std::wstring source = dir / L"src";
  MakeTree(source, 4, 6, 100 * 1024);
  const Digest before = DigestOf(source);
  const std::wstring target = drive.root() + L"dst";

  EXPECT_EQ(s().Request(client::MakeRequest(L"Copy", {source, target})), L"FAILURE:  errCode 112 from attempted copy");

  const auto want = ContentsOf(before);
  const auto got = ContentsOf(DigestOf(target));
  int whole = 0;
  for (const auto& [name, content] : got) {
    auto it = want.find(name);
    ASSERT_NE(it, want.end()) << harness::Narrow(name);
    if (content == it->second) ++whole;
  }
  EXPECT_GT(whole, 0);
  EXPECT_LT(whole, static_cast<int>(want.size()));
  // Every directory of the source was visited, though the disk was full.
  for (int d = 0; d < 4; ++d) EXPECT_TRUE(harness::FileExists(target + L"\\dir" + std::to_wstring(d)));

  EXPECT_EQ(s().Request(client::MakeRequest(L"DeleteDirectory", {target})), L"SUCCEEDED");
  EXPECT_FALSE(harness::FileExists(target));
  EXPECT_EQ(s().Disconnect().exitCode, 0u);
  EXPECT_EQ(DigestOf(source), before);
}

// ---------------------------------------------------------------------------------------------
// Hostile paths

// A path longer than the shell's buffers reaches the shell's delete only through "DeleteDirectory".
// It must be answered with a failure, not crash the helper.
TEST_F(HostilePaths, OverlongDeleteDirectoryPathFailsWithoutACrash) {
  TempDir dir;
  // The longest still fits one message.
  for (std::size_t units : {300u, 600u, 1000u, 1900u}) {
    SCOPED_TRACE(units);
    std::wstring path = dir / std::wstring(units, L'p');
    std::wstring reply;
    ASSERT_EQ(s().pipe().Request(client::MakeRequest(L"DeleteDirectory", {path}), reply), 0u)
        << "the connection broke: the helper " << (s().process().Crashed() ? "crashed" : "ended");
    EXPECT_EQ(reply.rfind(L"FAILURE:  errCode ", 0), 0u) << harness::Narrow(reply);
  }
  EXPECT_EQ(s().Request(L"Bogus"), L"FAILURE:  Unrecognized request \"Bogus\"");
  harness::RunResult r = s().Disconnect();
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_FALSE(r.crashed);
}

// A tree copy whose target lies inside its source would list the target it just made and copy it
// into itself, level after level, until paths grow too long (over 4 minutes under Wine with a
// one-letter name). A long name reaches the path limit within a few levels, so this stays quick.
TEST_F(HostilePaths, TreeCopyIntoItsOwnSubtreeDoesNotNest) {
  TempDir dir;
  const std::wstring source = dir / L"src";
  harness::MakeDirectory(source);
  harness::WriteFileText(source + L"\\f.txt", "f");
  const std::wstring name(200, L'n');
  const std::wstring inside = source + L"\\" + name;

  std::wstring reply = s().Request(client::MakeRequest(L"Copy", {source, inside}));
  EXPECT_EQ(reply.rfind(L"FAILURE:  errCode ", 0), 0u) << harness::Narrow(reply);
  EXPECT_FALSE(harness::FileExists(inside + L"\\" + name)) << "the copy went into itself";
  EXPECT_EQ(s().Disconnect().exitCode, 0u);
  EXPECT_EQ(harness::ReadFileText(source + L"\\f.txt"), "f");
}

}  // namespace
