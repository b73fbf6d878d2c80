// The public side of a slot: a TCP listener whose connections wait for a free flow, or a UDP
// socket whose peers each get a flow of their own.
#include "gateway/state.hpp"

#include "qv/log.hpp"

namespace qv::relay::gw {

namespace {

const auto kTuple = asio::as_tuple(use_awaitable);

void takeConnection(State& state, const std::shared_ptr<Entry>& entry, tcp::socket socket) {
  std::lock_guard lock(state.m);
  if (entry->closed) return;
  if (entry->controller && entry->flows < state.config.flowsPerSlot) {
    announceLocked(state, entry, PendingFlow{entry, std::move(socket), {}, {}});
  } else if (entry->waiting.size() < state.config.waitingPerSlot) {
    entry->waiting.emplace_back(std::move(socket), Clock::now());
  }
  // otherwise the connection closes here: the slot has no room for it
}

awaitable<void> acceptLoop(std::shared_ptr<State> state, std::shared_ptr<Entry> entry) {
  auto& acceptor = *entry->acceptor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors: let closing connections go first instead of spinning.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE)
        co_await sleepFor(std::chrono::milliseconds(100));
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    takeConnection(*state, entry, std::move(socket));
  }
}

void takeDatagram(State& state, const std::shared_ptr<Entry>& entry, const udp::endpoint& from,
                  std::string data) {
  std::lock_guard lock(state.m);
  if (entry->closed) return;
  auto& peer = entry->peers[from];
  if (!peer) {
    if (!entry->controller || entry->flows >= state.config.flowsPerSlot) {
      entry->peers.erase(from);
      return;  // dropped, as a full network would
    }
    peer = std::make_shared<UdpPeer>(entry->strand, from);
    announceLocked(state, entry, PendingFlow{entry, std::nullopt, peer, {}});
  }
  peer->touch();
  peer->datagrams.try_send(boost::system::error_code{}, std::move(data));
}

awaitable<void> receiveLoop(std::shared_ptr<State> state, std::shared_ptr<Entry> entry) {
  auto& socket = *entry->datagrams;
  std::string buffer(65535, '\0');
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, kTuple);
    if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
    if (ec) continue;  // an ICMP error from an earlier send, say
    takeDatagram(*state, entry, from, buffer.substr(0, n));
  }
}

}  // namespace

void startPublicSide(std::shared_ptr<State> state, std::shared_ptr<Entry> entry) {
  auto strand = entry->strand;
  log::TaskEnd end{"gateway",
                   "public port " + std::to_string(entry->port) + "/" + entry->protocol + " failed"};
  if (entry->acceptor) {
    asio::co_spawn(strand, acceptLoop(std::move(state), std::move(entry)), end);
  } else {
    asio::co_spawn(strand, receiveLoop(std::move(state), std::move(entry)), end);
  }
}

}  // namespace qv::relay::gw
