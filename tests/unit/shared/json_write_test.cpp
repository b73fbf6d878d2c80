// Text written by hand must read back as the same value and match what Boost.JSON would write.
#include "qv/json_write.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <limits>
#include <string>

namespace qv {
namespace {

// The two checks complement each other: equality with the library fixes the exact choice of
// escapes, and parsing shows that the text still means the same value.
TEST(JsonWrite, StringsReadBackAndMatchTheLibrarysText) {
  using namespace std::string_literals;
  std::string everyAscii;
  // Stops at 0x7f because a lone byte from 0x80 up is not valid UTF-8.
  for (int c = 0; c < 0x80; ++c) everyAscii += static_cast<char>(c);
  const std::string cases[] = {
      "",
      "plain name",
      "quote \" and backslash \\ inside",
      "line\nbreak\ttab\rreturn\bback\fform",
      "nul \0 and \x1f unit separator"s,
      "Zoë's café — 日本語 🚀",
      "\"\\",
      everyAscii,
  };
  for (const auto& text : cases) {
    std::string out;
    jsonw::appendString(out, text);
    EXPECT_EQ(out, boost::json::serialize(boost::json::string(text))) << text;
    EXPECT_EQ(boost::json::parse(out).as_string(), text) << out;
  }
}

TEST(JsonWrite, NumbersAtTheirLimits) {
  // The minimum is the awkward one: its magnitude is one more than the maximum, so it cannot be
  // negated within 64 bits.
  for (std::int64_t n :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{32000}, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max()}) {
    std::string out = "x";  // appended to, not replaced
    jsonw::appendNumber(out, n);
    EXPECT_EQ(out.front(), 'x');
    EXPECT_EQ(out.substr(1), boost::json::serialize(boost::json::value(n)));
  }
}

TEST(JsonWrite, ObjectsReadBackWithTheirMembersInOrder) {
  // `Object` appends to a string it shares with the caller. The brackets and the commas between
  // elements are therefore written here, while the commas between members come from the object.
  std::string out = "[";
  for (int i = 0; i < 2; ++i) {
    if (i) out += ',';
    jsonw::Object object(out);
    object.text("name", "a \"b\"").number("n", i).flag("on", i == 1);
    // `member` writes the key and hands back the string, so whatever is appended becomes the value
    // as it stands, without quoting or escaping.
    object.member("list") += "[]";
    object.close();
  }
  out += ']';
  EXPECT_EQ(
      out, R"([{"name":"a \"b\"","n":0,"on":false,"list":[]},{"name":"a \"b\"","n":1,"on":true,"list":[]}])");
  EXPECT_TRUE(boost::json::parse(out).is_array());
}

// Enough members that the string grows many times while they are written.
TEST(JsonWrite, AGrowingObjectMatchesTheLibrarysText) {
  std::string out;
  jsonw::Object object(out);
  // Keeps its members in insertion order, which is what makes comparing the two texts possible.
  boost::json::object expected;
  for (int i = 0; i < 200; ++i) {
    const std::string key = "k" + std::to_string(i);
    if (i % 2) {
      const std::int64_t n = std::int64_t{i} * 1000;
      object.number(key, n);
      expected[key] = n;
    } else {
      // Lengths run from 0 to 16, so empty values occur as well, for example at i = 34.
      object.text(key, std::string(i % 17, 'x'));
      expected[key] = std::string(i % 17, 'x');
    }
  }
  object.close();
  EXPECT_EQ(out, boost::json::serialize(expected));
}

TEST(JsonWrite, MembersAfterEscapedOnesStayWellFormed) {
  std::string out;
  jsonw::Object object(out);
  object.text("plain", "v").text("key \"q\"", "line\n").number("n\t", -5).text("last", "").number("z", 7);
  object.close();
  // In a raw literal `\n` is a backslash and an "n", so this expects the escape sequences
  // themselves. Keys need escaping just as values do.
  EXPECT_EQ(out, R"({"plain":"v","key \"q\"":"line\n","n\t":-5,"last":"","z":7})");
  const auto parsed = boost::json::parse(out).as_object();
  EXPECT_EQ(parsed.at("key \"q\"").as_string(), "line\n");
  EXPECT_EQ(parsed.at("n\t").as_int64(), -5);
}

// Each character that needs escaping, and its neighbours that do not, at every offset of a value.
TEST(JsonWrite, AnyCharacterAtAnyOffsetIsEscapedOnlyWhenItMust) {
  std::string characters;
  for (int c = 0; c < 0x80; ++c) characters += static_cast<char>(c);
  for (const char c : characters) {
    // Trying each position catches faults that appear only at the start, at the end or between
    // unescaped runs of a value.
    for (std::size_t at = 0; at < 20; ++at) {
      std::string value(20, 'a');
      value[at] = c;
      std::string out;
      // The temporary object lives until the end of the full expression, so `close` still has it
      // to work on.
      jsonw::Object(out).text("k", value).close();
      EXPECT_EQ(out, boost::json::serialize(boost::json::object{{"k", value}})) << int(c) << " at " << at;
    }
  }
  const std::string wide = "日本語 ~ \x7f \xc3\xa9 long enough";  // bytes from 0x80 up stay as they are
  std::string out;
  jsonw::Object(out).text("k", wide).close();
  EXPECT_EQ(out, boost::json::serialize(boost::json::object{{"k", wide}}));
}

}  // namespace
}  // namespace qv
