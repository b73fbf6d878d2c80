// Small checks the body schemas share, each naming the failing field's path.
#pragma once

#include "broker/policy.hpp"

#include <initializer_list>

namespace qv::broker::schema {

using Fail = std::optional<Refusal>;

inline Fail fail(std::string path) {
  return Refusal{std::move(path)};
}

inline std::string at(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

// The resource limits a container may have, with the value it gets when none is given.
struct ResourceLimit {
  std::string_view key;
  std::int64_t lo, hi, fallback;
};
inline constexpr std::int64_t kMiB = 1024 * 1024;
inline constexpr ResourceLimit kResourceLimits[] = {
    {"Memory", 8 * kMiB, 65536 * kMiB, 128 * kMiB},
    {"NanoCpus", 1, 16'000'000'000, 1'000'000'000},
    {"PidsLimit", 1, 65536, 256},
};

// Every key of `o` is one of `keys`.
Fail onlyKeys(const json::object& o, std::initializer_list<std::string_view> keys, std::string_view path);
// At most 1024 texts of at most 65 536 characters; null too when `nullable`.
Fail textList(const json::value& v, std::string_view path, bool nullable);
// An integer in [lo, hi], into `out`.
bool integerIn(const json::value& v, std::int64_t lo, std::int64_t hi, std::int64_t& out);
// "<port>/tcp" or "<port>/udp" with a port of 1-65535.
bool isPortKey(std::string_view key);
// An absolute path of letters, digits, "_", ".", "-" without empty, "." or ".." segments.
bool isMountTarget(std::string_view path);

}  // namespace qv::broker::schema
