/*
 * Checks the login attempt window, the suggested memory size and the SSH destination shown to a
 * user. Times are passed in as plain seconds, and the session is imitated through environment
 * variables.
 */
#include "auth/auth.hpp"
#include "auth/internal/accounts.hpp"
#include "runtime/machine.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qv {
namespace {

TEST(LoginLog, AdmitsThirtyAttemptsInAnySixtySeconds) {
  auth::LoginLog log;
  const std::int64_t start = 1'000'000;
  // i / 2 puts two attempts in each second, from start to start + 14.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(log.admit(start + i / 2)) << i;
  EXPECT_FALSE(log.admit(start + 20));
  EXPECT_FALSE(log.admit(start + 59));
  // sixty seconds after the first two attempts their slots free up; refused attempts took none
  EXPECT_TRUE(log.admit(start + 60));
  EXPECT_TRUE(log.admit(start + 60));
  EXPECT_FALSE(log.admit(start + 60));
  EXPECT_TRUE(log.admit(start + 61));
  EXPECT_TRUE(log.admit(start + 200));
}

TEST(MachineFacts, RecommendsAThirdOfMemoryWithinBounds) {
  const struct {
    std::uint64_t memory, recommended;
  } cases[] = {{0, 1024}, {2048, 1024}, {3072, 1024}, {6000, 2000}, {24576, 8192}, {1 << 20, 8192}};
  // A third of 2048 is 682, which is raised to 1024; a third of 24576 is 8192, the upper bound.
  for (const auto& c : cases) EXPECT_EQ(runtime::recommendedMemory(c.memory), c.recommended) << c.memory;
}

TEST(MachineFacts, SshDestinationFromTheSession) {
  const char* user = std::getenv("USER");
  // Copied, because changing the environment can invalidate the pointer.
  const std::string savedUser = user ? user : "";
  ::unsetenv("USER");
  ::setenv("USERNAME", "ada", 1);
  ::setenv("SSH_CONNECTION", "192.0.2.10 51234 198.51.100.7 22", 1);
  EXPECT_EQ(runtime::sshDestination(), "ada@198.51.100.7");
  ::setenv("USER", "grace", 1);
  EXPECT_EQ(runtime::sshDestination(), "grace@198.51.100.7");
  ::unsetenv("SSH_CONNECTION");
  // Without a session the host depends on the machine, so just the user is compared.
  EXPECT_TRUE(runtime::sshDestination().starts_with("grace@"));
  ::unsetenv("USERNAME");
  if (user)
    ::setenv("USER", savedUser.c_str(), 1);
  else
    ::unsetenv("USER");
}

}  // namespace
}  // namespace qv
