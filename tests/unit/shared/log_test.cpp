#include "qv/log.hpp"
#include "qv/error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv::log {
namespace {

// What a detached task's end writes for each way the task can end.
TEST(TaskEndTest, LogsAnEscapedFailureWithItsReason) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    std::string logged;  // the end of the line, or empty for no line
  };
  const Case cases[] = {
      {"finished", nullptr, ""},
      {"standard exception", std::make_exception_ptr(std::runtime_error("boom")),
       " bridge port 80 stopped: boom\n"},
      {"program error", std::make_exception_ptr(Error("Port 80 is taken")),
       " bridge port 80 stopped: Port 80 is taken\n"},
      {"no text", std::make_exception_ptr(42), " bridge port 80 stopped\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    TaskEnd{"bridge", "port 80 stopped"}(c.failure);
    const std::string out = ::testing::internal::GetCapturedStderr();
    if (c.logged.empty()) {
      EXPECT_EQ(out, "") << c.name;
    } else {
      EXPECT_TRUE(out.ends_with(c.logged)) << c.name << ": " << out;
    }
  }
}

}  // namespace
}  // namespace qv::log
