#include <windows.h>

#include "entry/entry.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) { return RunProgram(commandLine); }
