// "DeleteDirectory" removes exactly the tree it names: links inside are never followed, roots and
// wildcards are refused, relative paths mean what they name, and any name at any depth goes.
// The real exe over the real pipe, on real trees; links and drive letters are made on the Unix
// side, since Win32 under Wine cannot make them.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "support/unix_side.h"

namespace {

using harness::Session;
using harness::TempDir;

using harness::kSucceeded;
using harness::Verbatim;

std::wstring Failure(int code) { return harness::FailureReply(code, L"from delete directory"); }

std::wstring RequestTreeDelete(Session& s, const std::wstring& path) {
  return s.Request(client::MakeRequest(L"DeleteDirectory", {path}));
}

// A small tree of ordinary entries: files (one read-only, one hidden), a subdirectory, a dot-directory.
void MakeOrdinaryTree(const std::wstring& root) {
  harness::PutFiles(
      root, {{L"\\a.txt", "a"}, {L"\\sub\\ro.txt", "ro"}, {L"\\sub\\hidden.txt", "h"}, {L"\\.git\\config", "c"}});
  SetFileAttributesW((root + L"\\sub\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  SetFileAttributesW((root + L"\\sub\\hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
}

// The names left below root.
std::vector<std::wstring> Leftovers(const std::wstring& root) {
  std::vector<std::wstring> left;
  for (const auto& entry : harness::DigestOf(root)) left.push_back(entry.first);
  return left;
}

// Every test of this suite talks to one connected helper; the helper's current directory matters
// to those of DeleteTreeByCurrentDirectory, which start their own.
using DeleteTree = harness::ConnectedTest;

}  // namespace

// ---- links ----

// The tree holds a link to a folder outside it and a link to its own top: both are removed
// themselves or left, never entered, and everything behind them stays. Wine cannot remove a
// directory link through Win32 (and opens one only as its target), so there the links stay and
// the reply names the first of them; on Windows the whole tree goes.
TEST_F(DeleteTree, NeverEntersADirectoryLinkAndKeepsWhatItPointsTo) {
  TempDir t;
  const std::wstring victim = t / L"victim", tree = t / L"del";
  MakeOrdinaryTree(victim);
  MakeOrdinaryTree(tree);
  harness::MakeDirectory(tree + L"\\x");
  harness::WriteFileText(tree + L"\\x\\z.txt", "z");
  ASSERT_TRUE(support::MakeUnixLink(tree + L"\\x\\link", victim));
  ASSERT_TRUE(support::MakeUnixLink(tree + L"\\x\\up", tree));
  const harness::TreeDigest victimBefore = harness::DigestOf(victim);

  const std::wstring reply = RequestTreeDelete(s(), tree);
  EXPECT_EQ(harness::DigestOf(victim), victimBefore) << "something behind the link was touched";
  if (harness::FileExists(tree)) {
    // Only the links are left, and the directory that holds them.
    EXPECT_NE(reply, kSucceeded) << "the tree is still there";
    EXPECT_EQ(Leftovers(tree), (std::vector<std::wstring>{L"\\x", L"\\x\\link", L"\\x\\up"}));
  } else {
    EXPECT_EQ(reply, kSucceeded);
  }

  // A top that is itself a link is removed as a link: its target stays whole.
  const std::wstring topLink = t / L"toplink";
  ASSERT_TRUE(support::MakeUnixLink(topLink, victim));
  const std::wstring topReply = RequestTreeDelete(s(), topLink);
  EXPECT_EQ(harness::DigestOf(victim), victimBefore);
  EXPECT_EQ(topReply == kSucceeded, !harness::FileExists(topLink)) << harness::Narrow(topReply);
}

// ---- what is refused ----

TEST(DeleteTreeByCurrentDirectory, VolumeRootsAreRefusedHoweverTheyAreWritten) {
  TempDir t;
  const std::wstring scratch = t / L"scratch";
  MakeOrdinaryTree(scratch);
  support::MappedDrive drive(support::UnixPath(scratch));
  if (!drive.ready()) GTEST_SKIP() << "no spare drive letter: " << drive.why();
  const std::wstring root = drive.root();  // "R:\"
  const std::wstring letter = root.substr(0, 2);
  const std::wstring lower = std::wstring(1, static_cast<wchar_t>(towlower(root[0]))) + L":/";
  const harness::TreeDigest before = harness::DigestOf(scratch);

  const std::wstring inside = root + L"sub";
  const std::wstring spellings[] = {
      root,
      letter,
      lower,
      Verbatim(root),
      L"\\\\.\\" + root,
      root + L".",
      inside + L"\\..",
      L"\\\\.\\" + letter,
      Verbatim(letter),
      scratch,                                             // the folder that the drive letter stands for
      L"Z:" + harness::Widen(support::UnixPath(scratch)),  // and its Unix spelling
  };
  {
    Session s;  // its current directory is on C:, so "R:" names R:'s root
    ASSERT_EQ(s.Connect(), 0u);
    for (const std::wstring& spelling : spellings) {
      SCOPED_TRACE(harness::Narrow(spelling));
      EXPECT_EQ(RequestTreeDelete(s, spelling), Failure(ERROR_ACCESS_DENIED));
    }
    EXPECT_EQ(s.Disconnect().exitCode, 0u);
  }
  // With the current directory on the scratch drive, "\" names its root.
  wchar_t saved[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, saved);
  ASSERT_TRUE(SetCurrentDirectoryW(inside.c_str()));
  Session s;  // inherits that current directory
  SetCurrentDirectoryW(saved);
  ASSERT_EQ(s.Connect(), 0u);
  EXPECT_EQ(RequestTreeDelete(s, L"\\"), Failure(ERROR_ACCESS_DENIED));
  EXPECT_EQ(s.Disconnect().exitCode, 0u);
  EXPECT_EQ(harness::DigestOf(scratch), before);
}

TEST_F(DeleteTree, WildcardsAreRefusedAndNothingChanges) {
  TempDir t;
  const std::wstring plugins = t / L"plugins";
  harness::MakeDirectory(plugins);
  for (const wchar_t* name : {L"abc", L"aXc", L"w"}) MakeOrdinaryTree(plugins + L"\\" + name);
  harness::WriteFileText(plugins + L"\\w\\one.txt", "1");
  const harness::TreeDigest before = harness::DigestOf(plugins);
  for (const wchar_t* name : {L"a?c", L"*", L"w\\*", L"w\\*.txt", L"a*"}) {
    SCOPED_TRACE(harness::Narrow(name));
    EXPECT_EQ(RequestTreeDelete(s(), plugins + L"\\" + name), Failure(ERROR_INVALID_NAME));
  }
  EXPECT_EQ(s().Disconnect().exitCode, 0u);
  EXPECT_EQ(harness::DigestOf(plugins), before);
}

// ---- what a path names ----

// Relative to a long current directory, the full path is longer than MAX_PATH: the name means
// that entry, and its siblings stay.
TEST(DeleteTreeByCurrentDirectory, ARelativePathFromALongCurrentDirectoryDeletesOnlyWhatItNames) {
  TempDir t;
  std::wstring cwd = t.path();
  while (cwd.size() < 230) {
    cwd += L"\\" + std::wstring(std::min<std::size_t>(60, 236 - cwd.size()), L'c');
    harness::MakeDirectory(cwd);
  }
  const std::wstring relative = std::wstring(40, L'r');  // the full path: over 270 units
  MakeOrdinaryTree(Verbatim(cwd + L"\\" + relative));
  MakeOrdinaryTree(cwd + L"\\keep");
  harness::WriteFileText(cwd + L"\\notes.txt", "notes");
  const harness::TreeDigest keep = harness::DigestOf(cwd + L"\\keep");

  wchar_t saved[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, saved);
  ASSERT_TRUE(SetCurrentDirectoryW(cwd.c_str())) << GetLastError();
  Session s;
  SetCurrentDirectoryW(saved);
  ASSERT_EQ(s.Connect(), 0u);
  EXPECT_EQ(RequestTreeDelete(s, relative), kSucceeded);
  EXPECT_EQ(RequestTreeDelete(s, relative + L"\\"), Failure(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(s.Disconnect().exitCode, 0u);
  EXPECT_FALSE(harness::FileExists(Verbatim(cwd + L"\\" + relative)));
  EXPECT_EQ(harness::DigestOf(cwd + L"\\keep"), keep);
  EXPECT_EQ(harness::ReadFileText(cwd + L"\\notes.txt"), "notes");
}

// Files deeper than 300 units, a top longer than MAX_PATH, names ending in a dot or a space (legal
// names that only the "\\?\" form can make): each tree goes whole.
TEST_F(DeleteTree, AnyNameAtAnyDepthIsDeleted) {
  TempDir t;
  const std::wstring base = Verbatim(t.path());
  std::wstring deep = base + L"\\deep";
  harness::MakeDirectory(deep);
  for (std::wstring d = deep; d.size() < t.path().size() + 340;) {
    d += L"\\" + std::wstring(50, L'd');
    harness::MakeDirectory(d);
    harness::WriteFileText(d + L"\\f.txt", "x");
  }
  std::wstring longTop = base + L"\\" + std::wstring(120, L't') + L"\\" + std::wstring(150, L'u');
  harness::MakeDirectory(base + L"\\" + std::wstring(120, L't'));
  MakeOrdinaryTree(longTop);
  const std::wstring dotted = base + L"\\dotted";
  harness::MakeDirectory(dotted);
  harness::WriteFileText(dotted + L"\\f", "f");
  harness::WriteFileText(dotted + L"\\f.", "f dot");
  harness::WriteFileText(dotted + L"\\g ", "g space");
  harness::MakeDirectory(dotted + L"\\dd");
  harness::MakeDirectory(dotted + L"\\dd.");
  harness::WriteFileText(dotted + L"\\dd.\\x", "x");
  harness::WriteFileText(dotted + L"\\dd\\in.txt", "in");
  ASSERT_TRUE(harness::FileExists(dotted + L"\\dd.\\x"));

  for (const std::wstring& top : {t.path() + L"\\deep", longTop, t.path() + L"\\dotted"}) {
    SCOPED_TRACE(harness::Narrow(top.substr(0, 80)));
    EXPECT_EQ(RequestTreeDelete(s(), top), kSucceeded);
    EXPECT_FALSE(harness::FileExists(top.rfind(L"\\\\?\\", 0) == 0 ? top : Verbatim(top)));
  }
  // A top that ends in a dot is named in the "\\?\" form; the plain form means the name without it.
  harness::MakeDirectory(base + L"\\top.");
  harness::WriteFileText(base + L"\\top.\\x", "x");
  MakeOrdinaryTree(base + L"\\top");
  EXPECT_EQ(RequestTreeDelete(s(), base + L"\\top."), kSucceeded);
  EXPECT_FALSE(harness::FileExists(base + L"\\top."));
  EXPECT_TRUE(harness::FileExists(base + L"\\top\\a.txt"));
}

// ---- the rules that stay ----

TEST_F(DeleteTree, PlatformCodesForWhatCannotGo) {
  TempDir t;
  MakeOrdinaryTree(t / L"tree");
  harness::WriteFileText(t / L"tree\\locked.txt", "kept");
  // The platform's own codes, at any length (the shell's delete answered 124 or 206 here).
  EXPECT_EQ(RequestTreeDelete(s(), t / L"missing"), Failure(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RequestTreeDelete(s(), t / L"missing\\deeper"), Failure(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(RequestTreeDelete(s(), t / std::wstring(600, L'm')), Failure(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RequestTreeDelete(s(), t.path() + L"\\" + std::wstring(MAX_PATH - t.path().size() - 1, L'm')),
            Failure(ERROR_FILE_NOT_FOUND));
  {
    // The walk goes on past a file in use and reports its code; the file stays whole.
    harness::Locked lock(t / L"tree\\locked.txt");
    EXPECT_EQ(RequestTreeDelete(s(), t / L"tree"), Failure(ERROR_SHARING_VIOLATION));
  }
  EXPECT_EQ(harness::ReadFileText(t / L"tree\\locked.txt"), "kept");
  EXPECT_FALSE(harness::FileExists(t / L"tree\\sub"));
  EXPECT_FALSE(harness::FileExists(t / L"tree\\a.txt"));
  EXPECT_EQ(RequestTreeDelete(s(), t / L"tree\\"), kSucceeded);  // a trailing backslash is accepted
  EXPECT_FALSE(harness::FileExists(t / L"tree"));
}

// A second process keeps making files in the tree while it is deleted: the reply says SUCCEEDED
// only if the tree is gone, and a failure (145, not empty) while it is still there.
TEST_F(DeleteTree, ATreeFilledWhileItIsDeletedIsReportedWhenItStays) {
  TempDir t;
  const std::wstring tree = t / L"growing", script = t / L"fill.py";
  harness::WriteFileText(script,
                         "import os, sys, time\n"
                         "top, stop, done = sys.argv[1:4]\n"
                         "n = 0\n"
                         "while not os.path.exists(stop):\n"
                         "    try:\n"
                         "        open(os.path.join(top, 'new%d' % n), 'w').close()\n"
                         "        n += 1\n"
                         "    except OSError:\n"
                         "        pass\n"
                         "    time.sleep(0.001)\n"
                         "open(done, 'w').close()\n");
  int stayed = 0;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    harness::MakeDirectory(tree);
    for (int d = 0; d < 20; ++d) {
      const std::wstring dir = tree + L"\\d" + std::to_wstring(d);
      harness::MakeDirectory(dir);
      for (int f = 0; f < 25; ++f) harness::WriteFileText(dir + L"\\f" + std::to_wstring(f), "x");
    }
    const std::wstring stop = t / (L"stop" + std::to_wstring(run)), done = t / (L"done" + std::to_wstring(run));
    ASSERT_TRUE(support::StartUnixPython(script, {tree, stop, done}));
    // The filler has begun once its first file is there.
    for (int waited = 0; waited < 6000 && !harness::FileExists(tree + L"\\new0"); ++waited) Sleep(10);
    ASSERT_TRUE(harness::FileExists(tree + L"\\new0")) << "the filler never began";
    const std::wstring reply = RequestTreeDelete(s(), tree);
    const bool there = harness::FileExists(tree);
    harness::WriteFileText(stop, "stop");
    if (there) {
      EXPECT_EQ(reply, Failure(ERROR_DIR_NOT_EMPTY));
      ++stayed;
    } else {
      EXPECT_EQ(reply, kSucceeded);
    }
    for (int waited = 0; waited < 6000 && !harness::FileExists(done); ++waited) Sleep(10);
    ASSERT_TRUE(harness::FileExists(done)) << "the filler did not stop";
    harness::RemoveTree(tree);
  }
  std::printf("the tree stayed %d times of 3\n", stayed);
}
