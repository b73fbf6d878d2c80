// A small PCP client (RFC 6887): the MAP opcode and the ANNOUNCE probe, over UDP to the
// gateway's port 5351. No library does PCP, and MAP with its nonce is all a mapping needs.
#pragma once

#include "qv/async.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qv::router::pcp {

namespace ip = boost::asio::ip;
using Nonce = std::array<std::uint8_t, 12>;

constexpr std::uint16_t kPort = 5351;
constexpr std::uint8_t kAnnounce = 0;
constexpr std::uint8_t kMap = 1;
constexpr std::uint8_t kSuccess = 0;

struct MapRequest {
  ip::address client;  // the address the request comes from: the router checks it
  std::uint16_t internalPort = 0;
  std::uint16_t suggestedPort = 0;
  bool udp = false;
  std::uint32_t lifetime = 0;  // 0 deletes the mapping
  Nonce nonce{};
};

struct Response {
  std::uint8_t version = 0;
  std::uint8_t opcode = 0;
  std::uint8_t result = 0;
  std::uint32_t lifetime = 0;
  std::uint32_t epoch = 0;
  // MAP only
  Nonce nonce{};
  std::uint8_t protocol = 0;
  std::uint16_t internalPort = 0;
  std::uint16_t externalPort = 0;
  ip::address external;
};

std::vector<std::uint8_t> encodeAnnounce(const ip::address& client);
std::vector<std::uint8_t> encodeMap(const MapRequest& request);
// A response of any version (a NAT-PMP server answers a PCP request with its own version 0).
std::expected<Response, std::string> decode(std::span<const std::uint8_t> packet);
std::string resultText(std::uint8_t result);
Nonce randomNonce();

// Sends `packet` from `client` to the gateway, resending after 250 ms, 500 ms, ... until a
// response to `opcode` (and, for MAP, to `nonce`) arrives or `limit` passes. The error is the
// socket's or "no answer".
awaitable<std::expected<Response, std::string>> exchange(ip::address client, ip::address gateway,
                                                         std::vector<std::uint8_t> packet,
                                                         std::uint8_t opcode, Nonce nonce,
                                                         std::chrono::steady_clock::duration limit);

}  // namespace qv::router::pcp
