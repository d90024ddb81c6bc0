// Platform operations on their own, as peers for the helper and to attribute its time:
//   tree_tool shcopy FROM TO         copies the directory FROM to TO with SHFileOperationW(FO_COPY)
//   tree_tool copyfiles FROM TO      copies the files directly in FROM into the new directory TO
//   tree_tool copythreads N FROM TO  the reference: a plain walk of FROM (its directories made
//                                    under TO), then every file copied with CopyFileW on N threads
//                                    with CopyFileW, one after the other, and prints the seconds
//   tree_tool deletemissing PATH N   N times GetFileAttributesW + DeleteFileW on a missing PATH (the
//                                    platform calls behind "Delete" of a missing file); prints
//                                    microseconds per pair
//   tree_tool walkdelete DIR         deletes the tree DIR by a plain walk by hand (FindFirstFileW,
//                                    DeleteFileW, RemoveDirectoryW on paths): what a tree delete costs
//                                    without handles
//   tree_tool deletethreads N DIR    the reference for a tree delete: a plain walk of DIR, then its
//                                    files deleted with DeleteFileW on N threads, then its directories
//   tree_tool startcalls N           N times the calls the helper makes before its pipe exists, beyond
//                                    loading its DLLs: CommandLineToArgvW, two OutputDebugStringW (no
//                                    debugger attached), a process snapshot walk to find the parent,
//                                    OpenProcess and two GetProcessTimes; prints milliseconds per set
// Exits with 0 on success.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "win32/unique.h"

namespace {

double Now() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

int ShellCopy(const wchar_t* source, const wchar_t* target) {
  // Both lists end in two NULs: the string's own and the one c_str adds.
  std::wstring from = source;
  from.push_back(L'\0');
  std::wstring to = target;
  to.push_back(L'\0');

  SHFILEOPSTRUCTW operation{};
  operation.wFunc = FO_COPY;
  operation.pFrom = from.c_str();
  operation.pTo = to.c_str();
  // No prompts, no progress window, no undo: the same quiet run the helper does.
  operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR | FOF_NOERRORUI;
  int result = SHFileOperationW(&operation);
  if (result == 0 && operation.fAnyOperationsAborted) result = ERROR_CANCELLED;
  return result;
}

int CopyFiles(const std::wstring& source, const std::wstring& target) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW entry;
  win32::UniqueFind find(FindFirstFileW((source + L"\\*").c_str(), &entry));
  if (!find) return static_cast<int>(GetLastError());
  do {
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(entry.cFileName);
  } while (FindNextFileW(find.get(), &entry));
  find.reset();

  double start = Now();
  if (!CreateDirectoryW(target.c_str(), nullptr)) return static_cast<int>(GetLastError());
  for (const std::wstring& name : names) {
    if (!CopyFileW((source + L"\\" + name).c_str(), (target + L"\\" + name).c_str(), FALSE)) {
      return static_cast<int>(GetLastError());
    }
  }
  std::printf("sample copyfiles_s %.9g\n", Now() - start);
  return 0;
}

// Lists the tree below top breadth first, by names relative to it ("\\a", "\\a\\f.txt"): its
// directories, the top itself first as "", parents before children, and its files.
void ListTree(const std::wstring& top, std::vector<std::wstring>& directories, std::vector<std::wstring>& files) {
  directories.assign(1, std::wstring());
  for (std::size_t i = 0; i < directories.size(); ++i) {
    const std::wstring dir = directories[i];  // a copy: the vector grows below
    WIN32_FIND_DATAW entry;
    win32::UniqueFind find(FindFirstFileExW((top + dir + L"\\*").c_str(), FindExInfoBasic, &entry,
                                            FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
    for (BOOL found = find ? TRUE : FALSE; found; found = FindNextFileW(find.get(), &entry)) {
      std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? directories : files).push_back(dir + L"\\" + name);
    }
  }
}

// Calls step(i) for every i below count on `threads` threads, each taking the next i from one
// shared counter. The last error of a step that returned FALSE, or 0.
template <typename Step>
DWORD ForEachOnThreads(long threads, std::size_t count, Step step) {
  std::atomic<std::size_t> next{0};
  std::atomic<DWORD> failure{0};
  auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      if (!step(i)) failure = GetLastError();
    }
  };
  std::vector<std::thread> pool;
  for (long t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  return failure;
}

// What the platform alone can do with a tree: list it all, make the target's directories, then
// copy the files on `threads` threads taking the next file from one shared counter. Timed from
// the walk's start to the last copy's end.
int CopyThreads(long threads, const std::wstring& source, const std::wstring& target) {
  double start = Now();
  std::vector<std::wstring> directories, files;
  ListTree(source, directories, files);
  for (const std::wstring& dir : directories) {  // parents first
    if (!CreateDirectoryW((target + dir).c_str(), nullptr)) return static_cast<int>(GetLastError());
  }
  DWORD failure = ForEachOnThreads(threads, files.size(), [&](std::size_t i) {
    return CopyFileW((source + files[i]).c_str(), (target + files[i]).c_str(), FALSE);
  });
  if (failure) return static_cast<int>(failure);
  std::printf("sample copythreads_s %.9g\n", Now() - start);
  return 0;
}

// What the platform alone can do with a tree delete on `threads` threads: list it all, then delete
// the files with DeleteFileW taking the next from one shared counter, then the directories, deepest
// first. Timed from the walk's start to the last removal.
int DeleteThreads(long threads, const std::wstring& top) {
  double start = Now();
  std::vector<std::wstring> directories, files;
  ListTree(top, directories, files);
  DWORD failure =
      ForEachOnThreads(threads, files.size(), [&](std::size_t i) { return DeleteFileW((top + files[i]).c_str()); });
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {  // children before parents
    if (!RemoveDirectoryW((top + *it).c_str())) failure = GetLastError();
  }
  if (failure) return static_cast<int>(failure);
  std::printf("sample deletethreads_s %.9g\n", Now() - start);
  return 0;
}

int DeleteMissing(const wchar_t* path, long count) {
  double start = Now();
  for (long i = 0; i < count; ++i) {
    if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES || DeleteFileW(path)) return 1;
  }
  std::printf("sample deletemissing_us %.9g\n", (Now() - start) * 1e6 / static_cast<double>(count));
  return 0;
}

int WalkDelete(const std::wstring& dir) {
  int result = 0;
  WIN32_FIND_DATAW entry;
  win32::UniqueFind find(FindFirstFileW((dir + L"\\*").c_str(), &entry));
  if (find) {
    do {
      std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = dir + L"\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      int code = 0;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        code = WalkDelete(child);
      } else if (!DeleteFileW(child.c_str())) {
        code = static_cast<int>(GetLastError());
      }
      if (result == 0) result = code;
    } while (FindNextFileW(find.get(), &entry));
    find.reset();
  }
  if (!RemoveDirectoryW(dir.c_str()) && result == 0) result = static_cast<int>(GetLastError());
  return result;
}

int StartCalls(long count) {
  double start = Now();
  for (long i = 0; i < count; ++i) {
    int words = 0;
    win32::UniqueLocal<LPWSTR*> list(CommandLineToArgvW(L"", &words));
    OutputDebugStringW(L"TarnwickPluginInstaller command line:  \"\"\n");
    OutputDebugStringW(L"argc = 1\n");
    win32::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return 1;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    DWORD self = GetCurrentProcessId(), parent = 0;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
      if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    }
    snapshot.reset();
    win32::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, parent));
    FILETIME created, exited, kernel, user;
    if (process) GetProcessTimes(process.get(), &created, &exited, &kernel, &user);
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  }
  std::printf("sample startcalls_ms %.9g\n", (Now() - start) * 1e3 / static_cast<double>(count));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && std::wcscmp(argv[1], L"shcopy") == 0) return ShellCopy(argv[2], argv[3]);
  if (argc == 4 && std::wcscmp(argv[1], L"copyfiles") == 0) return CopyFiles(argv[2], argv[3]);
  if (argc == 5 && std::wcscmp(argv[1], L"copythreads") == 0) {
    return CopyThreads(std::wcstol(argv[2], nullptr, 10), argv[3], argv[4]);
  }
  if (argc == 4 && std::wcscmp(argv[1], L"deletemissing") == 0) {
    return DeleteMissing(argv[2], std::wcstol(argv[3], nullptr, 10));
  }
  if (argc == 3 && std::wcscmp(argv[1], L"startcalls") == 0) return StartCalls(std::wcstol(argv[2], nullptr, 10));
  if (argc == 3 && std::wcscmp(argv[1], L"walkdelete") == 0) return WalkDelete(argv[2]);
  if (argc == 4 && std::wcscmp(argv[1], L"deletethreads") == 0) {
    return DeleteThreads(std::wcstol(argv[2], nullptr, 10), argv[3]);
  }
  std::fwprintf(
      stderr,
      L"usage: tree_tool shcopy FROM TO | copyfiles FROM TO | copythreads N FROM TO | deletemissing PATH COUNT | "
      L"startcalls COUNT | "
      L"walkdelete DIR | deletethreads N DIR\n");
  return 2;
}
