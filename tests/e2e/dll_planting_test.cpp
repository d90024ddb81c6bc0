// Nothing planted beside the helper or the console client, or in their current directory, is
// loaded into them: a DLL under every name the helper loads (and the names such attacks use)
// leaves a marker if it ever runs. And the start-up restriction is what keeps such a DLL out of
// a load through a system DLL's own imports.
#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cwctype>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using harness::TempDir;

// The names the helper has loaded: its modules, less the exe, in lower case.
std::set<std::wstring> ModuleNames(HANDLE process) {
  std::set<std::wstring> names;
  HMODULE modules[512];
  DWORD bytes = 0;
  if (!EnumProcessModules(process, modules, sizeof(modules), &bytes)) return names;
  for (DWORD i = 1; i < bytes / sizeof(HMODULE) && i < 512; ++i) {  // the first is the exe
    wchar_t name[MAX_PATH];
    if (!GetModuleBaseNameW(process, modules[i], name, MAX_PATH)) continue;
    std::wstring lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return std::towlower(c); });
    names.insert(lower);
  }
  return names;
}

// What the console client prints for these arguments, run from `dir` with `cwd` as its current
// directory (the helper it starts is the one beside it).
std::string RunConsole(const std::wstring& dir, const std::wstring& cwd, const std::wstring& arguments) {
  wchar_t saved[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, saved);
  SetCurrentDirectoryW(cwd.c_str());
  harness::CapturedRun run(dir + L"\\PluginInstallerClient.exe", arguments);
  SetCurrentDirectoryW(saved);
  if (!run.Wait(60000)) return "<did not end>";
  // Whether the helper's wait began before the client's open is the scheduler's choice.
  std::string text, line;
  for (char c : run.text() + "exit " + std::to_string(run.exitCode()) + "\n") {
    line += c;
    if (c != '\n') continue;
    if (line.find("ConnectNamedPipe") == std::string::npos) text += line;
    line.clear();
  }
  return text;
}

// The machine's Path, put back as it was when the test ends.
class SavedPath {
 public:
  SavedPath() {
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key_.put()) != ERROR_SUCCESS)
      return;
    DWORD size = 0;
    if (RegQueryValueExW(key_.get(), L"Path", nullptr, &type_, nullptr, &size) != ERROR_SUCCESS) return;
    data_.resize(size);
    present_ = RegQueryValueExW(key_.get(), L"Path", nullptr, &type_, data_.data(), &size) == ERROR_SUCCESS;
  }
  ~SavedPath() {
    if (present_) RegSetValueExW(key_.get(), L"Path", 0, type_, data_.data(), static_cast<DWORD>(data_.size()));
  }

 private:
  static constexpr wchar_t kKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
  win32::UniqueKey key_;
  DWORD type_ = 0;
  std::vector<BYTE> data_;
  bool present_ = false;
};

void CopyOrFail(const std::wstring& from, const std::wstring& to) {
  ASSERT_TRUE(CopyFileW(from.c_str(), to.c_str(), FALSE)) << harness::Narrow(to) << ": " << GetLastError();
}

}  // namespace

TEST(Planting, NoDllBesideTheHelperOrTheClientOrInTheirDirectoryIsLoaded) {
  SavedPath savedPath;
  TempDir dir;
  harness::MakeDirectory(dir / L"src");
  harness::WriteFileText(dir / L"src\\a.txt", "a");

  // The names: what a full session loads (tree copy and delete, a Path write with its broadcast),
  // and the names published attacks on installers planted.
  std::set<std::wstring> names = {L"version.dll", L"cryptbase.dll", L"dwmapi.dll",  L"uxtheme.dll", L"profapi.dll",
                                  L"userenv.dll", L"propsys.dll",   L"shcore.dll",  L"shell32.dll", L"winmm.dll",
                                  L"secur32.dll", L"sspicli.dll",   L"cryptsp.dll", L"bcrypt.dll",  L"wininet.dll",
                                  L"dbghelp.dll", L"wintrust.dll",  L"crypt32.dll", L"msasn1.dll",  L"ntmarta.dll",
                                  L"user32.dll",  L"gdi32.dll",     L"imm32.dll",   L"win32u.dll",  L"shlwapi.dll",
                                  L"combase.dll", L"ole32.dll",     L"rpcrt4.dll",  L"sechost.dll", L"advapi32.dll"};
  std::wstring path = L"C:\\windows\\system32;C:\\windows;";  // ends in ';': stored as sent
  {
    harness::Session s;
    ASSERT_EQ(s.Connect(), 0u);
    ASSERT_EQ(s.Request(client::MakeRequest(L"Copy", {dir / L"src", dir / L"dst"})), L"SUCCEEDED");
    ASSERT_EQ(s.Request(client::MakeRequest(L"DeleteDirectory", {dir / L"dst"})), L"SUCCEEDED");
    ASSERT_EQ(s.Request(client::MakeRequest(L"SetPathEnvVar", {path})), L"SUCCEEDED");
    std::set<std::wstring> loaded = ModuleNames(s.process().ProcessHandle());
    EXPECT_FALSE(loaded.empty()) << "the helper's modules could not be read";
    names.insert(loaded.begin(), loaded.end());
    EXPECT_EQ(s.Disconnect().exitCode, 0u);
  }

  const std::wstring bin = dir / L"bin", cwd = dir / L"cwd", markers = dir / L"markers";
  for (const std::wstring& d : {bin, cwd, markers}) harness::MakeDirectory(d);
  CopyOrFail(harness::HelperPath(), bin + L"\\TarnwickPluginInstaller.exe");
  CopyOrFail(client::PathBesideProgram(L"PluginInstallerClient.exe"), bin + L"\\PluginInstallerClient.exe");
  const std::wstring marker = client::PathBesideProgram(L"marker.dll");

  const std::wstring requests = client::QuoteWord(client::MakeRequest(L"Copy", {dir / L"src", dir / L"dst"})) + L" " +
                                client::QuoteWord(client::MakeRequest(L"DeleteDirectory", {dir / L"dst"})) + L" " +
                                client::QuoteWord(client::MakeRequest(L"SetPathEnvVar", {path})) + L" Bogus";
  const std::wstring modes[] = {requests, L"--trace " + requests, L"--args -checkRegistry", L"--version",
                                L"--quote \"a b\""};
  // Each mode's output with nothing planted, then with every name planted.
  std::vector<std::string> clean;
  for (const std::wstring& mode : modes) clean.push_back(RunConsole(bin, cwd, mode));
  for (const std::wstring& name : names) {
    if (name == L"tarnwickplugininstaller.exe" || name == L"plugininstallerclient.exe") continue;
    CopyOrFail(marker, bin + L"\\" + name);
    CopyOrFail(marker, cwd + L"\\" + name);
  }
  SetEnvironmentVariableW(L"PI_MARKER_DIR", markers.c_str());
  for (std::size_t i = 0; i < std::size(modes); ++i) {
    SCOPED_TRACE(harness::Narrow(modes[i]));
    EXPECT_EQ(RunConsole(bin, cwd, modes[i]), clean[i]);
  }
  // The repair changes what it repairs, so its output is not compared; what it loads is.
  RunConsole(bin, cwd, L"--args -fixRegistry");
  SetEnvironmentVariableW(L"PI_MARKER_DIR", nullptr);
  EXPECT_EQ(harness::ListingOrder(markers), std::vector<std::wstring>{}) << "a planted DLL ran";
}

// A load of shell32 by its full path still resolves shell32's own imports by the ordinary search,
// which begins beside the program: a planted shcore.dll is loaded. After the helper's start-up
// restriction it is not.
TEST(Planting, TheStartUpRestrictionKeepsAPlantedDependencyOut) {
  TempDir dir;
  const std::wstring markers = dir / L"markers";
  harness::MakeDirectory(markers);
  CopyOrFail(client::PathBesideProgram(L"dll_probe.exe"), dir / L"dll_probe.exe");
  CopyOrFail(client::PathBesideProgram(L"marker.dll"), dir / L"shcore.dll");
  SetEnvironmentVariableW(L"PI_MARKER_DIR", markers.c_str());
  struct Case {
    const wchar_t* arguments;
    bool planted;  // whether the planted shcore.dll runs
  };
  for (const Case& c : {Case{L"", true}, Case{L"--restrict", false}}) {
    SCOPED_TRACE(harness::Narrow(c.arguments));
    harness::CapturedRun run(dir / L"dll_probe.exe", c.arguments);
    ASSERT_TRUE(run.Wait(30000));
    EXPECT_EQ(run.exitCode(), 0u);
    EXPECT_EQ(!harness::ListingOrder(markers).empty(), c.planted);
    harness::RemoveTree(markers);
    harness::MakeDirectory(markers);
  }
  SetEnvironmentVariableW(L"PI_MARKER_DIR", nullptr);
}
