// TCP path of the Windows edition: accept, filter, take a permit, connect within the limit, then
// copy each direction through a buffer with asynchronous reads and writes (Windows has no
// splice(2); the Linux path is tcp_forwarder_linux.cpp).
#ifdef _WIN32

#include "relay/relay.hpp"

#include <array>
#include <mutex>
#include <unordered_map>

namespace qv::relay {

namespace {

namespace ip = boost::asio::ip;
using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;
constexpr auto kTuple = asio::as_tuple(use_awaitable);
// What one direction holds in flight when its reader stops reading.
constexpr std::size_t kBufferBytes = 64 * 1024;

class Registry;

// One relayed client; lives while a task of its own holds it, all of them on its strand.
struct Connection {
  Connection(Strand s, std::shared_ptr<void> o, Permits::Permit p, std::shared_ptr<Registry> r)
      : strand(std::move(s)),
        client(strand),
        target(strand),
        timer(strand),
        owner(std::move(o)),
        permit(std::move(p)),
        registry(std::move(r)) {}
  ~Connection();

  // A reset on one side is passed on as a reset, so neither peer takes a broken connection for
  // a finished one.
  void closeBoth(bool reset = false) {
    for (auto* s : {&client, &target}) {
      if (!s->is_open()) continue;
      error_code ignored;
      if (reset) s->set_option(asio::socket_base::linger(true, 0), ignored);
      s->close(ignored);
    }
    timer.cancel();
  }

  Strand strand;
  ip::tcp::socket client;
  ip::tcp::socket target;
  asio::steady_timer timer;
  std::shared_ptr<void> owner;  // the forwarder, whose permits outlive every connection
  Permits::Permit permit;
  std::shared_ptr<Registry> registry;
  bool targetUp = false;  // connected to the target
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
awaitable<void> pump(std::shared_ptr<Connection> c, ip::tcp::socket& from, ip::tcp::socket& to) {
  auto buffer = std::make_unique<std::array<char, kBufferBytes>>();
  for (;;) {
    auto [readError, n] = co_await from.async_read_some(asio::buffer(*buffer), kTuple);
    if (readError == asio::error::eof) {
      error_code ignored;
      if (to.is_open()) to.shutdown(ip::tcp::socket::shutdown_send, ignored);
      co_return;
    }
    // closed by the other direction or by cancellation, which chose how to end; or a reset,
    // which ends the whole connection both ways
    if (readError) {
      if (from.is_open()) c->closeBoth(true);
      co_return;
    }
    auto [writeError, written] = co_await asio::async_write(to, asio::buffer(buffer->data(), n), kTuple);
    if (writeError) {
      c->closeBoth(true);
      co_return;
    }
  }
}

awaitable<void> relay(std::shared_ptr<Connection> c, std::uint16_t port, bool withProxyLine,
                      std::string opening, std::chrono::steady_clock::duration limit) {
  c->timer.expires_after(limit);
  c->timer.async_wait([weak = std::weak_ptr<Connection>(c)](error_code ec) {
    const auto c = weak.lock();
    if (ec || !c || c->targetUp) return;
    c->closeBoth();
  });
  auto [connectError] =
      co_await c->target.async_connect(ip::tcp::endpoint(ip::address_v4::loopback(), port), kTuple);
  if (connectError) {
    c->closeBoth(true);
    co_return;
  }
  c->targetUp = true;
  c->timer.cancel();
  error_code ignored;
  c->target.set_option(ip::tcp::no_delay(true), ignored);
  if (withProxyLine)
    opening = proxyLine(c->client.remote_endpoint(ignored), c->client.local_endpoint(ignored));
  if (!opening.empty()) {
    auto [ec, sent] = co_await asio::async_write(c->target, asio::buffer(opening), kTuple);
    if (ec) {
      c->closeBoth(true);
      co_return;
    }
  }
  // the connection lives as long as either direction's task holds it
  asio::co_spawn(c->strand, pump(c, c->target, c->client), [c](std::exception_ptr) {});
  co_await pump(c, c->client, c->target);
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

// Refused clients are reset at once and cost nothing more.
void reset(ip::tcp::socket& s) {
  error_code ignored;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

awaitable<void> acceptLoop(std::shared_ptr<TcpForwarder> f) {
  auto& listener = f->settings.listener;
  for (;;) {
    auto strand = asio::make_strand(f->strand.get_inner_executor());
    ip::tcp::socket client(strand);
    auto [ec] = co_await listener.async_accept(client, kTuple);
    if (f->settings.cancel->cancelled() || !listener.is_open()) break;
    if (ec) {
      // out of sockets or memory: this client only, try again shortly
      co_await sleepFor(std::chrono::milliseconds(10));
      continue;
    }
    error_code peerError;
    const auto remote = client.remote_endpoint(peerError);
    if (peerError || (!f->settings.proxyLine && !sourceAllowed(f->settings.sources, remote.address()))) {
      reset(client);
      continue;
    }
    auto permit = f->permits.tryAcquire();
    if (!permit) {
      reset(client);
      continue;
    }
    error_code ignored;
    client.set_option(ip::tcp::no_delay(true), ignored);
    auto c = std::make_shared<Connection>(strand, f, std::move(*permit), f->registry);
    c->client = std::move(client);
    f->registry->add(c);
    asio::co_spawn(strand,
                   relay(c, f->settings.targetPort, f->settings.proxyLine, f->settings.opening,
                         f->settings.limits.connectLimit),
                   asio::detached);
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

#endif
