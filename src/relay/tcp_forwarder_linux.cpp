// TCP on Linux: clients accepted in batches, then bytes moved between the two sockets with
// splice(2) through a pipe so they never enter user space.
#include "relay/tcp_forwarder_core.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>

namespace qv::relay {

namespace tcp_forwarder {

namespace {

// What one direction holds in flight when its reader stops reading.
constexpr int kPipeBytes = 64 * 1024;
// A direction that fills half its pipe in one read moves bulk data: a 1 MiB pipe carries it with
// far fewer calls and wake-ups (a third less CPU per Gbit/s here). Pipe pages count against the
// user's pipe allowance, so only so many pipes grow at a time.
constexpr int kBulkPipeBytes = 1024 * 1024;
constexpr int kBulkPipes = 32;
std::atomic<int> bulkPipes{0};
// A read shorter than this has most likely emptied the socket: wait for the next data instead of
// paying for a read that finds nothing. Arming the wait re-checks readiness, so nothing is missed.
constexpr ssize_t kShortRead = 16 * 1024;
// Connections taken per wake-up of the listener before others get their turn.
constexpr int kAcceptBatch = 64;
// Empty pipes kept per thread: making and closing two pipes cost a connection six system calls.
constexpr std::size_t kSparePipes = 64;

struct Pipe {
  int r = -1, w = -1;
  int capacity = kPipeBytes;
  bool bulk = false;
  Pipe() = default;
  Pipe(Pipe&& o) noexcept
      : r(std::exchange(o.r, -1)),
        w(std::exchange(o.w, -1)),
        capacity(o.capacity),
        bulk(std::exchange(o.bulk, false)) {}
  Pipe& operator=(Pipe&&) = delete;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    if (bulk) bulkPipes.fetch_sub(1);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  // Stays as it is when the budget is spent or the system refuses.
  void grow() {
    if (bulk || bulkPipes.fetch_add(1) >= kBulkPipes) {
      if (!bulk) bulkPipes.fetch_sub(1);
      return;
    }
    const int size = ::fcntl(w, F_SETPIPE_SZ, kBulkPipeBytes);
    if (size < 0) {
      bulkPipes.fetch_sub(1);
      return;
    }
    bulk = true;
    capacity = size;
  }
};

thread_local std::vector<Pipe> sparePipes;

std::optional<Pipe> takePipe() {
  if (!sparePipes.empty()) {
    std::optional<Pipe> p(std::move(sparePipes.back()));
    sparePipes.pop_back();
    return p;
  }
  Pipe p;
  if (!p.open()) return std::nullopt;
  return std::optional<Pipe>(std::move(p));
}

// Only a drained pipe may serve another connection; a grown one goes back to the budget.
void returnPipe(Pipe&& p) {
  if (!p.bulk && sparePipes.size() < kSparePipes) sparePipes.push_back(std::move(p));
}

void closeFd(int fd, bool reset) {
  if (reset) {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::close(fd);
}

// Moves one direction until its reader reaches the end, then passes the half-close on.
// `idleFirst`: the source has just connected and cannot have sent anything yet.
awaitable<void> pump(Connection& c, ip::tcp::socket& from, ip::tcp::socket& to, bool idleFirst) {
  auto pipe = takePipe();
  if (!pipe) {
    c.closeBoth(true);
    co_return;
  }
  bool wait = idleFirst;
  for (;;) {
    // the pipe is empty here: every byte read so far has been written
    if (wait) {
      auto [ec] = co_await from.async_wait(ip::tcp::socket::wait_read, kTuple);
      // closed by the other direction or by cancellation, which chose how to end
      if (ec) break;
    }
    if (!from.is_open() || !to.is_open()) break;
    auto n = ::splice(from.native_handle(), nullptr, pipe->w, nullptr, static_cast<size_t>(pipe->capacity),
                      SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) {
      // a half-close would abandon an attempt still under way: let the handshake finish first
      if (&to == &c.target && !c.targetUp) {
        error_code notYet;
        (void)to.remote_endpoint(notYet);
        if (notYet) co_await to.async_wait(ip::tcp::socket::wait_write, kTuple);
      }
      error_code ignored;
      to.shutdown(ip::tcp::socket::shutdown_send, ignored);
      returnPipe(std::move(*pipe));
      co_return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        // a reset ends the whole connection, both ways
        c.closeBoth(true, &from);
        break;
      }
      wait = true;
      continue;
    }
    wait = n < kShortRead;
    if (n >= kPipeBytes / 2) pipe->grow();
    while (n > 0) {
      if (!to.is_open()) break;
      const auto m = ::splice(pipe->r, nullptr, to.native_handle(), nullptr, static_cast<size_t>(n),
                              SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        n -= m;
        c.targetUp = c.targetUp || &to == &c.target;
      } else if (m < 0 && errno == EAGAIN) {
        auto [ec] = co_await to.async_wait(ip::tcp::socket::wait_write, kTuple);
        if (ec) break;
      } else if (m < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    if (n > 0) {
      // a failed write ends the whole connection too; what the pipe holds is dropped with it
      c.closeBoth(true);
      co_return;
    }
  }
  returnPipe(std::move(*pipe));
}

// Starts connecting to the target; false (and the client is let go) when that fails at once.
bool startConnect(Connection& c, std::uint16_t port) {
  // opened by asio rather than adopted, so that closing it needs no deregistration call
  error_code ec;
  c.target.open(ip::tcp::v4(), ec);
  if (!ec) c.target.native_non_blocking(true, ec);
  if (ec) return false;
  const int fd = c.target.native_handle();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS;
}

// Takes over an accepted descriptor; refused clients are reset at once and cost nothing more.
void admit(const std::shared_ptr<Forwarder>& owner, int fd, const sockaddr_storage& peer, socklen_t length) {
  auto& f = *owner;
  ip::tcp::endpoint remote;
  std::memcpy(remote.data(), &peer, std::min<std::size_t>(length, sizeof peer));
  auto permit = permitFor(f, remote.address());
  if (!permit) return closeFd(fd, true);
  auto strand = asio::make_strand(f.strand.get_inner_executor());
  auto c = std::make_shared<Connection>(strand, owner, std::move(*permit), f.registry);
  error_code ec;
  c->client.assign(peer.ss_family == AF_INET6 ? ip::tcp::v6() : ip::tcp::v4(), fd, ec);
  if (ec) return closeFd(fd, true);
  start(f, std::move(c));
}

}  // namespace

// On loopback the handshake has mostly completed by the time connect() returns, so the relay
// starts at once: a write to a target still connecting waits for it like any full buffer, a
// refusal surfaces as the first read or write error, and the limit ends an attempt nobody
// answers. That spares each connection a wait and two calls.
awaitable<void> relay(std::shared_ptr<Connection> c, std::uint16_t port, bool withProxyLine,
                      std::string opening, std::chrono::steady_clock::duration limit) {
  if (!startConnect(*c, port)) co_return;
  c->timer.expires_after(limit);
  c->timer.async_wait([weak = std::weak_ptr<Connection>(c)](error_code ec) {
    const auto c = weak.lock();
    if (ec || !c) return;
    error_code notConnected;
    (void)c->target.remote_endpoint(notConnected);
    if (notConnected) c->closeBoth();
  });
  if (withProxyLine) {
    error_code ignored;
    opening = proxyLine(c->client.remote_endpoint(ignored), c->client.local_endpoint(ignored));
  }
  if (!opening.empty()) {
    // once connected, a fresh connection's send buffer always has room for one short message
    auto sent = ::send(c->target.native_handle(), opening.data(), opening.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EAGAIN) {
      auto [ec] = co_await c->target.async_wait(ip::tcp::socket::wait_write, kTuple);
      if (ec) co_return;
      sent = ::send(c->target.native_handle(), opening.data(), opening.size(), MSG_NOSIGNAL);
    }
    if (sent != static_cast<ssize_t>(opening.size())) co_return;
    c->targetUp = true;
  }
  // the connection lives as long as either direction's task holds it
  asio::co_spawn(c->strand, pump(*c, c->target, c->client, true), [c](std::exception_ptr) {});
  co_await pump(*c, c->client, c->target, false);
}

awaitable<void> acceptLoop(std::shared_ptr<Forwarder> f) {
  auto& listener = f->settings.listener;
  for (;;) {
    auto [ec] = co_await listener.async_wait(ip::tcp::acceptor::wait_read, kTuple);
    if (f->settings.cancel->cancelled() || !listener.is_open()) break;
    if (ec) {
      co_await sleepFor(std::chrono::milliseconds(10));
      continue;
    }
    // a connection accepted just as cancellation fired is registered after closeAll ran
    for (int i = 0; i < kAcceptBatch && !f->settings.cancel->cancelled(); ++i) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int fd = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        admit(f, fd, peer, length);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN) {
        // out of descriptors or memory: this client only, try again shortly
        co_await sleepFor(std::chrono::milliseconds(10));
      }
      break;
    }
  }
}

}  // namespace tcp_forwarder

awaitable<void> forwardTcp(TcpSettings settings) {
  // splice(2) into a socket its peer has reset raises SIGPIPE, and unlike send() it takes no
  // MSG_NOSIGNAL: left at its default, that signal would end the whole process.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  // accepted sockets inherit it, which saves a call per connection
  boost::system::error_code ignored;
  settings.listener.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  co_await tcp_forwarder::serve(std::move(settings));
}

}  // namespace qv::relay
