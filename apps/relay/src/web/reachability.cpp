/*
 * Chooses the address a request may have tested, then tries a single TCP connection to it.
 * testedAddress starts from the socket's peer, swaps a loopback peer for the last forwarded hop
 * and yields nothing unless the result is public. testFromOutside takes the chosen address and
 * reports the outcome as a flag and a sentence. No state is kept between calls.
 */
#include "web/reachability.hpp"

#include "qv/deadline.hpp"
#include "qv/ip_address.hpp"

namespace qv::relay {

namespace {

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// The last entry of X-Forwarded-For, which the proxy in front wrote; nullopt when malformed.
std::optional<asio::ip::address> lastForwardedHop(std::string_view header) {
  if (header.empty()) return std::nullopt;
  const auto comma = header.rfind(',');
  // "a, b" leaves " b", trimmed below. A trailing comma leaves nothing, which fails to parse and
  // gives nullopt.
  std::string_view last = comma == std::string_view::npos ? header : header.substr(comma + 1);
  while (last.starts_with(' ')) last.remove_prefix(1);
  while (last.ends_with(' ')) last.remove_suffix(1);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(last), ec);
  if (ec) return std::nullopt;
  return unmapped(address);
}

}  // namespace

std::optional<asio::ip::address> testedAddress(const http::Context& ctx, bool loopbackOrigin) {
  auto address = unmapped(ctx.remote.address());
  // Returned before the forwarded and public checks, so a loopback peer can itself be tested.
  if (loopbackOrigin) return address;
  // Only a proxy on this machine is trusted to say who its client was.
  if (address.is_loopback()) {
    auto forwarded = lastForwardedHop(ctx.header("x-forwarded-for"));
    if (!forwarded) return std::nullopt;
    address = *forwarded;
  }
  if (!net::isPublicAddress(address)) return std::nullopt;
  return address;
}

awaitable<OutsideTest> testFromOutside(asio::ip::address host, std::uint16_t port,
                                       std::chrono::milliseconds limit) {
  OutsideTest out{host.to_string(), port, false, {}};
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint target(host, port);
  auto connect = socket.async_connect(target, asio::as_tuple(use_awaitable));
  // as_tuple delivers a failed connect as an error code instead of an exception; an empty result
  // means the limit ran out.
  auto connected = co_await withinLimit(std::move(connect), limit);
  if (!connected) {
    out.detail = "No answer within " + std::to_string(limit.count() / 1000) + " seconds.";
  } else if (auto [ec] = *connected; ec) {
    out.detail = ec == asio::error::connection_refused ? "The connection was refused." : ec.message();
  } else {
    out.reachable = true;
    out.detail = "A connection was accepted.";
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return out;
}

}  // namespace qv::relay
