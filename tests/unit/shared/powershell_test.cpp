#include "qv/powershell.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(EncodedCommand, Utf16LittleEndianThenBase64) {
  EXPECT_EQ(encodePowerShellCommand(""), "");
  EXPECT_EQ(encodePowerShellCommand("A"), "QQA=");
  EXPECT_EQ(encodePowerShellCommand("$p=1"), "JABwAD0AMQA=");
  EXPECT_EQ(encodePowerShellCommand("\xc3\xa9"), "6QA=");              // U+00E9
  EXPECT_EQ(encodePowerShellCommand("\xf0\x9f\x98\x80"), "PdgA3g==");  // U+1F600 as a surrogate pair
  EXPECT_EQ(encodePowerShellCommand("\xff"), "/f8=");                  // invalid byte: U+FFFD
}

TEST(PowerShellLiteral, DoublesEveryQuoteThatEndsALiteral) {
  const struct {
    std::string value, literal;
  } cases[] = {
      {"", "''"},
      {"C:\\Users\\ada\\bin", "'C:\\Users\\ada\\bin'"},
      {"C:\\Users\\o'brien", "'C:\\Users\\o''brien'"},
      {"''", "''''''"},
      {"$env:PATH; \"x\" `n", "'$env:PATH; \"x\" `n'"},  // nothing else is special inside
      // the typographic single quotes end a literal too
      {"it\u2019s", "'it\u2019\u2019s'"},
      {"\u2018a\u201b", "'\u2018\u2018a\u201b\u201b'"},
      {"\u201cquoted\u201d", "'\u201cquoted\u201d'"},  // double quotes do not
  };
  for (const auto& c : cases) EXPECT_EQ(powerShellLiteral(c.value), c.literal) << c.value;
}

}  // namespace
}  // namespace qv
