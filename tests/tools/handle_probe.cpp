// Tells whether an event of the process that started it reached it: resets the event whose
// handle value is on its command line, and exits 1 when that worked (the value is an event here),
// 0 when it did not. The starter sees the reset on its side too.
//   handle_probe VALUE
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::wcstoul(argv[1], nullptr, 10)));
  return ResetEvent(h) ? 1 : 0;
}
