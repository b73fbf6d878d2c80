// UDP on Linux: both directions move batches with recvmmsg/sendmmsg, and a client's run of
// equal datagrams leaves as one segmented send.
#include "relay/udp_forwarder_core.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstring>

namespace qv::relay::udp_forwarder {

namespace {

constexpr unsigned kBatch = 16;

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

thread_local Batch replyBatch;
thread_local Batch clientBatch;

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
void dispatchBatch(Forwarder& f, unsigned count) {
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
    run = sessionFor(f, client);
    runStart = run ? i : i + 1;
  }
  flush(count);
}

}  // namespace

awaitable<void> carryReplies(std::shared_ptr<Session> s) {
  const int fd = s->socket.native_handle();
  const int out = s->listener->socket.native_handle();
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
    (void)::sendmmsg(out, replyBatch.msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    if (static_cast<unsigned>(n) < kBatch) {
      // a short batch emptied the queue: wait rather than read again (arming the wait
      // re-checks readiness, so nothing that arrived meanwhile is missed)
      auto [ec] = co_await s->socket.async_wait(ip::udp::socket::wait_read, kTuple);
      if (ec) break;
    }
  }
}

awaitable<void> receiveLoop(std::shared_ptr<Forwarder> f) {
  const int fd = f->listener->socket.native_handle();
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

}  // namespace qv::relay::udp_forwarder
