// The built helper as a file: PE header fields, imports, manifest and version block.
#include <windows.h>
#include <winver.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

// Reads the built helper both as raw bytes and as a running program. Pe loads the whole exe, picks
// out its headers and section table, and uses the sections to turn image addresses into file
// offsets, which is how the import list is found without loading the exe. The manifest and version
// tests go through the Windows resource calls instead, and the last test runs the helper under a
// debugger and talks to it over its pipe. The byte readers never throw on a short file: they yield
// zeros or stop at its end.
std::vector<unsigned char> ReadAll(const std::wstring& path) {
  std::string content = harness::ReadFileText(path);
  return std::vector<unsigned char>(content.begin(), content.end());
}

// Copies with memcpy because a header may lie at an offset not aligned for T. A read that would
// pass the end of the file leaves the value zeroed.
template <class T>
T At(const std::vector<unsigned char>& file, std::size_t offset) {
  T value{};
  if (offset + sizeof(T) <= file.size()) std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

struct Pe {
  std::vector<unsigned char> file;
  std::size_t nt = 0;
  IMAGE_FILE_HEADER header{};
  IMAGE_OPTIONAL_HEADER32 optional{};
  std::vector<IMAGE_SECTION_HEADER> sections;

  // Signatures are not checked here, so a test must assert them before it relies on the fields.
  // With e_lfanew 0x80, the file header is at 0x84, past the 4-byte signature, and the optional
  // header at 0x98.
  explicit Pe(const std::wstring& path) : file(ReadAll(path)) {
    nt = At<IMAGE_DOS_HEADER>(file, 0).e_lfanew;
    header = At<IMAGE_FILE_HEADER>(file, nt + 4);
    optional = At<IMAGE_OPTIONAL_HEADER32>(file, nt + 4 + sizeof(IMAGE_FILE_HEADER));
    // The section table follows the optional header at the size the file states, not at the size
    // of the struct: from 0x98 with SizeOfOptionalHeader 0xE0 it starts at 0x178.
    std::size_t first = nt + 4 + sizeof(IMAGE_FILE_HEADER) + header.SizeOfOptionalHeader;
    for (int i = 0; i < header.NumberOfSections; ++i) {
      sections.push_back(At<IMAGE_SECTION_HEADER>(file, first + i * sizeof(IMAGE_SECTION_HEADER)));
    }
  }
  // With a section at VirtualAddress 0x2000 and PointerToRawData 0x600, rva 0x2010 gives offset
  // 0x610. An address in no section gives the file size, which readers take as the end.
  std::size_t Offset(DWORD rva) const {
    for (const IMAGE_SECTION_HEADER& s : sections) {
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + std::max(s.Misc.VirtualSize, s.SizeOfRawData)) {
        return rva - s.VirtualAddress + s.PointerToRawData;
      }
    }
    return file.size();
  }
  std::vector<std::string> ImportedDlls() const {
    std::vector<std::string> dlls;
    DWORD rva = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
    // The descriptor array carries no count: an entry with a zero Name ends it. Delay-loaded DLLs
    // have a directory of their own and so do not appear here.
    for (std::size_t at = Offset(rva);; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
      IMAGE_IMPORT_DESCRIPTOR d = At<IMAGE_IMPORT_DESCRIPTOR>(file, at);
      if (d.Name == 0 || at >= file.size()) break;
      std::string name;
      // Names are zero-terminated and lowered, since linkers differ in case and the test compares
      // lower-case names.
      for (std::size_t p = Offset(d.Name); p < file.size() && file[p]; ++p)
        name += static_cast<char>(std::tolower(file[p]));
      dlls.push_back(name);
    }
    return dlls;
  }
};

std::wstring VersionString(const std::vector<unsigned char>& block, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
  // The value points into block, so the return copies it out. A missing string comes back as
  // readable text that fails the comparison.
  if (!VerQueryValueW(block.data(), query.c_str(), &value, &length) || !value) return L"<missing>";
  return static_cast<const wchar_t*>(value);
}

}  // namespace

TEST(Executable, IsA32BitGuiProgramWithAslrAndDepAndNoTimeStamp) {
  Pe pe(harness::HelperPath());
  ASSERT_EQ(pe.file[0], 'M');
  ASSERT_EQ(pe.file[1], 'Z');
  ASSERT_EQ(At<DWORD>(pe.file, pe.nt), static_cast<DWORD>(IMAGE_NT_SIGNATURE));
  EXPECT_EQ(pe.header.Machine, IMAGE_FILE_MACHINE_I386);
  // Confirms that the 32-bit struct was the right layout for the optional header.
  EXPECT_EQ(pe.optional.Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);
  EXPECT_EQ(pe.optional.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
  EXPECT_TRUE(pe.optional.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE);
  EXPECT_TRUE(pe.optional.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
  EXPECT_EQ(pe.header.TimeDateStamp, 0u) << "a time stamp makes builds differ";
}

// The helper takes at start only what every process has loaded anyway, and the C runtime:
// shell32 and user32 (and the graphics libraries they pull in) are bound on first use.
TEST(Executable, ImportsOnlyTheSystemDllsItNeedsAtStart) {
  std::vector<std::string> dlls = Pe(harness::HelperPath()).ImportedDlls();
  const std::set<std::string> imported(dlls.begin(), dlls.end());
  for (const char* needed : {"kernel32.dll", "advapi32.dll", "ntdll.dll"})
    EXPECT_TRUE(imported.count(needed)) << needed;
  for (const std::string& dll : imported) {
    // rfind with position 0 tries only the start of the name, so it is a prefix test.
    bool runtime = dll == "msvcrt.dll" || dll.rfind("api-ms-win-crt-", 0) == 0;
    bool system = dll == "kernel32.dll" || dll == "advapi32.dll" || dll == "ntdll.dll";
    EXPECT_TRUE(system || runtime) << dll << " is loaded before the helper can create its pipe";
  }
}

TEST(Executable, CarriesItsManifestAndVersionBlock) {
  std::wstring path = harness::HelperPath();
  // Mapped as data: none of the helper's code runs and its imports are not resolved.
  win32::UniqueModule loaded(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  ASSERT_TRUE(loaded);
  HMODULE image = loaded.get();
  HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(found, nullptr);
  const char* data = static_cast<const char*>(LockResource(LoadResource(image, found)));
  // The resource has no terminating zero, so its size is passed. The copy must be made before the
  // module is released, as data points into it.
  std::string manifest(data, SizeofResource(image, found));
  loaded.reset();
  EXPECT_NE(manifest.find("level=\"requireAdministrator\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("uiAccess=\"false\""), std::string::npos) << manifest;

  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
  EXPECT_EQ(VersionString(block, L"FileDescription"), L"Handles tasks requiring elevated privileges");
  EXPECT_EQ(VersionString(block, L"InternalName"), L"TarnwickPluginInstaller.exe");
  EXPECT_EQ(VersionString(block, L"OriginalFilename"), L"TarnwickPluginInstaller.exe");
}

// The helper asks for the platform's guard against links made by unprivileged users, bound late
// (Windows 7 has no such call), before anything else it does: a debugger stands in for the call
// and answers that it failed, and the helper serves as ever. (Wine's call answers TRUE and does
// nothing, so only the asking can be shown here.)
TEST(Executable, AsksForTheRedirectionGuardFirstAndServesWhenItIsRefused) {
  Pe pe(harness::HelperPath());
  const std::string name = "SetProcessMitigationPolicy";
  // A function bound late is looked up by name at run time, so its name must stand in the file as
  // plain bytes.
  EXPECT_NE(std::search(pe.file.begin(), pe.file.end(), name.begin(), name.end()), pe.file.end())
      << "the name is not in the exe";

  harness::TempDir t;
  client::HelperProcess helper;
  // Set up before Start, so the stub is known when the debugged process begins.
  helper.StubSystemCall(L"kernel32.dll", "SetProcessMitigationPolicy", 3, FALSE);
  ASSERT_EQ(helper.Start(harness::HelperPath(), L"-debug", client::Launch::Debugged), 0u);
  ASSERT_TRUE(helper.WaitForListen(20000));
  client::PipeConnection pipe;
  ASSERT_EQ(pipe.Open(helper, 20000), 0u);
  std::wstring reply;
  ASSERT_EQ(pipe.Request(client::MakeRequest(L"CreateDirectory", {t / L"made"}), reply), 0u);
  EXPECT_EQ(reply, harness::kSucceeded);
  pipe.Disconnect();
  // Starts as a failure, so a code that was never filled in cannot pass for a clean exit.
  DWORD code = 1;
  ASSERT_TRUE(helper.Wait(20000, code));
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(harness::FileExists(t / L"made"));

  const client::HelperProcess::StubbedCall call = helper.Stubbed();
  // Checked before called: without an armed stub, a missing call would prove nothing.
  ASSERT_TRUE(call.armed) << "kernel32 lies elsewhere in the helper";
  ASSERT_TRUE(call.called) << "the guard was never asked for";
  ASSERT_EQ(call.arguments.size(), 3u);
  EXPECT_EQ(call.arguments[0], 16u) << "ProcessRedirectionTrustPolicy";
  // The second argument is a pointer to the policy flags, so the value behind it is compared, not
  // the address.
  EXPECT_EQ(call.firstPointee, 1u) << "EnforceRedirectionTrust";
  EXPECT_EQ(call.arguments[2], sizeof(DWORD));
  EXPECT_EQ(call.linesBefore, 0u) << "asked for after the helper began its work";
  // No line says so: the trace is the plain session's.
  for (const std::string& line : helper.TraceLines()) EXPECT_EQ(line.find("itigation"), std::string::npos) << line;
}
