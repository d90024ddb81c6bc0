/*
 * Writes one-byte int3 instructions (0xCC) over code in a debugged x86 process and interprets the
 * breakpoint events they raise, so that a debugger learns when an imported function first
 * returned, or answers a call in its place. Both classes are used in the same order: Arm while the
 * debuggee is held, then OnBreakpoint for its breakpoint events, which gives false for addresses
 * that are not its own. A breakpoint serves once, as its remembered address is cleared when it is
 * hit. On other architectures the methods only report failure.
 */
#include "breakpoints.h"

#include <cstring>

#include "win32/unique.h"

namespace plugin_installer {

namespace {

// Addresses in the debuggee are numbers here: they are never dereferenced in this process.
LPCVOID Remote(DWORD_PTR address) {
  return reinterpret_cast<LPCVOID>(address);  // NOLINT(performance-no-int-to-ptr)
}

// A partial read counts as a failure, so callers may use `out` only after true.
bool ReadBytes(HANDLE process, DWORD_PTR address, void* out, std::size_t size) {
  SIZE_T got = 0;
  return ReadProcessMemory(process, Remote(address), out, size, &got) && got == size;
}

// Copies raw bytes, so T must be plain data laid out as the debuggee has it. That is why 32-bit
// headers and DWORD values are read here instead of pointers.
template <class T>
bool ReadRemote(HANDLE process, DWORD_PTR address, T& value) {
  return ReadBytes(process, address, &value, sizeof(T));
}

// Writes one byte of code and returns the byte that was there.
bool Patch(HANDLE process, DWORD_PTR address, BYTE value, BYTE* old) {
  SIZE_T done = 0;
  // The old byte must be read before it is overwritten. Callers that put a byte back pass null, as
  // they have nothing to keep.
  if (old && !ReadRemote(process, address, *old)) return false;
  if (!WriteProcessMemory(process, const_cast<LPVOID>(Remote(address)), &value, 1, &done) || done != 1) return false;
  // Without the flush the processor could still run the instruction as it was before the write.
  FlushInstructionCache(process, Remote(address), 1);
  return true;
}

// The address that the debuggee's import table binds for `function`, or 0.
DWORD_PTR FindImport(HANDLE process, DWORD_PTR base, const char* function) {
  IMAGE_DOS_HEADER dos{};
  IMAGE_NT_HEADERS32 nt{};
  if (!ReadRemote(process, base, dos) || !ReadRemote(process, base + dos.e_lfanew, nt)) return 0;
  // The walk below steps through four-byte thunks, which only the 32-bit image format has.
  if (nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) return 0;
  DWORD imports = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
  const std::size_t nameLength = std::strlen(function) + 1;
  for (DWORD_PTR at = base + imports; imports != 0; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR d{};
    if (!ReadRemote(process, at, d) || d.Name == 0) break;
    // Once the loader has bound the imports, the FirstThunk slots hold addresses and no longer
    // lead to names. The names come from the untouched original table where there is one.
    DWORD names = d.OriginalFirstThunk ? d.OriginalFirstThunk : d.FirstThunk;
    for (DWORD i = 0;; ++i) {
      DWORD thunk = 0;
      if (!ReadRemote(process, base + names + i * sizeof(DWORD), thunk) || thunk == 0) break;
      if (thunk & IMAGE_ORDINAL_FLAG32) continue;
      // IMAGE_IMPORT_BY_NAME: a 16-bit hint, then the name.
      char name[64] = {};
      // The terminating NUL is read and compared too, so "Foo" does not match "FooEx".
      if (nameLength > sizeof(name) || !ReadBytes(process, base + thunk + sizeof(WORD), name, nameLength)) continue;
      if (std::memcmp(name, function, nameLength) != 0) continue;
      DWORD bound = 0;
      // Both tables run in parallel: the name at index 3 has its bound address 12 bytes into
      // FirstThunk's table.
      if (!ReadRemote(process, base + d.FirstThunk + i * sizeof(DWORD), bound)) return 0;
      return bound;
    }
  }
  return 0;
}

}  // namespace

#if defined(_M_IX86) || defined(__i386__)

bool ReturnBreakpoint::Arm(HANDLE process, const void* imageBase, const char* function, std::string& why) {
  // Cleared so that a code found after the search points to a failed read and not to some earlier
  // call. Zero then means that the name is not in the table.
  SetLastError(0);
  entry_ = FindImport(process, reinterpret_cast<DWORD_PTR>(imageBase), function);
  if (!entry_) {
    DWORD code = GetLastError();
    why = std::string("its import of ") + function + " was not found" +
          (code ? " (reading its memory failed, error " + std::to_string(code) + ")" : "");
    return false;
  }
  if (Patch(process, entry_, 0xCC, &entryByte_)) return true;
  why = "the breakpoint on " + std::string(function) + " could not be written, error " + std::to_string(GetLastError());
  entry_ = 0;
  return false;
}

bool ReturnBreakpoint::OnBreakpoint(HANDLE process, DWORD threadId, const void* address, bool& returned) {
  returned = false;
  const DWORD_PTR at = reinterpret_cast<DWORD_PTR>(address);
  // An address of zero is turned away first, because an unset `entry_` or `back_` is zero as well
  // and would match it.
  if (!at || (at != entry_ && at != back_)) return false;
  win32::UniqueHandle thread(OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, threadId));
  if (!thread) return false;
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  bool ours = GetThreadContext(thread.get(), &context) != FALSE;
  if (ours && at == entry_) {
    // At the entry of a stdcall function the return address is on top of the stack.
    DWORD back = 0;
    // The function's first byte is put back before the thread resumes there, so the call itself
    // runs unchanged.
    Patch(process, entry_, entryByte_, nullptr);
    entry_ = 0;
    if (ReadRemote(process, context.Esp, back)) {
      back_ = back;
      // If the return address cannot be patched, `back_` stays zero. The call still runs, but its
      // return is never reported.
      if (!Patch(process, back_, 0xCC, &backByte_)) back_ = 0;
    }
  } else if (ours) {
    Patch(process, back_, backByte_, nullptr);
    back_ = 0;
    returned = true;
  }
  if (ours) {
    // The breakpoint has run; the thread goes back to the original instruction.
    context.Eip = static_cast<DWORD>(at);
    ours = SetThreadContext(thread.get(), &context) != FALSE;
  }
  return ours;
}

bool StandInBreakpoint::Arm(HANDLE process, const void* function, unsigned argumentCount, DWORD result) {
  const auto at = reinterpret_cast<DWORD_PTR>(function);
  BYTE theirs[16] = {};
  // The address comes from this process, so it means the same function in the debuggee only if the
  // DLL is mapped at the same place. Comparing the first 16 bytes checks that before anything is
  // written.
  if (!at || !ReadBytes(process, at, theirs, sizeof(theirs)) || std::memcmp(theirs, function, sizeof(theirs)) != 0) {
    return false;
  }
  if (!Patch(process, at, 0xCC, &entryByte_)) return false;
  entry_ = at;
  argumentCount_ = argumentCount;
  result_ = result;
  return true;
}

bool StandInBreakpoint::OnBreakpoint(HANDLE process, DWORD threadId, const void* address,
                                     std::vector<DWORD>& arguments) {
  if (!entry_ || reinterpret_cast<DWORD_PTR>(address) != entry_) return false;
  Patch(process, entry_, entryByte_, nullptr);
  entry_ = 0;
  win32::UniqueHandle thread(OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, threadId));
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
  if (!thread || !GetThreadContext(thread.get(), &context)) return false;
  // At a stdcall function's entry: the return address on top of the stack, the arguments above it.
  std::vector<DWORD> stack(1 + argumentCount_);
  // With two arguments this reads three values: stack[0] is the return address, stack[1] and
  // stack[2] are the arguments. Esp then rises by 12, as it would after the callee's own `ret 8`.
  if (!ReadBytes(process, context.Esp, stack.data(), stack.size() * sizeof(DWORD))) return false;
  arguments.assign(stack.begin() + 1, stack.end());
  // A stdcall function leaves its result in Eax, so the caller sees `result_` as if the function
  // had run.
  context.Eax = result_;
  context.Eip = stack[0];
  context.Esp += static_cast<DWORD>(stack.size() * sizeof(DWORD));  // the callee pops its arguments
  return SetThreadContext(thread.get(), &context) != FALSE;
}

#else

bool StandInBreakpoint::Arm(HANDLE, const void*, unsigned, DWORD) { return false; }
bool StandInBreakpoint::OnBreakpoint(HANDLE, DWORD, const void*, std::vector<DWORD>&) { return false; }
bool ReturnBreakpoint::Arm(HANDLE, const void*, const char*, std::string& why) {
  why = "calls can be watched on x86 only";
  return false;
}
bool ReturnBreakpoint::OnBreakpoint(HANDLE, DWORD, const void*, bool& returned) {
  returned = false;
  return false;
}

#endif

}  // namespace plugin_installer
