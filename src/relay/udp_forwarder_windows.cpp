// UDP on Windows: one datagram per call (Windows has no recvmmsg/sendmmsg or UDP segmentation;
// the Linux path is udp_forwarder_linux.cpp).
#ifdef _WIN32

#include "relay/udp_forwarder_core.hpp"

#include <vector>

namespace qv::relay::udp_forwarder {

awaitable<void> carryReplies(std::shared_ptr<Session> s) {
  std::vector<char> buffer(kDatagramBytes);
  while (!s->closed.load()) {
    auto [ec, n] = co_await s->socket.async_receive(asio::buffer(buffer), kTuple);
    if (ec) break;  // a refused or failed target ends the session
    s->touch();
    // a full listener buffer drops it, as the network would
    error_code ignored;
    s->listener->socket.send_to(asio::buffer(buffer.data(), n), s->client, 0, ignored);
  }
}

awaitable<void> receiveLoop(std::shared_ptr<Forwarder> f) {
  std::vector<char> buffer(kDatagramBytes);
  while (!f->settings.cancel->cancelled()) {
    ip::udp::endpoint client;
    auto [ec, n] = co_await f->listener->socket.async_receive_from(asio::buffer(buffer), client, kTuple);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    // Windows reports an earlier reply's ICMP "port unreachable" as a reset here: not ours to end on
    if (ec) continue;
    auto s = sessionFor(*f, client);
    if (!s) continue;
    error_code ignored;
    s->socket.send(asio::buffer(buffer.data(), n), 0, ignored);
  }
}

}  // namespace qv::relay::udp_forwarder

#endif
