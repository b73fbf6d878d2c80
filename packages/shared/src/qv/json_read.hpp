// Reading members out of parsed JSON: numbers and strings of the types a caller expects, or
// nothing. JSON has one number type, so each reader says which of its forms it takes.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::jsonr {

// An integer written as one (5, not 5.0) that fits in 64 signed bits; nothing for null.
std::optional<std::int64_t> integerOf(const boost::json::value* value);
std::optional<std::int64_t> integerOf(const boost::json::object& object, std::string_view key);
// Also takes a whole number written with a fraction or exponent (5.0, 5e2) within 2^53.
std::optional<std::int64_t> wholeNumberOf(const boost::json::value& value);
std::optional<std::string> stringOf(const boost::json::object& object, std::string_view key);

}  // namespace qv::jsonr
