// "Copy" makes exactly the tree it was given, and always ends: links are followed, but never
// into the walk's own ancestors or the target; a target inside the source is refused however it
// is spelled; every name at any depth is copied as it is. The real exe over the real pipe; links
// and drive letters are made on the Unix side, since Win32 under Wine cannot make them.
#include <gtest/gtest.h>

#include <windows.h>

#include <cwctype>
#include <map>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/unix_side.h"

namespace {

using harness::Session;
using harness::TempDir;

const std::wstring kSucceeded = L"SUCCEEDED";
const std::wstring kLoopReply = L"FAILURE:  errCode 1921 from attempted copy";
const std::wstring kRefused = L"FAILURE:  errCode -1 from attempted copy";

std::wstring Copy(Session& s, const std::wstring& source, const std::wstring& target) {
  return s.Request(client::MakeRequest(L"Copy", {source, target}));
}

std::wstring Verbatim(const std::wstring& path) { return L"\\\\?\\" + path; }

// Files only, by relative name, with their contents (directories and links left out).
std::map<std::wstring, std::string> FilesOf(const std::wstring& root) {
  std::map<std::wstring, std::string> files;
  for (const auto& [name, entry] : harness::DigestOf(root)) {
    if (!(entry.first & FILE_ATTRIBUTE_DIRECTORY)) files[name] = entry.second;
  }
  return files;
}

void Put(const std::wstring& path, const std::string& content) { harness::WriteFileText(path, content); }

}  // namespace

// ---- links ----

TEST(CopyTree, ALinkToAnAncestorOrToTheTargetIsNotEnteredAndTheCopyEnds) {
  TempDir t;
  // C:\...\loop\a\b\up is a link to loop itself.
  const std::wstring loop = t / L"loop";
  harness::MakeDirectory(loop);
  harness::MakeDirectory(loop + L"\\a");
  harness::MakeDirectory(loop + L"\\a\\b");
  Put(loop + L"\\top.txt", "top");
  Put(loop + L"\\a\\b\\leaf.txt", "leaf");
  ASSERT_TRUE(harness::MakeUnixLink(loop + L"\\a\\b\\up", loop));
  // S\t is a link to D, the copy's own target.
  const std::wstring source = t / L"S", target = t / L"D";
  harness::MakeDirectory(source);
  harness::MakeDirectory(target);
  Put(source + L"\\s.txt", "s");
  ASSERT_TRUE(harness::MakeUnixLink(source + L"\\t", target));

  Session s;
  ASSERT_EQ(s.Connect(), 0u);
  EXPECT_EQ(Copy(s, loop, t / L"out"), kLoopReply);
  EXPECT_EQ(FilesOf(t / L"out"), (std::map<std::wstring, std::string>{{L"\\a\\b\\leaf.txt", "leaf"},
                                                                         {L"\\top.txt", "top"}}));
  EXPECT_FALSE(harness::FileExists(t / L"out\\a\\b\\up")) << "something was made for the looping entry";

  EXPECT_EQ(Copy(s, source, target), kLoopReply);
  EXPECT_EQ(FilesOf(target), (std::map<std::wstring, std::string>{{L"\\s.txt", "s"}}));
  EXPECT_FALSE(harness::FileExists(target + L"\\t"));
  EXPECT_EQ(s.Disconnect().exitCode, 0u);
}

TEST(CopyTree, ALinkToAFolderOutsideIsStillCopiedThrough) {
  TempDir t;
  const std::wstring outside = t / L"outside", source = t / L"src";
  harness::MakeDirectory(outside);
  harness::MakeDirectory(outside + L"\\in");
  Put(outside + L"\\in\\o.txt", "o");
  harness::MakeDirectory(source);
  Put(source + L"\\s.txt", "s");
  ASSERT_TRUE(harness::MakeUnixLink(source + L"\\lnk", outside));
  Session s;
  ASSERT_EQ(s.Connect(), 0u);
  EXPECT_EQ(Copy(s, source, t / L"dst"), kSucceeded);
  EXPECT_EQ(s.Disconnect().exitCode, 0u);
  EXPECT_EQ(FilesOf(t / L"dst"),
            (std::map<std::wstring, std::string>{{L"\\lnk\\in\\o.txt", "o"}, {L"\\s.txt", "s"}}));
  EXPECT_EQ(harness::Attributes(t / L"dst\\lnk") & FILE_ATTRIBUTE_REPARSE_POINT, 0u) << "a directory, not a link";
}

// ---- a target inside the source ----

TEST(CopyTree, ATargetInsideTheSourceIsRefusedUnderEverySpelling) {
  TempDir t;
  const std::wstring source = t / L"longsourcedir";
  harness::MakeDirectory(source);
  Put(source + L"\\f.txt", "f");
  wchar_t shortName[MAX_PATH];
  ASSERT_NE(GetShortPathNameW(source.c_str(), shortName, MAX_PATH), 0u);
  ASSERT_NE(std::wstring(shortName), source) << "no 8.3 name to test with";
  ASSERT_TRUE(harness::MakeUnixLink(t / L"alias", source));  // a link on the target's path
  harness::MappedDrive drive(harness::UnixPath(t.path()));
  const std::wstring unix = L"Z:" + harness::Widen(harness::UnixPath(source));

  std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {source, std::wstring(shortName) + L"\\sub"},
      {std::wstring(shortName), source + L"\\sub"},
      {source, Verbatim(source) + L"\\sub"},
      {Verbatim(source), source + L"\\sub"},
      {source, L"\\\\.\\" + source + L"\\sub"},
      {source, unix + L"\\sub"},
      {unix, source + L"\\sub\\deeper"},
      {source, t / L"alias\\sub"},
      {t / L"alias", source + L"\\sub"},
  };
  if (drive.ready()) cases.push_back({source, drive.root() + L"longsourcedir\\sub"});
  Session s;
  ASSERT_EQ(s.Connect(), 0u);
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(harness::Narrow(from + L" -> " + to));
    EXPECT_EQ(Copy(s, from, to), kRefused);
  }
  EXPECT_EQ(s.Disconnect().exitCode, 0u);
  EXPECT_EQ(FilesOf(source), (std::map<std::wstring, std::string>{{L"\\f.txt", "f"}})) << "something was made";
  EXPECT_FALSE(harness::FileExists(source + L"\\sub"));
}

// ---- names and depth ----

// Names ending in a dot or a space are legal (made with the "\\?\" form) and must not fold into
// their plain twins; files deeper than 300 units need the same form all the way down.
TEST(CopyTree, EveryNameAtAnyDepthIsCopiedByteForByte) {
  TempDir t;
  const std::wstring source = Verbatim(t / L"src");
  harness::MakeDirectory(source);
  Put(source + L"\\f", "plain f");
  Put(source + L"\\f.", "f with a dot");
  Put(source + L"\\g ", "g with a space");
  harness::MakeDirectory(source + L"\\dd");
  harness::MakeDirectory(source + L"\\dd.");
  Put(source + L"\\dd\\in.txt", "in");
  Put(source + L"\\dd.\\other.txt", "other");
  Put(source + L"\\dd.\\x", "x");
  std::wstring deep = source + L"\\deep";
  harness::MakeDirectory(deep);
  while (deep.size() < t.path().size() + 320) {
    deep += L"\\" + std::wstring(40, L'd');
    harness::MakeDirectory(deep);
  }
  Put(deep + L"\\bottom.bin", std::string(70000, 'b') + "end");
  const auto want = FilesOf(source);
  ASSERT_EQ(want.size(), 7u);

  Session s;
  ASSERT_EQ(s.Connect(), 0u);
  EXPECT_EQ(Copy(s, t / L"src", t / L"dst"), kSucceeded);
  EXPECT_EQ(s.Disconnect().exitCode, 0u);
  EXPECT_EQ(FilesOf(Verbatim(t / L"dst")), want);
}

// ---- a move onto itself ----

TEST(FileMove, OntoItselfUnderAnotherSpellingKeepsTheReadOnlyBit) {
  TempDir t;
  const std::wstring file = t / L"readonlyfile.txt";
  Put(file, "kept");
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  wchar_t shortName[MAX_PATH];
  ASSERT_NE(GetShortPathNameW(file.c_str(), shortName, MAX_PATH), 0u);
  std::wstring upper = file;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
  Session s;
  ASSERT_EQ(s.Connect(), 0u);
  for (const std::wstring& same : {file, upper, std::wstring(shortName), Verbatim(file)}) {
    SCOPED_TRACE(harness::Narrow(same));
    s.Request(client::MakeRequest(L"Move", {file, same}));  // the platform's own answer
    EXPECT_EQ(harness::ReadFileText(file), "kept");
    EXPECT_NE(harness::Attributes(file) & FILE_ATTRIBUTE_READONLY, 0u);
  }
  EXPECT_EQ(s.Disconnect().exitCode, 0u);
}
