#include <windows.h>

#include "entry/entry.h"
#include "win32/dependent_load.h"
#include "win32/late_bound.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
  // Before anything can load a DLL: nothing planted beside the helper or in its current
  // directory may run with its rights.
  win32::RestrictDllSearch();
  // Before any file work: the platform no longer follows links that ordinary users made, where it
  // offers that. Its answer changes nothing: the helper's own checks hold either way.
  win32::EnforceRedirectionTrust();
  return RunProgram(commandLine);
}
