// A name is not its file: deleting one name of a file with several (hard links) leaves the file's
// attributes as they were for the others, a move between two names of one file leaves only the
// target's, and a copy never lets two source names land on one target name. The real exe over
// the real pipe; the second names and the case twins are made on the Unix side, whose folders
// are case-sensitive as a case-sensitive NTFS folder can be.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "harness/harness.h"
#include "support/unix_side.h"

namespace {

using harness::kSucceeded;
using harness::TempDir;

constexpr DWORD kReadOnly = FILE_ATTRIBUTE_READONLY;

// The attributes that a delete may not change, read and written only as the file's own.
DWORD ReadOnlyBit(const std::wstring& path) { return harness::Attributes(path) & kReadOnly; }

using Names = harness::ConnectedTest;

}  // namespace

// Delete and DeleteDirectory of a second name of a file outside: the name goes, the file and its
// read-only bit stay.
TEST_F(Names, DeletingOneNameOfAFileLeavesItsOtherNamesAsTheyWere) {
  struct Case {
    const char* what;
    DWORD bits;
    bool tree;  // the name inside a tree that DeleteDirectory removes
  };
  const Case cases[] = {{"Delete, read-only", kReadOnly, false},
                        {"Delete, writable", 0, false},
                        {"DeleteDirectory, read-only", kReadOnly, true},
                        {"DeleteDirectory, writable", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const std::wstring kept = t / L"O\\keep.txt", tree = t / L"H", link = tree + L"\\sub\\link.txt";
    harness::PutFiles(t / L"O", {{L"\\keep.txt", "kept"}});
    harness::PutFiles(tree, {{L"\\sub\\other.txt", "x"}});
    ASSERT_TRUE(support::MakeUnixHardLink(link, kept));
    if (c.bits) {
      ASSERT_TRUE(SetFileAttributesW(kept.c_str(), c.bits));
    }
    ASSERT_EQ(ReadOnlyBit(link), c.bits);

    const std::wstring reply = c.tree ? s().Request(client::MakeRequest(L"DeleteDirectory", {tree}))
                                      : s().Request(client::MakeRequest(L"Delete", {link}));
    EXPECT_EQ(reply, kSucceeded);
    EXPECT_FALSE(harness::FileExists(c.tree ? tree : link));
    EXPECT_EQ(harness::ReadFileText(kept), "kept");
    EXPECT_EQ(ReadOnlyBit(kept), c.bits) << "the file outside lost or gained its read-only bit";
    SetFileAttributesW(kept.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

// A move from one name of a file to another of the same file: afterwards only the target's name
// is left, holding the file (Wine's rename, like POSIX's, does nothing for two names of one file).
// A move onto the same name in another spelling is still a rename in place.
TEST_F(Names, AMoveBetweenTwoNamesOfOneFileLeavesTheTargetAlone) {
  TempDir t;
  const std::wstring first = t / L"h1.txt", second = t / L"h2.txt";
  harness::Put(first, "one file");
  ASSERT_TRUE(support::MakeUnixHardLink(second, first));
  ASSERT_TRUE(SetFileAttributesW(first.c_str(), kReadOnly));

  EXPECT_EQ(s().Request(client::MakeRequest(L"Move", {first, second})), kSucceeded);
  EXPECT_FALSE(harness::FileExists(first)) << "the source's name is still there";
  EXPECT_EQ(harness::ReadFileText(second), "one file");
  EXPECT_EQ(ReadOnlyBit(second), kReadOnly);

  EXPECT_EQ(s().Request(client::MakeRequest(L"Move", {second, t / L"H2.TXT"})), kSucceeded);
  EXPECT_EQ(harness::ReadFileText(second), "one file") << "a rename onto itself removed the file";
}

// A source folder holding a.txt and A.txt (and Sub and sub): the second of each pair fails with
// 183 and changes nothing of the first; the walk goes on, and the first failure is the reply.
TEST_F(Names, TwoSourceNamesThatDifferOnlyInCaseNeverShareOneTarget) {
  TempDir t;
  const std::wstring source = t / L"S", target = t / L"D";
  harness::PutFiles(source, {{L"\\z.txt", "z"}});
  const std::string unix = support::UnixPath(source);
  ASSERT_EQ(support::RunUnixShell("cd " + support::ShellQuote(unix) +
                                  " && printf lower > a.txt && printf upper > A.txt && mkdir sub Sub"
                                  " && printf 1 > sub/one && printf 2 > Sub/two"),
            0);
  const std::wstring reply = s().Request(client::MakeRequest(L"Copy", {source, target}));
  EXPECT_EQ(reply, L"FAILURE:  errCode 183 from attempted copy");

  // Which of each pair comes first is the listing's business; the first one's content stands.
  std::wstring firstFile, firstFolder;
  for (const std::wstring& name : harness::ListingOrder(source)) {
    if (firstFile.empty() && (name == L"a.txt" || name == L"A.txt")) firstFile = name;
    if (firstFolder.empty() && (name == L"sub" || name == L"Sub")) firstFolder = name;
  }
  EXPECT_EQ(harness::ReadFileText(target + L"\\a.txt"), firstFile == L"a.txt" ? "lower" : "upper");
  const harness::FileContents want = {
      {L"\\" + firstFolder + (firstFolder == L"sub" ? L"\\one" : L"\\two"), firstFolder == L"sub" ? "1" : "2"},
      {L"\\" + firstFile, firstFile == L"a.txt" ? "lower" : "upper"},
      {L"\\z.txt", "z"}};
  EXPECT_EQ(harness::FilesOf(target), want) << "the twins were merged";
}
