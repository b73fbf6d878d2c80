/*
 * Decides from a few request facts whether a request may reach the router. A request carrying the
 * edge header counts as forwarded and must present the edge key and a public host name; any other
 * is treated as direct. That choice fixes the one origin accepted afterwards. The first failing
 * check decides, so a wrong host with a wrong content type is Forbidden, not NotJson.
 */
#include "main/gate.hpp"

#include "addr/addr.hpp"
#include "qv/crypto.hpp"

namespace qv::gate {

namespace {

std::string_view readable(std::optional<std::string_view> value) {
  return value && isVisibleText(*value) ? *value : std::string_view{};
}

// "127.0.0.1:" and a port in plain decimal from 1 to 65535.
bool isLoopbackHost(std::string_view host) {
  constexpr std::string_view kPrefix = "127.0.0.1:";
  if (!host.starts_with(kPrefix)) return false;
  std::string_view port = host.substr(kPrefix.size());
  // Five digits at most keep value within 99999, so it cannot overflow; "65536" passes the loop
  // and fails the final comparison.
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  unsigned value = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  return value <= 65535;
}

// A project's zip upload carries the archive itself; like JSON, a zip type is one a page of
// another site cannot send without the browser asking first.
bool isZipUpload(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/projects/";
  constexpr std::string_view kSuffix = "/upload";
  // The length test stops the prefix and suffix from sharing a slash: "/api/projects/upload" has
  // 20 characters against 14 + 7, and the id length below would wrap around.
  if (path.size() <= kPrefix.size() + kSuffix.size() || !path.starts_with(kPrefix) ||
      !path.ends_with(kSuffix))
    return false;
  const std::string_view id = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  return !id.empty() && id.find('/') == std::string_view::npos;
}

}  // namespace

Verdict check(const RequestFacts& request, std::uint16_t port, std::string_view edgeKey) {
  const std::string expectedHost = "127.0.0.1:" + std::to_string(port);
  const std::string_view host = readable(request.host);
  const bool forwarded = request.edge.has_value();

  if (!isLoopbackHost(host)) return Verdict::Forbidden;
  // A direct request may name another port, as through a tunnel with a different local port.
  if (forwarded && host != expectedHost) return Verdict::Forbidden;

  std::string expectedOrigin;
  if (forwarded) {
    const std::string_view authority = readable(request.authority);
    if (!isVisibleText(*request.edge) || !crypto::constantTimeEqual(*request.edge, edgeKey) ||
        !addr::isPublicHostName(authority))
      return Verdict::Forbidden;
    const bool ipv6 = authority.find(':') != std::string_view::npos;
    expectedOrigin = ipv6 ? "https://[" + std::string(authority) + "]" : "https://" + std::string(authority);
  } else {
    expectedOrigin = "http://" + std::string(host);
  }

  // A request without an Origin header passes this check.
  if (request.origin && *request.origin != expectedOrigin) return Verdict::Forbidden;
  if (forwarded && request.path.starts_with("/instance/")) return Verdict::Forbidden;

  if (request.method == "POST") {
    if (!request.contentType) return Verdict::NotJson;
    // Parameters are dropped: "application/json; charset=utf-8" compares as "application/json".
    const std::string_view type = request.contentType->substr(0, request.contentType->find(';'));
    if (type != "application/json" && !(type == "application/zip" && isZipUpload(request.path)))
      return Verdict::NotJson;
  }
  return Verdict::Pass;
}

}  // namespace qv::gate
