// Clients and an echo target for bench/forward.sh:
//   qv_forward_probe echo <port>                 TCP echo server on 127.0.0.1 (until killed)
//   qv_forward_probe rtt <port> <count>          one connection, 1-byte ping-pong; prints p50 µs
//   qv_forward_probe connect <port> <seconds> <parallel>
//                                                connect, 1 byte there and back, close; prints /s
#include <boost/asio.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using Clock = std::chrono::steady_clock;

// Supplies an echo server and two blocking load clients for timing a TCP path. On the server side,
// serve accepts connections and gives each its own echo coroutine, all on one thread. On the
// client side, rtt and connections both build on connectTo and pingPong, so one measured exchange
// is a single byte each way. They differ in what they repeat: rtt reuses one connection, while
// connections opens a new one per exchange from several threads.
asio::awaitable<void> echo(ip::tcp::socket s) {
  // Without this, Nagle's algorithm could hold back a small reply until earlier data is
  // acknowledged, and the wait would show up in the figures.
  s.set_option(ip::tcp::no_delay(true));
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // The peer closing counts as an error here too. Leaving the loop destroys the socket, which
    // closes the connection.
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
}

// Holds the acceptor by reference, so it must outlive this endless loop; main keeps it on its
// stack while io.run() runs. A failed accept is skipped and the next one awaited.
asio::awaitable<void> serve(ip::tcp::acceptor& a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!ec) asio::co_spawn(a.get_executor(), echo(std::move(s)), asio::detached);
  }
}

// Returns a connected blocking socket that the caller must close, or -1.
int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool pingPong(int fd) {
  char c = 'x';
  return ::send(fd, &c, 1, 0) == 1 && ::recv(fd, &c, 1, 0) == 1;
}

int rtt(std::uint16_t port, int count) {
  const int fd = connectTo(port);
  if (fd < 0) return 1;
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!pingPong(fd)) return 1;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // The median needs only its own position sorted: with 1000 samples, index 500 gets the value a
  // full sort would put there.
  std::nth_element(us.begin(), us.begin() + count / 2, us.end());
  std::printf("%.1f\n", us[count / 2]);
  return 0;
}

int connections(std::uint16_t port, double seconds, int parallel) {
  std::atomic<long> done{0}, failed{0};
  const auto end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> workers;
  for (int i = 0; i < parallel; ++i)
    workers.emplace_back([&] {
      // The deadline is checked only between connections, so an exchange already begun is finished
      // and counted.
      while (Clock::now() < end) {
        const int fd = connectTo(port);
        // The short circuit keeps pingPong from being called with -1; a failed connect counts as a
        // failure just like a broken exchange.
        const bool ok = fd >= 0 && pingPong(fd);
        if (fd >= 0) {
          // a reset instead of TIME_WAIT keeps the client's ephemeral ports from running out
          const linger l{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          ::close(fd);
        }
        (ok ? done : failed)++;
      }
    });
  for (auto& w : workers) w.join();
  // Divides by the requested length, not the measured one: 50000 successes in 5 seconds print
  // 10000. The second number is the plain count of failures.
  std::printf("%.0f %ld\n", static_cast<double>(done.load()) / seconds, failed.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  const auto port = static_cast<std::uint16_t>(argc > 2 ? std::stoul(argv[2]) : 0);
  if (mode == "echo") {
    asio::io_context io(1);
    ip::tcp::acceptor a(io, {ip::address_v4::loopback(), port});
    asio::co_spawn(io, serve(a), asio::detached);
    io.run();
    return 0;
  }
  if (mode == "rtt" && argc == 4) return rtt(port, std::stoi(argv[3]));
  if (mode == "connect" && argc == 5) return connections(port, std::stod(argv[3]), std::stoi(argv[4]));
  std::fprintf(stderr, "usage: qv_forward_probe echo|rtt|connect <port> ...\n");
  return 2;
}
