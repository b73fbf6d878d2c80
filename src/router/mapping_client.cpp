/*
 * Holds one port mapping on a gateway that speaks PCP or NAT-PMP. create opens the session, probe
 * settles the protocol, and start spawns keepAlive, which requests the mapping, publishes the
 * result and sleeps until the next refresh or deactivate. Call probe before start: request sends
 * by whatever protocol was stored. Other threads see the task only through current_ and ended_,
 * both under m_, while two cancel signals serve as one-shot events, one for stopping and one for
 * the first result.
 */
#include "router/mapping_client.hpp"

#include "qv/deadline.hpp"
#include "qv/log.hpp"

namespace qv::router {

namespace ip = boost::asio::ip;

MappingClient::MappingClient(asio::any_io_executor ex, ip::address local, bool udp, Options options,
                             std::unique_ptr<natpmp::Session> session)
    : ex_(std::move(ex)), local_(local), udp_(udp), options_(options), session_(std::move(session)) {}

awaitable<std::shared_ptr<MappingClient>> MappingClient::create(ip::address local, bool udp,
                                                                Options options) {
  auto session = co_await natpmp::open();
  auto ex = co_await asio::this_coro::executor;
  // The constructor is private, so make_shared cannot reach it; shared ownership is needed because
  // start calls shared_from_this.
  co_return std::shared_ptr<MappingClient>(new MappingClient(ex, local, udp, options, std::move(session)));
}

awaitable<MappingClient::Protocol> MappingClient::probe(std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const ip::address gateway = session_->gateway();
  // half the time for PCP; a NAT-PMP-only gateway answers it at once with its own version
  auto announced =
      co_await pcp::exchange(local_, gateway, pcp::encodeAnnounce(local_), pcp::kAnnounce, {}, limit / 2);
  if (announced && announced->version == 2 && announced->result == pcp::kSuccess) {
    protocol_ = Protocol::Pcp;
    co_return protocol_;
  }
  // NAT-PMP gets whatever PCP left over: with a 2 s limit, at least about 1 s after silence,
  // nearly all of it after an immediate version 0 answer.
  const auto left = end - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) co_return Protocol::None;
  auto address = co_await session_->publicAddress(left);
  protocol_ = address ? Protocol::NatPmp : Protocol::None;
  co_return protocol_;
}

void MappingClient::start(std::uint16_t internal, std::uint16_t external, std::uint32_t lifetime) {
  internal_ = internal;
  external_ = external;
  lifetime_ = lifetime;
  // The task holds its own shared_ptr, so the client outlives its callers until the removal has
  // been tried. The three fields above are set first because the task reads them without the lock.
  asio::co_spawn(asio::make_strand(ex_), keepAlive(shared_from_this()), asio::detached);
}

std::optional<SocketAddress> MappingClient::current() const {
  std::lock_guard lock(m_);
  return current_;
}

bool MappingClient::ended() const {
  std::lock_guard lock(m_);
  return ended_;
}

void MappingClient::deactivate() {
  stop_->cancel();
}

awaitable<std::optional<SocketAddress>> MappingClient::firstReport() {
  co_await reported_->wait();
  co_return current();
}

void MappingClient::report(std::optional<SocketAddress> address, bool first) {
  {
    std::lock_guard lock(m_);
    current_ = address;
  }
  // Signalled only after current_ is stored, so a woken firstReport reads this result, a failed
  // one included.
  if (first) reported_->cancel();
}

awaitable<void> MappingClient::keepAlive(std::shared_ptr<MappingClient> self) {
  bool first = true;
  while (!self->stop_->cancelled()) {
    auto address = co_await self->request(self->lifetime_);
    // keep the port the router gave: a refresh asks for it again
    if (address) self->external_ = address->port;
    // A failure clears the address but leaves external_ alone, so the next round asks for the same
    // port again.
    self->report(address, first);
    first = false;
    // Ends on stop or after the refresh time; the loop condition tells which. A 180 s lifetime
    // refreshed every 45 s leaves about three more tries before it lapses.
    co_await withinLimit(self->stop_->wait(), self->options_.refresh);
  }
  // If stop came before the first round, report never ran, and firstReport would otherwise keep
  // waiting.
  self->reported_->cancel();
  auto removed = co_await self->request(0);
  if (removed) {
    std::lock_guard lock(self->m_);
    self->current_.reset();
  } else {
    log::line("router", "the gateway did not confirm the mapping's removal");
  }
  std::lock_guard lock(self->m_);
  // Set last, so ended() means the removal attempt is over, whether confirmed or not.
  self->ended_ = true;
}

awaitable<std::optional<SocketAddress>> MappingClient::request(std::uint32_t lifetime) {
  if (protocol_ == Protocol::Pcp) co_return co_await requestPcp(lifetime);
  co_return co_await requestNatPmp(lifetime);
}

// A removal answers with an empty address; nullopt means no (successful) answer.
awaitable<std::optional<SocketAddress>> MappingClient::requestPcp(std::uint32_t lifetime) {
  // Every refresh and the removal reuse the same nonce, since PCP ties a mapping to the nonce that
  // created it.
  const pcp::MapRequest r{local_, internal_, external_, udp_, lifetime, nonce_};
  auto answer = co_await pcp::exchange(local_, session_->gateway(), pcp::encodeMap(r), pcp::kMap, nonce_,
                                       options_.request);
  if (!answer) {
    log::line("router", "PCP MAP: " + answer.error());
    co_return std::nullopt;
  }
  if (answer->result != pcp::kSuccess) {
    log::line("router", "PCP MAP: " + pcp::resultText(answer->result));
    co_return std::nullopt;
  }
  co_return SocketAddress{answer->external, answer->externalPort};
}

awaitable<std::optional<SocketAddress>> MappingClient::requestNatPmp(std::uint32_t lifetime) {
  // NAT-PMP wants external port 0 in a removal.
  auto mapped = co_await session_->map(udp_, internal_, lifetime ? external_ : 0, lifetime, options_.request);
  if (!mapped) {
    log::line("router", mapped.error());
    co_return std::nullopt;
  }
  // An engaged but empty address tells keepAlive that the removal succeeded, as opposed to
  // nullopt.
  if (lifetime == 0) co_return SocketAddress{};
  // The mapping answer carries only a port, so the address takes a second exchange with its own
  // full time limit.
  auto address = co_await session_->publicAddress(options_.request);
  if (!address) {
    log::line("router", address.error());
    co_return std::nullopt;
  }
  co_return SocketAddress{*address, mapped->externalPort};
}

}  // namespace qv::router
