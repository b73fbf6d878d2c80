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

struct TcpFlags {
  bool sentFin = false;
  bool gotFin = false;
};

awaitable<bool> sendBinary(http::WebSocket* ws, const std::string& data) {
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

// The next bytes the public client sent: nothing is held while it is quiet. Empty at its end,
// nullopt on an error.
awaitable<std::optional<std::string>> readPublic(tcp::socket* socket) {
  auto [wec] = co_await socket->async_wait(tcp::socket::wait_read, kTuple);
  if (wec) co_return std::nullopt;
  boost::system::error_code ec;
  const std::size_t ready = socket->available(ec);
  if (ec) co_return std::nullopt;
  std::string data(std::clamp<std::size_t>(ready, 1, kReadLimit), '\0');
  auto [rec, got] = co_await socket->async_read_some(asio::buffer(data), kTuple);
  if (rec == asio::error::eof) co_return std::string();
  if (rec) co_return std::nullopt;
  data.resize(got);
  co_return data;
}

awaitable<void> publicToFlow(http::WebSocket* ws, tcp::socket* socket, Budget* budget, TcpFlags* flags) {
  for (;;) {
    auto data = co_await readPublic(socket);
    if (!data) break;
    if (data->empty()) {
      const bool sent = co_await sendFin(ws);
      flags->sentFin = true;
      if (sent && !flags->gotFin) co_return;  // the installation may still send
      break;
    }
    co_await budget->acquire(data->size());
    const bool sent = co_await sendBinary(ws, *data);
    budget->release(data->size());
    if (!sent) break;
  }
  co_await ws->close(1000);
}

awaitable<void> flowToPublic(http::WebSocket* ws, tcp::socket* socket, Budget* budget, TcpFlags* flags) {
  for (;;) {
    bool binary = false;
    auto message = co_await ws->read(&binary);
    if (!message) break;
    if (binary && !flags->gotFin) {
      co_await budget->acquire(message->size());
      auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(*message), kTuple);
      budget->release(message->size());
      if (ec) break;
      continue;
    }
    if (binary || *message != "fin" || flags->gotFin) break;  // out of protocol
    flags->gotFin = true;
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
    if (flags->sentFin) break;
  }
  // The public side first: the close handshake may wait on an installation that stopped reading.
  boost::system::error_code ignored;
  socket->close(ignored);
  co_await ws->close(1000);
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
  flowKeepAlive(ws);
  if (flow.socket) {
    TcpFlags flags;
    Budget* budget = &flow.entry->owner->budget;
    co_await bothOf(publicToFlow(&ws, &*flow.socket, budget, &flags),
                    flowToPublic(&ws, &*flow.socket, budget, &flags));
  } else {
    co_await bothOf(peerToFlow(&ws, flow.peer.get()), flowToPeer(&ws, flow.peer.get(), flow.entry.get()));
    std::lock_guard lock(state->m);
    std::erase_if(flow.entry->peers, [&](const auto& p) { return p.second == flow.peer; });
  }
  flowEnded(*state, flow.entry);
}

}  // namespace qv::relay::gw
