// The pipe's access list, read back through the client's own handle.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include "win32/unique.h"
#include "harness/harness.h"

namespace {

// The pipe's DACL holds exactly two entries: read and write, without FILE_CREATE_PIPE_INSTANCE,
// for INTERACTIVE; everything for the administrators, so that only an elevated process can add
// an instance. (Wine does not enforce pipe DACLs, so no refusal is tested: the entries are read
// back and the client's rights checked against them.)
TEST(PipeSecurity, InteractiveUsersMayReadAndWriteButOnlyAdministratorsAddInstances) {
  harness::Session s;
  ASSERT_EQ(s.Connect(), 0u);

  PACL dacl = nullptr;
  win32::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor;
  DWORD status = GetSecurityInfo(s.pipe().handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 &dacl, nullptr, descriptor.put());
  ASSERT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr) << "a NULL DACL would let everyone in";

  ACL_SIZE_INFORMATION size{};
  ASSERT_TRUE(GetAclInformation(dacl, &size, sizeof(size), AclSizeInformation));
  ASSERT_EQ(size.AceCount, 2u);

  struct Want {
    WELL_KNOWN_SID_TYPE sid;
    ACCESS_MASK mask;
  };
  const ACCESS_MASK interactiveMask = (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~DWORD{FILE_CREATE_PIPE_INSTANCE};
  const Want want[] = {{WinInteractiveSid, interactiveMask}, {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS}};
  for (DWORD i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
    EXPECT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(header->AceFlags, 0);
    const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidBytes = sizeof(sid);
    ASSERT_TRUE(CreateWellKnownSid(want[i].sid, nullptr, sid, &sidBytes));
    EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&allowed->SidStart), sid)) << "not the expected trustee";
    EXPECT_EQ(allowed->Mask, want[i].mask) << std::hex << "mask 0x" << allowed->Mask;
  }

  // The client library asks only for what the interactive entry grants; GENERIC_WRITE would map
  // to FILE_CREATE_PIPE_INSTANCE too and be refused on Windows.
  ACCESS_MASK asked = client::kClientAccess;
  GENERIC_MAPPING files = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  MapGenericMask(&asked, &files);
  EXPECT_EQ(asked & ~interactiveMask, 0u) << std::hex << "rights beyond the entry: 0x" << (asked & ~interactiveMask);
  EXPECT_NE(asked & FILE_WRITE_DATA, 0u);
  EXPECT_NE(asked & FILE_READ_DATA, 0u);

  EXPECT_EQ(s.Disconnect().exitCode, 0u);
}

}  // namespace
