// Nothing the helper writes goes through a link it finds where it writes: a directory link in a
// copy's target is neither entered nor written through (4395), a file link is replaced as itself,
// a move onto a directory link is refused, and a target folder swapped for a link and back while
// a copy runs never leads a write outside. The real exe over the real pipe; the links, and the
// swapping, come from the Unix side, as Win32 under Wine cannot make links. Under Wine a file link
// looks like a file to every platform call, so what the tests show of file links is that the link
// is replaced and never written through, not how the helper would tell it apart.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "harness/harness.h"
#include "support/unix_side.h"

namespace {

using harness::FilesOf;
using harness::kSucceeded;
using harness::TempDir;
using Files = harness::FileContents;

const std::wstring kLinkInTheWay = L"FAILURE:  errCode 4395 from attempted copy";

// True when the Windows path is a symbolic link on the Unix side.
bool IsUnixLink(const std::wstring& path) {
  return support::RunUnixShell("test -L " + support::ShellQuote(support::UnixPath(path))) == 0;
}

// An outside folder that the target's links lead to, and what it held before.
struct Outside {
  explicit Outside(const TempDir& t) : folder(t / L"outside") {
    harness::PutFiles(folder, {{L"\\v.ini", "outside ini"}, {L"\\keep\\system.dll", "system"}});
    before = harness::DigestOf(folder);
  }
  void ExpectUnchanged() const { EXPECT_EQ(harness::DigestOf(folder), before) << "something outside was written"; }
  std::wstring folder;
  harness::TreeDigest before;
};

using TargetLinks = harness::ConnectedTest;

}  // namespace

TEST_F(TargetLinks, ATreeCopyNeverEntersADirectoryLinkAndReplacesAFileLinkAsItself) {
  TempDir t;
  Outside outside(t);
  const std::wstring source = t / L"S", target = t / L"D";
  harness::PutFiles(source, {{L"\\sub\\planted.dll", "new dll"}, {L"\\v.ini", "new ini"}, {L"\\z.txt", "z"}});
  harness::MakeDirectory(target);
  ASSERT_TRUE(support::MakeUnixLink(target + L"\\sub", outside.folder + L"\\keep"));
  ASSERT_TRUE(support::MakeUnixLink(target + L"\\v.ini", outside.folder + L"\\v.ini"));

  EXPECT_EQ(s().Request(client::MakeRequest(L"Copy", {source, target})), kLinkInTheWay);
  outside.ExpectUnchanged();
  EXPECT_TRUE(IsUnixLink(target + L"\\sub")) << "the directory link is left as it was";
  EXPECT_FALSE(IsUnixLink(target + L"\\v.ini")) << "the file link is replaced by a file";
  EXPECT_EQ(harness::ReadFileText(target + L"\\v.ini"), "new ini");
  EXPECT_EQ(harness::ReadFileText(target + L"\\z.txt"), "z") << "the walk goes on";

  // The named target itself a link: nothing is made behind it.
  const std::wstring linkedTop = t / L"top";
  ASSERT_TRUE(support::MakeUnixLink(linkedTop, outside.folder + L"\\keep"));
  EXPECT_EQ(s().Request(client::MakeRequest(L"Copy", {source, linkedTop})), kLinkInTheWay);
  outside.ExpectUnchanged();
}

TEST_F(TargetLinks, AFileCopyAMoveAndACreateDirectoryOntoLinksWriteNothingOutside) {
  TempDir t;
  Outside outside(t);
  const std::wstring dir = t / L"D";
  harness::PutFiles(t / L"S", {{L"\\a.txt", "a"}, {L"\\b.txt", "b"}, {L"\\c.txt", "c"}});
  harness::MakeDirectory(dir);
  ASSERT_TRUE(support::MakeUnixLink(dir + L"\\dirlink", outside.folder + L"\\keep"));
  ASSERT_TRUE(support::MakeUnixLink(dir + L"\\filelink", outside.folder + L"\\v.ini"));
  ASSERT_TRUE(support::MakeUnixLink(dir + L"\\movelink", outside.folder + L"\\v.ini"));

  // A file copied onto a file link: the link goes, a file takes its place.
  EXPECT_EQ(s().Request(client::MakeRequest(L"Copy", {t / L"S\\a.txt", dir + L"\\filelink"})), kSucceeded);
  EXPECT_FALSE(IsUnixLink(dir + L"\\filelink"));
  EXPECT_EQ(harness::ReadFileText(dir + L"\\filelink"), "a");
  // Onto a directory link: refused, not put inside (Wine shows the link as the folder itself: 5).
  const std::wstring intoDirectory = s().Request(client::MakeRequest(L"Copy", {t / L"S\\b.txt", dir + L"\\dirlink"}));
  EXPECT_NE(intoDirectory, kSucceeded);
  // A move onto a directory link is refused; onto a file link it replaces the link.
  EXPECT_EQ(s().Request(client::MakeRequest(L"Move", {t / L"S\\b.txt", dir + L"\\dirlink"})),
            L"FAILURE:  errCode 4395 from attempted move");
  EXPECT_EQ(harness::ReadFileText(t / L"S\\b.txt"), "b");
  EXPECT_EQ(s().Request(client::MakeRequest(L"Move", {t / L"S\\c.txt", dir + L"\\movelink"})), kSucceeded);
  EXPECT_FALSE(IsUnixLink(dir + L"\\movelink"));
  EXPECT_EQ(harness::ReadFileText(dir + L"\\movelink"), "c");
  // A directory of the link's name exists already: -1, and nothing is made behind it.
  EXPECT_EQ(s().Request(client::MakeRequest(L"CreateDirectory", {dir + L"\\dirlink"})),
            L"FAILURE:  errCode -1 from create directory");
  outside.ExpectUnchanged();
  EXPECT_TRUE(IsUnixLink(dir + L"\\dirlink"));
}

// A user's process swaps the target's folders for links to an outside folder and back, as fast
// as it can, while tree copies run into them: whatever the copies answer, nothing arrives outside.
TEST_F(TargetLinks, FoldersSwappedForLinksWhileACopyRunsNeverLeadAWriteOutside) {
  constexpr int kFolders = 20, kFiles = 25, kCopies = 8;
  TempDir t;
  Outside outside(t);
  const std::wstring source = t / L"S", target = t / L"D";
  Files files;
  for (int d = 0; d < kFolders; ++d) {
    for (int f = 0; f < kFiles; ++f) {
      files[L"\\f" + std::to_wstring(d) + L"\\deeper\\x" + std::to_wstring(f) + L".dll"] = std::string(300, 'n');
    }
  }
  harness::PutFiles(source, files);
  harness::MakeDirectory(target);
  for (int d = 0; d < kFolders; ++d) harness::MakeDirectory(target + L"\\f" + std::to_wstring(d));

  // The swapper: each folder renamed away, a link put in its place, the link removed and the
  // folder put back, round and round, until the stop file appears; it says when its first round
  // is done, and counts its swaps.
  const std::wstring script = t / L"swap.py", stop = t / L"stop", started = t / L"started", done = t / L"done";
  harness::WriteFileText(script,
                         "import os, sys\n"
                         "target, outside, stop, started, done, n = sys.argv[1:7]\n"
                         "swaps = 0\n"
                         "while not os.path.exists(stop):\n"
                         "    if swaps and not os.path.exists(started):\n"
                         "        open(started, 'w').write('started')\n"
                         "    for d in range(int(n)):\n"
                         "        real = os.path.join(target, 'f%d' % d)\n"
                         "        aside = real + '.aside'\n"
                         "        try:\n"
                         "            os.rename(real, aside)\n"
                         "            os.symlink(outside, real)\n"
                         "            os.unlink(real)\n"
                         "            os.rename(aside, real)\n"
                         "            swaps += 1\n"
                         "        except OSError:\n"
                         "            pass\n"
                         "open(done + '.part', 'w').write(str(swaps))\n"
                         "os.rename(done + '.part', done)\n");  // whole once it is there
  ASSERT_TRUE(support::StartUnixPython(
      script, {target, outside.folder + L"\\keep", stop, started, done, std::to_wstring(kFolders)}));
  // The copies begin once the swaps have: on a loaded machine the swapper may take a while to run.
  for (int waited = 0; waited < 6000 && !harness::FileExists(started); ++waited) Sleep(10);
  ASSERT_TRUE(harness::FileExists(started)) << "the swapper never swapped";

  int succeeded = 0;
  for (int copy = 0; copy < kCopies; ++copy) {
    const std::wstring reply = s().Request(client::MakeRequest(L"Copy", {source, target}));
    EXPECT_TRUE(reply == kSucceeded || reply.rfind(L"FAILURE:  errCode ", 0) == 0) << harness::Narrow(reply);
    succeeded += reply == kSucceeded;
  }
  harness::WriteFileText(stop, "stop");
  for (int waited = 0; waited < 6000 && !harness::FileExists(done); ++waited) Sleep(10);
  const std::string swaps = harness::ReadFileText(done);
  std::printf("%d of %d copies succeeded while the folders were swapped %s times\n", succeeded, kCopies, swaps.c_str());
  EXPECT_GT(std::atoi(swaps.c_str()), 0) << "the swapper did not end";
  outside.ExpectUnchanged();
}
