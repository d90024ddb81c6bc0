/*
 * Gives the tests two ways to run the helper: Session talks to it over its pipe under a debugger,
 * and CapturedRun starts a program plainly and collects what it prints. A Session is constructed,
 * connected, sent requests and then finished, which yields the exit code and trace; the
 * destructors end what a test left running. The file functions build trees and read them back as
 * maps keyed by path relative to the root, so that two trees can be compared as values. Failures
 * are recorded through Google Test.
 */
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace harness {

std::wstring HelperPath() { return client::PathBesideProgram(L"TarnwickPluginInstaller.exe"); }

// ---- Session ----

Session::Session(const std::wstring& arguments) {
  DWORD e = process_.Start(HelperPath(), arguments, client::Launch::Debugged);
  EXPECT_EQ(e, 0u) << "could not start the helper";
}

Session::~Session() {
  // Reached when a test leaves early, for instance through a failed ASSERT. The helper gets five
  // seconds to end by itself once its pipe is closed.
  if (!finished_) {
    pipe_.Close();
    DWORD code;
    if (!process_.Wait(5000, code)) process_.Kill();
  }
}

// The whole timeout is given to each of the two steps, so a call may last about twice timeoutMs.
DWORD Session::Connect(DWORD timeoutMs) {
  // Once the helper is listening, our open cannot come before its wait.
  EXPECT_TRUE(process_.WaitForListen(timeoutMs)) << "the helper never began to listen";
  return pipe_.Open(process_, timeoutMs);
}

std::wstring Session::Request(const std::wstring& text) {
  std::wstring reply;
  DWORD e = pipe_.Request(text, reply);
  EXPECT_EQ(e, 0u) << "pipe request failed: " << Narrow(text);
  return reply;
}

RunResult Session::Disconnect() {
  // Must come before Finish, which begins by closing the pipe.
  pipe_.Disconnect();
  return Finish();
}

RunResult Session::Finish(DWORD timeoutMs) {
  pipe_.Close();
  RunResult result;
  if (!process_.Wait(timeoutMs, result.exitCode)) {
    ADD_FAILURE() << "the helper did not end";
    process_.Kill();
    // Waits again so that the process has ended before its trace is read; the exit code is then
    // that of the kill.
    process_.Wait(5000, result.exitCode);
  }
  // Set after a kill too, so the destructor does not wait a second time.
  finished_ = true;
  result.lines = process_.TraceLines();
  result.crashed = process_.Crashed();
  return result;
}

// ---- RunMode ----

ModeResult RunMode(const std::wstring& arguments) {
  CapturedRun run(HelperPath(), arguments);
  ModeResult result;
  if (!run.Wait(30000)) ADD_FAILURE() << "the helper did not end";
  result.exitCode = run.exitCode();
  result.stdoutText = run.output();
  return result;
}

CapturedRun::CapturedRun(const std::wstring& exePath, const std::wstring& arguments) {
  // The program inherits the write end of a pipe as its standard output and error.
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  // Local on purpose: our copy of the write end closes when the constructor returns. If it stayed
  // open, the reader would never see the end of the output.
  win32::UniqueHandle writeEnd;
  if (!CreatePipe(readEnd_.put(), writeEnd.put(), &inherit, 0)) {
    ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
    return;
  }
  // The attributes above make both ends inheritable, but the program must receive only the write
  // end.
  SetHandleInformation(readEnd_.get(), HANDLE_FLAG_INHERIT, 0);
  // The path is quoted because it may hold spaces. CreateProcessW may write into the command line,
  // so it needs a buffer of its own.
  std::wstring line = L"\"" + exePath + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = writeEnd.get();
  si.hStdError = writeEnd.get();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start " << Narrow(exePath) << ": " << GetLastError();
    return;
  }
  win32::UniqueHandle thread(pi.hThread);
  process_.reset(pi.hProcess);
  processId_ = pi.dwProcessId;
  // Read as it comes, so that a program with much to say never blocks on a full pipe.
  reader_.reset(CreateThread(nullptr, 0, &CapturedRun::Read, this, 0, nullptr));
}

// Runs on its own thread until the last write end closes and ReadFile fails. It appends to output_
// without a lock, so the output is complete and still only after Wait has returned true.
DWORD WINAPI CapturedRun::Read(void* self) {
  auto* run = static_cast<CapturedRun*>(self);
  char buffer[512];
  DWORD n = 0;
  while (ReadFile(run->readEnd_.get(), buffer, sizeof(buffer), &n, nullptr) && n > 0) run->output_.append(buffer, n);
  return 0;
}

CapturedRun::~CapturedRun() {
  // STILL_ACTIVE means that no Wait has stored a final exit code yet.
  if (process_ && exitCode_ == STILL_ACTIVE) {
    TerminateProcess(process_.get(), 0xDEAD);
    Wait(5000);
  }
  if (reader_ && WaitForSingleObject(reader_.get(), 0) != WAIT_OBJECT_0) {
    CancelSynchronousIo(reader_.get());  // a child that inherited the output may still run
    // Waits without limit because the thread writes through a pointer to this object, which must
    // not go away first.
    WaitForSingleObject(reader_.get(), INFINITE);
  }
}

// The timeout applies to the process and then to the reader, so the call may take twice as long.
// False can therefore come with a valid exit code, when the program has ended but a child still
// holds its output.
bool CapturedRun::Wait(DWORD timeoutMs) {
  if (!process_) return false;
  if (WaitForSingleObject(process_.get(), timeoutMs) != WAIT_OBJECT_0) return false;
  GetExitCodeProcess(process_.get(), &exitCode_);
  // The reader ends when every write end has closed: the program's, and those its children kept.
  return reader_ && WaitForSingleObject(reader_.get(), timeoutMs) == WAIT_OBJECT_0;
}

std::string CapturedRun::text() const {
  std::string text;
  for (char c : output_) {
    if (c != '\r') text += c;
  }
  return text;
}

// Created suspended and never resumed here, so cmd.exe does not reach its exit command: it is
// simply a live process with an id until it is terminated.
StandInStarter::StandInStarter() {
  wchar_t cmd[MAX_PATH + 32];
  UINT n = GetSystemDirectoryW(cmd, MAX_PATH);
  std::wstring line = std::wstring(cmd, n) + L"\\cmd.exe /c exit";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot create the stand-in starter: " << GetLastError();
    return;
  }
  win32::UniqueHandle thread(pi.hThread);
  process_.reset(pi.hProcess);
  id_ = pi.dwProcessId;
}

void StandInStarter::End() {
  if (!process_) return;
  TerminateProcess(process_.get(), 0);
  // Termination is asynchronous, so the wait lets the process be gone on return. A second call
  // does no harm, as the handle is already signalled.
  WaitForSingleObject(process_.get(), 10000);
}

std::vector<std::string> OpeningLines(const std::string& commandLine, int argc) {
  return {"\nTarnwickPluginInstaller.exe -- command line: " + commandLine + "\n",
          "        ==> argc = " + std::to_string(argc) + "\n"};
}

// ---- files ----

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  for (;;) {
    // The process id separates concurrent runs, the counter separates objects within one, and the
    // tick count helps against a folder left by an earlier process with the same id. If the name
    // is taken, the next round has a new counter value.
    path_ = std::wstring(base) + L"pi_test_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
            std::to_wstring(counter++) + L"_" + std::to_wstring(GetTickCount());
    if (CreateDirectoryW(path_.c_str(), nullptr)) break;
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      ADD_FAILURE() << "cannot create a temp dir";
      break;
    }
  }
}

TempDir::~TempDir() { RemoveTree(path_); }

// Share mode 0 makes other attempts to open the file fail with a sharing violation while this
// handle is open.
Locked::Locked(const std::wstring& path)
    : file_(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)) {
  EXPECT_TRUE(file_) << "cannot lock " << Narrow(path) << ": " << GetLastError();
}

namespace {

// rel starts empty and grows by a backslash and a name, giving keys such as \sub\a.txt. A folder
// that cannot be listed adds nothing, so a missing root and an empty one give equal digests.
void AddToDigest(const std::wstring& root, const std::wstring& rel, TreeDigest& out) {
  WIN32_FIND_DATAW entry;
  win32::UniqueFind find(FindFirstFileW((root + rel + L"\\*").c_str(), &entry));
  if (!find) return;
  do {
    std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring child = rel + L"\\" + name;
    // Windows sets the archive bit when a file is written, so it would make otherwise equal trees
    // differ.
    DWORD attributes = entry.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_ARCHIVE};
    // Tested before the directory bit because a directory link carries both, and a link to its own
    // parent would recurse without end.
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      out[child] = {attributes, "<link>"};  // recorded, never followed
    } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      out[child] = {attributes, ""};
      AddToDigest(root, child, out);
    } else {
      out[child] = {attributes, ReadFileText(root + child)};
    }
  } while (FindNextFileW(find.get(), &entry));
}

}  // namespace

TreeDigest DigestOf(const std::wstring& root) {
  TreeDigest digest;
  AddToDigest(root, L"", digest);
  return digest;
}

void PutFiles(const std::wstring& root, const FileContents& files) {
  MakeDirectory(root);
  for (const auto& [name, content] : files) {
    // Names begin with a backslash, so the search starts at 1. For \a\b\c.txt it makes \a and then
    // \a\b before the file is written.
    for (size_t slash = name.find(L'\\', 1); slash != std::wstring::npos; slash = name.find(L'\\', slash + 1)) {
      MakeDirectory(root + name.substr(0, slash));
    }
    Put(root + name, content);
  }
}

std::wstring FailureReply(int code, const std::wstring& tail) {
  return L"FAILURE:  errCode " + std::to_wstring(code) + L" " + tail;
}

// Folders and directory links drop out, and attributes with them. The keys have the form PutFiles
// takes, so its input can be compared with this result directly.
FileContents FilesOf(const std::wstring& root) {
  FileContents files;
  for (const auto& [name, entry] : DigestOf(root)) {
    if (!(entry.first & FILE_ATTRIBUTE_DIRECTORY)) files[name] = entry.second;
  }
  return files;
}

void WriteFileText(const std::wstring& path, const std::string& content) {
  // A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_TRUE(support::WriteBytes(path, content)) << "cannot write " << Narrow(path) << ": " << GetLastError();
}

void Put(const std::wstring& path, const std::string& content, DWORD attributes) {
  ASSERT_TRUE(support::WriteBytes(path, content, attributes)) << Narrow(path) << ": " << GetLastError();
}

std::string ReadFileText(const std::wstring& path) {
  std::string content;
  return support::ReadBytes(path, content) ? content : "<missing>";
}

// Keeps the order in which the file system returns the names, unsorted.
std::vector<std::wstring> ListingOrder(const std::wstring& dir) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW entry;
  win32::UniqueFind find(FindFirstFileW((dir + L"\\*").c_str(), &entry));
  if (!find) return names;
  do {
    std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(find.get(), &entry));
  return names;
}

// True for folders as well as files.
bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

DWORD Attributes(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

void MakeDirectory(const std::wstring& path) {
  BOOL ok = CreateDirectoryW(path.c_str(), nullptr);
  // An existing entry is accepted, so shared parents can be requested repeatedly. Only one level
  // is made, so the parent must exist.
  EXPECT_TRUE(ok || GetLastError() == ERROR_ALREADY_EXISTS) << "cannot create " << Narrow(path);
}

}  // namespace harness
