// Loads shell32.dll by its full system path, as the helper's word split may, optionally after
// the helper's own start-up restriction of the DLL search. Exits 0 when the load worked.
//   dll_probe [--restrict]
#include <windows.h>

#include <cwchar>

#include "win32/late_bound.h"

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wcscmp(argv[1], L"--restrict") == 0 && !win32::RestrictDllSearch()) return 2;
  wchar_t path[MAX_PATH];
  UINT n = GetSystemDirectoryW(path, MAX_PATH);
  if (n == 0 || n + 12 >= MAX_PATH) return 3;
  std::wcscpy(path + n, L"\\shell32.dll");
  return LoadLibraryW(path) ? 0 : 1;
}
