/*
 * Checks how errors print their causes, how system error codes become text and which status each
 * error carries. An error can wrap another one, and both chain() and consoleText() walk from the
 * outermost to the innermost. The expected texts are compared whole, except where the operating
 * system supplies the wording.
 */
#include "qv/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(ErrorTest, ConsoleTextListsCauses) {
  const qv::Error root("disk full");
  const qv::Error middle("could not write the archive", root);
  // A single cause is printed without a number; from two on, each gets its index, starting at 0
  // with the outermost cause.
  const struct {
    qv::Error error;
    std::string text;
  } cases[] = {
      {qv::Error("Port 80 is in use."), "Error: Port 80 is in use.\n"},
      {qv::Error("could not start", root), "Error: could not start\n\nCaused by:\n    disk full\n"},
      {qv::Error("backup failed", middle),
       "Error: backup failed\n\nCaused by:\n    0: could not write the archive\n    1: disk full\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::consoleText(c.error), c.text);
  // The same chain on one line, joined by colons.
  EXPECT_EQ(qv::Error("backup failed", middle).chain(),
            "backup failed: could not write the archive: disk full");
}

#ifdef _WIN32
// Windows' system category holds Win32 and Winsock codes: their texts come from the system.
TEST(ErrorTest, SystemErrorsCarryTheOsNumber) {
  const auto refused = qv::Error::fromSystem(std::error_code(10061, std::system_category())).message();
  // The system's wording can vary, so only the number at the end is checked, and then that some
  // text stands before it.
  EXPECT_TRUE(refused.ends_with(" (os error 10061)")) << refused;
  EXPECT_GT(refused.size(), std::string_view(" (os error 10061)").size()) << refused;
  EXPECT_EQ(qv::Error::fromSystem(std::error_code(ENOENT, std::generic_category())).message(),
            "No such file or directory (os error 2)");
}
#else
TEST(ErrorTest, SystemErrorsCarryTheOsNumber) {
  // 11 and 111 are Linux's numbers for these errors; other Unix systems use different ones.
  EXPECT_EQ(qv::Error::fromErrno(EAGAIN).message(), "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(qv::Error::fromSystem(std::error_code(ECONNREFUSED, std::system_category())).message(),
            "Connection refused (os error 111)");
  // Boost's codes convert to std::error_code on the way in and keep their number.
  boost::system::error_code refused(ECONNREFUSED, boost::system::system_category());
  EXPECT_EQ(qv::Error::fromSystem(refused).message(), "Connection refused (os error 111)");
}
#endif

TEST(ErrorTest, CauseKeepsItsOwnStatus) {
  // The inner error is a temporary that is gone after this line, so outer has to keep the cause
  // itself.
  qv::Error outer("outer", qv::Error("inner", 503), 409);
  // The error's own status counts, not the 503 of its cause.
  EXPECT_EQ(outer.status(), 409);
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->status(), 503);
  EXPECT_EQ(outer.cause()->cause(), nullptr);
}

TEST(ErrorTest, ApiErrors) {
  const struct {
    qv::Error error;
    int status;
    const char* text;
  } cases[] = {
      {qv::api::unauthorised(), 401, "Please sign in with your local username and password."},
      {qv::api::forbidden(), 403, "You do not have access to this operation."},
      {qv::api::notFound(), 404, "This resource does not exist."},
      {qv::api::tooManyRequests(), 429, "Too many requests. Try again in a minute."},
  };
  // Status and text are both pinned, so a new wording in the library has to be repeated in the
  // table.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.status(), c.status);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

}  // namespace
