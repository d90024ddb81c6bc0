// The file commands end to end: the real helper over the real pipe, exact reply texts, and the
// files read back from disk. Paths hold spaces, so they only arrive whole when quoted.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using harness::Locked;
using harness::Session;
using harness::TempDir;

constexpr DWORD kReadOnly = FILE_ATTRIBUTE_READONLY;
constexpr DWORD kHidden = FILE_ATTRIBUTE_HIDDEN;
using harness::kSucceeded;

std::wstring Send(Session& s, const wchar_t* command, const std::vector<std::wstring>& args) {
  return s.Request(client::MakeRequest(command, args));
}

using harness::Put;

DWORD ReadOnlyAndHidden(const std::wstring& path) { return harness::Attributes(path) & (kReadOnly | kHidden); }

void ExpectCleanExit(Session& s) {
  harness::RunResult r = s.Disconnect();
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_FALSE(r.crashed);
}

using FileCommands = harness::ConnectedTest;

}  // namespace

TEST_F(FileCommands, CopyAndMove) {
  TempDir t;
  const std::wstring src = t / L"my src", dst = t / L"my dst";
  harness::MakeDirectory(src);
  harness::MakeDirectory(src + L"\\sub dir");
  harness::MakeDirectory(src + L"\\.git");
  Put(src + L"\\a file.txt", "a");
  Put(src + L"\\sub dir\\b.txt", "b");
  Put(src + L"\\.env", "env");
  Put(src + L"\\.git\\config", "skip");
  Put(t / L"one.txt", "new");
  // Read-only only: on Windows a hidden target fails a copy with 5 of its own.
  Put(t / L"ro target.txt", "old", kReadOnly);
  harness::MakeDirectory(t / L"a dir");

  // The trailing backslash of the target reaches the helper only because the quoting doubles it.
  EXPECT_EQ(Send(s(), L"Copy", {src, dst + L"\\"}), kSucceeded);
  EXPECT_EQ(harness::ReadFileText(dst + L"\\a file.txt"), "a");
  EXPECT_EQ(harness::ReadFileText(dst + L"\\sub dir\\b.txt"), "b");
  EXPECT_EQ(harness::ReadFileText(dst + L"\\.env"), "env");
  EXPECT_FALSE(harness::FileExists(dst + L"\\.git"));

  {
    Locked lock(t / L"ro target.txt");
    EXPECT_EQ(Send(s(), L"Copy", {t / L"one.txt", t / L"ro target.txt"}), L"FAILURE:  errCode 32 from attempted copy");
  }
  EXPECT_EQ(ReadOnlyAndHidden(t / L"ro target.txt"), kReadOnly);
  EXPECT_EQ(harness::ReadFileText(t / L"ro target.txt"), "old");

  EXPECT_EQ(Send(s(), L"Copy", {t / L"one.txt", t / L"ro target.txt"}), kSucceeded);
  EXPECT_EQ(harness::ReadFileText(t / L"ro target.txt"), "new");
  EXPECT_EQ(ReadOnlyAndHidden(t / L"ro target.txt"), 0u);

  EXPECT_EQ(Send(s(), L"Copy", {t / L"missing", t / L"copy of missing"}), L"FAILURE:  errCode -1 from attempted copy");
  EXPECT_EQ(Send(s(), L"Copy", {src, t / L"no parent\\dst"}), L"FAILURE:  errCode -1 from attempted copy");
  EXPECT_FALSE(harness::FileExists(t / L"copy of missing"));
  EXPECT_FALSE(harness::FileExists(t / L"no parent"));

  EXPECT_EQ(Send(s(), L"Move", {t / L"missing", t / L"moved"}), L"FAILURE:  errCode 2 from attempted move");
  EXPECT_FALSE(harness::FileExists(t / L"moved"));
  EXPECT_EQ(Send(s(), L"Move", {t / L"one.txt", t / L"a dir"}), L"FAILURE:  errCode 5 from attempted move");
  EXPECT_EQ(harness::ReadFileText(t / L"one.txt"), "new");

  Put(t / L"ro target.txt", "old", kReadOnly);
  EXPECT_EQ(Send(s(), L"Move", {t / L"one.txt", t / L"ro target.txt"}), kSucceeded);
  EXPECT_FALSE(harness::FileExists(t / L"one.txt"));
  EXPECT_EQ(harness::ReadFileText(t / L"ro target.txt"), "new");
  // Wine moves onto a read-only file anyway; pinned: the bit is not put back.
  EXPECT_EQ(ReadOnlyAndHidden(t / L"ro target.txt"), 0u);

  ExpectCleanExit(s());
}

TEST_F(FileCommands, DeleteAndCreate) {
  TempDir t;
  const std::wstring tree = t / L"a tree";
  harness::MakeDirectory(tree);
  harness::MakeDirectory(tree + L"\\sub");
  Put(tree + L"\\ro.txt", "x", kReadOnly);
  Put(tree + L"\\sub\\both.txt", "x", kHidden | kReadOnly);
  Put(t / L"ro file.txt", "x", kReadOnly);
  Put(t / L"locked file.txt", "x", kHidden | kReadOnly);
  Put(t / L"plain file.txt", "x");

  EXPECT_EQ(Send(s(), L"CreateDirectory", {t / L"new dir"}), kSucceeded);
  EXPECT_NE(harness::Attributes(t / L"new dir") & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(Send(s(), L"CreateDirectory", {t / L"new dir"}), L"FAILURE:  errCode -1 from create directory");
  EXPECT_EQ(Send(s(), L"CreateDirectory", {t / L"no parent\\child"}), L"FAILURE:  errCode -1 from create directory");
  EXPECT_FALSE(harness::FileExists(t / L"no parent"));
  EXPECT_EQ(Send(s(), L"CreateDirectory", {t / L"new dir\\child"}), kSucceeded);

  EXPECT_EQ(Send(s(), L"Delete", {t / L"ro file.txt"}), kSucceeded);
  EXPECT_FALSE(harness::FileExists(t / L"ro file.txt"));
  EXPECT_EQ(Send(s(), L"Delete", {t / L"ro file.txt"}), L"FAILURE:  errCode 2 from attempted delete");
  EXPECT_EQ(Send(s(), L"Delete", {t / L"new dir"}), L"FAILURE:  errCode 5 from attempted delete");
  EXPECT_TRUE(harness::FileExists(t / L"new dir\\child"));
  {
    Locked lock(t / L"locked file.txt");
    EXPECT_EQ(Send(s(), L"Delete", {t / L"locked file.txt"}), L"FAILURE:  errCode 32 from attempted delete");
  }
  EXPECT_EQ(ReadOnlyAndHidden(t / L"locked file.txt"), kHidden | kReadOnly);

  EXPECT_EQ(Send(s(), L"DeleteDirectory", {tree}), kSucceeded);
  EXPECT_FALSE(harness::FileExists(tree));
  EXPECT_EQ(Send(s(), L"DeleteDirectory", {t / L"plain file.txt"}), kSucceeded);
  EXPECT_FALSE(harness::FileExists(t / L"plain file.txt"));

  EXPECT_EQ(Send(s(), L"DeleteDirectory", {t / L"missing"}), L"FAILURE:  errCode 2 from delete directory");
  EXPECT_FALSE(harness::FileExists(t / L"missing"));

  ExpectCleanExit(s());
}

// A file copied onto another is written beside it under a name of its own, marked for deletion
// until it is whole, and renamed onto it then: a helper killed at any moment of the copy leaves
// the old bytes or the new, never a mix. Beside them it leaves nothing, but where the kill falls
// between the copy's making and its mark, or between the mark's removal and the rename: the
// unfinished copy then stays, under its own name.
TEST(FileCopyKilled, LeavesTheOldFileOrTheNewNeverAMix) {
  TempDir t;
  const std::wstring source = t / L"new.bin", target = t / L"live.bin";
  const std::string newBytes(24u << 20, 'n'), oldBytes((16u << 20) + 7, 'o');
  Put(source, newBytes);
  const std::wstring copy = client::MakeRequest(L"Copy", {source, target});

  // How long one copy takes, start to reply, to spread the kills over it.
  ULONGLONG took = 0;
  {
    Put(target, oldBytes);
    Session s;
    ASSERT_EQ(s.Connect(), 0u);
    const ULONGLONG started = GetTickCount64();
    ASSERT_EQ(s.Request(copy), kSucceeded);
    took = GetTickCount64() - started;
    ExpectCleanExit(s);
  }
  int endedNew = 0, endedOld = 0, unfinished = 0;
  for (int kill = 0; kill < 12; ++kill) {
    SCOPED_TRACE(kill);
    Put(target, oldBytes);
    {
      Session s;
      ASSERT_EQ(s.Connect(), 0u);
      ASSERT_EQ(s.pipe().SendText(copy), 0u);
      // A moment spread over the copy's length (the sampling, not a race: any moment must do).
      Sleep(static_cast<DWORD>(took * static_cast<ULONGLONG>(kill) / 10));
      s.process().Kill();
      s.Finish();
    }
    const std::string now = harness::ReadFileText(target);
    EXPECT_TRUE(now == newBytes || now == oldBytes) << "a mix of " << now.size() << " bytes";
    (now == newBytes ? endedNew : endedOld)++;
    for (const std::wstring& name : harness::ListingOrder(t.path())) {
      if (name == L"new.bin" || name == L"live.bin") continue;
      EXPECT_TRUE(name.rfind(L".pi-", 0) == 0 && name.size() > 8 && name.compare(name.size() - 4, 4, L".tmp") == 0)
          << harness::Narrow(name);
      EXPECT_TRUE(DeleteFileW((t / name).c_str()));
      ++unfinished;
    }
  }
  std::printf(
      "one copy takes %llu ms; after 12 kills: %d ended with the new file, %d with the old, %d unfinished "
      "copies left beside\n",
      static_cast<unsigned long long>(took), endedNew, endedOld, unfinished);
}
