/*
 * Sends one unknown request over a connected session and expects the quoted refusal and, after
 * disconnecting, exit code 0.
 */
#include <gtest/gtest.h>

#include "harness/harness.h"

TEST(Smoke, ServesOneRequest) {
  harness::Session s;
  ASSERT_EQ(s.Connect(), 0u);
  EXPECT_EQ(s.Request(L"Bogus"), L"FAILURE:  Unrecognized request \"Bogus\"");
  harness::RunResult r = s.Disconnect();
  EXPECT_EQ(r.exitCode, 0u);
  for (auto& l : r.lines) std::printf("[%s]", l.c_str());
}
