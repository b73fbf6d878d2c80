// The account service's origin and the gateway URLs derived from it.
#include "proxy/proxy.hpp"
#include "qv/error.hpp"

#include <boost/url/parse.hpp>

#include <cstdlib>

namespace qv::proxy {

// Validates the account service's base URL and turns a gateway's base URL into a WebSocket URL.
// The origin is read from the environment at each call, and a refused value throws where an unset
// one gives nullopt.
std::string checkOrigin(const std::string& url, bool allowHttp) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) throw Error(std::string(kBadOrigin));
  const auto& u = *parsed;
  const std::string scheme = u.scheme();
  const std::string host = u.host();
  const bool loopback = host == "127.0.0.1" || host == "localhost";
  const bool schemeOk = scheme == "https" || (allowHttp && scheme == "http" && loopback);
  // The path must be exactly "/", so an origin without its final slash is refused. Callers append
  // "api/..." straight to the result and rely on that slash.
  if (!schemeOk || host.empty() || u.has_userinfo() || u.has_query() || u.has_fragment() ||
      u.encoded_path() != "/") {
    throw Error(std::string(kBadOrigin));
  }
  return url;
}

std::optional<std::string> currentOrigin() {
  const char* value = std::getenv(kOriginVariable);
  if (!value || !*value) return std::nullopt;
  return checkOrigin(value);
}

std::string webSocketUrl(const std::string& base, std::string_view path) {
  std::string scheme;
  std::string rest;
  if (base.starts_with("https://")) {
    scheme = "wss";
    rest = base.substr(8);
  } else if (const auto colon = base.find("://"); colon != std::string::npos && colon > 0) {
    scheme = "ws";
    rest = base.substr(colon + 3);
  } else {
    throw Error(std::string(kInvalidGateway));
  }
  while (rest.ends_with('/')) rest.pop_back();
  return scheme + "://" + rest + std::string(path);
}

}  // namespace qv::proxy
