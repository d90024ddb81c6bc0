#include "helper_launch.h"

#include <shellapi.h>

#include <algorithm>
#include <iterator>

#include "plugin_installer/client.h"
#include "win32/last_error.h"
#include "win32/late_bound.h"

namespace plugin_installer {

namespace {

// While the helper's pipe is busy, the longest single wait for it, so that a helper that has
// ended is noticed soon.
constexpr ULONGLONG kBusyWaitMs = 100;

}  // namespace

std::wstring QuoteWord(const std::wstring& word) {
  if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) return word;
  std::wstring quoted = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < word.size() && word[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == word.size()) {
      // Doubled, so that the closing quote stays a quote.
      quoted.append(backslashes * 2, L'\\');
      break;
    }
    if (word[i] == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    quoted += word[i];
  }
  quoted += L'"';
  return quoted;
}

std::wstring MakeRequest(const std::wstring& command, const std::vector<std::wstring>& args) {
  std::wstring request = command;
  for (const std::wstring& arg : args) {
    request += L' ';
    request += QuoteWord(arg);
  }
  return request;
}

std::wstring MakeSessionName() {
  std::wstring random = win32::RandomHex(protocol::SessionRandomDigits / 2);
  return random.empty() ? random : std::to_wstring(GetCurrentProcessId()) + L'.' + random;
}

std::wstring SessionPipeName(const std::wstring& session) { return std::wstring(kPipeName) + L'.' + session; }

DWORD OpenHelperPipe(const std::wstring& session, DWORD serverId, HANDLE serverProcess, DWORD timeoutMs, DWORD flags,
                     win32::UniqueHandle& pipe, DWORD& foreignId) {
  pipe.reset();
  foreignId = 0;
  // The session's own name first; the well-known one too, where a helper that does not know the
  // session word has made it (that one's server is checked all the same).
  std::vector<std::wstring> names;
  if (!session.empty()) names.push_back(SessionPipeName(session));
  names.push_back(kPipeName);
  // Connections to other servers stay open while we retry, so that the platform cannot hand us
  // the same instance again (a helper disconnects a refused client itself); they close on return.
  constexpr std::size_t kMaxKept = 64;
  std::vector<win32::UniqueHandle> foreign;
  ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    if (serverProcess && WaitForSingleObject(serverProcess, 0) == WAIT_OBJECT_0) return kHelperEnded;
    DWORD e = ERROR_FILE_NOT_FOUND;
    const wchar_t* busy = nullptr;
    for (const std::wstring& name : names) {
      // Identification only: a server that is not our helper cannot act as us.
      win32::UniqueHandle h(CreateFileW(name.c_str(), kClientAccess, 0, nullptr, OPEN_EXISTING,
                                        flags | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
      DWORD error = h ? 0 : win32::LastError();
      if (h) {
        ULONG id = 0;
        if (serverId == 0 || (GetNamedPipeServerProcessId(h.get(), &id) && id == serverId)) {
          DWORD mode = PIPE_READMODE_MESSAGE;
          if (!SetNamedPipeHandleState(h.get(), &mode, nullptr, nullptr)) return win32::LastError();
          pipe = std::move(h);
          return 0;
        }
        foreignId = id;
        if (foreign.size() == kMaxKept) foreign.erase(foreign.begin());
        foreign.push_back(std::move(h));
        error = ERROR_PIPE_BUSY;
      }
      if (error == ERROR_PIPE_BUSY && !busy) busy = name.c_str();
      if (error != ERROR_FILE_NOT_FOUND && e == ERROR_FILE_NOT_FOUND) e = error;
    }
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) return e;
    if (busy) {
      WaitNamedPipeW(busy, static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, kBusyWaitMs)));
    } else if (e == ERROR_FILE_NOT_FOUND) {
      Sleep(1);  // not created yet
    } else {
      return e;
    }
  }
}

ChildStartup::ChildStartup(bool standard, HANDLE parent) : parent_(parent) {
  info_.StartupInfo.cb = sizeof(STARTUPINFOW);
  if (standard) {
    STARTUPINFOW& si = info_.StartupInfo;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // Only inheritable handles may stand in the list, each once. A process given another
    // parent inherits from that parent's table, where ours mean nothing: there the standard
    // handles are inherited as the platform passes them, without a list (the tests' stand-in
    // parents only).
    inheritAll_ = parent_ != nullptr;
    for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
      if (parent_) break;
      DWORD flags = 0;
      if (!h || h == INVALID_HANDLE_VALUE || !GetHandleInformation(h, &flags) || !(flags & HANDLE_FLAG_INHERIT))
        continue;
      if (std::find(inherited_.begin(), inherited_.end(), h) == inherited_.end()) inherited_.push_back(h);
    }
  }
  const DWORD count = (parent_ ? 1 : 0) + (inherited_.empty() ? 0 : 1);
  if (count == 0) return;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, count, 0, &size);
  storage_.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  if (!InitializeProcThreadAttributeList(list, count, 0, &size)) {
    inherited_.clear();  // no list to limit them with: none is inherited
    return;
  }
  info_.lpAttributeList = list;
  info_.StartupInfo.cb = sizeof(STARTUPINFOEXW);
  if (parent_) {
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &parent_, sizeof(parent_), nullptr,
                              nullptr);
  }
  if (!inherited_.empty() && !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited_.data(),
                                                        inherited_.size() * sizeof(HANDLE), nullptr, nullptr)) {
    inherited_.clear();
  }
}

ChildStartup::~ChildStartup() {
  if (info_.lpAttributeList) DeleteProcThreadAttributeList(info_.lpAttributeList);
}

DWORD StartHelperProcess(const std::wstring& exePath, const std::wstring& arguments, bool elevated,
                         win32::UniqueHandle& process, DWORD& processId) {
  if (elevated) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = exePath.c_str();
    info.lpParameters = arguments.c_str();
    info.nShow = SW_HIDE;
    // Bound late from the system directory: a client that runs elevated loads no shell32
    // dependency planted beside it.
    if (!win32::ShellExecuteWithInfo(&info)) return win32::LastError();
    if (!info.hProcess) return ERROR_INVALID_HANDLE;
    process.reset(info.hProcess);
    processId = GetProcessId(info.hProcess);
    return 0;
  }
  std::wstring commandLine = L"\"" + exePath + L"\"";
  if (!arguments.empty()) commandLine += L" " + arguments;
  ChildStartup startup(/*standard*/ true);
  PROCESS_INFORMATION pi{};
  // The program named, and no other: without it the platform would search for the first word.
  if (!CreateProcessW(exePath.c_str(), commandLine.data(), nullptr, nullptr, startup.inherit(), startup.flags(),
                      nullptr, nullptr, startup.info(), &pi)) {
    return win32::LastError();
  }
  win32::UniqueHandle thread(pi.hThread);
  process.reset(pi.hProcess);
  processId = pi.dwProcessId;
  return 0;
}

std::wstring ReplyText(const std::vector<unsigned char>& raw) {
  std::wstring text;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    wchar_t c = static_cast<wchar_t>(raw[i] | (raw[i + 1] << 8));
    if (c == L'\0') break;
    text += c;
  }
  return text;
}

DWORD MakeFullHelperPath(const std::wstring& path, std::wstring& full) {
  DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return win32::LastError();
  full.assign(needed, L'\0');
  DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0) return win32::LastError();
  if (length >= needed) return ERROR_FILENAME_EXCED_RANGE;  // the current directory changed in between
  full.resize(length);
  return 0;
}

std::wstring PathBesideProgram(const std::wstring& fileName) {
  wchar_t self[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  std::wstring path(self, n);
  std::size_t slash = path.find_last_of(L"\\/");
  path.resize(slash == std::wstring::npos ? 0 : slash + 1);
  return path + fileName;
}

}  // namespace plugin_installer
