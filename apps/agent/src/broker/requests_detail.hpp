// The broker's request table, split from the parsing of the target.
#pragma once

#include "broker/policy.hpp"

namespace qv::broker::detail {

struct Parts {
  std::vector<std::string> segments;  // the path without its version, split at "/"
  std::map<std::string, std::string> query;
};

Checked<Request> route(std::string_view method, const Parts& parts, const Settings& settings);
// The path of `parts` with only the checked `query`.
std::string engineTarget(const Parts& parts, const std::map<std::string, std::string>& query);

}  // namespace qv::broker::detail
