// Which number forms each reader takes: form fields refuse 5.0 where the agent's specification
// takes it, and neither wraps a number past 64 bits into another value.
#include "qv/json_read.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <optional>
#include <string>

namespace qv {
namespace {

namespace json = boost::json;

TEST(JsonRead, NumberFormsPerReader) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> integer, whole;
  };
  // The rows sit at the edges of the two readers. One past INT64_MAX still parses, as an unsigned
  // number, and a plain cast would turn it into INT64_MIN, so both must answer nullopt. 5e2 parses
  // as the double 500.0, which only the whole-number reader takes, and 1e300 has no fraction yet
  // lies far outside 64 bits.
  const Case cases[] = {
      {"5", 5, 5},
      {"-7", -7, -7},
      {"0", 0, 0},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"5.0", std::nullopt, 5},
      {"5e2", std::nullopt, 500},
      {"5.5", std::nullopt, std::nullopt},
      {"1e300", std::nullopt, std::nullopt},
      {"\"5\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const json::value v = json::parse(c.text);
    EXPECT_EQ(jsonr::integerOf(&v), c.integer) << c.text;
    EXPECT_EQ(jsonr::wholeNumberOf(v), c.whole) << c.text;
  }
  // The pointer form reads a null pointer as an absent value; wholeNumberOf takes a reference and
  // has no such case.
  EXPECT_EQ(jsonr::integerOf(nullptr), std::nullopt);
}

TEST(JsonRead, MembersOfAnObject) {
  const json::object o = json::parse(R"({"n":3,"s":"text","wrong":[1]})").as_object();
  EXPECT_EQ(jsonr::integerOf(o, "n"), 3);
  EXPECT_EQ(jsonr::integerOf(o, "s"), std::nullopt);
  EXPECT_EQ(jsonr::integerOf(o, "missing"), std::nullopt);
  EXPECT_EQ(jsonr::stringOf(o, "s"), "text");
  EXPECT_EQ(jsonr::stringOf(o, "n"), std::nullopt);
  EXPECT_EQ(jsonr::stringOf(o, "wrong"), std::nullopt);
}

}  // namespace
}  // namespace qv
