// "Copy" makes exactly the tree it was given, and always ends: links are followed, but never
// into the walk's own ancestors or the target; a target inside the source is refused however it
// is spelled; every name at any depth is copied as it is. The real exe over the real pipe; links
// and drive letters are made on the Unix side, since Win32 under Wine cannot make them.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cwctype>
#include <map>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "support/unix_side.h"

namespace {

using harness::Session;
using harness::TempDir;

using harness::kSucceeded;
const std::wstring kLoopReply = L"FAILURE:  errCode 1921 from attempted copy";
const std::wstring kRefused = L"FAILURE:  errCode -1 from attempted copy";

std::wstring Copy(Session& s, const std::wstring& source, const std::wstring& target) {
  return s.Request(client::MakeRequest(L"Copy", {source, target}));
}

// Files by relative name ("\\a\\b.txt"), with their contents.
using Files = harness::FileContents;
using harness::FilesOf;

using harness::Put;
using harness::PutFiles;
using harness::Verbatim;

using CopyTree = harness::ConnectedTest;
using FileMove = harness::ConnectedTest;

}  // namespace

// ---- links ----

TEST_F(CopyTree, ALinkToAnAncestorOrToTheTargetIsNotEnteredAndTheCopyEnds) {
  TempDir t;
  // C:\...\loop\a\b\up is a link to loop itself.
  const std::wstring loop = t / L"loop";
  const Files loopFiles{{L"\\a\\b\\leaf.txt", "leaf"}, {L"\\top.txt", "top"}};
  PutFiles(loop, loopFiles);
  ASSERT_TRUE(support::MakeUnixLink(loop + L"\\a\\b\\up", loop));
  // S\t is a link to D, the copy's own target.
  const std::wstring source = t / L"S", target = t / L"D";
  PutFiles(source, {{L"\\s.txt", "s"}});
  harness::MakeDirectory(target);
  ASSERT_TRUE(support::MakeUnixLink(source + L"\\t", target));

  EXPECT_EQ(Copy(s(), loop, t / L"out"), kLoopReply);
  EXPECT_EQ(FilesOf(t / L"out"), loopFiles);
  EXPECT_FALSE(harness::FileExists(t / L"out\\a\\b\\up")) << "something was made for the looping entry";

  EXPECT_EQ(Copy(s(), source, target), kLoopReply);
  EXPECT_EQ(FilesOf(target), (Files{{L"\\s.txt", "s"}}));
  EXPECT_FALSE(harness::FileExists(target + L"\\t"));
}

// A link from the source into any folder of the target's tree: one that exists before the copy
// and is merged into, one deep inside the target, and one that the copy itself makes just
// before it meets the link. Entered, each would have the copy read its own output for ever.
TEST_F(CopyTree, ALinkIntoTheTargetsTreeIsNotEnteredAndTheCopyEnds) {
  struct Case {
    const char* name;
    Files source;               // the ordinary files of the source
    Files target;               // what the target holds before the copy
    const wchar_t* link;        // in the source
    const wchar_t* linkTarget;  // in the target
  };
  const Case cases[] = {
      {"depth 1, merged into", {{L"\\A\\a.txt", "a"}, {L"\\s.txt", "s"}}, {{L"\\A\\old.txt", "old"}}, L"\\L", L"\\A"},
      {"depth 3, not copied to",
       {{L"\\p\\q\\p.txt", "p"}, {L"\\s.txt", "s"}},
       {{L"\\x\\y\\z\\old.txt", "old"}},
       L"\\p\\q\\L",
       L"\\x\\y\\z"},
      {"made by the copy", {{L"\\A\\sub\\a.txt", "a"}, {L"\\s.txt", "s"}}, {}, L"\\A\\sub\\L", L"\\A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::wstring source = t / L"S", target = t / L"T";
    PutFiles(source, c.source);
    PutFiles(target, c.target);
    harness::MakeDirectory(target + c.linkTarget);
    ASSERT_TRUE(support::MakeUnixLink(source + c.link, target + c.linkTarget));

    ULONGLONG started = GetTickCount64();
    EXPECT_EQ(Copy(s(), source, target), kLoopReply);
    ULONGLONG took = GetTickCount64() - started;
    std::printf("%s: the reply after %llu ms\n", c.name, took);
    // Not a speed target: an endless copy would run on until the path limit, minutes later.
    EXPECT_LT(took, 10000u);
    Files want = c.target;
    want.insert(c.source.begin(), c.source.end());
    EXPECT_EQ(FilesOf(target), want) << "every ordinary file once, nothing more";
    EXPECT_FALSE(harness::FileExists(target + c.link)) << "something was made for the link";
  }
}

// A source inside its target is what it copies: its own directories are walked.
TEST_F(CopyTree, ASourceInsideItsTargetCopiesItsWholeTree) {
  TempDir t;
  const std::wstring target = t / L"T", source = target + L"\\new";
  harness::MakeDirectory(target);
  PutFiles(source, {{L"\\d\\e\\f.txt", "f"}, {L"\\g.txt", "g"}});
  EXPECT_EQ(Copy(s(), source, target), kSucceeded);
  EXPECT_EQ(s().Disconnect().exitCode, 0u);
  EXPECT_EQ(FilesOf(target),
            (Files{{L"\\d\\e\\f.txt", "f"}, {L"\\g.txt", "g"}, {L"\\new\\d\\e\\f.txt", "f"}, {L"\\new\\g.txt", "g"}}));
}

TEST_F(CopyTree, ALinkToAFolderOutsideIsStillCopiedThrough) {
  TempDir t;
  const std::wstring outside = t / L"outside", source = t / L"src";
  PutFiles(outside, {{L"\\in\\o.txt", "o"}});
  PutFiles(source, {{L"\\s.txt", "s"}});
  ASSERT_TRUE(support::MakeUnixLink(source + L"\\lnk", outside));
  EXPECT_EQ(Copy(s(), source, t / L"dst"), kSucceeded);
  EXPECT_EQ(s().Disconnect().exitCode, 0u);
  EXPECT_EQ(FilesOf(t / L"dst"), (Files{{L"\\lnk\\in\\o.txt", "o"}, {L"\\s.txt", "s"}}));
  EXPECT_EQ(harness::Attributes(t / L"dst\\lnk") & FILE_ATTRIBUTE_REPARSE_POINT, 0u) << "a directory, not a link";
}

// ---- a target inside the source ----

TEST_F(CopyTree, ATargetInsideTheSourceIsRefusedUnderEverySpelling) {
  TempDir t;
  const std::wstring source = t / L"longsourcedir";
  harness::MakeDirectory(source);
  Put(source + L"\\f.txt", "f");
  wchar_t shortName[MAX_PATH];
  ASSERT_NE(GetShortPathNameW(source.c_str(), shortName, MAX_PATH), 0u);
  ASSERT_NE(std::wstring(shortName), source) << "no 8.3 name to test with";
  ASSERT_TRUE(support::MakeUnixLink(t / L"alias", source));  // a link on the target's path
  support::MappedDrive drive(support::UnixPath(t.path()));
  const std::wstring unix = L"Z:" + harness::Widen(support::UnixPath(source));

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
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(harness::Narrow(from + L" -> " + to));
    EXPECT_EQ(Copy(s(), from, to), kRefused);
  }
  EXPECT_EQ(s().Disconnect().exitCode, 0u);
  EXPECT_EQ(FilesOf(source), (Files{{L"\\f.txt", "f"}})) << "something was made";
  EXPECT_FALSE(harness::FileExists(source + L"\\sub"));
}

// ---- names and depth ----

// Names ending in a dot or a space are legal (made with the "\\?\" form) and must not fold into
// their plain twins; files deeper than 300 units need the same form all the way down.
TEST_F(CopyTree, EveryNameAtAnyDepthIsCopiedByteForByte) {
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

  EXPECT_EQ(Copy(s(), t / L"src", t / L"dst"), kSucceeded);
  EXPECT_EQ(s().Disconnect().exitCode, 0u);
  EXPECT_EQ(FilesOf(Verbatim(t / L"dst")), want);
}

// ---- a move onto itself ----

TEST_F(FileMove, OntoItselfUnderAnotherSpellingKeepsTheReadOnlyBit) {
  TempDir t;
  const std::wstring file = t / L"readonlyfile.txt";
  Put(file, "kept");
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  wchar_t shortName[MAX_PATH];
  ASSERT_NE(GetShortPathNameW(file.c_str(), shortName, MAX_PATH), 0u);
  std::wstring upper = file;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
  for (const std::wstring& same : {file, upper, std::wstring(shortName), Verbatim(file)}) {
    SCOPED_TRACE(harness::Narrow(same));
    s().Request(client::MakeRequest(L"Move", {file, same}));  // the platform's own answer
    EXPECT_EQ(harness::ReadFileText(file), "kept");
    EXPECT_NE(harness::Attributes(file) & FILE_ATTRIBUTE_READONLY, 0u);
  }
}

// ---- many workers, one result ----

// A few thousand files of mixed sizes, copied by several workers at once: every byte arrives.
TEST_F(CopyTree, AFewThousandFilesOfMixedSizesArriveByteForByte) {
  TempDir t;
  const std::wstring source = t / L"src";
  harness::MakeDirectory(source);
  std::uint32_t seed = 12345;
  for (int d = 0; d < 40; ++d) {
    const std::wstring dir = source + L"\\d" + std::to_wstring(d);
    harness::MakeDirectory(dir);
    for (int f = 0; f < 50; ++f) {
      seed = seed * 1103515245u + 12345u;
      std::size_t size = (f % 25 == 7) ? (1u << 20) + seed % 4096 : seed % 20000;  // a few of 1 MiB
      std::string content(size, '\0');
      for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((seed >> (i % 24)) + i);
      harness::WriteFileText(dir + L"\\f" + std::to_wstring(f) + L".bin", content);
    }
  }
  const auto want = FilesOf(source);
  ASSERT_EQ(want.size(), 2000u);
  EXPECT_EQ(Copy(s(), source, t / L"dst"), kSucceeded);
  EXPECT_EQ(s().Disconnect().exitCode, 0u);
  EXPECT_TRUE(FilesOf(t / L"dst") == want) << "the copy differs";
}

// One failure inside a subdirectory, one in a file after it: the code is that of the one first
// in walk order (depth first, in listing order), whichever worker ends first.
TEST_F(CopyTree, AFailureInsideASubdirectoryCountsAtItsPlaceInTheWalk) {
  TempDir t;
  const std::wstring source = t / L"src", target = t / L"dst";
  harness::MakeDirectory(source);
  harness::MakeDirectory(source + L"\\sub");
  Put(source + L"\\sub\\big.bin", std::string(8 << 20, 'b'));  // keeps a worker busy before the failure
  Put(source + L"\\sub\\locked.txt", "new");
  Put(source + L"\\after.txt", "new");
  harness::MakeDirectory(target);
  harness::MakeDirectory(target + L"\\sub");
  Put(target + L"\\sub\\locked.txt", "old");
  harness::MakeDirectory(target + L"\\after.txt");  // a directory where the file goes: 5

  // Which comes first is the listing's business; the walk must follow it.
  std::wstring firstListed;
  for (const std::wstring& name : harness::ListingOrder(source)) {
    if (firstListed.empty() && (name == L"sub" || name == L"after.txt")) firstListed = name;
  }
  const int want = firstListed == L"sub" ? ERROR_SHARING_VIOLATION : ERROR_ACCESS_DENIED;

  {
    harness::Locked lock(target + L"\\sub\\locked.txt");
    EXPECT_EQ(Copy(s(), source, target), L"FAILURE:  errCode " + std::to_wstring(want) + L" from attempted copy");
  }
  EXPECT_EQ(s().Disconnect().exitCode, 0u);
  EXPECT_EQ(harness::ReadFileText(target + L"\\sub\\locked.txt"), "old");
  EXPECT_EQ(harness::ReadFileText(target + L"\\sub\\big.bin").size(), std::size_t{8 << 20});
}
