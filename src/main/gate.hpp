// The dashboard's request gate: every request passes it before routing. Pure, so that each rule
// can be checked against a table of requests.
#pragma once

#include "qv/header_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::gate {

struct RequestFacts {
  std::string_view method;
  std::string_view path;
  std::optional<std::string_view> host;
  std::optional<std::string_view> edge;       // x-quorvelin-edge
  std::optional<std::string_view> authority;  // x-quorvelin-authority
  std::optional<std::string_view> origin;
  std::optional<std::string_view> contentType;
};

enum class Verdict { Pass, Forbidden, NotJson };

Verdict check(const RequestFacts& request, std::uint16_t port, std::string_view edgeKey);

// Header text made of visible ASCII (and tab), as the gate reads header values.
using http::isVisibleText;

}  // namespace qv::gate
