// The program's course: trace the command line, scan the options, run the chosen mode.
#pragma once

// Runs the whole program for the command line that wWinMain received (without the program's
// own name; may be null) and returns the exit code.
int RunProgram(const wchar_t* commandLine);
