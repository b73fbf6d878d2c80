// TCP on Windows: each direction copied through a buffer with asynchronous reads and writes
// (Windows has no splice(2); the Linux path is tcp_forwarder_linux.cpp).
#ifdef _WIN32

#include "relay/tcp_forwarder_core.hpp"

#include <array>

namespace qv::relay {

namespace tcp_forwarder {

namespace {

// What one direction holds in flight when its reader stops reading.
constexpr std::size_t kBufferBytes = 64 * 1024;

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

// Refused clients are reset at once and cost nothing more.
void reset(ip::tcp::socket& s) {
  error_code ignored;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

}  // namespace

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

awaitable<void> acceptLoop(std::shared_ptr<Forwarder> f) {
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
    auto permit = peerError ? std::optional<Permits::Permit>() : permitFor(*f, remote.address());
    if (!permit) {
      reset(client);
      continue;
    }
    error_code ignored;
    client.set_option(ip::tcp::no_delay(true), ignored);
    auto c = std::make_shared<Connection>(strand, f, std::move(*permit), f->registry);
    c->client = std::move(client);
    start(*f, std::move(c));
  }
}

}  // namespace tcp_forwarder

awaitable<void> forwardTcp(TcpSettings settings) {
  co_await tcp_forwarder::serve(std::move(settings));
}

}  // namespace qv::relay

#endif
