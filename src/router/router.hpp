// Router port mapping for publications: a short-lived port mapping or IPv6 pinhole on the home
// router, renewed by the publication's monitor and released at teardown. Publications reach it
// only through this interface, so tests and builds without a router client can stand in.
#pragma once

#include "qv/async.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace qv::router {

struct SocketAddress {
  boost::asio::ip::address address;
  std::uint16_t port = 0;

  // "192.168.1.20:18443", "[2001:db8::5]:443"
  std::string text() const {
    const auto host = address.to_string();
    return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
};

struct MapRequest {
  SocketAddress local;  // the host listener's bind address and port
  std::uint16_t externalPort = 0;
  bool udp = false;
  std::string description;  // "Quorvelin-<publication id>": marks the mapping as ours
  bool dashboard = false;   // the dashboard needs exactly the external port it asked for
};

// One mapping, owned by the running publication. Every call fails with qv::Error carrying the
// user's message, and gives up cleanly when the caller's time limit cancels it.
class Lease {
 public:
  virtual ~Lease() = default;
  // The outside world's socket address, as last reported by map or renew.
  virtual SocketAddress external() const = 0;
  virtual awaitable<SocketAddress> renew() = 0;
  virtual awaitable<void> release() = 0;
};

class Router {
 public:
  virtual ~Router() = default;
  virtual awaitable<std::unique_ptr<Lease>> map(MapRequest request) = 0;
};

// The router client of this build.
std::shared_ptr<Router> makeRouter();

}  // namespace qv::router
