// Relays a published host listener to a local target on 127.0.0.1: TCP connections with source
// filtering, bounded permits and an optional PROXY v1 line, and UDP sessions with idle expiry.
// Network failures stay inside the connection or session that met them; only cancellation ends
// a forwarder.
#pragma once

#include "qv/async.hpp"
#include "relay/udp_sessions.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::relay {

// One address block; IPv4 blocks hold only IPv4 addresses and IPv6 blocks only IPv6 ones.
struct Cidr {
  boost::asio::ip::address network;
  unsigned prefix = 0;

  static std::expected<Cidr, std::string> parse(std::string_view text);
  bool contains(const boost::asio::ip::address& address) const;
};

// An empty list lets every address through.
bool sourceAllowed(const std::vector<Cidr>& sources, const boost::asio::ip::address& client);

// "PROXY TCP4|TCP6 <client> <local> <client port> <local port>\r\n"
std::string proxyLine(const boost::asio::ip::tcp::endpoint& client,
                      const boost::asio::ip::tcp::endpoint& local);

struct Limits {
  int tcpConnections = 256;
  int udpSessions = 256;
  std::chrono::steady_clock::duration connectLimit = std::chrono::seconds(5);
  std::chrono::steady_clock::duration udpIdle = std::chrono::seconds(45);
};

struct TcpSettings {
  boost::asio::ip::tcp::acceptor listener;
  std::uint16_t targetPort = 0;
  std::vector<Cidr> sources;
  bool proxyLine = false;  // also turns the source test off: the receiver applies it
  // Bytes the target receives before the client's own, on every connection (a tunnel's
  // opening message); unused with proxyLine.
  std::string opening;
  std::shared_ptr<CancelSignal> cancel;
  Limits limits;
};

struct UdpSettings {
  boost::asio::ip::udp::socket listener;
  std::uint16_t targetPort = 0;
  std::vector<Cidr> sources;
  std::shared_ptr<CancelSignal> cancel;
  Limits limits;
};

// Each runs until its cancellation signal fires. The TCP forwarder closes every connection it
// relays before it completes; UDP sessions run on until their idle limit.
awaitable<void> forwardTcp(TcpSettings settings);
awaitable<void> forwardUdp(UdpSettings settings);

}  // namespace qv::relay
