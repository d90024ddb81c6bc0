// The helper's registry work, end to end: "SetPathEnvVar" over the real pipe with the Path
// value read back, and the "-checkRegistry"/"-fixRegistry" modes on the six real font keys with
// their DACLs read back. Every test sets up the key state it needs and puts back what it changed,
// since all test programs share one wineserver (and key DACLs live only there).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "win32/unique.h"
#include "harness/harness.h"
#include "harness/keys.h"

namespace {

using Strings = std::vector<std::string>;
using harness::DaclEntries;
using harness::KeyExists;
using harness::kNullDacl;
using harness::ReadKeyDescriptor;
using harness::SetDacl;
using harness::SetKeySecurity;
constexpr REGSAM k64 = KEY_WOW64_64KEY;

// ---- keys and DACLs ----

constexpr wchar_t kFullForAdmins[] = L"D:(A;;KA;;;BA)";
constexpr wchar_t kLockedOut[] = L"D:(A;;KA;;;SY)";  // grants our user and groups nothing
const std::string kEveryoneFull = "G 000f003f 0 S-1-1-0";

Strings Sorted(Strings s) {
  std::sort(s.begin(), s.end());
  return s;
}

// Removes the key from one view, unlocking it first so the delete is allowed.
void DeleteKey(const std::wstring& path, REGSAM view) {
  win32::UniqueKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, WRITE_DAC | view, key.put()) != ERROR_SUCCESS) return;
  SetKeySecurity(key.get(), kFullForAdmins);
  key.reset();
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), view, 0), ERROR_SUCCESS) << harness::Narrow(path);
}

// ---- the font keys ----

// Written out again on purpose, not taken from the helper's table: the test checks that table.
const std::wstring kFontKeys[6] = {
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts",
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Font Drivers",
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Type 1 Installer\\Copyrights",
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Type 1 Installer\\LastType1Sweep",
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Type 1 Installer\\Type 1 Fonts",
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Type 1 Installer\\Upgraded Type1",
};
const std::wstring& kFonts = kFontKeys[0];

const std::string kNoProblems = "No problems detected.";
const std::string kProblems = "Problems found. Run as Administrator with -fixRegistry parameter.";

void ExpectCheck(bool passes) {
  harness::ModeResult r = harness::RunMode(L"-checkRegistry");
  EXPECT_EQ(r.stdoutText, passes ? kNoProblems : kProblems);  // exactly, no line feed
  EXPECT_EQ(r.exitCode, passes ? 0u : 1u);
}

void RunFix() {
  harness::ModeResult r = harness::RunMode(L"-fixRegistry");
  EXPECT_EQ(r.stdoutText, "");
  EXPECT_EQ(r.exitCode, 1u);  // whatever the repairs gave
}

// Starts each test from the fresh prefix's state: "Fonts" exists, the other five do not. Puts
// the "Fonts" DACL back at the end and removes the five again.
class FontKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win32::UniqueKey key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kFonts.c_str(), 0, READ_CONTROL | k64, key.put()), ERROR_SUCCESS);
    fontsDescriptor_ = ReadKeyDescriptor(key.get());
    ASSERT_FALSE(fontsDescriptor_.empty());
    RemoveFiveKeys();
  }
  void TearDown() override {
    win32::UniqueKey key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kFonts.c_str(), 0, WRITE_DAC | k64, key.put()), ERROR_SUCCESS);
    EXPECT_EQ(RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, fontsDescriptor_.data()), ERROR_SUCCESS);
    key.reset();
    RemoveFiveKeys();
  }
  static void RemoveFiveKeys() {
    for (int i = 1; i < 6; ++i) {
      DeleteKey(kFontKeys[i], k64);
      DeleteKey(kFontKeys[i], KEY_WOW64_32KEY);
    }
  }
  static void SetAll(const wchar_t* sddl) {
    for (const std::wstring& k : kFontKeys) SetDacl(k, sddl);
  }

 private:
  std::vector<unsigned char> fontsDescriptor_;
};

// ---- the Path value ----

constexpr wchar_t kEnvironment[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

struct PathValue {
  LONG status = ERROR_SUCCESS;
  DWORD type = REG_NONE;
  std::vector<unsigned char> data;
  bool operator==(const PathValue& o) const { return status == o.status && type == o.type && data == o.data; }
};

PathValue ReadPath(HKEY key) {
  PathValue v;
  DWORD size = 0;
  v.status = RegQueryValueExW(key, L"Path", nullptr, &v.type, nullptr, &size);
  if (v.status != ERROR_SUCCESS) return v;
  v.data.resize(size);
  v.status = RegQueryValueExW(key, L"Path", nullptr, &v.type, v.data.data(), &size);
  v.data.resize(size);
  return v;
}

PathValue ReadPath() {
  win32::UniqueKey key;
  PathValue v;
  v.status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnvironment, 0, KEY_QUERY_VALUE | k64, key.put());
  if (v.status != ERROR_SUCCESS) return v;
  return ReadPath(key.get());
}

// What a REG_SZ/REG_EXPAND_SZ write of text stores: its units and one NUL, (length + 1) * 2 bytes.
// Wine adds a missing NUL when a string is stored, so only Windows would catch a count without it.
PathValue Stored(const std::wstring& text, DWORD type) {
  PathValue v;
  v.type = type;
  v.data.resize((text.size() + 1) * 2, 0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    v.data[2 * i] = static_cast<unsigned char>(text[i] & 0xFF);
    v.data[2 * i + 1] = static_cast<unsigned char>(text[i] >> 8);
  }
  return v;
}

std::string Describe(const PathValue& v) {
  std::wstring text(v.data.size() / 2, L'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<wchar_t>(v.data[2 * i] | (v.data[2 * i + 1] << 8));
  }
  return "status " + std::to_string(v.status) + ", type " + std::to_string(v.type) + ", " +
         std::to_string(v.data.size()) + " bytes: " + harness::Narrow(text);
}

// Puts the prefix's own Path back after each test.
class SystemPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    original_ = ReadPath();
    ASSERT_EQ(original_.status, ERROR_SUCCESS);
  }
  void TearDown() override {
    win32::UniqueKey key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnvironment, 0, KEY_SET_VALUE | k64, key.put()), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key.get(), L"Path", 0, original_.type, original_.data.data(),
                             static_cast<DWORD>(original_.data.size())),
              ERROR_SUCCESS);
    key.reset();
    EXPECT_EQ(ReadPath(), original_);
  }
  PathValue original_;
};

std::wstring Failure(int code) { return harness::FailureReply(code, L"from attempted setpath"); }

}  // namespace

// ---- SetPathEnvVar ----

TEST_F(SystemPathTest, StoresTheValueByTheTextRule) {
  const std::wstring longValue = L"C:\\" + std::wstring(2028, L'a');  // the request is 2045 units
  struct Case {
    std::wstring request;
    std::wstring reply;
    std::wstring stored;  // empty: the value stays as the previous row left it
    DWORD type;
  };
  const Case cases[] = {
      {client::MakeRequest(L"SetPathEnvVar", {L"C:\\Tools;C:\\Program Files\\Tarnwick"}), L"SUCCEEDED",
       L"C:\\Tools;C:\\Program Files\\Tarnwick\\", REG_SZ},
      {client::MakeRequest(L"SetPathEnvVar", {L"C:\\a;C:\\b\\"}), L"SUCCEEDED", L"C:\\a;C:\\b\\", REG_SZ},
      {client::MakeRequest(L"SetPathEnvVar", {L"C:\\a\\\\"}), L"SUCCEEDED", L"C:\\a\\\\", REG_SZ},
      {client::MakeRequest(L"SetPathEnvVar", {L"C:\\a;C:\\b;"}), L"SUCCEEDED", L"C:\\a;C:\\b;", REG_SZ},
      // A reference keeps expanding only in an expandable string, and a plain text turns it back.
      {client::MakeRequest(L"SetPathEnvVar", {L"%SystemRoot%\\system32;%SystemRoot%"}), L"SUCCEEDED",
       L"%SystemRoot%\\system32;%SystemRoot%\\", REG_EXPAND_SZ},
      {client::MakeRequest(L"SetPathEnvVar", {L"100%"}), L"SUCCEEDED", L"100%\\", REG_EXPAND_SZ},
      {client::MakeRequest(L"SetPathEnvVar", {L"C:\\plain"}), L"SUCCEEDED", L"C:\\plain\\", REG_SZ},
      {L"SetPathEnvVar " + longValue, L"SUCCEEDED", longValue + L"\\", REG_SZ},
      // Empty pieces between real entries are kept as received.
      {L"SetPathEnvVar a;;b", L"SUCCEEDED", L"a;;b\\", REG_SZ},
      {L"SetPathEnvVar C:\\only", L"SUCCEEDED", L"C:\\only\\", REG_SZ},
      // One real entry among blanks of other kinds: stored as any other value.
      {client::MakeRequest(L"SetPathEnvVar", {L"\x3000;C:\\real;\x00a0"}), L"SUCCEEDED", L"\x3000;C:\\real;\x00a0\\",
       REG_SZ},
      // Nothing written for these. Unquoted, a list with a space arrives as several words: stored,
      // its first word alone would cut the search path at the space.
      {L"SetPathEnvVar %SystemRoot%\\system32;%SystemRoot%;C:\\Program Files\\Tarnwick\\bin",
       Failure(ERROR_INVALID_PARAMETER), L"", REG_SZ},
      {L"SetPathEnvVar C:\\one C:\\two C:\\three", Failure(ERROR_INVALID_PARAMETER), L"", REG_SZ},
      {L"SetPathEnvVar \"\"", Failure(ERROR_INVALID_PARAMETER), L"", REG_SZ},
      {L"SetPathEnvVar ;", Failure(ERROR_INVALID_PARAMETER), L"", REG_SZ},
      {L"SetPathEnvVar \" \"", Failure(ERROR_INVALID_PARAMETER), L"", REG_SZ},
      {L"SetPathEnvVar \"   \"", Failure(ERROR_INVALID_PARAMETER), L"", REG_SZ},
      {L"SetPathEnvVar \" ; ; \"", Failure(ERROR_INVALID_PARAMETER), L"", REG_SZ},
      {L"SetPathEnvVar \"\t;\t\"", Failure(ERROR_INVALID_PARAMETER), L"", REG_SZ},
      // Blanks that are not spaces or tabs, and a lone backslash (the current drive's root).
      {client::MakeRequest(L"SetPathEnvVar", {L"\x3000"}), Failure(ERROR_INVALID_PARAMETER), L"", REG_SZ},
      {client::MakeRequest(L"SetPathEnvVar", {L"\r\n"}), Failure(ERROR_INVALID_PARAMETER), L"", REG_SZ},
      {client::MakeRequest(L"SetPathEnvVar", {L"\x00a0;\x00a0"}), Failure(ERROR_INVALID_PARAMETER), L"", REG_SZ},
      {client::MakeRequest(L"SetPathEnvVar", {L"\\"}), Failure(ERROR_INVALID_PARAMETER), L"", REG_SZ},
      {client::MakeRequest(L"SetPathEnvVar", {L"\\;\x2028\\\x0085"}), Failure(ERROR_INVALID_PARAMETER), L"", REG_SZ},
      {client::MakeRequest(L"SetPathEnvVar", {L"/"}), Failure(ERROR_INVALID_PARAMETER), L"", REG_SZ},
      {client::MakeRequest(L"SetPathEnvVar", {L"."}), Failure(ERROR_INVALID_PARAMETER), L"", REG_SZ},
      {client::MakeRequest(L"SetPathEnvVar", {L"\\."}), Failure(ERROR_INVALID_PARAMETER), L"", REG_SZ},
      {client::MakeRequest(L"SetPathEnvVar", {L"\x200b"}), Failure(ERROR_INVALID_PARAMETER), L"", REG_SZ},
      {client::MakeRequest(L"SetPathEnvVar", {L"\xfeff;\x200b"}), Failure(ERROR_INVALID_PARAMETER), L"", REG_SZ},
      {L"SetPathEnvVar", L"FAILURE:  Insufficient file args for setpath", L"", REG_SZ},
      {L"SetPathEnvVar \"\" C:\\x", Failure(ERROR_INVALID_PARAMETER), L"", REG_SZ},
  };
  harness::Session s(L"");
  ASSERT_EQ(s.Connect(), 0u);
  PathValue want = ReadPath();
  for (const Case& c : cases) {
    SCOPED_TRACE(harness::Narrow(c.request.substr(0, 80)));
    EXPECT_EQ(s.Request(c.request), c.reply);
    if (!c.stored.empty()) want = Stored(c.stored, c.type);
    PathValue got = ReadPath();
    EXPECT_TRUE(got == want) << "got " << Describe(got) << "\nwant " << Describe(want);
  }
  harness::RunResult r = s.Disconnect();
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_FALSE(r.crashed);
}

TEST_F(SystemPathTest, KeyTheHelperCannotOpenGivesItsStatusAndKeepsTheValue) {
  // A handle opened before the lock keeps its rights: it reads the value and puts the DACL back.
  win32::UniqueKey held;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnvironment, 0, READ_CONTROL | WRITE_DAC | KEY_QUERY_VALUE | k64, held.put()),
      ERROR_SUCCESS);
  std::vector<unsigned char> saved = ReadKeyDescriptor(held.get());
  ASSERT_FALSE(saved.empty());
  ASSERT_EQ(SetKeySecurity(held.get(), kLockedOut), ERROR_SUCCESS);
  PathValue before = ReadPath(held.get());

  harness::Session s(L"");
  ASSERT_EQ(s.Connect(), 0u);
  EXPECT_EQ(s.Request(client::MakeRequest(L"SetPathEnvVar", {L"C:\\locked"})), Failure(ERROR_ACCESS_DENIED));
  PathValue after = ReadPath(held.get());
  EXPECT_TRUE(after == before) << Describe(after);
  // The settings-change notice cannot be watched here: headless Wine has no top-level windows.
  // A failed write after a successful open cannot be made for real: the open already holds
  // KEY_SET_VALUE, and a request is too short for a value the registry would refuse.
  harness::RunResult r = s.Disconnect();
  EXPECT_EQ(r.exitCode, 0u);

  EXPECT_EQ(RegSetKeySecurity(held.get(), DACL_SECURITY_INFORMATION, saved.data()), ERROR_SUCCESS);
}

// ---- -checkRegistry and -fixRegistry ----

TEST_F(FontKeysTest, FixCreatesTheMissingKeysInThe64BitViewAndGrantsEveryone) {
  SetDacl(kFonts, L"D:(A;;KR;;;BU)(A;;KA;;;BA)");
  for (int i = 1; i < 6; ++i) ASSERT_FALSE(KeyExists(kFontKeys[i], k64));

  RunFix();
  EXPECT_EQ(DaclEntries(kFonts), Sorted({"G 00020019 0 S-1-5-32-545", "G 000f003f 0 S-1-5-32-544", kEveryoneFull}));
  for (int i = 1; i < 6; ++i) {
    SCOPED_TRACE(harness::Narrow(kFontKeys[i]));
    EXPECT_TRUE(KeyExists(kFontKeys[i], k64));
    EXPECT_FALSE(KeyExists(kFontKeys[i], KEY_WOW64_32KEY));  // not under Wow6432Node
    Strings entries = DaclEntries(kFontKeys[i]);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), kEveryoneFull), 1) << testing::PrintToString(entries);
  }
  // The Users entry was kept, so the audit still finds a narrower mask.
  ExpectCheck(false);
}

TEST_F(FontKeysTest, CheckCreatesKeysOnlyUpToTheFirstThatFails) {
  SetDacl(kFonts, kFullForAdmins);
  // Each run creates the first missing key, which fails (a new key's DACL holds a read entry for
  // Users, Wine's default as on Windows), so the keys after it stay missing until it passes.
  for (int i = 1; i < 6; ++i) {
    SCOPED_TRACE(harness::Narrow(kFontKeys[i]));
    ExpectCheck(false);
    EXPECT_TRUE(KeyExists(kFontKeys[i], k64));
    for (int j = i + 1; j < 6; ++j) {
      EXPECT_FALSE(KeyExists(kFontKeys[j], k64)) << harness::Narrow(kFontKeys[j]);
      EXPECT_FALSE(KeyExists(kFontKeys[j], KEY_WOW64_32KEY)) << harness::Narrow(kFontKeys[j]);
    }
    SetDacl(kFontKeys[i], kFullForAdmins);
  }
  ExpectCheck(true);
}

TEST_F(FontKeysTest, CheckAfterFixPassesOnlyWhenNoNarrowerEntryIsLeft) {
  SetAll(kFullForAdmins);
  SetDacl(kFontKeys[4], L"D:(A;;KA;;;BA)(A;;KR;;;BU)(D;;KA;;;BG)");
  ExpectCheck(false);
  RunFix();
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(harness::Narrow(kFontKeys[i]));
    Strings want = {"G 000f003f 0 S-1-5-32-544", kEveryoneFull};
    if (i == 4) {
      want = {"D 000f003f 0 S-1-5-32-546", "G 00020019 0 S-1-5-32-545", "G 000f003f 0 S-1-5-32-544", kEveryoneFull};
    }
    EXPECT_EQ(DaclEntries(kFontKeys[i]), Sorted(want));
  }
  ExpectCheck(false);  // the Users read entry of key 5 is still there

  SetDacl(kFontKeys[4], L"D:(A;;KA;;;BA)(D;;KA;;;BG)");
  RunFix();
  ExpectCheck(true);  // a deny entry of full access does not fail
}

TEST_F(FontKeysTest, KeyTheHelperCannotOpenFailsTheAuditAndIsNotRepaired) {
  SetDacl(kFontKeys[1], kFullForAdmins);
  SetDacl(kFonts, kFullForAdmins);
  SetDacl(kFontKeys[2], kLockedOut);
  ExpectCheck(false);
  for (int j = 3; j < 6; ++j) EXPECT_FALSE(KeyExists(kFontKeys[j], k64)) << harness::Narrow(kFontKeys[j]);

  // The repair visits every key, whatever the one before it gave.
  RunFix();
  EXPECT_EQ(DaclEntries(kFontKeys[2]), Strings{"G 000f003f 0 S-1-5-18"});
  for (int j : {0, 1, 3, 4, 5}) {
    Strings entries = DaclEntries(kFontKeys[j]);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), kEveryoneFull), 1) << harness::Narrow(kFontKeys[j]);
  }
  // Locked out of every key: still a failure, not a pass for want of a look.
  SetAll(kLockedOut);
  ExpectCheck(false);
}

TEST_F(FontKeysTest, NullDaclPassesAndTheRepairLeavesIt) {
  SetAll(kNullDacl);
  ExpectCheck(true);
  RunFix();
  for (const std::wstring& k : kFontKeys) EXPECT_EQ(DaclEntries(k), Strings{"null"}) << harness::Narrow(k);
  ExpectCheck(true);
}

TEST_F(FontKeysTest, RegistryModesTraceOnlyTheOpeningLines) {
  struct Case {
    const wchar_t* arguments;
    const char* traced;
    int argc;
    const wchar_t* fontsDacl;
    DWORD exitCode;
  };
  const Case cases[] = {
      {L"-debug -checkRegistry", "-debug -checkRegistry", 2, kFullForAdmins, 0},
      {L"-debug -checkRegistry", "-debug -checkRegistry", 2, kLockedOut, 1},
      {L"-checkRegistry -debug", "-checkRegistry -debug", 2, kFullForAdmins, 0},
      {L"-debug -fixRegistry", "-debug -fixRegistry", 2, kFullForAdmins, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.traced);
    SetAll(kFullForAdmins);
    SetDacl(kFonts, c.fontsDacl);
    harness::Session s(c.arguments);
    harness::RunResult r = s.Finish();
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.lines, harness::OpeningLines(c.traced, c.argc));
  }
}
