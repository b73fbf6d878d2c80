/*
 * Each reader checks which kind a parsed value holds and gives an empty optional instead of
 * throwing, so an absent member and one of the wrong type look alike to the caller.
 */
#include "qv/json_read.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <limits>

namespace qv::jsonr {

namespace json = boost::json;

std::optional<std::int64_t> integerOf(const json::value* value) {
  if (!value) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  // From 2^63 up the cast would turn negative, so such values give nothing.
  if (value->is_uint64() && value->get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return std::int64_t(value->get_uint64());
  return std::nullopt;
}

std::optional<std::int64_t> integerOf(const json::object& object, std::string_view key) {
  return integerOf(object.if_contains(key));
}

std::optional<std::int64_t> wholeNumberOf(const json::value& value) {
  if (auto n = integerOf(&value)) return n;
  if (!value.is_double()) return std::nullopt;
  const double d = value.get_double();
  // The bound is tested before the cast, as converting an out-of-range double is undefined: 5e2
  // gives 500, 5.5 and 1e16 nothing.
  if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9e15) return std::int64_t(d);
  return std::nullopt;
}

std::optional<std::string> stringOf(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

}  // namespace qv::jsonr
