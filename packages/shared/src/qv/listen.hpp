// Binding a TCP listener the one way every server here does: address reuse, so a restart takes
// its port back while connections of the last run linger in TIME_WAIT, and IPv6-only where a
// listener must leave IPv4 to another.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>

namespace qv {

struct ListenOptions {
  bool v6Only = false;
  int backlog = boost::asio::socket_base::max_listen_connections;
};

// A listener on `at`, listening; the system's error when the address cannot be had.
std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> listenTcp(
    const boost::asio::any_io_executor& ex, const boost::asio::ip::tcp::endpoint& at,
    ListenOptions options = {});

}  // namespace qv
