// Marks the executable that includes this header (in exactly one of its files) so that the
// loader resolves its imports' own dependencies from the system directory alone
// (DependentLoadFlags = LOAD_LIBRARY_SEARCH_SYSTEM32, Windows 10 1607 and later). MSVC's linker
// writes the flag itself (/DEPENDENTLOADFLAG:0x800); GNU ld has no switch for it, but it points
// the image's load configuration directory at a `_load_config_used` object when one exists, so
// the mingw-w64 build defines that object here. Its size stops before the SafeSEH fields, which
// the image does not carry; the security cookie stays 0 (none).
#pragma once

#include <windows.h>

#if defined(__MINGW32__) && !defined(_WIN64)

namespace win32 {

struct LoadConfigWithDependentFlags {
  DWORD size;
  DWORD timeDateStamp;
  WORD majorVersion, minorVersion;
  DWORD globalFlagsClear, globalFlagsSet;
  DWORD criticalSectionDefaultTimeout;
  DWORD deCommitFreeBlockThreshold, deCommitTotalFreeThreshold;
  DWORD lockPrefixTable;
  DWORD maximumAllocationSize, virtualMemoryThreshold;
  DWORD processHeapFlags, processAffinityMask;
  WORD csdVersion;
  WORD dependentLoadFlags;
  DWORD editList;
  DWORD securityCookie;
};
static_assert(sizeof(LoadConfigWithDependentFlags) == 0x40, "the layout of IMAGE_LOAD_CONFIG_DIRECTORY32");

}  // namespace win32

extern "C" const win32::LoadConfigWithDependentFlags _load_config_used = {sizeof(win32::LoadConfigWithDependentFlags),
                                                                          0,
                                                                          0,
                                                                          0,
                                                                          0,
                                                                          0,
                                                                          0,
                                                                          0,
                                                                          0,
                                                                          0,
                                                                          0,
                                                                          0,
                                                                          0,
                                                                          0,
                                                                          0,
                                                                          LOAD_LIBRARY_SEARCH_SYSTEM32,
                                                                          0,
                                                                          0};

#endif
