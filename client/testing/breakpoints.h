// A small debugger tool: tells when a debuggee's first call of one imported function has returned.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace plugin_installer {

// Two one-shot breakpoints: one on the function's entry, found through the debuggee's import
// table, then one on the address that the call returns to. x86 only; elsewhere Arm finds nothing.
class ReturnBreakpoint {
 public:
  // At the loader's breakpoint, once the imports are bound. False when the debuggee does not
  // import the function or the breakpoint cannot be written; `why` then says which, with the
  // failing call's error.
  bool Arm(HANDLE process, const void* imageBase, const char* function, std::string& why);
  // For each breakpoint event of the debuggee. True when the breakpoint was ours: the thread has
  // been set back to run the original instruction, and `returned` tells whether the watched call
  // has just returned.
  bool OnBreakpoint(HANDLE process, DWORD threadId, const void* address, bool& returned);

 private:
  DWORD_PTR entry_ = 0;  // addresses in the debuggee
  BYTE entryByte_ = 0;
  DWORD_PTR back_ = 0;
  BYTE backByte_ = 0;
};

// A one-shot stand-in for a stdcall function of a system DLL, which the debuggee maps where this
// process does: the debuggee's first call of it returns `result` at once, without running it, and
// its arguments are kept. x86 only; elsewhere Arm finds nothing.
class StandInBreakpoint {
 public:
  // At the loader's breakpoint, with the function's address in this process. False when the
  // debuggee's code there is not the same (the DLL lies elsewhere) or cannot be patched.
  bool Arm(HANDLE process, const void* function, unsigned argumentCount, DWORD result);
  // For each breakpoint event of the debuggee. True when the breakpoint was ours: the call has
  // returned to its caller, and `arguments` holds what it was passed.
  bool OnBreakpoint(HANDLE process, DWORD threadId, const void* address, std::vector<DWORD>& arguments);

 private:
  DWORD_PTR entry_ = 0;
  BYTE entryByte_ = 0;
  unsigned argumentCount_ = 0;
  DWORD result_ = 0;
};

}  // namespace plugin_installer
