// TCP path: accept, filter, take a permit, connect within the limit, then move bytes between the
// two sockets with splice(2) through a pipe so they never enter user space.
#include "relay/relay.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

namespace qv::relay {

namespace {

namespace ip = boost::asio::ip;
using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;
constexpr auto kTuple = asio::as_tuple(use_awaitable);
// Bounds what one direction holds in flight when its reader stops reading; larger pipes bought
// nothing measurable on loopback.
constexpr int kPipeBytes = 64 * 1024;

struct Pipe {
  int r = -1, w = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
};

class Registry;

// One relayed client; lives while a task of its own holds it, all of them on its strand.
struct Connection {
  Connection(ip::tcp::socket c, Strand s, std::shared_ptr<void> o, Permits::Permit p,
             std::shared_ptr<Registry> r)
      : strand(std::move(s)),
        client(std::move(c)),
        target(strand),
        timer(strand),
        owner(std::move(o)),
        permit(std::move(p)),
        registry(std::move(r)) {}
  ~Connection();

  void closeBoth() {
    error_code ignored;
    client.close(ignored);
    target.close(ignored);
    timer.cancel();
  }

  Strand strand;
  ip::tcp::socket client;
  ip::tcp::socket target;
  asio::steady_timer timer;
  std::shared_ptr<void> owner;  // the forwarder, whose permits outlive every connection
  Permits::Permit permit;
  std::shared_ptr<Registry> registry;
};

// The live connections of one forwarder, so that cancellation can reach each of them.
class Registry {
 public:
  void add(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(m_);
    live_.emplace(c.get(), c);
  }
  void remove(Connection* c) {
    std::lock_guard lock(m_);
    live_.erase(c);
  }
  void closeAll() {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(m_);
      for (auto& [raw, weak] : live_)
        if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open) asio::post(c->strand, [c] { c->closeBoth(); });
  }

 private:
  std::mutex m_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live_;
};

Connection::~Connection() {
  registry->remove(this);
}

// Moves one direction until its reader reaches the end, then passes the half-close on.
awaitable<void> pump(Connection& c, ip::tcp::socket& from, ip::tcp::socket& to) {
  Pipe pipe;
  if (!pipe.open()) {
    c.closeBoth();
    co_return;
  }
  for (;;) {
    if (!from.is_open() || !to.is_open()) co_return;
    auto n = ::splice(from.native_handle(), nullptr, pipe.w, nullptr, kPipeBytes,
                      SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) {
      error_code ignored;
      to.shutdown(ip::tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) break;
      auto [ec] = co_await from.async_wait(ip::tcp::socket::wait_read, kTuple);
      if (ec) break;
      continue;
    }
    while (n > 0) {
      if (!to.is_open()) co_return;
      const auto m = ::splice(pipe.r, nullptr, to.native_handle(), nullptr, static_cast<size_t>(n),
                              SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        n -= m;
      } else if (m < 0 && errno == EAGAIN) {
        auto [ec] = co_await to.async_wait(ip::tcp::socket::wait_write, kTuple);
        if (ec) break;
      } else if (m < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    if (n > 0) break;
  }
  // a reset or a failed write ends the whole connection, both ways
  c.closeBoth();
}

awaitable<void> connectTarget(std::shared_ptr<Connection> c, std::uint16_t port, bool withProxyLine,
                              std::chrono::steady_clock::duration limit) {
  c->timer.expires_after(limit);
  c->timer.async_wait([c](error_code ec) {
    if (!ec) c->closeBoth();
  });
  auto [ec] = co_await c->target.async_connect({ip::address_v4::loopback(), port}, kTuple);
  c->timer.cancel();
  if (ec || !c->client.is_open()) co_return;
  error_code ignored;
  c->target.set_option(ip::tcp::no_delay(true), ignored);
  c->client.set_option(ip::tcp::no_delay(true), ignored);
  if (withProxyLine) {
    const auto remote = c->client.remote_endpoint(ignored);
    const auto local = c->client.local_endpoint(ignored);
    const auto line = proxyLine(remote, local);
    auto [wec, written] = co_await asio::async_write(c->target, asio::buffer(line), kTuple);
    if (wec) co_return;
  }
  c->client.native_non_blocking(true, ignored);
  c->target.native_non_blocking(true, ignored);
  // the connection lives as long as either direction's task holds it
  asio::co_spawn(c->strand, pump(*c, c->target, c->client), [c](std::exception_ptr) {});
  asio::co_spawn(c->strand, pump(*c, c->client, c->target), [c](std::exception_ptr) {});
}

struct TcpForwarder {
  TcpForwarder(TcpSettings s, Strand st)
      : settings(std::move(s)), strand(std::move(st)), permits(settings.limits.tcpConnections) {}
  TcpSettings settings;
  Strand strand;
  Permits permits;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
};

awaitable<void> closeOnCancel(std::shared_ptr<TcpForwarder> f) {
  co_await f->settings.cancel->wait();
  error_code ignored;
  f->settings.listener.close(ignored);
  f->registry->closeAll();
}

void admit(const std::shared_ptr<TcpForwarder>& owner, ip::tcp::socket socket) {
  auto& f = *owner;
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return;
  if (!f.settings.proxyLine && !sourceAllowed(f.settings.sources, remote.address())) return;
  auto permit = f.permits.tryAcquire();
  if (!permit) return;
  auto strand = asio::make_strand(f.strand.get_inner_executor());
  auto c = std::make_shared<Connection>(std::move(socket), strand, owner, std::move(*permit), f.registry);
  f.registry->add(c);
  asio::co_spawn(
      strand, connectTarget(c, f.settings.targetPort, f.settings.proxyLine, f.settings.limits.connectLimit),
      asio::detached);
}

awaitable<void> acceptLoop(std::shared_ptr<TcpForwarder> f) {
  for (;;) {
    auto strand = asio::make_strand(f->strand.get_inner_executor());
    auto [ec, socket] = co_await f->settings.listener.async_accept(strand, kTuple);
    if (f->settings.cancel->cancelled() || !f->settings.listener.is_open()) break;
    if (ec) {
      // out of descriptors or an aborted handshake: this client only, try again shortly
      co_await sleepFor(std::chrono::milliseconds(10));
      continue;
    }
    // a connection accepted just as cancellation fired is registered after closeAll ran
    admit(f, std::move(socket));
  }
  f->registry->closeAll();
}

}  // namespace

awaitable<void> forwardTcp(TcpSettings settings) {
  auto strand = asio::make_strand(settings.listener.get_executor());
  auto f = std::make_shared<TcpForwarder>(std::move(settings), strand);
  asio::co_spawn(strand, closeOnCancel(f), asio::detached);
  co_await asio::co_spawn(strand, acceptLoop(f), use_awaitable);
}

}  // namespace qv::relay
