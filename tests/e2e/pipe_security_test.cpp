// The pipe's access list, read back through the client's own handle.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include "harness/harness.h"

namespace {

// The pipe's DACL holds exactly one entry: allow GENERIC_READ | GENERIC_WRITE to INTERACTIVE.
// Wine stores the generic bits as they were given (0xC0000000); Windows may map them to the
// file rights, so both forms pass. (Wine does not enforce pipe DACLs, so no refusal is tested.)
TEST(PipeSecurity, DaclAllowsReadAndWriteToInteractiveUsersOnly) {
  harness::Session s;
  ASSERT_EQ(s.Connect(), 0u);

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD status = GetSecurityInfo(s.pipe().handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 &dacl, nullptr, &descriptor);
  ASSERT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
  struct Free {
    PSECURITY_DESCRIPTOR d;
    ~Free() { LocalFree(d); }
  } freeDescriptor{descriptor};
  ASSERT_NE(dacl, nullptr) << "a NULL DACL would let everyone in";

  ACL_SIZE_INFORMATION size{};
  ASSERT_TRUE(GetAclInformation(dacl, &size, sizeof(size), AclSizeInformation));
  ASSERT_EQ(size.AceCount, 1u);

  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
  EXPECT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(header->AceFlags, 0);
  const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);

  BYTE interactive[SECURITY_MAX_SID_SIZE];
  DWORD sidBytes = sizeof(interactive);
  ASSERT_TRUE(CreateWellKnownSid(WinInteractiveSid, nullptr, interactive, &sidBytes));
  EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&allowed->SidStart), interactive)) << "the entry is not for S-1-5-4";

  const ACCESS_MASK generic = GENERIC_READ | GENERIC_WRITE;
  ACCESS_MASK mapped = generic;
  GENERIC_MAPPING files = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  MapGenericMask(&mapped, &files);
  EXPECT_TRUE(allowed->Mask == generic || allowed->Mask == mapped) << std::hex << "mask 0x" << allowed->Mask;

  EXPECT_EQ(s.Disconnect().exitCode, 0u);
}

}  // namespace
