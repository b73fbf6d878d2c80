// The editor's "binary" flag: text is shown only when it is valid UTF-8 without zero bytes.
#include "files/archive.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BinaryContent, InvalidUtf8OrAZeroByteIsBinary) {
  const struct {
    std::string bytes;
    bool binary;
  } cases[] = {
      {"", false},
      {"<h1>caf\xC3\xA9</h1>\n", false},
      {"caf\xE9", true},               // Latin-1
      {"ends cut \xE2\x82", true},     // a sequence cut at the end
      {std::string("a\0b", 3), true},  // valid UTF-8, but not text for the editor
  };
  for (const auto& c : cases) EXPECT_EQ(qv::agent::files::isBinaryContent(c.bytes), c.binary) << c.bytes;
}

}  // namespace
