#include "support/unix_side.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "support/files.h"
#include "win32/text.h"
#include "win32/unique.h"

namespace support {

int RunUnixShell(const std::string& command) {
  // Wine starts Unix programs directly but reports no exit code for them: the command leaves
  // its status in a marker file, and the wait is for that file.
  // Its name is this program's alone: programs in other Wine prefixes share the Unix /tmp and
  // may have the same process id.
  static int counter = 0;
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  std::string marker = "/tmp/pi_unix_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(now.QuadPart) +
                       "_" + std::to_string(counter++);
  std::wstring line = L"/bin/sh -c \"(" + win32::Widen(command) + L") </dev/null >/dev/null 2>&1; echo $? > " +
                      win32::Widen(marker) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // For a Unix program Wine gives no handles back: what it leaves in PROCESS_INFORMATION is not
  // ours to close (measured: hProcess 0, hThread a stale stack value that may equal a live handle
  // of this process, a thread's among them).
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  std::wstring markerPath = L"Z:" + win32::Widen(marker);  // Z: is the Unix root
  for (int waited = 0; waited < 3000; ++waited) {
    std::string status;
    if (ReadBytes(markerPath, status) && !status.empty() && status.back() == '\n') {
      DeleteFileW(markerPath.c_str());
      return std::atoi(status.c_str());
    }
    Sleep(10);
  }
  return -1;
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string UnixPath(const std::wstring& path) {
  using Convert = char*(CDECL*)(LPCWSTR);
  static Convert convert = reinterpret_cast<Convert>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!convert) return std::string();
  win32::UniqueHeap unix(convert(path.c_str()));  // Wine's process heap holds it
  if (!unix) return std::string();
  return static_cast<const char*>(unix.get());
}

bool StartUnixPython(const std::wstring& script, const std::vector<std::wstring>& args) {
  std::string command = "python3 ";
  command += ShellQuote(UnixPath(script));
  for (const std::wstring& arg : args) {
    std::string unix = UnixPath(arg);
    command += ' ';
    command += ShellQuote(unix.empty() || arg.find(L'\\') == std::wstring::npos ? win32::Narrow(arg) : unix);
  }
  command += " &";
  return RunUnixShell(command) == 0;
}

bool MakeUnixHardLink(const std::wstring& link, const std::wstring& target) {
  std::string from = UnixPath(link), to = UnixPath(target);
  return !from.empty() && !to.empty() && RunUnixShell("ln " + ShellQuote(to) + " " + ShellQuote(from)) == 0;
}

bool MakeUnixLink(const std::wstring& link, const std::wstring& target) {
  std::string from = UnixPath(link), to = UnixPath(target);
  if (from.empty() || to.empty()) return false;
  // A link left dangling (under Wine a Move through a link moves what it points to) is made
  // again; anything else already there makes ln fail, as it should.
  return RunUnixShell("if [ -L " + ShellQuote(from) + " ] && [ ! -e " + ShellQuote(from) + " ]; then rm -f " +
                      ShellQuote(from) + "; fi; ln -s " + ShellQuote(to) + " " + ShellQuote(from)) == 0;
}

MappedDrive::MappedDrive(const std::string& unixFolder) {
  char prefix[1024];
  DWORD n = GetEnvironmentVariableA("WINEPREFIX", prefix, sizeof(prefix));
  if (n == 0 || n >= sizeof(prefix)) {
    why_ = "WINEPREFIX is not set (not under Wine)";
    return;
  }
  DWORD used = GetLogicalDrives();
  for (wchar_t c = L'y'; c >= L'm'; --c) {
    if (!(used & (1u << (c - L'a')))) {
      letter_ = c;
      break;
    }
  }
  if (!letter_) {
    why_ = "no free drive letter";
    return;
  }
  link_ = std::string(prefix, n) + "/dosdevices/" + static_cast<char>(letter_) + ":";
  int rc = RunUnixShell("ln -sfn " + ShellQuote(unixFolder) + " " + ShellQuote(link_));
  if (rc != 0) {
    why_ = "could not link " + link_ + " (exit " + std::to_string(rc) + ")";
    return;
  }
  ready_ = true;
}

MappedDrive::~MappedDrive() {
  if (ready_) RunUnixShell("rm -f " + ShellQuote(link_));
}

SmallDrive::SmallDrive() {
  // Its own name: programs in other Wine prefixes share the Unix /tmp.
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  mount_ = "/tmp/pi_small_drive_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(now.QuadPart);
  int rc = RunUnixShell("mkdir -p " + mount_ + " && mount -t tmpfs -o size=1m tmpfs " + mount_);
  if (rc != 0) {
    why_ = "mount -t tmpfs failed (exit " + std::to_string(rc) + "): needs root with CAP_SYS_ADMIN";
    RunUnixShell("rmdir " + mount_);
    return;
  }
  mounted_ = true;
  drive_ = std::make_unique<MappedDrive>(mount_);
  if (!drive_->ready()) why_ = drive_->why();
}

void SmallDrive::Fill() const {
  for (int i = 0; i < 64; ++i) {
    if (!WriteBytes(root() + L"fill" + std::to_wstring(i), std::string(64 * 1024, 'x'))) return;
  }
}

SmallDrive::~SmallDrive() {
  drive_.reset();
  if (!mounted_) return;
  int rc = RunUnixShell("umount -l " + mount_ + " && rmdir " + mount_);
  if (rc != 0) std::printf("could not remove the small drive at %s (exit %d)\n", mount_.c_str(), rc);
}

}  // namespace support
