// UDP path of the Windows edition: one receive loop on the host listener hands datagrams to
// per-client sessions, each with a connected socket towards the target; replies leave through
// the listener's own socket. One datagram per call (Windows has no recvmmsg/sendmmsg or UDP
// segmentation; the Linux path is udp_forwarder_linux.cpp).
#ifdef _WIN32

#include "relay/relay.hpp"

#include <atomic>
#include <unordered_map>
#include <vector>

namespace qv::relay {

namespace {

namespace ip = boost::asio::ip;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
constexpr auto kTuple = asio::as_tuple(use_awaitable);
constexpr std::size_t kDatagramBytes = 65535;
constexpr int kListenerBufferBytes = 4 * 1024 * 1024;

struct Listener {
  explicit Listener(ip::udp::socket s) : socket(std::move(s)) {}
  ip::udp::socket socket;
};

struct Session : std::enable_shared_from_this<Session> {
  Session(Strand s, std::shared_ptr<Listener> l, ip::udp::endpoint c, Clock::duration idle)
      : strand(std::move(s)),
        socket(strand),
        timer(strand),
        listener(std::move(l)),
        client(c),
        idleLimit(idle) {}

  void touch() { lastActive.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  void end() {
    closed.store(true);
    asio::post(strand, [self = shared_from_this()] {
      error_code ignored;
      self->socket.cancel(ignored);
      self->timer.cancel();
    });
  }
  // Ends the session once idleLimit has passed with no datagram either way.
  void armIdle() {
    const auto last = Clock::time_point(Clock::duration(lastActive.load(std::memory_order_relaxed)));
    timer.expires_at(last + idleLimit);
    timer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->closed.load()) return;
      const auto last = Clock::time_point(Clock::duration(self->lastActive.load(std::memory_order_relaxed)));
      if (Clock::now() - last >= self->idleLimit)
        self->end();
      else
        self->armIdle();
    });
  }

  Strand strand;
  ip::udp::socket socket;  // connected to the target
  asio::steady_timer timer;
  std::shared_ptr<Listener> listener;
  ip::udp::endpoint client;
  Clock::duration idleLimit;
  std::atomic<Clock::rep> lastActive{0};
  std::atomic<bool> closed{false};
};

// Target to client: replies go out of the listener's socket so they come from the published port.
awaitable<void> runSession(std::shared_ptr<Session> s) {
  s->armIdle();
  std::vector<char> buffer(kDatagramBytes);
  while (!s->closed.load()) {
    auto [ec, n] = co_await s->socket.async_receive(asio::buffer(buffer), kTuple);
    if (ec) break;  // a refused or failed target ends the session
    s->touch();
    // a full listener buffer drops it, as the network would
    error_code ignored;
    s->listener->socket.send_to(asio::buffer(buffer.data(), n), s->client, 0, ignored);
  }
  s->end();
}

struct UdpForwarder {
  UdpForwarder(UdpSettings s, Strand st)
      : settings(std::move(s)),
        strand(std::move(st)),
        listener(std::make_shared<Listener>(std::move(settings.listener))) {}
  UdpSettings settings;
  Strand strand;
  std::shared_ptr<Listener> listener;
  std::unordered_map<ip::udp::endpoint, std::shared_ptr<Session>, EndpointHash> sessions;
};

std::shared_ptr<Session> openSession(UdpForwarder& f, const ip::udp::endpoint& client) {
  std::erase_if(f.sessions, [](const auto& entry) { return entry.second->closed.load(); });
  if (static_cast<int>(f.sessions.size()) >= f.settings.limits.udpSessions) return nullptr;
  auto s = std::make_shared<Session>(asio::make_strand(f.strand.get_inner_executor()), f.listener, client,
                                     f.settings.limits.udpIdle);
  error_code ec;
  s->socket.open(ip::udp::v4(), ec);
  if (!ec) s->socket.bind({ip::address_v4::loopback(), 0}, ec);
  if (!ec) s->socket.connect({ip::address_v4::loopback(), f.settings.targetPort}, ec);
  if (ec) return nullptr;
  s->touch();
  f.sessions[client] = s;
  asio::co_spawn(s->strand, runSession(s), asio::detached);
  return s;
}

awaitable<void> stopOnCancel(std::shared_ptr<UdpForwarder> f) {
  co_await f->settings.cancel->wait();
  error_code ignored;
  f->listener->socket.cancel(ignored);
}

awaitable<void> receiveLoop(std::shared_ptr<UdpForwarder> f) {
  std::vector<char> buffer(kDatagramBytes);
  while (!f->settings.cancel->cancelled()) {
    ip::udp::endpoint client;
    auto [ec, n] = co_await f->listener->socket.async_receive_from(asio::buffer(buffer), client, kTuple);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    // Windows reports an earlier reply's ICMP "port unreachable" as a reset here: not ours to end on
    if (ec) continue;
    if (!sourceAllowed(f->settings.sources, client.address())) continue;
    auto found = f->sessions.find(client);
    auto s = (found != f->sessions.end() && !found->second->closed.load()) ? found->second
                                                                           : openSession(*f, client);
    if (!s) continue;
    s->touch();
    error_code ignored;
    s->socket.send(asio::buffer(buffer.data(), n), 0, ignored);
  }
}

}  // namespace

std::size_t EndpointHash::operator()(const ip::udp::endpoint& e) const {
  // the port and the address only: IPv6 flow labels do not tell clients apart
  if (e.address().is_v4()) return std::hash<std::uint32_t>{}(e.address().to_v4().to_uint()) ^ e.port();
  const auto bytes = e.address().to_v6().to_bytes();
  return std::hash<std::string_view>{}(
             std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) ^
         e.port();
}

awaitable<void> forwardUdp(UdpSettings settings) {
  auto strand = asio::make_strand(settings.listener.get_executor());
  error_code ignored;
  settings.listener.set_option(asio::socket_base::receive_buffer_size(kListenerBufferBytes), ignored);
  auto f = std::make_shared<UdpForwarder>(std::move(settings), strand);
  asio::co_spawn(strand, stopOnCancel(f), asio::detached);
  co_await asio::co_spawn(strand, receiveLoop(f), use_awaitable);
}

}  // namespace qv::relay

#endif
