// UDP path: one receive loop on the host listener hands datagrams to per-client sessions, each
// with a connected socket towards the target; replies leave through the listener's own socket.
// Both directions move batches with recvmmsg/sendmmsg.
#include "relay/relay.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <unordered_map>

namespace qv::relay {

namespace {

namespace ip = boost::asio::ip;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
constexpr auto kTuple = asio::as_tuple(use_awaitable);
constexpr std::size_t kDatagramBytes = 65535;
constexpr unsigned kBatch = 16;
// Room in the listener's queue for the bursts that arrive while this thread is not running;
// the kernel caps it at net.core.rmem_max.
constexpr int kListenerBufferBytes = 4 * 1024 * 1024;

// Receive buffers for one batch, per thread: a batch is read and sent on without suspending, so
// no two handlers ever share them, and 256 sessions cost no buffer memory of their own.
struct Batch {
  std::vector<char> data = std::vector<char>(kBatch * kDatagramBytes);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> names{};

  // Prepares every slot to receive; returns the count received or -1 with errno.
  int receive(int fd) {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = {data.data() + i * kDatagramBytes, kDatagramBytes};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    return ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
  }
  // Makes the received slot i ready to be sent: its length becomes the iovec's.
  void settle(unsigned i) { iov[i].iov_len = msgs[i].msg_len; }
};

// What the sessions share with the receive loop; the socket closes with the last session.
struct Listener {
  explicit Listener(ip::udp::socket s) : socket(std::move(s)), fd(socket.native_handle()) {}
  ip::udp::socket socket;
  int fd;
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
    error_code ignored;
    socket.cancel(ignored);
    timer.cancel();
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

thread_local Batch replyBatch;
thread_local Batch clientBatch;

// Target to client: replies go out of the listener's socket so they come from the published port.
awaitable<void> runSession(std::shared_ptr<Session> s) {
  s->armIdle();
  const int fd = s->socket.native_handle();
  while (!s->closed.load()) {
    const int n = replyBatch.receive(fd);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) break;  // a refused or failed target ends the session
      auto [ec] = co_await s->socket.async_wait(ip::udp::socket::wait_read, kTuple);
      if (ec) break;
      continue;
    }
    s->touch();
    for (int i = 0; i < n; ++i) {
      replyBatch.settle(i);
      replyBatch.msgs[i].msg_hdr.msg_name = s->client.data();
      replyBatch.msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(s->client.size());
    }
    // a full listener buffer drops the rest, as the network would
    (void)::sendmmsg(s->listener->fd, replyBatch.msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    if (static_cast<unsigned>(n) < kBatch) {
      // a short batch emptied the queue: wait rather than read again (arming the wait
      // re-checks readiness, so nothing that arrived meanwhile is missed)
      auto [ec] = co_await s->socket.async_wait(ip::udp::socket::wait_read, kTuple);
      if (ec) break;
    }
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

ip::udp::endpoint endpointOf(const sockaddr_storage& name, socklen_t length) {
  ip::udp::endpoint e;
  std::memcpy(e.data(), &name, std::min<std::size_t>(length, sizeof(sockaddr_storage)));
  return e;
}

// Largest payload of one segmented send (an IPv4 datagram's limit) and its most segments.
constexpr std::size_t kSegmentedBytes = 65507;
constexpr unsigned kMaxSegments = 64;

// Sends a run of one client's datagrams to its target. A run of equal sizes (the last may be
// shorter) leaves as one segmented send (UDP GSO): the kernel splits it at the same boundaries
// after a single pass through the stack instead of one pass per datagram.
void sendToTarget(int fd, mmsghdr* msgs, iovec* iov, unsigned count) {
  if (count > 1 && count <= kMaxSegments) {
    const auto size = iov[0].iov_len;
    std::size_t total = 0;
    bool uniform = size > 0;
    for (unsigned i = 0; i < count && uniform; ++i) {
      const auto length = iov[i].iov_len;
      uniform = i + 1 < count ? length == size : length > 0 && length <= size;
      total += length;
    }
    if (uniform && total <= kSegmentedBytes) {
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = count;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      auto* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(size);
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      if (::sendmsg(fd, &m, MSG_DONTWAIT) >= 0) return;
      // only a kernel that cannot segment gets the datagrams singly; other failures drop them
      if (errno != EINVAL && errno != EIO && errno != EOPNOTSUPP && errno != ENOPROTOOPT) return;
    }
  }
  (void)::sendmmsg(fd, msgs, count, MSG_DONTWAIT);
}

// Client to target for one received batch; runs of datagrams for one session leave together.
void dispatchBatch(UdpForwarder& f, unsigned count) {
  auto& b = clientBatch;
  std::shared_ptr<Session> run;
  unsigned runStart = 0;
  auto flush = [&](unsigned end) {
    if (run && end > runStart)
      sendToTarget(run->socket.native_handle(), &b.msgs[runStart], &b.iov[runStart], end - runStart);
    run.reset();
  };
  for (unsigned i = 0; i < count; ++i) {
    const auto client = endpointOf(b.names[i], b.msgs[i].msg_hdr.msg_namelen);
    b.settle(i);
    b.msgs[i].msg_hdr.msg_name = nullptr;  // the session socket is connected
    b.msgs[i].msg_hdr.msg_namelen = 0;
    if (run && run->client == client) continue;
    flush(i);
    runStart = i;
    if (!sourceAllowed(f.settings.sources, client.address())) {
      runStart = i + 1;
      continue;
    }
    auto found = f.sessions.find(client);
    run =
        (found != f.sessions.end() && !found->second->closed.load()) ? found->second : openSession(f, client);
    if (run)
      run->touch();
    else
      runStart = i + 1;
  }
  flush(count);
}

awaitable<void> stopOnCancel(std::shared_ptr<UdpForwarder> f) {
  co_await f->settings.cancel->wait();
  error_code ignored;
  f->listener->socket.cancel(ignored);
}

awaitable<void> receiveLoop(std::shared_ptr<UdpForwarder> f) {
  const int fd = f->listener->fd;
  while (!f->settings.cancel->cancelled()) {
    const int n = clientBatch.receive(fd);
    if (n > 0) {
      dispatchBatch(*f, static_cast<unsigned>(n));
      if (static_cast<unsigned>(n) == kBatch) continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN, or an error a previous reply's ICMP left on the socket: wait for the next datagram
    auto [ec] = co_await f->listener->socket.async_wait(ip::udp::socket::wait_read, kTuple);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
  }
}

}  // namespace

std::size_t EndpointHash::operator()(const ip::udp::endpoint& e) const {
  const auto* bytes = reinterpret_cast<const char*>(e.data());
  // the port and the address only: IPv6 flow labels do not tell clients apart
  if (e.address().is_v4()) return std::hash<std::string_view>{}(std::string_view(bytes + 2, 6));
  return std::hash<std::string_view>{}(std::string_view(bytes + 8, 16)) ^ e.port();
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
