#include <windows.h>

#include "entry/entry.h"
#include "win32/dependent_load.h"
#include "win32/late_bound.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
  // Before anything can load a DLL: nothing planted beside the helper or in its current
  // directory may run with its rights.
  win32::RestrictDllSearch();
  return RunProgram(commandLine);
}
