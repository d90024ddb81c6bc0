// "Install": a folder becomes the new version of a tree all at once, writing only what changed,
// checked against a manifest where one is given, never through a link in the target, and undone
// whole when anything fails, stops or is cut off. The real exe over the real pipe, trees read
// back from the disk: contents, attributes, last-write times and whether a kept file is the same
// file as before.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "protocol/manifest.h"
#include "support/unix_side.h"
#include "win32/sha256.h"
#include "win32/text.h"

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

namespace {

// Every file below a folder, by its path below it.
std::vector<std::wstring> FilesBelow(const std::wstring& root) {
  std::vector<std::wstring> found;
  for (const auto& [name, entry] : harness::DigestOf(root)) {
    if (!(entry.first & FILE_ATTRIBUTE_DIRECTORY)) found.push_back(name);
  }
  return found;
}

}  // namespace

// An install onto a disk that is full fails with its code, leaves the target as it was and
// nothing in the staging area, not even the journal it could not write; and a journal cut off
// before it named its install (the helper stopped right after making it) is removed by the next
// recovery of that target.
TEST_F(Installs, AFullDiskLeavesNothingInTheStagingArea) {
  support::SmallDrive drive;
  if (!drive.ready()) GTEST_SKIP() << "no small drive: " << drive.why();
  TempDir t;
  const std::wstring source = t / L"S", target = drive.root() + L"D";
  harness::PutFiles(source, {{L"\\plugin.dll", std::string(200 * 1024, 'p')}});
  harness::PutFiles(target, {{L"\\plugin.dll", "old"}});
  drive.Fill();
  const std::wstring staging = drive.root() + L"TarnwickPluginInstaller.staging";

  EXPECT_EQ(Install(x(), source, target).reply, L"FAILURE:  errCode 112 from install");
  EXPECT_EQ(FilesOf(target), (Files{{L"\\plugin.dll", "old"}}));
  // The target's own folder there holds its lock file alone.
  const std::vector<std::wstring> left = FilesBelow(staging);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(left[0].substr(left[0].rfind(L'\\')), L"\\lock");
  const std::wstring area = staging + left[0].substr(0, left[0].rfind(L'\\'));

  ASSERT_TRUE(DeleteFileW((drive.root() + L"fill0").c_str()));  // room for the journals below
  for (const char* cut : {"", "TPI-INS", "TPI-INSTALL 1\nID 0a1b"}) {
    SCOPED_TRACE(cut);
    harness::WriteFileText(area + L"\\journal", cut);
    ASSERT_EQ(x().pipe().SendText(client::MakeRequest(L"RecoverInstall", {target})), 0u);
    EXPECT_EQ(ReadAnswer(x()).reply, kSucceeded);
    EXPECT_FALSE(harness::FileExists(area + L"\\journal"));
  }
  EXPECT_EQ(FilesOf(target), (Files{{L"\\plugin.dll", "old"}}));
}

namespace {

// The staging folder the helper keeps for `target`: its volume's staging root, then the first 32
// hex digits of the SHA-256 of the target's final path, without regard to case.
std::wstring AreaOf(const std::wstring& target) {
  const std::size_t cut = target.rfind(L'\\');
  win32::UniqueHandle parent(CreateFileW(target.substr(0, cut).c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  wchar_t final[MAX_PATH * 2], volume[MAX_PATH * 2];
  const DWORD n = GetFinalPathNameByHandleW(parent.get(), final, MAX_PATH * 2, VOLUME_NAME_DOS);
  if (n == 0 || n >= MAX_PATH * 2 || !GetVolumePathNameW(target.c_str(), volume, MAX_PATH * 2)) return L"";
  std::wstring parentPath(final, n);
  if (parentPath.back() == L'\\') parentPath.pop_back();
  const std::string key = harness::Narrow(win32::FoldCase(parentPath + target.substr(cut)));
  return std::wstring(volume) + L"TarnwickPluginInstaller.staging\\" +
         harness::Widen(win32::Sha256Of(key.data(), key.size()).substr(0, 32));
}

}  // namespace

// A journal, or the install folder it names, that is there but cannot be opened is not taken for
// none: the recovery fails with the open's code and its path, and keeps both (taken for none, the
// folder would go as stale, the old file with it); once they can be opened, the undo finishes.
// The state is an install cut off after both of its renames, made by hand: the new file live, the
// old one in the backup, the journal's plan complete.
TEST_F(Installs, AJournalOrInstallFolderThatCannotBeOpenedKeepsTheBackup) {
  TempDir t;
  const std::wstring target = t / L"D";
  harness::PutFiles(target, {{L"\\plugin.dll", "old"}});
  const std::wstring recover = client::MakeRequest(L"RecoverInstall", {target});
  ASSERT_EQ(x().Request(recover), kSucceeded);  // makes the target's staging folder
  const std::wstring area = AreaOf(target), install = area + L"\\00112233aabbccdd";
  ASSERT_TRUE(harness::FileExists(area + L"\\lock")) << harness::Narrow(area);
  for (const std::wstring& held : {area + L"\\journal", install}) {
    SCOPED_TRACE(harness::Narrow(held));
    harness::MakeDirectory(install);
    harness::PutFiles(install + L"\\old", {{L"\\plugin.dll", "old"}});
    harness::MakeDirectory(install + L"\\new");
    harness::PutFiles(target, {{L"\\plugin.dll", "new"}});
    harness::WriteFileText(area + L"\\journal",
                           "TPI-INSTALL 1\nID 00112233aabbccdd\nASIDE plugin.dll\nPUT plugin.dll\nCOMMIT\n");
    win32::UniqueHandle holder(
        CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(holder);
    ASSERT_EQ(x().pipe().SendText(recover), 0u);
    const Answer blocked = ReadAnswer(x());
    holder.reset();  // before the look: it keeps this test out as well
    EXPECT_EQ(blocked.reply, harness::FailureReply(ERROR_SHARING_VIOLATION, L"from recover install"));
    EXPECT_EQ(blocked.Note(L"AT"), L"\\\\?\\" + held);  // as the helper opened it
    EXPECT_EQ(FilesOf(install), (Files{{L"\\old\\plugin.dll", "old"}}));
    EXPECT_TRUE(harness::FileExists(area + L"\\journal"));
    EXPECT_EQ(FilesOf(target), (Files{{L"\\plugin.dll", "new"}}));
    ASSERT_EQ(x().Request(recover), kSucceeded);
    EXPECT_EQ(FilesOf(target), (Files{{L"\\plugin.dll", "old"}}));
    EXPECT_FALSE(harness::FileExists(install));
    EXPECT_FALSE(harness::FileExists(area + L"\\journal"));
  }
}

// ---- a manifest ----

namespace {

client::InstallerOptions DevOptions() {
  client::InstallerOptions options;
  options.helperPath = harness::HelperPath();
  options.checkLocation = false;  // the build tree's helper, which its user owns
  return options;
}

}  // namespace

// The helper installs only what the manifest lists, byte for byte as it lists it: a manifest that
// is not the one named, a file changed since the manifest was made, a file it does not list and
// one it lists but the tree lacks are each refused, with the path, and the target stays as it was.
TEST(InstallManifest, OnlyTheTreeTheManifestListsIsInstalled) {
  TempDir t;
  const std::wstring source = t / L"S", target = t / L"D", manifest = t / L"plugin.manifest";
  harness::PutFiles(source, {{L"\\bin\\plugin.dll", "the verified code"}, {L"\\presets\\a.preset", "a"}});
  harness::MakeDirectory(source + L"\\empty");
  std::wstring sha256;
  client::Result made = client::WriteManifest(source, manifest, sha256);
  ASSERT_TRUE(made.ok()) << harness::Narrow(made.message);
  std::vector<protocol::ManifestEntry> entries;
  std::string error;
  ASSERT_TRUE(protocol::ParseManifest(harness::ReadFileText(manifest), entries, error)) << error;
  EXPECT_EQ(entries.size(), 3u);
  harness::PutFiles(target, {{L"\\old.txt", "old"}});
  const harness::TreeDigest before = harness::DigestOf(target);

  client::Installer installer;
  ASSERT_TRUE(installer.Start(DevOptions()).ok());
  client::InstallOptions options{false, manifest, sha256};

  client::InstallOptions wrongHash = options;
  wrongHash.manifestSha256 = std::wstring(64, L'0');
  client::Result refused = installer.Install(source, target, wrongHash);
  EXPECT_EQ(refused.code, 13);
  EXPECT_EQ(refused.path, manifest);
  EXPECT_EQ(harness::DigestOf(target), before);
  // A manifest that is a pipe whose other end never writes: refused at once, not read forever.
  {
    const std::wstring pipeName = L"\\\\.\\pipe\\pi_install_manifest_" + std::to_wstring(GetCurrentProcessId());
    win32::UniqueHandle silent(
        CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr));
    ASSERT_TRUE(silent);
    client::InstallOptions fromPipe = options;
    fromPipe.manifest = pipeName;
    client::Result r = installer.Install(source, target, fromPipe);
    EXPECT_EQ(r.code, 13) << harness::Narrow(r.reply);
    EXPECT_EQ(harness::DigestOf(target), before);
  }

  struct Change {
    const char* what;
    std::wstring file;
    std::string content;  // "": removed
    int code;
  };
  const Change changes[] = {
      {"changed after the manifest was made", L"\\bin\\plugin.dll", "other code of the same size", 23},
      {"a file the manifest does not list", L"\\bin\\extra.dll", "planted", 13},
      {"a file the manifest lists, missing", L"\\presets\\a.preset", "", 2},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    const std::wstring path = source + c.file;
    const std::string kept = harness::ReadFileText(path);
    if (c.content.empty()) {
      ASSERT_TRUE(DeleteFileW(path.c_str()));
    } else {
      harness::WriteFileText(path, c.content);
    }
    client::Result r = installer.Install(source, target, options);
    EXPECT_EQ(r.code, c.code) << harness::Narrow(r.reply);
    EXPECT_EQ(r.path, path);
    EXPECT_EQ(harness::DigestOf(target), before) << "the target changed";
    if (kept == "<missing>") {
      ASSERT_TRUE(DeleteFileW(path.c_str()));
    } else {
      harness::WriteFileText(path, kept);
    }
  }
  // The changed file had the size of the original: only its SHA-256 told, after it was staged.
  client::Result installed = installer.Install(source, target, options);
  EXPECT_TRUE(installed.ok()) << harness::Narrow(installed.reply) << " " << harness::Narrow(installed.path);
  EXPECT_EQ(installed.install.written, 2u);
  EXPECT_EQ(installed.install.removed, 1u);
  EXPECT_EQ(FilesOf(target), FilesOf(source));
  EXPECT_TRUE(harness::FileExists(target + L"\\empty"));
}

// The source's file swapped for other bytes of the same size again and again while installs
// run, so that some swaps land after the request was read, between the plan and the staging copy
// or during it. Whatever the order, an install that succeeds put the manifest's bytes live, and
// one that fails left the target as it was.
TEST(InstallManifest, AFileSwappedWhileTheInstallRunsNeverGoesLive) {
  TempDir t;
  const std::wstring source = t / L"S", target = t / L"D", manifest = t / L"plugin.manifest";
  const std::string verified(256 * 1024, 'v'), planted(256 * 1024, 'p');
  Files files;
  for (int i = 0; i < 40; ++i) files[L"\\presets\\p" + std::to_wstring(i)] = "preset " + std::to_string(i);
  files[L"\\plugin.dll"] = verified;
  harness::PutFiles(source, files);
  std::wstring sha256;
  ASSERT_TRUE(client::WriteManifest(source, manifest, sha256).ok());
  harness::PutFiles(target, {{L"\\plugin.dll", "old"}});

  const std::wstring live = source + L"\\plugin.dll", spare = t / L"spare";
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    for (int n = 0; !done; ++n) {
      harness::WriteFileText(spare, n % 2 == 0 ? planted : verified);
      if (MoveFileExW(spare.c_str(), live.c_str(), MOVEFILE_REPLACE_EXISTING)) ++swaps;
    }
  });

  client::Installer installer;
  ASSERT_TRUE(installer.Start(DevOptions()).ok());
  int succeeded = 0, refused = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const harness::TreeDigest before = harness::DigestOf(target);
    client::Result r = installer.Install(source, target, {false, manifest, sha256});
    if (r.ok()) {
      ++succeeded;
      EXPECT_EQ(FilesOf(target), files) << "bytes the manifest does not list went live";
    } else {
      ++refused;
      EXPECT_TRUE(r.code == 23 || r.code == 2 || r.code == 32) << harness::Narrow(r.reply);
      EXPECT_EQ(harness::DigestOf(target), before) << "a refused install changed the target";
    }
  }
  done = true;
  swapper.join();
  std::printf("%d swaps: %d installs succeeded, %d were refused\n", swaps.load(), succeeded, refused);
  EXPECT_GT(swaps.load(), 0);
}

// ---- stopped, disconnected, cut off, twice at once ----

namespace {

// A tree of `dirs` x `files` files, each with its own content.
Files MakeTree(const std::wstring& root, int dirs, int files, const std::string& version) {
  Files made;
  for (int d = 0; d < dirs; ++d) {
    for (int f = 0; f < files; ++f) {
      made[L"\\d" + std::to_wstring(d) + L"\\f" + std::to_wstring(f) + L".dat"] =
          version + " " + std::to_string(d) + "/" + std::to_string(f) + std::string(600, 'x');
    }
  }
  harness::PutFiles(root, made);
  return made;
}

}  // namespace

// A cancel during the install, Disconnect during it, a second install of the same target while
// the first runs, and the client killed: each leaves the target as it was.
TEST(InstallStops, ACancelADisconnectAndASecondInstallLeaveTheTargetAsItWas) {
  TempDir t;
  const std::wstring source = t / L"S", target = t / L"D";
  MakeTree(source, 40, 50, "new");
  MakeTree(target, 40, 50, "old");
  const harness::TreeDigest before = harness::DigestOf(target);
  const std::wstring request = client::MakeRequest(L"Install", {source, target});

  {
    Session s;
    ASSERT_EQ(s.Connect(), 0u);
    OptIn(s);
    ASSERT_EQ(s.pipe().SendText(request), 0u);
    std::vector<unsigned char> raw;
    ASSERT_EQ(s.pipe().ReadMessage(raw), 0u);
    ASSERT_EQ(client::ReplyText(raw).rfind(L"PROGRESS ", 0), 0u) << "no progress before the reply";
    // A second helper's install of the same target while this one runs: refused at once.
    {
      Session other;
      ASSERT_EQ(other.Connect(), 0u);
      OptIn(other);
      Answer second = Install(other, source, target);
      EXPECT_EQ(second.reply, L"FAILURE:  errCode 170 from install");
      EXPECT_EQ(other.Disconnect().exitCode, 0u);
    }
    ASSERT_EQ(s.pipe().SendText(L"Cancel"), 0u);
    EXPECT_EQ(ReadAnswer(s).reply, L"FAILURE:  errCode 1223 from install");
    EXPECT_EQ(harness::DigestOf(target), before) << "a cancel left the target changed";

    ASSERT_EQ(s.pipe().SendText(request), 0u);
    ASSERT_EQ(s.pipe().ReadMessage(raw), 0u);
    ASSERT_EQ(s.pipe().SendText(L"Disconnect"), 0u);
    EXPECT_EQ(s.Finish().exitCode, 0u);
    EXPECT_EQ(harness::DigestOf(target), before) << "a disconnect left the target changed";
  }

  // The console client killed while its install runs: its helper stops, undoes and ends.
  harness::CapturedRun run(client::PathBesideProgram(L"PluginInstallerClient.exe"),
                           L"--install " + client::QuoteWord(source) + L" " + client::QuoteWord(target));
  const std::wstring staging = L"C:\\TarnwickPluginInstaller.staging";
  auto journalExists = [&] {
    WIN32_FIND_DATAW entry;
    win32::UniqueFind listing(FindFirstFileW((staging + L"\\*").c_str(), &entry));
    for (BOOL found = listing ? TRUE : FALSE; found; found = FindNextFileW(listing.get(), &entry)) {
      if (harness::FileExists(staging + L"\\" + entry.cFileName + L"\\journal")) return true;
    }
    return false;
  };
  bool began = false;
  for (int waited = 0; waited < 3000 && !(began = journalExists()); ++waited) Sleep(10);
  ASSERT_TRUE(began) << "the install never began";
  win32::UniqueHandle console(OpenProcess(PROCESS_TERMINATE, FALSE, run.processId()));
  ASSERT_TRUE(console && TerminateProcess(console.get(), 9));
  ASSERT_TRUE(run.Wait(60000));  // its output ends when the helper, which shares it, has ended too
  EXPECT_EQ(harness::DigestOf(target), before) << "the killed client's install left the target changed";
}

// The helper killed at moments spread over its planning, staging and commit, fifty times: after a
// RecoverInstall the target is byte for byte the old tree or the new one, never a mix, and
// nothing of the install is left beside it. Each round installs the version the target is not.
TEST(InstallStops, AHelperKilledAtAnyMomentLeavesTheOldTreeOrTheNew) {
  TempDir t;
  const std::wstring target = t / L"D", versionA = t / L"A", versionB = t / L"B";
  Files a = MakeTree(versionA, 20, 60, "a");
  Files b = a;
  // B: a third of A's files changed, some removed, some new, the rest the same.
  {
    int i = 0;
    for (auto it = b.begin(); it != b.end(); ++i) {
      if (i % 3 == 0) {
        it->second = "b " + std::to_string(i) + std::string(900, 'y');
        ++it;
      } else if (i % 17 == 0) {
        it = b.erase(it);
      } else {
        ++it;
      }
    }
    for (int n = 0; n < 80; ++n) b[L"\\new" + std::to_wstring(n % 5) + L"\\n" + std::to_wstring(n)] = "added";
  }
  harness::PutFiles(versionB, b);
  // Same times for the same files, so that unchanged ones are kept.
  for (const auto& [name, content] : a) {
    if (b.count(name) && b[name] == content) SetLastWrite(versionB + name, LastWrite(versionA + name));
  }
  harness::PutFiles(target, a);
  for (const auto& [name, content] : a) SetLastWrite(target + name, LastWrite(versionA + name));
  const std::vector<std::wstring> beside = harness::ListingOrder(t.path());

  // How long one install takes, start to reply, to spread the kills over it.
  ULONGLONG took = 0;
  {
    Session s;
    ASSERT_EQ(s.Connect(), 0u);
    OptIn(s);
    ULONGLONG started = GetTickCount64();
    ASSERT_EQ(Install(s, versionB, target).reply, kSucceeded);
    took = GetTickCount64() - started;
    ASSERT_EQ(Install(s, versionA, target).reply, kSucceeded);
    EXPECT_EQ(FilesOf(target), a);
    EXPECT_EQ(s.Disconnect().exitCode, 0u);
  }
  std::printf("one install takes %llu ms\n", took);

  // Sends `request` in a new session and kills the helper `ms` later.
  auto killDuring = [](const std::wstring& request, ULONGLONG ms) {
    Session s;
    ASSERT_EQ(s.Connect(), 0u);
    OptIn(s);
    ASSERT_EQ(s.pipe().SendText(request), 0u);
    Sleep(static_cast<DWORD>(ms));
    s.process().Kill();
    s.Finish();
  };
  const std::wstring recover = client::MakeRequest(L"RecoverInstall", {target});
  bool isA = true;
  int endedNew = 0, endedOld = 0, cutInRenames = 0, cutInUndo = 0, inTheWay = 0;
  const ULONGLONG undoMs = took / 4;  // longer than undoing a cut-off commit takes
  for (int kill = 0; kill < 50; ++kill) {
    SCOPED_TRACE(kill);
    const std::wstring next = isA ? versionB : versionA;
    // A moment spread over the install's length (the sampling, not a race: any moment must do).
    killDuring(client::MakeRequest(L"Install", {next, target}), took * static_cast<ULONGLONG>(kill) / 45);
    if (const Files cut = FilesOf(target); cut != a && cut != b) {
      // Cut off in its renames: the recovery has work to undo. A user removes one of the files
      // already put live (the folder is theirs too), and the recovery is cut off in its turn at
      // a moment spread over its work. The recovery after it must finish what it left.
      const Files& old = isA ? a : b;
      std::wstring removed;
      for (const auto& [name, content] : cut) {
        if (!old.count(name) || old.at(name) == content) continue;
        ASSERT_TRUE(DeleteFileW((target + name).c_str())) << harness::Narrow(name);
        removed = name;
        break;
      }
      killDuring(recover, undoMs * static_cast<ULONGLONG>(cutInRenames % 5) / 4);
      ++cutInRenames;
      if (const Files undoing = FilesOf(target); undoing != a && undoing != b) {
        ++cutInUndo;
        // Something made meanwhile at a name the install had put aside stands in the way of the
        // undo: the recovery fails with 183 and names it, and finishes once it is gone. (Not at
        // the name the user emptied: whatever stands at a name the install had put live is the
        // install's to take out.)
        for (const auto& [name, content] : old) {
          if (undoing.count(name) || name == removed) continue;
          const std::wstring intruder = target + name;
          for (std::size_t at = target.size() + 1; (at = intruder.find(L'\\', at)) != std::wstring::npos; ++at) {
            CreateDirectoryW(intruder.substr(0, at).c_str(), nullptr);
          }
          harness::WriteFileText(intruder, "made meanwhile");
          Session s;
          ASSERT_EQ(s.Connect(), 0u);
          OptIn(s);
          ASSERT_EQ(s.pipe().SendText(recover), 0u);
          const Answer blocked = ReadAnswer(s);
          EXPECT_EQ(blocked.reply, harness::FailureReply(183, L"from recover install"));
          const std::wstring at = blocked.Note(L"AT");
          EXPECT_TRUE(at.size() > target.size() && intruder.rfind(at, 0) == 0)
              << harness::Narrow(at) << " for " << harness::Narrow(intruder);
          EXPECT_EQ(s.Disconnect().exitCode, 0u);
          if (harness::Attributes(at) & FILE_ATTRIBUTE_DIRECTORY) {
            harness::RemoveTree(at);
          } else {
            EXPECT_TRUE(DeleteFileW(at.c_str())) << harness::Narrow(at);
          }
          ++inTheWay;
          break;
        }
      }
    }
    {
      Session s;
      ASSERT_EQ(s.Connect(), 0u);
      OptIn(s);
      ASSERT_EQ(s.pipe().SendText(recover), 0u);
      EXPECT_EQ(ReadAnswer(s).reply, kSucceeded);
      EXPECT_EQ(s.Disconnect().exitCode, 0u);
    }
    const Files now = FilesOf(target);
    const bool isNew = now == (isA ? b : a), isOld = now == (isA ? a : b);
    EXPECT_TRUE(isNew || isOld) << "a mix of the old tree and the new";
    if (isNew) {
      ++endedNew;
      isA = !isA;
    } else {
      ++endedOld;
    }
    EXPECT_EQ(harness::ListingOrder(t.path()), beside) << "something of the install was left beside the target";
  }
  std::printf(
      "after 50 kills: %d ended with the new tree, %d with the old; %d cut off in their renames, whose "
      "recoveries were cut off in their turn, %d of them while the tree was still a mix; %d entries in "
      "the way of an undo\n",
      endedNew, endedOld, cutInRenames, cutInUndo, inTheWay);
}

// ---- files in use ----

namespace {

// The deletions waiting for the next restart, as the platform keeps them (pairs of names; an
// empty second name means "delete").
std::vector<std::wstring> PendingDeletions() {
  std::vector<std::wstring> deletions;
  HKEY raw = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ, &raw) !=
      ERROR_SUCCESS) {
    return deletions;
  }
  win32::UniqueKey key(raw);
  DWORD size = 0, type = 0;
  if (RegQueryValueExW(key.get(), L"PendingFileRenameOperations", nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
    return deletions;
  }
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  RegQueryValueExW(key.get(), L"PendingFileRenameOperations", nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                   &size);
  std::vector<std::wstring> names;
  for (std::size_t at = 0; at < size / sizeof(wchar_t);) {
    std::wstring name(value.c_str() + at);
    at += name.size() + 1;
    names.push_back(name);
  }
  for (std::size_t i = 0; i + 1 < names.size(); i += 2) {
    if (names[i + 1].empty() && !names[i].empty()) deletions.push_back(names[i]);
  }
  return deletions;
}

}  // namespace

// A file of the target in use that may be renamed (as a loaded DLL may): it is moved aside, the
// new one takes its name, and the aside name (never the live one) waits for the next restart.
// Under Wine a file that another process holds open with delete sharing stands in for it: its
// deletion is accepted and the name stays until the holder closes. After the restart (wineboot
// -r performs the pending deletions) the aside file is gone and the new one stays, also when a
// second install ran before it.
TEST(InstallInUse, AFileInUseIsMovedAsideAndDeletedAtTheNextRestart) {
  TempDir t;
  const std::wstring source = t / L"S", second = t / L"S2", target = t / L"D";
  harness::PutFiles(source, {{L"\\plugin.dll", "new code"}});
  harness::PutFiles(second, {{L"\\plugin.dll", "newer code"}});
  harness::PutFiles(target, {{L"\\plugin.dll", "old code"}});
  const std::wstring live = target + L"\\plugin.dll";
  win32::UniqueHandle host(
      CreateFileW(live.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(host) << "the stand-in host could not load the plugin";

  client::Installer installer;
  ASSERT_TRUE(installer.Start(DevOptions()).ok());
  client::Result installed = installer.Install(source, target);
  ASSERT_TRUE(installed.ok()) << harness::Narrow(installed.reply) << " " << harness::Narrow(installed.path);
  EXPECT_EQ(harness::ReadFileText(live), "new code");
  ASSERT_EQ(installed.install.waitingForRestart.size(), 1u);
  const std::wstring aside = installed.install.waitingForRestart[0];
  EXPECT_NE(aside.find(L"TarnwickPluginInstaller.staging"), std::wstring::npos) << harness::Narrow(aside);
  const std::vector<std::wstring> pending = PendingDeletions();
  bool asideScheduled = false;
  for (const std::wstring& name : pending) {
    EXPECT_EQ(name.find(target), std::wstring::npos) << "a live name is scheduled: " << harness::Narrow(name);
    asideScheduled =
        asideScheduled || name.find(aside.substr(aside.find(L"TarnwickPluginInstaller.staging"))) != std::wstring::npos;
  }
  EXPECT_TRUE(asideScheduled) << "the aside name is not scheduled";

  // A second install before the restart, then the restart.
  EXPECT_TRUE(installer.Install(second, target).ok());
  installer.Disconnect();
  host.reset();
  ASSERT_EQ(support::RunUnixShell("wineboot -r"), 0);
  EXPECT_FALSE(harness::FileExists(aside)) << "the aside file is still there after the restart";
  EXPECT_EQ(harness::ReadFileText(live), "newer code") << "the restart removed the live file";
}
