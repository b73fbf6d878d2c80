// Shared by the forwarder tests: two network namespaces of the suite's own joined by a veth pair
// (a "server" side holding the published addresses and a "client" side holding the clients'),
// blocking client sockets with time limits, and an io_context running the forwarder.
#pragma once

#include "relay/relay.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

class NetnsPair {
 public:
  NetnsPair();   // creates both namespaces and the link; throws when that fails
  ~NetnsPair();  // removes them, whatever the tests did
  const std::string& server() const { return server_; }
  const std::string& client() const { return client_; }

 private:
  std::string server_, client_;
};

// Runs f with the calling thread inside the named namespace; sockets made there stay in it.
void inNetns(const std::string& name, const std::function<void()>& f);

// A blocking socket with 5-second send and receive limits.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  void close();
};

// Connects a TCP client from `from` (port 0: any) to `to`; -1 in fd when connect fails.
Fd tcpClient(const boost::asio::ip::tcp::endpoint& to,
             const boost::asio::ip::tcp::endpoint& from = {boost::asio::ip::address_v4::any(), 0});
Fd udpClient(const boost::asio::ip::udp::endpoint& from = {boost::asio::ip::address_v4::loopback(), 0});
bool sendAll(const Fd& s, std::string_view data);
// Reads until the peer ends its sending side (or fails); "" for a connection closed at once.
std::string readToEnd(const Fd& s);
std::string readSome(const Fd& s, std::size_t n);

// The io_context the forwarders and targets run on, with two threads as the controller has.
class IoThreads {
 public:
  IoThreads();
  ~IoThreads();
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace qv::testing
