// The client's judgement of a helper's location, on security descriptors built here from SDDL:
// under Wine the file access lists come from Unix modes and cannot be set, so the decision is
// pinned on descriptors alone, each as the platform would store it.
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <string>

#include "helper_launch.h"
#include "win32/text.h"

namespace {

constexpr wchar_t kTrustedInstaller[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

struct Case {
  const char* what;
  std::wstring sddl;
  bool folder;
  bool refused;
  std::wstring account;  // a part of the account's name, for a refusal
  std::wstring right;    // a part of the right's words
};

}  // namespace

TEST(HelperLocation, OnlyAdministratorsSystemAndTrustedInstallerMayChangeIt) {
  const std::wstring ti = kTrustedInstaller;
  const Case cases[] = {
      {"Administrators only, Users may read and run", L"O:BAD:(A;;FA;;;BA)(A;;FA;;;SY)(A;;0x1200a9;;;BU)", true, false,
       L"", L""},
      {"owned by TrustedInstaller, as Program Files is",
       L"O:" + ti + L"D:(A;;FA;;;" + ti + L")(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;BU)(A;;0x1200a9;;;AC)", true, false, L"",
       L""},
      {"Users may write the folder", L"O:BAD:(A;;FA;;;BA)(A;;0x1301bf;;;BU)", true, true, L"Users", L"add files"},
      {"Everyone may delete children", L"O:BAD:(A;;FA;;;BA)(A;;0x1200a9;;;WD)(A;;0x40;;;WD)", true, true, L"Everyone",
       L"delete what it holds"},
      {"Authenticated Users may change the file's access list", L"O:BAD:(A;;FA;;;BA)(A;;WD;;;AU)", false, true,
       L"Authenticated Users", L"change the access list"},
      {"an inherited entry lets Users write the file", L"O:BAD:(A;;FA;;;BA)(A;ID;FW;;;BU)", false, true, L"Users",
       L"write data (inherited)"},
      {"an entry only for what the folder holds", L"O:BAD:(A;;FA;;;BA)(A;OICIIO;GW;;;BU)", true, true, L"Users",
       L"in what it holds"},
      {"a deny entry cancels the allow after it", L"O:BAD:(D;;FW;;;BU)(A;;FW;;;BU)(A;;FA;;;BA)", false, false, L"",
       L""},
      {"a deny for Everyone cancels an allow for Users", L"O:BAD:(D;;0x70116;;;WD)(A;;0x1301bf;;;BU)(A;;FA;;;BA)",
       false, false, L"", L""},
      {"a deny after the allow cancels nothing", L"O:BAD:(A;;FW;;;BU)(D;;FW;;;BU)", false, true, L"Users",
       L"write data"},
      {"no access list at all", L"", false, true, L"Everyone", L"no access list"},
      {"owned by a plain user", L"O:S-1-5-21-1-2-3-1001D:(A;;FA;;;BA)", true, true, L"S-1-5-21-1-2-3-1001", L"owns it"},
      {"Users may only delete the file", L"O:BAD:(A;;FA;;;BA)(A;;SD;;;BU)", false, true, L"Users", L"delete"},
      // Inherit-only entries apply only to what a folder holds: a deny of that kind takes nothing
      // from the folder's own entries, nor from a file's, for Everyone or the same account.
      {"an inherit-only deny for Everyone leaves Users the folder",
       L"O:BAD:(D;OICIIO;FA;;;WD)(A;;FA;;;BA)(A;;0x1301bf;;;BU)", true, true, L"Users", L"add files"},
      {"an inherit-only deny for Users leaves them the folder", L"O:BAD:(D;OICIIO;FW;;;BU)(A;;FW;;;BU)(A;;FA;;;BA)",
       true, true, L"Users", L"add files"},
      {"an inherit-only deny on a file applies to nothing", L"O:BAD:(D;IO;FW;;;BU)(A;;FW;;;BU)(A;;FA;;;BA)", false,
       true, L"Users", L"write data"},
      {"an inherit-only deny does cancel what the children would get",
       L"O:BAD:(D;OICIIO;FW;;;BU)(A;OICIIO;FW;;;BU)(A;;FA;;;BA)", true, false, L"", L""},
      {"an allow only for subfolders", L"O:BAD:(A;;FA;;;BA)(A;CIIO;0x4;;;BU)", true, true, L"Users",
       L"add folders in what it holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    win32::UniqueLocal<PSECURITY_DESCRIPTOR> owned;
    if (c.sddl.empty()) {
      // A null DACL, made by hand: Wine's SDDL parser gives "D:NO_ACCESS_CONTROL" an empty list.
      owned.reset(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH + SECURITY_MAX_SID_SIZE));
      PSECURITY_DESCRIPTOR descriptor = owned.get();
      PSID administrators = static_cast<BYTE*>(descriptor) + SECURITY_DESCRIPTOR_MIN_LENGTH;
      DWORD size = SECURITY_MAX_SID_SIZE;
      ASSERT_TRUE(InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION));
      ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size));
      ASSERT_TRUE(SetSecurityDescriptorOwner(descriptor, administrators, FALSE));
      ASSERT_TRUE(SetSecurityDescriptorDacl(descriptor, TRUE, nullptr, FALSE));
    } else {
      ASSERT_TRUE(
          ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl.c_str(), SDDL_REVISION_1, owned.put(), nullptr))
          << GetLastError();
    }
    PSECURITY_DESCRIPTOR descriptor = owned.get();
    std::wstring account, right;
    EXPECT_EQ(client::FindUntrustedChanger(descriptor, c.folder, account, right), c.refused)
        << win32::Narrow(account) << " " << win32::Narrow(right);
    if (c.refused) {
      EXPECT_NE(account.find(c.account), std::wstring::npos) << win32::Narrow(account);
      EXPECT_NE(right.find(c.right), std::wstring::npos) << win32::Narrow(right);
    }
  }
}
