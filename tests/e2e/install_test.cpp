// "Install": a folder becomes the new version of a tree all at once, writing only what changed,
// checked against a manifest where one is given, never through a link in the target, and undone
// whole when anything fails, stops or is cut off. The real exe over the real pipe, trees read
// back from the disk: contents, attributes, last-write times and whether a kept file is the same
// file as before.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "protocol/manifest.h"
#include "support/unix_side.h"
#include "win32/sha256.h"

namespace {

using harness::FilesOf;
using harness::kSucceeded;
using harness::Session;
using harness::TempDir;
using Files = harness::FileContents;

constexpr DWORD kReadOnly = FILE_ATTRIBUTE_READONLY;

// Everything an install's request got back: its notes, its progress, its reply.
struct Answer {
  std::vector<std::wstring> notes;
  std::size_t progress = 0;
  std::wstring reply;
  DWORD error = 0;
  std::wstring Note(const wchar_t* word) const {
    for (const std::wstring& note : notes) {
      if (note.rfind(std::wstring(word) + L' ', 0) == 0) return note.substr(wcslen(word) + 1);
    }
    return L"<none>";
  }
};

Answer ReadAnswer(Session& s) {
  Answer answer;
  for (;;) {
    std::vector<unsigned char> raw;
    if (DWORD code = s.pipe().ReadMessage(raw)) {
      answer.error = code;
      return answer;
    }
    std::wstring text = client::ReplyText(raw);
    if (text.rfind(L"PROGRESS ", 0) == 0) {
      ++answer.progress;
    } else if (text.rfind(L"INSTALLED ", 0) == 0 || text.rfind(L"PENDING ", 0) == 0 || text.rfind(L"AT ", 0) == 0) {
      answer.notes.push_back(text);
    } else {
      answer.reply = text;
      return answer;
    }
  }
}

void OptIn(Session& s) { ASSERT_EQ(s.Request(L"ExtendedProtocol"), L"EXTENDED 1"); }

Answer Install(Session& s, const std::wstring& source, const std::wstring& target,
               const std::vector<std::wstring>& options = {}) {
  std::vector<std::wstring> words = {source, target};
  words.insert(words.end(), options.begin(), options.end());
  EXPECT_EQ(s.pipe().SendText(client::MakeRequest(L"Install", words)), 0u);
  return ReadAnswer(s);
}

// The file system's ID of a file: the same file kept, or a new one written.
ULONGLONG FileIndex(const std::wstring& path) {
  win32::UniqueHandle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h || !GetFileInformationByHandle(h.get(), &info)) return 0;
  return (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

LONGLONG LastWrite(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<LONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
}

// The target holds exactly the source's tree: names, contents, attributes, empty directories,
// and every file's last-write time.
void ExpectSameTree(const std::wstring& source, const std::wstring& target) {
  const harness::TreeDigest want = harness::DigestOf(source), got = harness::DigestOf(target);
  EXPECT_EQ(got, want);
  for (const auto& [name, entry] : want) {
    if (entry.first & FILE_ATTRIBUTE_DIRECTORY) continue;
    EXPECT_EQ(LastWrite(target + name), LastWrite(source + name)) << harness::Narrow(name);
  }
}

void SetLastWrite(const std::wstring& path, LONGLONG time) {
  win32::UniqueHandle h(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  FILETIME ft{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
  ASSERT_TRUE(h && SetFileTime(h.get(), nullptr, nullptr, &ft));
}

// One extended session for the suite's tests; each starts it at its first use.
class Installs : public harness::ConnectedTest {
 protected:
  Session& x() {
    Session& session = s();
    if (!optedIn_) {
      OptIn(session);
      optedIn_ = true;
    }
    return session;
  }

 private:
  bool optedIn_ = false;
};

}  // namespace

TEST_F(Installs, APlainSessionKnowsNoInstall) {
  TempDir t;
  harness::PutFiles(t / L"S", {{L"\\a.txt", "a"}});
  const std::wstring request = client::MakeRequest(L"Install", {t / L"S", t / L"D"});
  EXPECT_EQ(s().Request(request), L"FAILURE:  Unrecognized request \"" + request + L"\"");
  EXPECT_EQ(s().Request(L"RecoverInstall x"), L"FAILURE:  Unrecognized request \"RecoverInstall x\"");
  EXPECT_FALSE(harness::FileExists(t / L"D"));
}

// New, changed, removed, kept, empty directories, read-only files, a renamed case, a folder that
// became a file and a file that became a folder: afterwards the target is the source's tree, and
// only what changed was written.
TEST_F(Installs, TheTargetBecomesExactlyTheSourcesTree) {
  TempDir t;
  const std::wstring source = t / L"S", target = t / L"D";
  const Files old = {{L"\\same.dll", "same"},       {L"\\changed.dll", "old"},        {L"\\removed.txt", "gone"},
                     {L"\\gone\\deep\\x.txt", "x"}, {L"\\presets\\keep.preset", "k"}, {L"\\readme.TXT", "case"},
                     {L"\\was folder\\f", "f"},     {L"\\was file", "file"}};
  harness::PutFiles(target, old);
  harness::MakeDirectory(target + L"\\empty old");
  harness::PutFiles(source, {{L"\\same.dll", "same"},
                             {L"\\changed.dll", "new and longer"},
                             {L"\\added\\a.txt", "a"},
                             {L"\\presets\\keep.preset", "k"},
                             {L"\\presets\\new.preset", "n"},
                             {L"\\README.txt", "case"},
                             {L"\\was folder", "now a file"},
                             {L"\\was file\\inside", "now a folder"}});
  harness::MakeDirectory(source + L"\\empty new");
  harness::Put(source + L"\\ro.dat", "ro", kReadOnly);
  // Unchanged: same size and last-write time.
  SetLastWrite(target + L"\\same.dll", LastWrite(source + L"\\same.dll"));
  SetLastWrite(target + L"\\presets\\keep.preset", LastWrite(source + L"\\presets\\keep.preset"));
  const ULONGLONG sameIndex = FileIndex(target + L"\\same.dll");
  const std::vector<std::wstring> beside = harness::ListingOrder(t.path());

  Answer answer = Install(x(), source, target);
  EXPECT_EQ(answer.reply, kSucceeded) << harness::Narrow(answer.Note(L"AT"));
  ExpectSameTree(source, target);
  EXPECT_EQ(FileIndex(target + L"\\same.dll"), sameIndex) << "an unchanged file was rewritten";
  EXPECT_EQ(answer.Note(L"INSTALLED"), L"7 2 4 0");  // written, kept, removed, waiting for a restart
  EXPECT_GT(answer.progress, 0u);
  EXPECT_EQ(harness::ListingOrder(t.path()), beside) << "something of the install was left beside the target";

  // Again: nothing changed, nothing written.
  answer = Install(x(), source, target);
  EXPECT_EQ(answer.reply, kSucceeded);
  EXPECT_EQ(answer.Note(L"INSTALLED"), L"0 9 0 0");
  ExpectSameTree(source, target);
}

TEST_F(Installs, IntoAMissingTargetAndWithTheExtraEntriesKept) {
  TempDir t;
  const std::wstring source = t / L"S";
  harness::PutFiles(source, {{L"\\a\\b\\c.txt", "c"}, {L"\\top.txt", "top"}});
  harness::MakeDirectory(source + L"\\empty");
  Answer answer = Install(x(), source, t / L"new");
  EXPECT_EQ(answer.reply, kSucceeded);
  ExpectSameTree(source, t / L"new");
  EXPECT_EQ(answer.Note(L"INSTALLED"), L"2 0 0 0");

  harness::PutFiles(t / L"kept", {{L"\\mine.cfg", "user's"}, {L"\\top.txt", "old"}});
  answer = Install(x(), source, t / L"kept", {L"--keep-extra"});
  EXPECT_EQ(answer.reply, kSucceeded);
  EXPECT_EQ(harness::ReadFileText(t / L"kept\\mine.cfg"), "user's");
  EXPECT_EQ(harness::ReadFileText(t / L"kept\\top.txt"), "top");
  EXPECT_EQ(harness::ReadFileText(t / L"kept\\a\\b\\c.txt"), "c");

  // Its parent must exist.
  answer = Install(x(), source, t / L"no parent\\target");
  EXPECT_EQ(answer.reply, L"FAILURE:  errCode 3 from install");
  EXPECT_FALSE(harness::FileExists(t / L"no parent"));
}

// Links in the target are replaced or removed as themselves: what they lead to stays as it was.
// Where the platform cannot move a link as itself (Wine opens one as its target, and a rename
// through that handle would move the target), the install refuses with 4395 and changes nothing.
TEST_F(Installs, LinksInTheTargetAreReplacedAsThemselvesOrRefused) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::wstring, std::wstring>> links;  // in the target -> outside
  };
  const Case cases[] = {
      {"a directory link where a folder goes, and an extra one", {{L"\\sub", L""}, {L"\\extra", L""}}},
      {"a file link where a file goes", {{L"\\v.ini", L"\\v.ini"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const std::wstring source = t / L"S", target = t / L"D", outside = t / L"outside";
    harness::PutFiles(outside, {{L"\\system.dll", "system"}, {L"\\v.ini", "outside"}});
    const harness::TreeDigest outsideBefore = harness::DigestOf(outside);
    harness::PutFiles(source, {{L"\\sub\\plugin.dll", "new"}, {L"\\v.ini", "new ini"}});
    harness::PutFiles(target, {{L"\\old.txt", "old"}});
    for (const auto& [link, to] : c.links) ASSERT_TRUE(support::MakeUnixLink(target + link, outside + to));
    const harness::TreeDigest targetBefore = harness::DigestOf(target);

    Answer answer = Install(x(), source, target);
    EXPECT_EQ(harness::DigestOf(outside), outsideBefore) << "something behind a link was written or moved";
    if (answer.reply == kSucceeded) {
      EXPECT_EQ(FilesOf(target), (Files{{L"\\sub\\plugin.dll", "new"}, {L"\\v.ini", "new ini"}}));
    } else {
      EXPECT_EQ(answer.reply, L"FAILURE:  errCode 4395 from install");
      EXPECT_EQ(harness::DigestOf(target), targetBefore) << "the target changed";
    }
  }
}

// A failure at the first, a middle or the last file to be staged: the target is as it was, and
// the reply names the file.
TEST_F(Installs, AFailureAnywhereLeavesTheTargetAsItWas) {
  TempDir t;
  const std::wstring source = t / L"S", target = t / L"D";
  Files files;
  for (int i = 0; i < 30; ++i) files[L"\\f" + std::to_wstring(100 + i) + L".dat"] = "new " + std::to_string(i);
  harness::PutFiles(source, files);
  Files old;
  for (int i = 0; i < 30; ++i) old[L"\\f" + std::to_wstring(100 + i) + L".dat"] = "old " + std::to_string(i);
  old[L"\\extra.txt"] = "extra";
  harness::PutFiles(target, old);
  const harness::TreeDigest before = harness::DigestOf(target);
  for (int locked : {100, 115, 129}) {
    SCOPED_TRACE(locked);
    const std::wstring file = source + L"\\f" + std::to_wstring(locked) + L".dat";
    Answer answer;
    {
      harness::Locked lock(file);
      answer = Install(x(), source, target);
    }
    EXPECT_EQ(answer.reply, L"FAILURE:  errCode 32 from install");
    EXPECT_EQ(answer.Note(L"AT"), file);
    EXPECT_EQ(harness::DigestOf(target), before) << "the target changed";
  }
  // A file of the target in use without delete sharing cannot be moved aside: 32, and its path.
  {
    harness::Locked lock(target + L"\\f110.dat");
    Answer answer = Install(x(), source, target);
    EXPECT_EQ(answer.reply, L"FAILURE:  errCode 32 from install");
    EXPECT_EQ(answer.Note(L"AT"), target + L"\\f110.dat");
  }
  EXPECT_EQ(harness::DigestOf(target), before);
  EXPECT_EQ(Install(x(), source, target).reply, kSucceeded);
  ExpectSameTree(source, target);
}
