#include "relay/udp_forwarder_core.hpp"

#include <cstddef>

namespace qv::relay {

namespace udp_forwarder {

namespace {

// Room in the listener's queue for the bursts that arrive while this thread is not running;
// the system caps it (on Linux at net.core.rmem_max).
constexpr int kListenerBufferBytes = 4 * 1024 * 1024;

awaitable<void> runSession(std::shared_ptr<Session> s) {
  watchIdle(s);
  co_await carryReplies(s);
  s->end();
}

std::shared_ptr<Session> openSession(Forwarder& f, const ip::udp::endpoint& client) {
  auto s = std::make_shared<Session>(asio::make_strand(f.strand.get_inner_executor()), f.listener, client,
                                     f.settings.limits.udpIdle);
  error_code ec;
  s->socket.open(ip::udp::v4(), ec);
  if (!ec) s->socket.bind({ip::address_v4::loopback(), 0}, ec);
  if (!ec) s->socket.connect({ip::address_v4::loopback(), f.settings.targetPort}, ec);
  if (ec) return nullptr;
  asio::co_spawn(s->strand, runSession(s), asio::detached);
  return s;
}

awaitable<void> stopOnCancel(std::shared_ptr<Forwarder> f) {
  co_await f->settings.cancel->wait();
  error_code ignored;
  f->listener->socket.cancel(ignored);
}

}  // namespace

// May run twice, from the idle timer and again from runSession. The socket is cancelled, not
// closed, so its descriptor stays valid for a receive loop still sending on it from another
// strand.
void Session::end() {
  closed.store(true);
  error_code ignored;
  socket.cancel(ignored);
  timer.cancel();
}

std::shared_ptr<Session> sessionFor(Forwarder& f, const ip::udp::endpoint& client) {
  if (!sourceAllowed(f.settings.sources, client.address())) return nullptr;
  auto s = f.sessions.find(client, [&] { return openSession(f, client); });
  if (s) s->touch();
  return s;
}

}  // namespace udp_forwarder

namespace {
// The hash reads the port and address straight from the socket address, laid out alike on
// every system this builds for.
using In4 = boost::asio::detail::sockaddr_in4_type;
using In6 = boost::asio::detail::sockaddr_in6_type;
static_assert(offsetof(In4, sin_port) == 2 && offsetof(In4, sin_addr) == 4 && sizeof(In4::sin_addr) == 4);
static_assert(offsetof(In6, sin6_port) == 2 && offsetof(In6, sin6_addr) == 8 && sizeof(In6::sin6_addr) == 16);
}  // namespace

// Bytes 2 to 7 of an IPv4 socket address are port and address together; in IPv6 they lie apart, so
// the port is mixed in separately.
std::size_t EndpointHash::operator()(const boost::asio::ip::udp::endpoint& e) const {
  const auto* bytes = reinterpret_cast<const char*>(e.data());
  // the port and the address only: IPv6 flow labels do not tell clients apart
  if (e.address().is_v4()) return std::hash<std::string_view>{}(std::string_view(bytes + 2, 6));
  return std::hash<std::string_view>{}(std::string_view(bytes + 8, 16)) ^ e.port();
}

awaitable<void> forwardUdp(UdpSettings settings) {
  using namespace udp_forwarder;
  auto strand = asio::make_strand(settings.listener.get_executor());
  error_code ignored;
  settings.listener.set_option(asio::socket_base::receive_buffer_size(kListenerBufferBytes), ignored);
  // Moves the listener out of settings, so the strand and buffer size above have to come first.
  auto f = std::make_shared<Forwarder>(std::move(settings), strand);
  asio::co_spawn(strand, stopOnCancel(f), asio::detached);
  co_await asio::co_spawn(strand, receiveLoop(f), use_awaitable);
}

}  // namespace qv::relay
