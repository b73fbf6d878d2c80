// NAT-PMP (RFC 6886) through libnatpmp, towards the default gateway; the library's socket is
// awaited on the caller's executor, so a call ends at its time limit.
#pragma once

#include "qv/async.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace qv::router::natpmp {

namespace ip = boost::asio::ip;

struct Mapping {
  std::uint16_t externalPort = 0;
  std::uint32_t lifetime = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual ip::address_v4 gateway() const = 0;
  virtual awaitable<std::expected<ip::address_v4, std::string>> publicAddress(
      std::chrono::steady_clock::duration limit) = 0;
  // lifetime 0 removes the mapping of `internal`
  virtual awaitable<std::expected<Mapping, std::string>> map(bool udp, std::uint16_t internal,
                                                             std::uint16_t external, std::uint32_t lifetime,
                                                             std::chrono::steady_clock::duration limit) = 0;
};

// Throws Error when the machine has no default gateway.
awaitable<std::unique_ptr<Session>> open();

}  // namespace qv::router::natpmp
