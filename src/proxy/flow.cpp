// Flows: one relayed TCP connection or UDP peer between a flow WebSocket and a local port.
// Both directions run on the flow's strand; either side's end ends the whole flow.
#include "proxy/slot.hpp"
#include "qv/deadline.hpp"
#include "qv/error.hpp"

#include <array>

namespace qv::proxy {

namespace {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
const auto kTuple = asio::as_tuple(use_awaitable);
constexpr std::size_t kBuffer = 65535;
constexpr std::size_t kDatagramLimit = 65508;  // this size and above never fits a datagram

}  // namespace

struct Flow {
  explicit Flow(const asio::any_io_executor& ex)
      : strand(asio::make_strand(ex)), tcpSocket(strand), udpSocket(strand) {}
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<http::WebSocketClient> ws;
  tcp::socket tcpSocket;
  udp::socket udpSocket;
  std::array<char, kBuffer> buffer{};
  bool localEnd = false;     // "fin" sent
  bool finReceived = false;  // the gateway's "fin"
  bool ended = false;
  int running = 0;  // directions still running

  // On the strand.
  void end() {
    ended = true;
    if (ws) ws->abort();
    boost::system::error_code ignored;
    tcpSocket.close(ignored);
    udpSocket.close(ignored);
  }
};

namespace {

awaitable<void> tcpFromLocal(std::shared_ptr<Flow> f) {
  for (;;) {
    auto [ec, n] = co_await f->tcpSocket.async_read_some(asio::buffer(f->buffer), kTuple);
    if (f->ended) co_return;
    if (ec == asio::error::eof || (!ec && n == 0)) {
      f->localEnd = true;
      co_await f->ws->writeText("fin");
      if (f->finReceived) f->end();
      co_return;
    }
    if (ec) break;
    co_await f->ws->writeBinary(std::string_view(f->buffer.data(), n));
  }
  f->end();
}

awaitable<void> tcpFromGateway(std::shared_ptr<Flow> f) {
  for (;;) {
    bool binary = false;
    auto message = co_await f->ws->read(&binary);
    if (!message || f->ended) break;
    if (binary) {
      if (f->finReceived) break;
      auto [ec, n] = co_await asio::async_write(f->tcpSocket, asio::buffer(*message), kTuple);
      if (ec) break;
      continue;
    }
    if (*message != "fin" || f->finReceived) break;
    boost::system::error_code ec;
    f->tcpSocket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) break;
    f->finReceived = true;
    if (f->localEnd) break;
  }
  f->end();
}

awaitable<void> udpFromLocal(std::shared_ptr<Flow> f) {
  for (;;) {
    auto [ec, n] = co_await f->udpSocket.async_receive(asio::buffer(f->buffer), kTuple);
    if (ec || f->ended) break;
    co_await f->ws->writeBinary(std::string_view(f->buffer.data(), n));
  }
  f->end();
}

awaitable<void> udpFromGateway(std::shared_ptr<Flow> f) {
  for (;;) {
    bool binary = false;
    auto message = co_await f->ws->read(&binary);
    if (!message || f->ended || !binary || message->size() >= kDatagramLimit) break;
    auto [ec, n] = co_await f->udpSocket.async_send(asio::buffer(*message), kTuple);
    if (ec) break;
  }
  f->end();
}

// A direction's end: a failure ends the flow (the loops end it themselves otherwise, except the
// local side after its "fin"), and the slot forgets the flow after the last direction.
struct DirectionEnd {
  std::shared_ptr<Slot> slot;
  std::shared_ptr<Flow> flow;
  void operator()(std::exception_ptr failure) const {
    if (failure) flow->end();
    if (--flow->running == 0) slot->forget(flow);
  }
};

awaitable<bool> connectLocal(std::shared_ptr<Flow> f, std::string protocol, std::uint16_t target,
                             std::chrono::milliseconds limit) {
  const auto loopback = asio::ip::address_v4::loopback();
  if (protocol == "udp") {
    boost::system::error_code ec;
    f->udpSocket.open(udp::v4(), ec);
    if (!ec) f->udpSocket.bind(udp::endpoint(loopback, 0), ec);
    if (!ec) f->udpSocket.connect(udp::endpoint(loopback, target), ec);
    co_return !ec;
  }
  const tcp::endpoint endpoint(loopback, target);
  auto connected = co_await withinLimit(f->tcpSocket.async_connect(endpoint, kTuple), limit);
  co_return connected && !std::get<0>(*connected);
}

awaitable<void> runFlow(std::shared_ptr<Slot> slot, std::shared_ptr<Flow> f, std::string gateway,
                        std::string id) {
  const auto& limits = slot->options->limits;
  std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + id}};
  const std::string url = webSocketUrl(gateway, "/v1/flow");
  std::unique_ptr<http::WebSocketClient> opened = co_await slot->options->client->connectWebSocket(
      url, std::move(headers), limits.maxMessage, limits.open);
  f->ws = std::move(opened);
  f->ws->endOnPong();  // a pong is out of protocol on a flow
  if (f->ended) co_return;
  const bool local = co_await connectLocal(f, slot->protocol, slot->target, limits.connect);
  if (!local || f->ended) co_return;
  const bool udp = slot->protocol == "udp";
  f->running = 2;
  asio::co_spawn(f->strand, udp ? udpFromLocal(f) : tcpFromLocal(f), DirectionEnd{slot, f});
  asio::co_spawn(f->strand, udp ? udpFromGateway(f) : tcpFromGateway(f), DirectionEnd{slot, f});
}

// The opening's end: a flow that did not get both sides running is over.
struct OpenEnd {
  std::shared_ptr<Slot> slot;
  std::shared_ptr<Flow> flow;
  void operator()(std::exception_ptr) const {
    if (flow->running > 0) return;
    flow->end();
    slot->forget(flow);
  }
};

struct EndOnStrand {
  std::shared_ptr<Flow> flow;
  void operator()() const { flow->end(); }
};

}  // namespace

std::shared_ptr<Flow> makeFlow(const asio::any_io_executor& ex) {
  return std::make_shared<Flow>(ex);
}

void endFlow(const std::shared_ptr<Flow>& flow) {
  asio::post(flow->strand, EndOnStrand{flow});
}

void spawnFlow(std::shared_ptr<Slot> slot, std::shared_ptr<Flow> flow, std::string gateway, std::string id) {
  auto strand = flow->strand;
  asio::co_spawn(strand, runFlow(slot, flow, std::move(gateway), std::move(id)), OpenEnd{slot, flow});
}

}  // namespace qv::proxy
