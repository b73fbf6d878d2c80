// Testing from outside whether an installation's own public address answers on a TCP port:
// what a direct publication promises, seen from where the internet sees it.
#pragma once

#include "qv/http_server.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace qv::relay {

struct OutsideTest {
  std::string host;
  int port = 0;
  bool reachable = false;
  std::string detail;
};

// The address the installation's request came from, the only one it may have tested, so the
// relay cannot be turned on anyone else. Behind a TLS proxy on this machine that is the last
// X-Forwarded-For hop. Nullopt unless it is a public address; on a relay that only loopback
// reaches (`loopbackOrigin`, a try-out), any address.
std::optional<asio::ip::address> testedAddress(const http::Context& ctx, bool loopbackOrigin);

// Connects to host:port once within `limit`.
awaitable<OutsideTest> testFromOutside(asio::ip::address host, std::uint16_t port,
                                       std::chrono::milliseconds limit);

}  // namespace qv::relay
