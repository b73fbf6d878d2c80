// The port-mapping client the router falls back to without UPnP: it finds out whether the
// gateway speaks PCP or NAT-PMP, holds one mapping and keeps it alive by itself, and reports
// the external address the mapping currently has (none while it has no mapping).
#pragma once

#include "qv/async.hpp"
#include "router/natpmp.hpp"
#include "router/pcp.hpp"

#include "router/router.hpp"

#include <memory>
#include <mutex>
#include <optional>

namespace qv::router {

class MappingClient : public std::enable_shared_from_this<MappingClient> {
 public:
  enum class Protocol { None, Pcp, NatPmp };

  struct Options {
    std::chrono::steady_clock::duration refresh = std::chrono::seconds(45);
    std::chrono::steady_clock::duration request = std::chrono::seconds(4);  // one exchange
  };

  static awaitable<std::shared_ptr<MappingClient>> create(boost::asio::ip::address local, bool udp,
                                                          Options options);
  // Which of the two the gateway answers, PCP first; None when neither does within `limit`.
  awaitable<Protocol> probe(std::chrono::steady_clock::duration limit);
  // Starts the keep-alive task for a mapping of `internal`, asking for `external`.
  void start(std::uint16_t internal, std::uint16_t external, std::uint32_t lifetime);
  std::optional<SocketAddress> current() const;
  // Waits until the first request has been answered (or has failed); the address then, if any.
  awaitable<std::optional<SocketAddress>> firstReport();
  // Ends the keep-alive task, which removes the mapping on its way out.
  void deactivate();
  bool ended() const;

 private:
  MappingClient(asio::any_io_executor ex, boost::asio::ip::address local, bool udp, Options options,
                std::unique_ptr<natpmp::Session> session);
  static awaitable<void> keepAlive(std::shared_ptr<MappingClient> self);
  awaitable<std::optional<SocketAddress>> request(std::uint32_t lifetime);
  awaitable<std::optional<SocketAddress>> requestPcp(std::uint32_t lifetime);
  awaitable<std::optional<SocketAddress>> requestNatPmp(std::uint32_t lifetime);
  void report(std::optional<SocketAddress> address, bool first);

  asio::any_io_executor ex_;
  boost::asio::ip::address local_;
  bool udp_;
  Options options_;
  std::unique_ptr<natpmp::Session> session_;
  Protocol protocol_ = Protocol::None;
  pcp::Nonce nonce_ = pcp::randomNonce();
  std::uint16_t internal_ = 0, external_ = 0;
  std::uint32_t lifetime_ = 0;
  std::shared_ptr<CancelSignal> stop_ = std::make_shared<CancelSignal>();
  std::shared_ptr<CancelSignal> reported_ = std::make_shared<CancelSignal>();
  mutable std::mutex m_;
  std::optional<SocketAddress> current_;
  bool ended_ = false;
};

}  // namespace qv::router
