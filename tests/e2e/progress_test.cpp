// The extended protocol: asked for once, it adds progress messages to a tree copy or delete and
// lets the client cancel one; without it every byte is the plain protocol's. The real exe over
// the real pipe, on trees big enough that the work takes a good part of a second.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using harness::Session;
using harness::TempDir;

using harness::kSucceeded;
const std::wstring kCopyCancelled = L"FAILURE:  errCode 1223 from attempted copy";
const std::wstring kDeleteCancelled = L"FAILURE:  errCode 1223 from delete directory";

struct Progress {
  std::uint64_t filesDone = 0, filesTotal = 0, bytesDone = 0, bytesTotal = 0, ms = 0;
};

// "PROGRESS filesDone filesTotal bytesDone bytesTotal ms"; false for any other text.
bool ParseProgress(const std::wstring& text, Progress& p) {
  unsigned long long v[5];
  wchar_t tail = 0;
  if (std::swscanf(text.c_str(), L"PROGRESS %llu %llu %llu %llu %llu%lc", &v[0], &v[1], &v[2], &v[3], &v[4], &tail) !=
      5) {
    return false;
  }
  p = Progress{v[0], v[1], v[2], v[3], v[4]};
  return true;
}

// The messages up to and including the final reply: the progress ones, and the reply's text.
struct Answer {
  std::vector<Progress> progress;
  std::wstring reply;
  DWORD error = 0;  // a failed read, in place of the reply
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
    Progress p;
    if (!ParseProgress(text, p)) {
      answer.reply = text;
      return answer;
    }
    answer.progress.push_back(p);
  }
}

// Bytes waiting in the pipe for us: none once a request's answer has been read whole.
DWORD Pending(Session& s) {
  DWORD available = 0;
  PeekNamedPipe(s.pipe().handle(), nullptr, 0, nullptr, &available, nullptr);
  return available;
}

void OptIn(Session& s) { ASSERT_EQ(s.Request(L"ExtendedProtocol"), L"EXTENDED 1"); }

// A connected extended session that has just asked for a tree copy.
void StartCopy(Session& s, const std::wstring& source, const std::wstring& target) {
  ASSERT_EQ(s.Connect(), 0u);
  OptIn(s);
  ASSERT_EQ(s.pipe().SendText(client::MakeRequest(L"Copy", {source, target})), 0u);
}

// Files by relative name ("\\a\\b.txt"), with their contents.
using Files = harness::FileContents;
using harness::FilesOf;

// dirs x files files, each with its own content of about `bytes` bytes.
Files MakeTree(const std::wstring& root, int dirs, int files, std::size_t bytes) {
  Files made;
  harness::MakeDirectory(root);
  for (int d = 0; d < dirs; ++d) {
    std::wstring dir = L"\\d" + std::to_wstring(d);
    harness::MakeDirectory(root + dir);
    for (int f = 0; f < files; ++f) {
      std::string content = std::to_string(d) + "/" + std::to_string(f) + "\n";
      content.resize(bytes + f % 7, static_cast<char>('a' + (d + f) % 26));
      std::wstring name = dir + L"\\f" + std::to_wstring(f);
      harness::WriteFileText(root + name, content);
      made[name] = content;
    }
  }
  return made;
}

std::uint64_t BytesOf(const Files& files) {
  std::uint64_t bytes = 0;
  for (const auto& [name, content] : files) bytes += content.size();
  return bytes;
}

// Every file of `got` is one of `want`, whole: a cancelled copy leaves no torn file.
void ExpectWholeOrAbsent(const Files& got, const Files& want) {
  for (const auto& [name, content] : got) {
    auto it = want.find(name);
    ASSERT_NE(it, want.end()) << harness::Narrow(name);
    EXPECT_EQ(content.size(), it->second.size()) << harness::Narrow(name);
    EXPECT_EQ(content, it->second) << harness::Narrow(name);
  }
}

// One big tree for the whole suite: 4,000 files of about 1 KiB in 80 folders.
class Extended : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    source_ = *dir_ / L"src";
    files_ = new Files(MakeTree(source_, 80, 50, 1024));
  }
  static void TearDownTestSuite() {
    delete files_;
    delete dir_;
  }
  static std::wstring Target(const wchar_t* name) { return *dir_ / name; }

  static TempDir* dir_;
  static std::wstring source_;
  static Files* files_;
};
TempDir* Extended::dir_ = nullptr;
std::wstring Extended::source_;
Files* Extended::files_ = nullptr;

// The progress of one piece of work: in order, never backwards, the totals the tree's from the
// first message on, the helper's gaps within the protocol's bounds, and 100% last.
void ExpectSoundProgress(const std::vector<Progress>& progress, std::uint64_t files, std::uint64_t bytes) {
  ASSERT_GE(progress.size(), 2u) << "a second's work sends several messages";
  for (std::size_t i = 0; i < progress.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const Progress& p = progress[i];
    EXPECT_EQ(p.filesTotal, files);
    EXPECT_EQ(p.bytesTotal, bytes);
    EXPECT_LE(p.filesDone, p.filesTotal);
    EXPECT_LE(p.bytesDone, p.bytesTotal);
    if (i == 0) continue;
    const Progress& q = progress[i - 1];
    EXPECT_GE(p.filesDone, q.filesDone);
    EXPECT_GE(p.bytesDone, q.bytesDone);
    EXPECT_GE(p.ms - q.ms, 100u);
    EXPECT_LE(p.ms - q.ms, 500u);
  }
  EXPECT_EQ(progress.back().filesDone, files);
  EXPECT_EQ(progress.back().bytesDone, bytes);
}

// The process ID of a running TarnwickPluginInstaller.exe that `parent` started; 0 if none yet.
DWORD FindHelperOf(DWORD parent) {
  win32::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  if (!snapshot || !Process32FirstW(snapshot.get(), &entry)) return 0;
  do {
    if (entry.th32ParentProcessID == parent && _wcsicmp(entry.szExeFile, L"TarnwickPluginInstaller.exe") == 0) {
      return entry.th32ProcessID;
    }
  } while (Process32NextW(snapshot.get(), &entry));
  return 0;
}

// The entries of a directory, 0 while it does not exist.
std::size_t CountEntries(const std::wstring& dir) {
  return harness::FileExists(dir) ? harness::ListingOrder(dir).size() : 0;
}

// Waits, up to 30 s, until `ready` holds. Polls: the state it waits for is on disk or in the
// process list, with no signal to wait on.
template <typename Ready>
bool WaitUntil(Ready ready) {
  for (ULONGLONG end = GetTickCount64() + 30000; GetTickCount64() < end; Sleep(5)) {
    if (ready()) return true;
  }
  return false;
}

}  // namespace

// A client of the plain protocol killed in the middle of a copy (here the console client, which
// started the helper, so its starter ends with it): the helper stops at the next file and exits
// 0, and no file is torn.
TEST_F(Extended, AKilledClientsHelperStopsItsCopy) {
  const std::wstring target = Target(L"killed");
  harness::CapturedRun run(client::PathBesideProgram(L"PluginInstallerClient.exe"),
                           client::QuoteWord(client::MakeRequest(L"Copy", {source_, target})));
  DWORD helperId = 0;
  ASSERT_TRUE(WaitUntil([&] { return (helperId = FindHelperOf(run.processId())) != 0; }));
  win32::UniqueHandle helper(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, helperId));
  ASSERT_TRUE(helper);
  ASSERT_TRUE(WaitUntil([&] { return CountEntries(target + L"\\d0") >= 10; })) << "the copy never began";
  {
    win32::UniqueHandle console(OpenProcess(PROCESS_TERMINATE, FALSE, run.processId()));
    ASSERT_TRUE(console && TerminateProcess(console.get(), 9));
  }
  ULONGLONG killed = GetTickCount64();
  ASSERT_EQ(WaitForSingleObject(helper.get(), 20000), WAIT_OBJECT_0) << "the helper went on";
  std::printf("the helper ended %llu ms after its client was killed\n", GetTickCount64() - killed);
  DWORD code = STILL_ACTIVE;
  EXPECT_TRUE(GetExitCodeProcess(helper.get(), &code));
  EXPECT_EQ(code, 0u);
  const Files got = FilesOf(target);
  ExpectWholeOrAbsent(got, *files_);
  EXPECT_LT(got.size(), files_->size());
}

// Without the opt-in a tree copy answers with its one reply and nothing else, and the trace is
// the plain protocol's, line for line.
TEST_F(Extended, APlainSessionSeesOnlyTheFinalReply) {
  const std::wstring target = Target(L"plain");
  Session s;
  ASSERT_EQ(s.Connect(), 0u);
  const std::wstring request = client::MakeRequest(L"Copy", {source_, target});
  EXPECT_EQ(s.Request(request), kSucceeded);
  EXPECT_EQ(Pending(s), 0u);
  EXPECT_EQ(s.Request(L"Cancel"), L"FAILURE:  Unrecognized request \"Cancel\"");
  harness::RunResult r = s.Disconnect();
  EXPECT_EQ(r.exitCode, 0u);
  std::vector<std::string> want = harness::OpeningLines("-debug", 1);
  const std::string bytes = std::to_string((request.size() + 1) * 2);
  for (const std::string& line :
       std::vector<std::string>{"CreateNamedPipe succeeded\n", "ConnectNamedPipe succeeded normally\n",
                                "   Pipe request:  \"" + harness::Narrow(request) + "\" (" + bytes + " bytes read)\n",
                                "      ==> requestArgc = 3\n", "          Command:  Copy\n",
                                "          Arg 1:    " + harness::Narrow(source_) + "\n",
                                "          Arg 2:    " + harness::Narrow(target) + "\n",
                                "   Pipe request:  \"Cancel\" (14 bytes read)\n", "      ==> requestArgc = 1\n",
                                "          Command:  Cancel\n", "   Pipe request:  \"Disconnect\" (22 bytes read)\n",
                                "\nTarnwickPluginInstaller exiting with exit code 0\n"}) {
    want.push_back(line);
  }
  EXPECT_EQ(r.lines, want);
  EXPECT_EQ(FilesOf(target), *files_);
}

TEST_F(Extended, ATreeCopyAndATreeDeleteReportTheirProgress) {
  const std::wstring target = Target(L"progress");
  Session s;
  ASSERT_NO_FATAL_FAILURE(StartCopy(s, source_, target));
  Answer copy = ReadAnswer(s);
  EXPECT_EQ(copy.reply, kSucceeded);
  ExpectSoundProgress(copy.progress, files_->size(), BytesOf(*files_));
  EXPECT_EQ(FilesOf(target), *files_);

  ASSERT_EQ(s.pipe().SendText(client::MakeRequest(L"DeleteDirectory", {target})), 0u);
  Answer remove = ReadAnswer(s);
  EXPECT_EQ(remove.reply, L"SUCCEEDED");
  // The delete's totals too are the tree's from its first message on, counted before the first
  // file goes.
  ExpectSoundProgress(remove.progress, files_->size(), BytesOf(*files_));
  EXPECT_FALSE(harness::FileExists(target));

  // Short work and the other commands answer with the reply alone.
  harness::WriteFileText(Target(L"one.txt"), "one");
  EXPECT_EQ(s.Request(client::MakeRequest(L"Copy", {Target(L"one.txt"), Target(L"two.txt")})), kSucceeded);
  EXPECT_EQ(s.Request(client::MakeRequest(L"CreateDirectory", {Target(L"made")})), kSucceeded);
  EXPECT_EQ(Pending(s), 0u);
  EXPECT_EQ(s.Disconnect().exitCode, 0u);
}

// A cancel once the copy is under way: the reply says 1223, what was copied stays and is whole,
// nothing is torn, and the session goes on.
TEST_F(Extended, ACancelStopsACopyAndKeepsWhatIsDone) {
  const std::wstring target = Target(L"cancelled");
  Session s;
  ASSERT_NO_FATAL_FAILURE(StartCopy(s, source_, target));
  std::vector<unsigned char> raw;
  ASSERT_EQ(s.pipe().ReadMessage(raw), 0u);
  Progress first;
  ASSERT_TRUE(ParseProgress(client::ReplyText(raw), first)) << harness::Narrow(client::ReplyText(raw));
  ASSERT_EQ(s.pipe().SendText(L"Cancel"), 0u);
  Answer answer = ReadAnswer(s);
  EXPECT_EQ(answer.reply, kCopyCancelled);
  const Files got = FilesOf(target);
  ExpectWholeOrAbsent(got, *files_);
  EXPECT_GE(got.size(), first.filesDone);
  EXPECT_LT(got.size(), files_->size());
  std::printf("cancelled after %llu of %zu files; %zu copied\n", static_cast<unsigned long long>(first.filesDone),
              files_->size(), got.size());

  EXPECT_EQ(s.Request(client::MakeRequest(L"CreateDirectory", {Target(L"after")})), kSucceeded);
  EXPECT_EQ(s.Disconnect().exitCode, 0u);
}

// A cancel sent right behind its request is read as the work begins: nothing of the tree need
// be done, for a copy and for a tree delete, and the reply still comes.
TEST_F(Extended, ACancelRightBehindItsRequestStopsTheWork) {
  const std::wstring target = Target(L"early");
  Session s;
  ASSERT_NO_FATAL_FAILURE(StartCopy(s, source_, target));
  ASSERT_EQ(s.pipe().SendText(L"Cancel"), 0u);
  EXPECT_EQ(ReadAnswer(s).reply, kCopyCancelled);
  ExpectWholeOrAbsent(FilesOf(target), *files_);

  // A tree to delete, made by the helper in full.
  ASSERT_EQ(s.pipe().SendText(client::MakeRequest(L"Copy", {source_ + L"\\d1", target + L"\\d1"})), 0u);
  ASSERT_EQ(ReadAnswer(s).reply, kSucceeded);
  ASSERT_EQ(s.pipe().SendText(client::MakeRequest(L"DeleteDirectory", {target})), 0u);
  ASSERT_EQ(s.pipe().SendText(L"Cancel"), 0u);
  EXPECT_EQ(ReadAnswer(s).reply, kDeleteCancelled);
  EXPECT_TRUE(harness::FileExists(target));
  ExpectWholeOrAbsent(FilesOf(target), *files_);
  EXPECT_EQ(s.Disconnect().exitCode, 0u);
}

// A cancel that comes after its work's reply has nothing to stop: it gets no reply, and the
// next request is answered as ever.
TEST_F(Extended, ACancelAfterTheReplyIsIgnored) {
  Session s;
  ASSERT_EQ(s.Connect(), 0u);
  OptIn(s);
  harness::WriteFileText(Target(L"late.txt"), "late");
  EXPECT_EQ(s.Request(client::MakeRequest(L"Copy", {Target(L"late.txt"), Target(L"late2.txt")})), kSucceeded);
  ASSERT_EQ(s.pipe().SendText(L"Cancel"), 0u);
  EXPECT_EQ(s.Request(client::MakeRequest(L"CreateDirectory", {Target(L"late-dir")})), kSucceeded);
  EXPECT_EQ(Pending(s), 0u);
  EXPECT_EQ(harness::ReadFileText(Target(L"late2.txt")), "late");
  harness::RunResult r = s.Disconnect();
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "   Pipe request:  \"Cancel\" (14 bytes read)\n"), r.lines.end());
}

// During work, "Disconnect" stops it and ends the connection without a reply; any other request
// is a protocol error that ends the connection too. The helper exits 0 either way.
TEST_F(Extended, DisconnectOrAnotherRequestDuringWorkEndsTheConnection) {
  struct Case {
    const wchar_t* name;
    std::wstring message;
    const char* line;  // a trace line the end must leave
  };
  const Case cases[] = {
      {L"disconnect", L"Disconnect", "   Pipe request:  \"Disconnect\" (22 bytes read)\n"},
      {L"request", client::MakeRequest(L"CreateDirectory", {Target(L"never")}),
       "*** A request arrived while a command ran: the connection ends\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(harness::Narrow(c.name));
    const std::wstring target = Target(c.name);
    Session s;
    ASSERT_NO_FATAL_FAILURE(StartCopy(s, source_, target));
    ASSERT_EQ(s.pipe().SendText(c.message), 0u);
    Answer answer = ReadAnswer(s);
    EXPECT_NE(answer.error, 0u);  // the pipe broken or disconnected: no reply
    EXPECT_EQ(answer.reply, L"");
    harness::RunResult r = s.Finish();
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), c.line), r.lines.end()) << testing::PrintToString(r.lines);
    ExpectWholeOrAbsent(FilesOf(target), *files_);
    EXPECT_FALSE(harness::FileExists(Target(L"never")));
  }
}

// A tree whose one big file comes last and finishes last: the last message before SUCCEEDED still
// says 100% by files and by bytes, and the big file's bytes rise while it is copied.
TEST_F(Extended, ATreeWithItsBigFileLastEndsAtAHundredPercent) {
  const std::wstring source = Target(L"bigsrc"), target = Target(L"bigdst");
  Files files = MakeTree(source, 4, 100, 512);
  const std::string big(96 << 20, 'b');
  harness::WriteFileText(source + L"\\zzz.bin", big);
  files[L"\\zzz.bin"] = big;
  Session s;
  ASSERT_NO_FATAL_FAILURE(StartCopy(s, source, target));
  Answer copy = ReadAnswer(s);
  EXPECT_EQ(copy.reply, kSucceeded);
  ASSERT_FALSE(copy.progress.empty());
  const Progress& last = copy.progress.back();
  EXPECT_EQ(last.filesDone, files.size());
  EXPECT_EQ(last.filesTotal, files.size());
  EXPECT_EQ(last.bytesDone, BytesOf(files));
  EXPECT_EQ(last.bytesTotal, BytesOf(files));
  EXPECT_EQ(s.Disconnect().exitCode, 0u);
  EXPECT_EQ(harness::ReadFileText(target + L"\\zzz.bin").size(), big.size());
  harness::RemoveTree(source);
  harness::RemoveTree(target);
}
