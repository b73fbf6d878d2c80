/*
 * Runs libnatpmp's send-then-poll interface as coroutines. open prepares a handle for the default
 * gateway; publicAddress and map each send one request and then let response alternate between
 * reading through the library and sleeping on the socket. The handle keeps a single pending
 * request, so calls on one session must not overlap.
 */
#include "router/natpmp.hpp"

#include "qv/deadline.hpp"
#include "qv/error.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <natpmp.h>
#include <unistd.h>

namespace qv::router::natpmp {

namespace {

std::string errorText(int code) {
  switch (code) {
    case NATPMP_ERR_CANNOTGETGATEWAY:
      return "NAT-PMP: no default gateway";
    case NATPMP_ERR_NOGATEWAYSUPPORT:
      return "NAT-PMP: the gateway does not answer";
    case NATPMP_ERR_NOTAUTHORIZED:
      return "NAT-PMP: not authorized";
    case NATPMP_ERR_NETWORKFAILURE:
      return "NAT-PMP: network failure";
    case NATPMP_ERR_OUTOFRESOURCES:
      return "NAT-PMP: out of resources";
    case NATPMP_ERR_UNSUPPORTEDVERSION:
      return "NAT-PMP: unsupported version";
    case NATPMP_ERR_UNSUPPORTEDOPCODE:
      return "NAT-PMP: unsupported opcode";
    case NATPMP_ERR_RECVFROM:
      return "NAT-PMP: the gateway refused the request";
    default:
      return "NAT-PMP error " + std::to_string(code);
  }
}

class LibnatpmpSession final : public Session {
 public:
  // The descriptor closes what it holds and closenatpmp closes the library's socket, so each needs
  // its own; sharing one would close it twice.
  LibnatpmpSession(const asio::any_io_executor& ex, natpmp_t handle)
      : handle_(handle), readable_(ex, ::dup(handle.s)) {}
  ~LibnatpmpSession() override { closenatpmp(&handle_); }

  ip::address_v4 gateway() const override { return ip::address_v4(ntohl(handle_.gateway)); }

  awaitable<std::expected<ip::address_v4, std::string>> publicAddress(
      std::chrono::steady_clock::duration limit) override {
    const int sent = sendpublicaddressrequest(&handle_);
    if (sent < 0) co_return std::unexpected(errorText(sent));
    // Two layers of failure: an empty outer result means the limit passed, an inner error is the
    // library's own code.
    auto answer = co_await withinLimit(response(), limit);
    if (!answer) co_return std::unexpected("NAT-PMP: no answer");
    if (!*answer) co_return std::unexpected(answer->error());
    co_return ip::address_v4(ntohl((*answer)->pnu.publicaddress.addr.s_addr));
  }

  awaitable<std::expected<Mapping, std::string>> map(bool udp, std::uint16_t internal, std::uint16_t external,
                                                     std::uint32_t lifetime,
                                                     std::chrono::steady_clock::duration limit) override {
    const int sent = sendnewportmappingrequest(&handle_, udp ? NATPMP_PROTOCOL_UDP : NATPMP_PROTOCOL_TCP,
                                               internal, external, lifetime);
    if (sent < 0) co_return std::unexpected(errorText(sent));
    auto answer = co_await withinLimit(response(), limit);
    if (!answer) co_return std::unexpected("NAT-PMP: no answer");
    if (!*answer) co_return std::unexpected(answer->error());
    // The library has already converted these to host order, unlike the public address. The port
    // is the one granted, which may differ from the one requested.
    const auto& m = (*answer)->pnu.newportmapping;
    co_return Mapping{m.mappedpublicport, m.lifetime};
  }

 private:
  // Waits for the socket between the library's resends, which it makes itself when asked to
  // read after its retry time.
  awaitable<std::expected<natpmpresp_t, std::string>> response() {
    for (;;) {
      natpmpresp_t r{};
      // Also resends the request once its retry time has passed, so it has to be called after a
      // timeout as well as after data arrives.
      const int got = readnatpmpresponseorretry(&handle_, &r);
      if (got == 0) co_return r;
      if (got != NATPMP_TRYAGAIN) co_return std::unexpected(errorText(got));
      timeval tv{};
      if (getnatpmprequesttimeout(&handle_, &tv) < 0)
        co_return std::unexpected("NAT-PMP: no pending request");
      const auto wait = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
      // The result is ignored because readable and timed out both lead back to the read. The extra
      // millisecond puts the wake-up past the retry time: with 250 ms left it sleeps 251 ms,
      // instead of waking a moment early and looping with tiny waits.
      co_await withinLimit(readable_.async_wait(asio::posix::descriptor_base::wait_read, use_awaitable),
                           wait + std::chrono::milliseconds(1));
    }
  }

  natpmp_t handle_;
  asio::posix::stream_descriptor readable_;  // a duplicate of the library's socket, for waiting only
};

}  // namespace

awaitable<std::unique_ptr<Session>> open() {
  natpmp_t handle{};
  // The zeros force no gateway, so the library looks up the default one itself.
  const int r = initnatpmp(&handle, 0, 0);
  if (r < 0) throw Error(errorText(r));
  auto ex = co_await asio::this_coro::executor;
  // The handle is copied, and from here the session owns its socket; the local copy must not be
  // closed.
  co_return std::make_unique<LibnatpmpSession>(ex, handle);
}

}  // namespace qv::router::natpmp
