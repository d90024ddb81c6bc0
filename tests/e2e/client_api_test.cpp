// The typed client API as an application uses it: against the real helper (progress on the
// caller's thread, a stop from another thread, results with codes and the system's words), and
// against a stand-in helper of the plain protocol (every call works, without progress).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "plugin_installer/client.h"

namespace {

using harness::TempDir;

// A tree of dirs x files small files, big enough that a copy takes a good part of a second.
void MakeTree(const std::wstring& root, int dirs, int files) {
  harness::MakeDirectory(root);
  for (int d = 0; d < dirs; ++d) {
    std::wstring dir = root + L"\\d" + std::to_wstring(d);
    harness::MakeDirectory(dir);
    for (int f = 0; f < files; ++f) harness::WriteFileText(dir + L"\\f" + std::to_wstring(f), std::string(700, 'x'));
  }
}

// The helpers here run from the build tree, which its user owns and may change: the location
// check is turned off, as for any development build (Wine owns every file by the user, so it
// would refuse them all; the check has a test of its own below).
client::InstallerOptions Options(const std::wstring& helper, const std::wstring& arguments = L"") {
  client::InstallerOptions options;
  options.helperPath = helper;
  options.arguments = arguments;
  options.checkLocation = false;
  return options;
}

// Waits for the helper's process to end; its exit code, or STILL_ACTIVE.
DWORD WaitForExit(DWORD processId) {
  win32::UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  DWORD code = STILL_ACTIVE;
  if (process && WaitForSingleObject(process.get(), 20000) == WAIT_OBJECT_0) GetExitCodeProcess(process.get(), &code);
  return code;
}

std::string ReadAll(const std::wstring& path) {
  std::ifstream in(harness::Narrow(path));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(ClientApi, TheRealHelperReportsProgressOnTheCallersThreadAndGivesCodesWithTheirWords) {
  TempDir dir;
  MakeTree(dir / L"src", 20, 50);
  DWORD helperId = 0;
  {
    client::Installer installer;
    client::Result started = installer.Start(Options(harness::HelperPath()));
    ASSERT_TRUE(started.ok()) << harness::Narrow(started.message);
    EXPECT_TRUE(installer.extended());
    helperId = installer.helperProcessId();

    std::vector<client::Progress> seen;
    bool otherThread = false;
    const DWORD caller = GetCurrentThreadId();
    client::Result copied = installer.Copy(dir / L"src", dir / L"dst", [&](const client::Progress& p) {
      seen.push_back(p);
      otherThread = otherThread || GetCurrentThreadId() != caller;
    });
    EXPECT_TRUE(copied.ok()) << harness::Narrow(copied.reply);
    EXPECT_EQ(copied.reply, L"SUCCEEDED");
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(otherThread);
    EXPECT_EQ(seen.back().filesDone, 1000u);
    EXPECT_EQ(seen.back().filesTotal, 1000u);
    EXPECT_EQ(seen.back().Percent(), 100.0);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].bytesDone, seen[i - 1].bytesDone);

    struct Case {
      client::Result result;
      int code;
      std::wstring reply;
    };
    const Case cases[] = {
        {installer.Move(dir / L"missing", dir / L"x"), ERROR_FILE_NOT_FOUND,
         L"FAILURE:  errCode 2 from attempted move"},
        {installer.MakeDirectory(dir / L"dst"), -1, L"FAILURE:  errCode -1 from create directory"},
        {installer.Send(L"Bogus"), ERROR_INVALID_PARAMETER, L"FAILURE:  Unrecognized request \"Bogus\""},
        {installer.Delete(dir / L"dst\\d0\\f0"), 0, L"SUCCEEDED"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(harness::Narrow(c.reply));
      EXPECT_EQ(c.result.code, c.code);
      EXPECT_EQ(c.result.reply, c.reply);
      EXPECT_FALSE(c.result.message.empty());
      EXPECT_EQ(c.result.message.find(L'\n'), std::wstring::npos);
    }
    // A stop asked for before a call keeps it from starting: nothing is sent.
    std::stop_source stopped;
    stopped.request_stop();
    client::Result refused = installer.DeleteTree(dir / L"dst", {}, stopped.get_token());
    EXPECT_EQ(refused.code, ERROR_CANCELLED);
    EXPECT_EQ(refused.reply, L"");
    EXPECT_TRUE(harness::FileExists(dir / L"dst"));
  }
  EXPECT_EQ(WaitForExit(helperId), 0u) << "the destructor disconnects, and the helper ends";
}

// A Cancel button on the UI thread stops a copy that runs on a worker thread.
TEST(ClientApi, AStopFromAnotherThreadCancelsACopy) {
  TempDir dir;
  MakeTree(dir / L"src", 80, 50);
  client::Installer installer;
  ASSERT_TRUE(installer.Start(Options(harness::HelperPath())).ok());
  std::stop_source cancel;
  win32::UniqueHandle firstProgress(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  client::Result copied;
  std::thread worker([&] {
    copied = installer.Copy(
        dir / L"src", dir / L"dst", [&](const client::Progress&) { SetEvent(firstProgress.get()); },
        cancel.get_token());
  });
  ASSERT_EQ(WaitForSingleObject(firstProgress.get(), 30000), WAIT_OBJECT_0);
  cancel.request_stop();
  worker.join();
  EXPECT_EQ(copied.code, ERROR_CANCELLED);
  EXPECT_EQ(copied.reply, L"FAILURE:  errCode 1223 from attempted copy");
  EXPECT_FALSE(copied.message.empty());
  EXPECT_TRUE(installer.MakeDirectory(dir / L"after").ok()) << "the session goes on";
}

// A helper of the plain protocol: the opt-in is refused, every call works and reports no
// progress, and a stop keeps the next call from being sent.
TEST(ClientApi, AnOldHelperServesEveryCallWithoutProgress) {
  TempDir dir;
  const std::wstring log = dir / L"requests.log";
  DWORD helperId = 0;
  {
    client::Installer installer;
    client::Result started = installer.Start(Options(client::PathBesideProgram(L"old_helper.exe"), log));
    ASSERT_TRUE(started.ok()) << harness::Narrow(started.message);
    EXPECT_FALSE(installer.extended());
    helperId = installer.helperProcessId();
    int reports = 0;
    EXPECT_TRUE(installer.Copy(L"C:\\a b", L"C:\\c", [&](const client::Progress&) { ++reports; }).ok());
    EXPECT_EQ(reports, 0);
    EXPECT_TRUE(installer.SetSystemPath(L"C:\\x;C:\\Program Files\\y").ok());
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(installer.DeleteTree(L"C:\\never", {}, stop.get_token()).code, ERROR_CANCELLED);
  }
  EXPECT_EQ(WaitForExit(helperId), 0u);
  EXPECT_EQ(ReadAll(log),
            "ExtendedProtocol\n"
            "Copy \"C:\\a b\" C:\\c\n"
            "SetPathEnvVar \"C:\\x;C:\\Program Files\\y\"\n"
            "Disconnect\n");
}

// Whatever a helper answers, only "SUCCEEDED" is success: a failure reply whose code reads as 0
// and a reply that is neither are failures (the stand-in answers "Reply TEXT" with TEXT).
TEST(ClientApi, OnlySucceededReadsAsSuccess) {
  TempDir dir;
  client::Installer installer;
  ASSERT_TRUE(installer.Start(Options(client::PathBesideProgram(L"old_helper.exe"), dir / L"requests.log")).ok());
  const struct {
    const wchar_t* reply;
    int code;
  } kReplies[] = {{L"SUCCEEDED", 0},
                  {L"FAILURE:  errCode 5 from Copy", ERROR_ACCESS_DENIED},
                  {L"FAILURE:  errCode 0 from Copy", ERROR_FUNCTION_FAILED},
                  {L"FAILURE:  errCode -0", ERROR_FUNCTION_FAILED},
                  {L"SUCCEEDED ", ERROR_INVALID_PARAMETER},
                  {L"", ERROR_INVALID_PARAMETER}};
  for (const auto& r : kReplies) {
    SCOPED_TRACE(harness::Narrow(r.reply));
    client::Result result = installer.Send(std::wstring(L"Reply ") + r.reply);
    EXPECT_EQ(result.code, r.code);
    EXPECT_EQ(result.origin, client::Origin::Helper);
    EXPECT_EQ(result.reply, r.reply);
  }
}

// With the check on, a helper that its user could change is not started: here the build tree,
// which under Wine the user owns (every file does; the access lists cannot be set). The refusal
// names the path and the account; nothing is started.
TEST(ClientApi, AHelperThatOthersCouldChangeIsNotStarted) {
  client::InstallerOptions options = Options(harness::HelperPath());
  options.checkLocation = true;
  client::Installer installer;
  client::Result refused = installer.Start(options);
  EXPECT_EQ(refused.code, ERROR_ACCESS_DENIED);
  EXPECT_EQ(refused.reply, L"");
  EXPECT_NE(refused.message.find(L"TarnwickPluginInstaller.exe: "), std::wstring::npos)
      << harness::Narrow(refused.message);
  EXPECT_NE(refused.message.find(L" owns it"), std::wstring::npos) << harness::Narrow(refused.message);
  EXPECT_EQ(installer.helperProcessId(), 0u);
  EXPECT_FALSE(installer.extended());
}

// A relative helper path means the file in the current directory, for the location check and for
// the start alike: the check judges that one full path and the start runs it, with no search that
// could pick the helper beside the program instead.
TEST(ClientApi, ARelativeHelperPathIsJudgedAndStartedAsOneFullPath) {
  TempDir dir;
  const std::wstring copy = dir / L"TarnwickPluginInstaller.exe";
  ASSERT_TRUE(CopyFileW(harness::HelperPath().c_str(), copy.c_str(), TRUE));
  wchar_t saved[MAX_PATH];
  ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, saved), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(dir.path().c_str()));
  client::InstallerOptions options;
  options.helperPath = L"TarnwickPluginInstaller.exe";
  client::Installer checked;
  client::Result refused = checked.Start(options);  // a folder its user owns: refused
  options.checkLocation = false;
  client::Installer installer;
  client::Result started = installer.Start(options);
  SetCurrentDirectoryW(saved);

  EXPECT_EQ(refused.code, ERROR_ACCESS_DENIED);
  EXPECT_EQ(refused.message.rfind(copy + L":", 0), 0u) << harness::Narrow(refused.message);
  ASSERT_TRUE(started.ok()) << harness::Narrow(started.message);
  win32::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, installer.helperProcessId()));
  wchar_t image[MAX_PATH * 2];
  DWORD size = MAX_PATH * 2;
  ASSERT_TRUE(process && QueryFullProcessImageNameW(process.get(), 0, image, &size));
  EXPECT_EQ(CompareStringOrdinal(image, static_cast<int>(size), copy.c_str(), static_cast<int>(copy.size()), TRUE),
            CSTR_EQUAL)
      << harness::Narrow(image);
}

// A helper started plainly gets the application's standard handles and no other of its handles:
// an inheritable one (here an event) does not reach it. The probe stands in for the helper and
// resets the event where it has it; a start that inherits everything shows that it would.
TEST(ClientApi, APlainStartPassesTheStandardHandlesAlone) {
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  win32::UniqueHandle event(CreateEventW(&inheritable, TRUE, TRUE, nullptr));
  ASSERT_TRUE(event);
  const std::wstring probe = client::PathBesideProgram(L"handle_probe.exe");
  const std::wstring value = std::to_wstring(reinterpret_cast<ULONG_PTR>(event.get()));
  auto exitCodeOf = [](const win32::UniqueHandle& process) {
    DWORD code = 99;
    if (WaitForSingleObject(process.get(), 30000) == WAIT_OBJECT_0) GetExitCodeProcess(process.get(), &code);
    return code;
  };
  {
    std::wstring commandLine = L"\"" + probe + L"\" " + value;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(
        CreateProcessW(probe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    win32::UniqueHandle thread(pi.hThread), process(pi.hProcess);
    ASSERT_EQ(exitCodeOf(process), 1u) << "the probe does not see an inherited event";
    ASSERT_EQ(WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the probe reset another event";
  }
  ASSERT_TRUE(SetEvent(event.get()));
  win32::UniqueHandle process;
  DWORD id = 0;
  ASSERT_EQ(client::StartHelperProcess(probe, value, /*elevated*/ false, process, id), 0u);
  EXPECT_EQ(exitCodeOf(process), 0u) << "the application's event reached the helper";
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
}

// No call is ever answered by another call's reply. A callback that throws stops its copy and the
// exception reaches the caller; a time-out cancels its call; "Cancel" and "Disconnect" are refused
// rather than waited on; a helper that dies ends the session. After each, the next call gets its
// own answer, checked on the disk.
TEST(ClientApi, WhateverEndsACallEarlyNoLaterCallReadsItsReply) {
  TempDir dir;
  MakeTree(dir / L"src", 60, 50);
  client::InstallerOptions options = Options(harness::HelperPath());
  client::Installer installer;
  ASSERT_TRUE(installer.Start(options).ok());

  struct Thrown {};
  bool caught = false;
  try {
    (void)installer.Copy(dir / L"src", dir / L"thrown", [](const client::Progress&) { throw Thrown{}; });
  } catch (const Thrown&) {
    caught = true;
  }
  EXPECT_TRUE(caught) << "the callback's exception did not reach the caller";
  client::Result removed = installer.DeleteTree(dir / L"thrown");
  EXPECT_TRUE(removed.ok()) << harness::Narrow(removed.reply);
  EXPECT_EQ(removed.reply, L"SUCCEEDED");
  EXPECT_FALSE(harness::FileExists(dir / L"thrown")) << "SUCCEEDED with the tree still there";

  for (const wchar_t* unanswered : {L"Cancel", L"Disconnect"}) {
    client::Result refused = installer.Send(unanswered);
    EXPECT_EQ(refused.code, ERROR_NOT_SUPPORTED);
    EXPECT_EQ(refused.origin, client::Origin::Library);
    EXPECT_EQ(refused.reply, L"");
  }
  client::Result unknown = installer.Send(L"Bogus");
  EXPECT_EQ(unknown.origin, client::Origin::Helper);
  EXPECT_EQ(unknown.reply, L"FAILURE:  Unrecognized request \"Bogus\"");

  // An Installer moves like any value: into a container, and on with its session.
  std::vector<client::Installer> installers;
  installers.push_back(std::move(installer));
  client::Installer& moved = installers.back();
  EXPECT_TRUE(moved.MakeDirectory(dir / L"after move").ok());
  EXPECT_TRUE(harness::FileExists(dir / L"after move"));

  // The helper gone in the middle of a copy: that call says so, and every later one fails with
  // ERROR_INVALID_HANDLE instead of reading anything.
  win32::UniqueHandle helper(OpenProcess(PROCESS_TERMINATE, FALSE, moved.helperProcessId()));
  ASSERT_TRUE(helper);
  client::Result broken =
      moved.Copy(dir / L"src", dir / L"broken", [&](const client::Progress&) { TerminateProcess(helper.get(), 9); });
  EXPECT_EQ(broken.origin, client::Origin::Transport) << broken.code;
  client::Result later = moved.MakeDirectory(dir / L"never");
  EXPECT_EQ(later.code, ERROR_INVALID_HANDLE);
  EXPECT_EQ(later.origin, client::Origin::Transport);
  EXPECT_FALSE(harness::FileExists(dir / L"never"));
}

// A call given a time limit that the work outlasts: cancelled, read to its end, ERROR_TIMEOUT;
// the session goes on with its next call answered by its own reply.
TEST(ClientApi, ACallPastItsTimeLimitIsCancelledAndTheSessionGoesOn) {
  TempDir dir;
  MakeTree(dir / L"src", 80, 50);
  client::InstallerOptions options = Options(harness::HelperPath());
  options.callTimeoutMs = 150;
  client::Installer installer;
  ASSERT_TRUE(installer.Start(options).ok());
  client::Result late = installer.Copy(dir / L"src", dir / L"dst");
  EXPECT_EQ(late.code, ERROR_TIMEOUT);
  EXPECT_EQ(late.origin, client::Origin::Transport);
  EXPECT_EQ(late.reply, L"FAILURE:  errCode 1223 from attempted copy");
  client::Result next = installer.MakeDirectory(dir / L"next");
  EXPECT_EQ(next.reply, L"SUCCEEDED");
  EXPECT_TRUE(harness::FileExists(dir / L"next"));
}
