// Test harness: starts the real helper under a debugger thread, talks to it over the real pipe,
// and makes scratch files and directories.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "raw_helper.h"
#include "support/files.h"
#include "win32/text.h"
#include "win32/unique.h"

namespace harness {

// The helper under test, beside the test program.
std::wstring HelperPath();

// The result of one helper run.
struct RunResult {
  DWORD exitCode = 0;
  std::vector<std::string> lines;  // trace lines, in order
  bool crashed = false;
};

// One helper process started under the debugger, with an optional pipe connection.
class Session {
 public:
  // Starts the helper with this command-line tail.
  explicit Session(const std::wstring& arguments = L"-debug");
  ~Session();
  // Waits until the helper listens, then opens its pipe, so that the helper always finds us
  // after its wait began ("ConnectNamedPipe succeeded normally"). The error code, 0 on success.
  DWORD Connect(DWORD timeoutMs = 20000);
  // One request over the pipe; the reply text. Fails the test on a broken pipe.
  std::wstring Request(const std::wstring& text);
  // Sends "Disconnect", closes the pipe and waits for the helper to end.
  RunResult Disconnect();
  // Waits for the helper to end without sending anything more (closes the pipe first).
  RunResult Finish(DWORD timeoutMs = 20000);
  client::PipeConnection& pipe() { return pipe_; }
  client::HelperProcess& process() { return process_; }
  // True once Disconnect or Finish has run.
  bool ended() const { return finished_; }

 private:
  client::HelperProcess process_;
  client::PipeConnection pipe_;
  bool finished_ = false;
};

// The fixture of a suite whose every test talks to one helper started with -debug: started and
// connected at its first use, so that whatever a test prepares first (links made on the Unix
// side among it) is in place before the helper runs; at the end, unless the test ended the
// session itself, disconnected and checked to have exited with 0.
class ConnectedTest : public ::testing::Test {
 protected:
  Session& s() {
    if (!session_) {
      session_.emplace();
      EXPECT_EQ(session_->Connect(), 0u);
    }
    return *session_;
  }
  void TearDown() override {
    if (session_ && !session_->ended()) {
      EXPECT_EQ(session_->Disconnect().exitCode, 0u);
    }
  }

 private:
  std::optional<Session> session_;
};

// Runs the helper to its end with no pipe client (for the registry modes), capturing its
// standard output through a pipe.
struct ModeResult {
  DWORD exitCode = 0;
  std::string stdoutText;
};
ModeResult RunMode(const std::wstring& arguments);

// A program started by this process with its standard output and error captured, both into one
// text. Killed at the end if it is still running.
class CapturedRun {
 public:
  CapturedRun(const std::wstring& exePath, const std::wstring& arguments);
  ~CapturedRun();
  CapturedRun(const CapturedRun&) = delete;
  CapturedRun& operator=(const CapturedRun&) = delete;
  // Waits for the program's end and for the last of its output (which children that inherited
  // the output may hold). False on time-out.
  bool Wait(DWORD timeoutMs);
  DWORD exitCode() const { return exitCode_; }
  const std::string& output() const { return output_; }
  // The output with the C runtime's CR LF line ends as LF.
  std::string text() const;
  DWORD processId() const { return processId_; }

 private:
  win32::UniqueHandle process_, readEnd_;
  DWORD processId_ = 0;
  DWORD exitCode_ = STILL_ACTIVE;
  static DWORD WINAPI Read(void* self);
  std::string output_;  // written by reader_ until it ends
  win32::UniqueHandle reader_;
};

// A process that exists but never runs (it is created suspended): a test names it as the
// helper's parent and ends it when the helper's starter is to go away.
class StandInStarter {
 public:
  StandInStarter();
  ~StandInStarter() { End(); }
  StandInStarter(const StandInStarter&) = delete;
  StandInStarter& operator=(const StandInStarter&) = delete;
  HANDLE handle() const { return process_.get(); }
  DWORD id() const { return id_; }
  // Terminates it and waits until it has ended.
  void End();

 private:
  win32::UniqueHandle process_;
  DWORD id_ = 0;
};

// The lines the helper traces before its option scan, for this command-line tail.
std::vector<std::string> OpeningLines(const std::string& commandLine, int argc);

// A fresh directory under the temp folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::wstring& path() const { return path_; }
  // path() + "\\" + name
  std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  std::wstring path_;
};

// Holds a file open with share mode 0 for its lifetime: every other open of it fails with a
// sharing violation (32).
class Locked {
 public:
  explicit Locked(const std::wstring& path);

 private:
  win32::UniqueHandle file_;
};

// Everything below root: relative name ("\\a\\b.txt") -> attributes (ARCHIVE, which the platform
// sets by itself, masked out) and content ("" for a directory, "<link>" for a directory link,
// which is not followed).
using TreeDigest = std::map<std::wstring, std::pair<DWORD, std::string>>;
TreeDigest DigestOf(const std::wstring& root);
// The files below root (directories and links left out): relative name -> content.
using FileContents = std::map<std::wstring, std::string>;
FileContents FilesOf(const std::wstring& root);

// Writes each file under root by its relative name, making the directories on the way: the
// inverse of FilesOf, so a fixture reads as the map a test later expects.
void PutFiles(const std::wstring& root, const FileContents& files);

// The reply of a command that worked.
inline const std::wstring kSucceeded = L"SUCCEEDED";
// A command's failure reply: "FAILURE:  errCode N " and its tail ("from delete directory").
std::wstring FailureReply(int code, const std::wstring& tail);
// The "\\?\" form of a full path.
inline std::wstring Verbatim(const std::wstring& path) { return L"\\\\?\\" + path; }

// Scratch file helpers. Paths as given.
void WriteFileText(const std::wstring& path, const std::string& content);
// A file with this content, then these attributes (0: left as created).
void Put(const std::wstring& path, const std::string& content, DWORD attributes = 0);
// The file's content, or "<missing>".
std::string ReadFileText(const std::wstring& path);
bool FileExists(const std::wstring& path);
// The entry names of a directory, "." and ".." left out, in the order its listing yields them.
std::vector<std::wstring> ListingOrder(const std::wstring& dir);
DWORD Attributes(const std::wstring& path);
void MakeDirectory(const std::wstring& path);
using support::RemoveTree;

using win32::Narrow;
using win32::Widen;

}  // namespace harness
