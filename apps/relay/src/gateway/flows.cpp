// One flow WebSocket joined to its public TCP connection or UDP peer. TCP carries bytes as binary
// messages and each side's end of sending as "fin"; UDP carries one datagram per message.
#include "gateway/state.hpp"

#include "qv/deadline.hpp"

#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

namespace qv::relay::gw {

namespace {

namespace websocket = boost::beast::websocket;
const auto kTuple = asio::as_tuple(use_awaitable);
constexpr std::size_t kMessageLimit = 128 * 1024;
constexpr std::size_t kReadLimit = 65535;
constexpr std::size_t kDatagramLimit = 65508;

struct TcpFlow {
  http::WebSocket* ws;
  tcp::socket* socket;
  Budget* budget;
  FlowActivity* activity;
  bool sentFin = false;
  bool gotFin = false;
};

awaitable<bool> sendBinary(http::WebSocket* ws, std::string_view data) {
  try {
    co_await ws->writeBinary(data);
  } catch (const std::exception&) {
    co_return false;
  }
  co_return true;
}

awaitable<bool> sendFin(http::WebSocket* ws) {
  try {
    co_await ws->writeText("fin");
  } catch (const std::exception&) {
    co_return false;
  }
  co_return true;
}

// One flow's read buffer, held only while the public client keeps it full: a quiet
// connection waits for readability without holding memory.
class ReadBuffer {
 public:
  // The next bytes the public client sent; empty at its end, nullopt on an error.
  awaitable<std::optional<std::string_view>> next(tcp::socket& socket) {
    if (!data_) {
      auto [wec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
      if (wec) co_return std::nullopt;
      data_ = std::make_unique_for_overwrite<char[]>(kReadLimit);
    }
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(data_.get(), kReadLimit), kTuple);
    if (ec == asio::error::eof) co_return std::string_view();
    if (ec) co_return std::nullopt;
    co_return std::string_view(data_.get(), got);
  }
  // After the bytes were sent: a short read means the socket is drained for now.
  void sent(std::size_t n) {
    if (n < kReadLimit) data_.reset();
  }

 private:
  std::unique_ptr<char[]> data_;
};

awaitable<void> publicToFlow(TcpFlow* f) {
  ReadBuffer buffer;
  for (;;) {
    auto data = co_await buffer.next(*f->socket);
    if (!data) break;
    f->activity->touch();
    if (data->empty()) {
      const bool sent = co_await sendFin(f->ws);
      f->sentFin = true;
      if (sent && !f->gotFin) co_return;  // the installation may still send
      break;
    }
    co_await f->budget->acquire(data->size());
    const bool sent = co_await sendBinary(f->ws, *data);
    f->budget->release(data->size());
    if (!sent) break;
    buffer.sent(data->size());
  }
  co_await f->ws->close(1000);
}

awaitable<void> flowToPublic(TcpFlow* f) {
  for (;;) {
    bool binary = false;
    auto message = co_await f->ws->read(&binary);
    if (!message) break;
    f->activity->touch();
    if (binary && !f->gotFin) {
      co_await f->budget->acquire(message->size());
      auto [ec, n] = co_await asio::async_write(*f->socket, asio::buffer(*message), kTuple);
      f->budget->release(message->size());
      if (ec) break;
      continue;
    }
    if (binary || *message != "fin" || f->gotFin) break;  // out of protocol
    f->gotFin = true;
    boost::system::error_code ignored;
    f->socket->shutdown(tcp::socket::shutdown_send, ignored);
    if (f->sentFin) break;
  }
  // The public side first: the close handshake may wait on an installation that stopped reading.
  boost::system::error_code ignored;
  f->socket->close(ignored);
  co_await f->ws->close(1000);
}

void sendDatagram(Entry* entry, const udp::endpoint& to, const std::string& data) {
  std::lock_guard lock(entry->sendM);
  if (!entry->datagrams || !entry->datagrams->is_open()) return;
  // A full send buffer drops the datagram, as the network would.
  (void)::sendto(entry->datagrams->native_handle(), data.data(), data.size(), MSG_DONTWAIT, to.data(),
                 static_cast<socklen_t>(to.size()));
}

awaitable<void> peerToFlow(http::WebSocket* ws, UdpPeer* peer) {
  for (;;) {
    auto [ec, datagram] = co_await peer->datagrams.async_receive(kTuple);
    if (ec) break;
    const bool sent = co_await sendBinary(ws, datagram);
    if (!sent) break;
  }
  co_await ws->close(1000);
}

awaitable<void> flowToPeer(http::WebSocket* ws, UdpPeer* peer, Entry* entry) {
  for (;;) {
    bool binary = false;
    auto message = co_await ws->read(&binary);
    if (!message || !binary || message->size() >= kDatagramLimit) break;
    peer->touch();
    sendDatagram(entry, peer->endpoint, *message);
  }
  peer->datagrams.close();
}

void flowKeepAlive(http::WebSocket& ws) {
  websocket::stream_base::timeout timeouts{};
  // Also how long a close waits for the installation's answer: a refused message ends its
  // public connection within that time even when the installation stopped reading.
  timeouts.handshake_timeout = std::chrono::seconds(3);
  timeouts.idle_timeout = std::chrono::seconds(60);  // a ping after 30 s of quiet, gone after 60
  timeouts.keep_alive_pings = true;
  ws.stream().set_option(timeouts);
}

}  // namespace

awaitable<void> runFlow(std::shared_ptr<State> state, http::WebSocket& ws, std::string id) {
  PendingFlow flow;
  {
    std::lock_guard lock(state->m);
    auto it = state->pending.find(id);
    if (it != state->pending.end() && it->second.expires > Clock::now()) {
      flow = std::move(it->second);
      state->pending.erase(it);
    }
  }
  if (!flow.entry) {
    co_await ws.close(1008, "Unknown or expired flow.");
    co_return;
  }
  ws.setReadLimit(kMessageLimit);
  ws.stream().auto_fragment(false);
  flowKeepAlive(ws);
  if (flow.socket) {
    auto activity = std::make_shared<FlowActivity>(co_await asio::this_coro::executor, &*flow.socket, &ws);
    tracked(*state, flow.entry, activity, true);
    TcpFlow f{&ws, &*flow.socket, &flow.entry->owner->budget, activity.get()};
    co_await bothOf(publicToFlow(&f), flowToPublic(&f));
    tracked(*state, flow.entry, activity, false);
  } else {
    co_await bothOf(peerToFlow(&ws, flow.peer.get()), flowToPeer(&ws, flow.peer.get(), flow.entry.get()));
    std::lock_guard lock(state->m);
    std::erase_if(flow.entry->peers, [&](const auto& p) { return p.second == flow.peer; });
  }
  flowEnded(*state, flow.entry);
}

}  // namespace qv::relay::gw
