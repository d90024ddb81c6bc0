// The per-key audit and repair, called directly on scratch keys in the 64-bit view of
// HKLM\SOFTWARE. The walk over the six real keys and the two modes are in e2e/registry_test.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "win32/unique.h"
#include "fontkeys/fontkeys.h"
#include "harness/keys.h"

namespace {

constexpr wchar_t kScratchRoot[] = L"SOFTWARE\\TarnwickPluginInstallerTests";
constexpr REGSAM k64 = KEY_WOW64_64KEY;
using harness::DaclEntries;
using harness::KeyExists;
using harness::kNullDacl;
using harness::SetDacl;

std::wstring Scratch(const wchar_t* name) { return std::wstring(kScratchRoot) + L"\\" + name; }

// From both views, so that a key wrongly made under Wow6432Node does not outlive its test.
void DeleteScratchTree() {
  for (REGSAM view : {k64, static_cast<REGSAM>(KEY_WOW64_32KEY)}) {
    win32::UniqueKey root;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kScratchRoot, 0, KEY_ALL_ACCESS | view, root.put()) != ERROR_SUCCESS)
      continue;
    RegDeleteTreeW(root.get(), nullptr);
    root.reset();
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kScratchRoot, view, 0);
  }
}

class FontKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { DeleteScratchTree(); }
  void TearDown() override {
    // Unlock whatever a test locked, so the tree can go.
    for (const wchar_t* name : {L"a", L"b"}) {
      if (KeyExists(Scratch(name), k64)) SetDacl(Scratch(name), L"D:(A;;KA;;;BA)");
    }
    DeleteScratchTree();
  }
};

}  // namespace

TEST(FontKeyAccess, AddsThe64BitViewOnlyInA32BitProcessOn64BitWindows) {
  BOOL wow64 = FALSE;
  ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
  EXPECT_EQ(GetFontKeyAccess(), wow64 ? DWORD{KEY_ALL_ACCESS | KEY_WOW64_64KEY} : DWORD{KEY_ALL_ACCESS});
}

TEST_F(FontKeyTest, AuditPassesOnlyWhenEveryEntryIsExactlyFullAccess) {
  struct Case {
    const wchar_t* dacl;
    bool passes;
  };
  const Case cases[] = {
      {L"D:(A;;KA;;;BA)", true},
      {L"D:(A;;KA;;;BA)(A;;KA;;;WD)", true},
      {L"D:(A;;KA;;;WD)(A;;KR;;;BG)", false},                      // Everyone full does not excuse a narrower entry
      {L"D:(A;;KA;;;BA)(A;;0x20019;;;BU)", false},                 // read-only for Users, written as a number
      {L"D:(A;;0x1f003f;;;BA)", false},                            // wider than full access is not exactly it
      {L"D:(A;CIIO;KA;;;BG)(A;CIIO;KR;;;BG)(A;;KA;;;BA)", false},  // inheritance flags are not looked at
      {L"D:(D;;KA;;;BG)(A;;KA;;;BA)", true},                       // denying full access still has the full mask
      {L"D:(D;;KR;;;BG)(A;;KA;;;BA)", false},
      {kNullDacl, true},  // a null DACL grants everything
      // Locked out: neither open nor create works with the full mask, so nothing was examined.
      {L"D:(A;;KA;;;SY)", false},
  };
  const std::wstring key = Scratch(L"a");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.dacl ? c.dacl : L"null DACL")));
    SetDacl(key, c.dacl);
    std::vector<std::string> before = DaclEntries(key);
    EXPECT_EQ(AuditFontKey(key.c_str()), c.passes);
    EXPECT_EQ(DaclEntries(key), before);  // the audit never writes
  }
}

TEST_F(FontKeyTest, BothCallsCreateAMissingKeyInThe64BitView) {
  const std::wstring audited = Scratch(L"a"), repaired = Scratch(L"b");
  ASSERT_FALSE(KeyExists(audited, k64));
  // The verdict on a new key depends on the platform's default DACL for it, so only existence
  // is pinned here.
  AuditFontKey(audited.c_str());
  EXPECT_TRUE(RepairFontKey(repaired.c_str()));
  for (const std::wstring& path : {audited, repaired}) {
    SCOPED_TRACE(testing::PrintToString(path));
    EXPECT_TRUE(KeyExists(path, k64));
    EXPECT_FALSE(KeyExists(path, KEY_WOW64_32KEY));  // not under Wow6432Node
  }
  std::vector<std::string> entries = DaclEntries(repaired);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "G 000f003f 0 S-1-1-0"), 1) << testing::PrintToString(entries);
}

TEST_F(FontKeyTest, RepairSetsEveryoneToFullAccessAndKeepsOtherTrustees) {
  struct Case {
    const wchar_t* dacl;
    std::vector<std::string> after;
    bool auditAfter;
  };
  const Case cases[] = {
      {L"D:(A;;KR;;;BU)(A;;KA;;;BA)",
       {"G 00020019 0 S-1-5-32-545", "G 000f003f 0 S-1-1-0", "G 000f003f 0 S-1-5-32-544"},
       false},
      // Everyone's own narrower entry is replaced, not kept beside the new one.
      {L"D:(A;;KR;;;WD)(A;;KA;;;BA)", {"G 000f003f 0 S-1-1-0", "G 000f003f 0 S-1-5-32-544"}, true},
      {L"D:(D;;KA;;;BG)(A;;KA;;;BA)",
       {"D 000f003f 0 S-1-5-32-546", "G 000f003f 0 S-1-1-0", "G 000f003f 0 S-1-5-32-544"},
       true},
  };
  const std::wstring key = Scratch(L"a");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.dacl)));
    SetDacl(key, c.dacl);
    EXPECT_TRUE(RepairFontKey(key.c_str()));
    EXPECT_EQ(DaclEntries(key), c.after);
    EXPECT_EQ(AuditFontKey(key.c_str()), c.auditAfter);
  }
}

TEST_F(FontKeyTest, RepairLeavesANullDaclAndALockedKeyAlone) {
  const std::wstring open = Scratch(L"a"), locked = Scratch(L"b");
  SetDacl(open, kNullDacl);
  SetDacl(locked, L"D:(A;;KA;;;SY)");
  EXPECT_FALSE(RepairFontKey(open.c_str()));
  EXPECT_EQ(DaclEntries(open), std::vector<std::string>{"null"});
  EXPECT_FALSE(RepairFontKey(locked.c_str()));
  EXPECT_EQ(DaclEntries(locked), std::vector<std::string>{"G 000f003f 0 S-1-5-18"});
}
