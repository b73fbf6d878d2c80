/*
 * Checks how log bytes become valid UTF-8 and how the end of the controller log is read, using a
 * real file in a per-process directory.
 */
#include "main/modes.hpp"
#include "qv/text.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace qv {
namespace {

TEST(LogTail, ReplacesInvalidUtf8LikeTheStandardDecoder) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated euro sign: one replacement
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::lossyUtf8(c.in), c.out);
}

TEST(LogTail, KeepsTheLast800Bytes) {
  const auto dir = std::filesystem::temp_directory_path() / ("qv-tail-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A directory with no log gives an empty tail, not an error.
  EXPECT_EQ(logTail(dir), "");
  {
    std::ofstream log(dir / "controller.log");
    // The file has 1000 + 2 + 799 = 1801 bytes, so the last 800 start at \xA9, which becomes one
    // replacement character.
    log << std::string(1000, 'a') << "\xC3\xA9" << std::string(799, 'b');  // the cut splits the é
  }
  EXPECT_EQ(logTail(dir), "\xEF\xBF\xBD" + std::string(799, 'b'));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv
