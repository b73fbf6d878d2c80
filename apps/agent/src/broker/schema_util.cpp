/*
 * Checks JSON values and short texts against fixed bounds and stops at the first part that fails.
 * The checks of keys and text lists return the failing field's path, or nullopt when everything
 * passes; the others answer true or false and leave naming the field to their caller.
 */
#include "broker/schema_util.hpp"

#include <algorithm>
#include <charconv>

namespace qv::broker::schema {

Fail onlyKeys(const json::object& o, std::initializer_list<std::string_view> keys, std::string_view path) {
  for (const auto& entry : o) {
    if (std::find(keys.begin(), keys.end(), std::string_view(entry.key())) == keys.end())
      return fail(at(path, entry.key()));
  }
  return std::nullopt;
}

Fail textList(const json::value& v, std::string_view path, bool nullable) {
  if (v.is_null() && nullable) return std::nullopt;
  const json::array* list = v.if_array();
  if (!list || list->size() > 1024) return fail(std::string(path));
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json::string* text = (*list)[i].if_string();
    // The index is added to the path: a number as the third entry of "Cmd" is reported as "Cmd.2".
    // A list that is too long is reported under its own path.
    if (!text || text->size() > 65536) return fail(std::string(path) + "." + std::to_string(i));
  }
  return std::nullopt;
}

bool integerIn(const json::value& v, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
  } else if (v.is_uint64() && v.get_uint64() <= std::uint64_t(hi)) {
    out = std::int64_t(v.get_uint64());
  } else {
    return false;
  }
  // out has been written even when the range check fails, so it is meaningful only after a true
  // result. A double such as 1.0 is refused earlier.
  return out >= lo && out <= hi;
}

namespace {

bool portNumber(std::string_view digits) {
  // A leading zero is refused because "080" would parse as 80 and give one port two spellings.
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return false;
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return ec == std::errc() && end == digits.data() + digits.size() && port >= 1 && port <= 65535;
}

bool segmentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

}  // namespace

bool isPortKey(std::string_view key) {
  std::size_t slash = key.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view proto = key.substr(slash + 1);
  return portNumber(key.substr(0, slash)) && (proto == "tcp" || proto == "udp");
}

bool isMountTarget(std::string_view path) {
  if (path.size() < 2 || path.size() > 4096 || path.front() != '/') return false;
  std::size_t at = 1;
  // The loop also runs when at equals the size, so "/data/" yields an empty last segment and is
  // refused.
  while (at <= path.size()) {
    std::size_t end = std::min(path.find('/', at), path.size());
    std::string_view segment = path.substr(at, end - at);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (!std::all_of(segment.begin(), segment.end(), segmentChar)) return false;
    at = end + 1;
  }
  return true;
}

}  // namespace qv::broker::schema
