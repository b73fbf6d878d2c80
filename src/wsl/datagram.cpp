// Datagram ports: one receive loop per port hands each sender's datagrams to a flow of its own,
// a TCP connection to the bridge service carrying length-prefixed frames both ways. Replies
// leave through the port's socket, so they come from the port the peer sent to.
#include "qv/deadline.hpp"
#include "relay/udp_sessions.hpp"
#include "wsl/bridge.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

namespace qv::wsl {

namespace {

namespace ip = boost::asio::ip;
using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;
constexpr auto kTuple = asio::as_tuple(use_awaitable);
constexpr std::size_t kDatagramBytes = 65535;
constexpr std::size_t kFrameHeader = 2;
// Frames gathered into one write when several datagrams wait.
constexpr std::size_t kWriteBatchBytes = 256 * 1024;
constexpr std::size_t kReadBufferBytes = 256 * 1024;
constexpr auto kConnectLimit = std::chrono::seconds(5);

// The port's socket, shared with its flows so that it stays open while any of them sends.
struct PortSocket {
  explicit PortSocket(ip::udp::socket s) : socket(std::move(s)), fd(socket.native_handle()) {}
  ip::udp::socket socket;
  ip::udp::socket::native_handle_type fd;
};

struct Flow {
  Flow(Strand s, std::shared_ptr<PortSocket> p, ip::udp::endpoint from, const Limits& l)
      : strand(std::move(s)),
        connection(strand),
        timer(strand),
        doorbell(strand, 1),
        port(std::move(p)),
        peer(from),
        limits(l),
        idle(l.flowIdle) {}

  // Called by the port's receive loop. False when the flow has ended; a datagram beyond the
  // queue's bounds is dropped and the flow goes on.
  bool push(const char* data, std::size_t size) {
    if (closed.load()) return false;
    idle.touch();
    {
      std::lock_guard lock(m);
      if (queue.size() >= limits.queuedDatagrams || queuedBytes + size > limits.queuedBytes) return true;
      queue.emplace_back(data, size);
      queuedBytes += size;
    }
    doorbell.try_send(error_code{});  // already rung when full: the writer drains everything
    return true;
  }

  // Ends the flow from its own strand: the connection closes, both directions stop.
  void end() {
    closed.store(true);
    error_code ignored;
    connection.close(ignored);
    timer.cancel();
    doorbell.close();
    std::lock_guard lock(m);
    queue.clear();
    queuedBytes = 0;
  }

  Strand strand;
  ip::tcp::socket connection;
  asio::steady_timer timer;
  asio::experimental::concurrent_channel<void(error_code)> doorbell;
  std::shared_ptr<PortSocket> port;
  ip::udp::endpoint peer;
  Limits limits;
  relay::IdleClock idle;  // the peer's last datagram; the flow ends after its limit
  std::atomic<bool> closed{false};
  std::mutex m;
  std::deque<std::string> queue;
  std::size_t queuedBytes = 0;
};

awaitable<error_code> connectTo(Flow& flow, std::uint16_t port) {
  const ip::tcp::endpoint bridge(ip::address_v4::loopback(), port);
  auto [ec] = co_await flow.connection.async_connect(bridge, kTuple);
  co_return ec;
}

// Queued datagrams to frames on the connection, several per write when they pile up.
awaitable<void> writeFrames(std::shared_ptr<Flow> flow) {
  std::string out;
  std::deque<std::string> taken;
  while (!flow->closed.load()) {
    {
      std::lock_guard lock(flow->m);
      taken.swap(flow->queue);
      flow->queuedBytes = 0;
    }
    if (taken.empty()) {
      auto [ec] = co_await flow->doorbell.async_receive(kTuple);
      if (ec) break;
      continue;
    }
    while (!taken.empty()) {
      out.clear();
      while (!taken.empty() && (out.empty() || out.size() + taken.front().size() <= kWriteBatchBytes)) {
        const auto& datagram = taken.front();
        out.push_back(static_cast<char>(datagram.size() >> 8));
        out.push_back(static_cast<char>(datagram.size() & 0xff));
        out += datagram;
        taken.pop_front();
      }
      auto [ec, n] = co_await asio::async_write(flow->connection, asio::buffer(out), kTuple);
      if (ec) {
        flow->end();
        co_return;
      }
    }
  }
}

// Frames from the connection to datagrams for the peer, sent from the port's socket.
awaitable<void> readFrames(std::shared_ptr<Flow> flow) {
  std::vector<char> buffer(kReadBufferBytes);
  std::size_t held = 0;
  for (;;) {
    auto [ec, n] = co_await flow->connection.async_read_some(
        asio::buffer(buffer.data() + held, buffer.size() - held), kTuple);
    if (ec) break;  // the service ended the flow, or it failed
    held += n;
    std::size_t at = 0;
    while (held - at >= kFrameHeader) {
      const auto length = (static_cast<std::size_t>(static_cast<unsigned char>(buffer[at])) << 8) |
                          static_cast<unsigned char>(buffer[at + 1]);
      if (held - at < kFrameHeader + length) break;
        // a full socket buffer drops the datagram, as the network would
#ifdef _WIN32
      (void)::sendto(flow->port->fd, buffer.data() + at + kFrameHeader, static_cast<int>(length), 0,
                     flow->peer.data(), static_cast<int>(flow->peer.size()));
#else
      (void)::sendto(flow->port->fd, buffer.data() + at + kFrameHeader, length, MSG_DONTWAIT,
                     flow->peer.data(), static_cast<socklen_t>(flow->peer.size()));
#endif
      at += kFrameHeader + length;
    }
    if (at > 0) {
      std::memmove(buffer.data(), buffer.data() + at, held - at);
      held -= at;
    }
  }
  flow->end();
}

awaitable<void> runFlow(std::shared_ptr<Flow> flow, std::uint16_t bridgePort, std::string opening) {
  relay::watchIdle(flow);
  auto connected = co_await withinLimit(connectTo(*flow, bridgePort), kConnectLimit);
  // a refused or timed-out connection ends the flow: the peer's next datagram starts a new one
  if (!connected || *connected || flow->closed.load()) {
    flow->end();
    co_return;
  }
  auto [ec, n] = co_await asio::async_write(flow->connection, asio::buffer(opening), kTuple);
  if (ec) {
    flow->end();
    co_return;
  }
  asio::co_spawn(flow->strand, readFrames(flow), asio::detached);
  co_await writeFrames(flow);
  flow->end();
}

struct DatagramPort {
  DatagramPort(DatagramSettings s, Strand st)
      : settings(std::move(s)),
        strand(std::move(st)),
        socket(std::make_shared<PortSocket>(std::move(settings.socket))),
        flows(static_cast<std::size_t>(std::max(settings.limits.peers, 0))) {}
  DatagramSettings settings;
  Strand strand;
  std::shared_ptr<PortSocket> socket;
  relay::UdpSessionTable<Flow> flows;
};

// The sender's live flow, a new one, or nothing when the port already serves its most peers.
std::shared_ptr<Flow> flowFor(DatagramPort& p, const ip::udp::endpoint& sender) {
  return p.flows.find(sender, [&] {
    auto flow = std::make_shared<Flow>(asio::make_strand(p.strand.get_inner_executor()), p.socket, sender,
                                       p.settings.limits);
    asio::co_spawn(flow->strand, runFlow(flow, p.settings.bridgePort, p.settings.opening), asio::detached);
    return flow;
  });
}

awaitable<void> stopOnCancel(std::shared_ptr<DatagramPort> p) {
  co_await p->settings.cancel->wait();
  error_code ignored;
  p->socket->socket.cancel(ignored);
}

awaitable<void> receiveLoop(std::shared_ptr<DatagramPort> p) {
  std::vector<char> buffer(kDatagramBytes);
  ip::udp::endpoint sender;
  while (!p->settings.cancel->cancelled()) {
    auto [ec, n] = co_await p->socket->socket.async_receive_from(asio::buffer(buffer), sender, kTuple);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    if (ec) continue;  // an error a reply's ICMP left on the socket belongs to no datagram
    auto flow = flowFor(*p, sender);
    // a flow that ended just now leaves its datagram to a new one
    if (flow && !flow->push(buffer.data(), n)) {
      flow = flowFor(*p, sender);
      if (flow) flow->push(buffer.data(), n);
    }
  }
  p->flows.clear(
      [](const std::shared_ptr<Flow>& flow) { asio::post(flow->strand, [flow] { flow->end(); }); });
}

}  // namespace

awaitable<void> bridgeDatagrams(DatagramSettings settings) {
  auto strand = asio::make_strand(settings.socket.get_executor());
  auto p = std::make_shared<DatagramPort>(std::move(settings), strand);
  asio::co_spawn(strand, stopOnCancel(p), asio::detached);
  co_await asio::co_spawn(strand, receiveLoop(p), use_awaitable);
}

}  // namespace qv::wsl
