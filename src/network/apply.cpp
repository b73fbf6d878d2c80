// Bringing a publication up: each step in order, undoing what earlier ones acquired on failure.
#include "addr/addr.hpp"
#include "network/running.hpp"
#include "qv/deadline.hpp"
#include "qv/error.hpp"
#include "qv/listen.hpp"
#include "qv/log.hpp"

#include <cctype>
#include <variant>

namespace qv::network {

namespace ip = boost::asio::ip;

namespace {

using Listener = std::variant<ip::tcp::acceptor, ip::udp::socket>;

Listener bindListener(const ip::address& address, const Rule& rule) {
  auto& io = Runtime::current().io();
  boost::system::error_code ec;
  if (rule.protocol == "udp") {
    // No address reuse: on UDP it would let a second socket share the port.
    ip::udp::socket socket(io);
    const ip::udp::endpoint at(address, rule.listen);
    socket.open(at.protocol(), ec);
    if (!ec && address.is_v6()) socket.set_option(ip::v6_only(true), ec);
    if (!ec) socket.bind(at, ec);
    if (ec) throw Error(std::string(kCannotBind));
    return socket;
  }
  auto acceptor = listenTcp(io.get_executor(), ip::tcp::endpoint(address, rule.listen),
                            ListenOptions{.v6Only = address.is_v6()});
  if (!acceptor) throw Error(std::string(kCannotBind));
  return std::move(*acceptor);
}

awaitable<void> connectOnce(std::uint16_t port) {
  ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({ip::address_v4::loopback(), port}, use_awaitable);
}

awaitable<void> probeTarget(std::uint16_t port) {
  std::expected<void, ErrorCode> done;
  try {
    done = co_await withinLimit(connectOnce(port), std::chrono::seconds(3));
  } catch (const std::exception&) {
    done = std::unexpected(ErrorCode(asio::error::connection_refused));
  }
  if (!done) throw Error(std::string(kNoAnswer));
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// What apply acquired so far, released in reverse order when a later step fails.
struct Acquired {
  std::unique_ptr<router::Lease> lease;
  std::unique_ptr<edge::Handle> edge;
};

awaitable<void> undo(Acquired& acquired) {
  if (acquired.edge) {
    try {
      co_await acquired.edge->stop();
    } catch (const std::exception& e) {
      log::line("network", std::string("edge stop after a failed apply: ") + e.what());
    }
  }
  if (acquired.lease) {
    try {
      co_await withTimeout(acquired.lease->release(), std::chrono::seconds(6), "release timed out");
    } catch (const std::exception& e) {
      log::line("network", std::string("lease release after a failed apply: ") + e.what());
    }
  }
}

awaitable<void> mapRouter(const Options& options, const Running& r, Acquired& acquired) {
  router::MapRequest request{.local = {r.bindAddress, r.rule.listen},
                             .externalPort = r.rule.external,
                             .udp = r.rule.protocol == "udp",
                             .description = "Quorvelin-" + r.id,
                             .dashboard = r.rule.kind == "dashboard"};
  acquired.lease = co_await withTimeout(options->router->map(std::move(request)), std::chrono::seconds(16),
                                        std::string(kRouterSilent), 400);
  if (!addr::isPublicAddress(acquired.lease->external().address)) throw Error(std::string(kPrivateWan));
}

awaitable<void> startEdge(const Options& options, Running& r, Acquired& acquired) {
  r.servedHost = r.rule.hostname.empty() ? acquired.lease->external().address.to_string() : r.rule.hostname;
  edge::StartRequest request{.hostName = r.servedHost,
                             .sources = r.sources,
                             .dataDir = options->dataDir,
                             .dashboardPort = options->dashboardPort,
                             .edgeKey = options->edgeKey};
  acquired.edge = co_await options->edge->start(std::move(request));
}

// Steps 2 to 7, after the listener is bound.
awaitable<void> acquire(const Options& options, Running& r, Acquired& acquired) {
  const bool dashboard = r.rule.kind == "dashboard";
  if (!dashboard && r.rule.protocol == "tcp") co_await probeTarget(r.rule.target);
  if (r.rule.automatic) co_await mapRouter(options, r, acquired);
  if (dashboard) co_await startEdge(options, r, acquired);
  if (r.rule.firewall) {
    FirewallChange change{.publicationId = r.id,
                          .localAddress = r.bindAddress,
                          .localPort = r.rule.listen,
                          .udp = r.rule.protocol == "udp",
                          .add = true};
    co_await options->firewall(std::move(change));
  }
}

void fillStatus(Running& r, const router::SocketAddress& bound) {
  r.status.set("host", bound.text());
  r.status.set("firewall", r.rule.firewall ? "Host rule installed" : "Using existing host firewall");
  r.status.set("router",
               r.lease ? "Mapped to " + r.lease->external().text() : manualRouterText(r.rule, bound));
  r.status.set("external", "Unverified. Test from another internet connection.");
  r.status.set("tls", r.rule.kind == "dashboard" ? "Waiting for a trusted certificate" : "");
}

void startForwarder(Running& r, Listener listener) {
  auto ex = Runtime::current().io().get_executor();
  if (auto* acceptor = std::get_if<ip::tcp::acceptor>(&listener)) {
    const bool dashboard = r.rule.kind == "dashboard";
    relay::TcpSettings settings{.listener = std::move(*acceptor),
                                .targetPort = r.rule.target,
                                .sources = dashboard ? std::vector<relay::Cidr>{} : r.sources,
                                .proxyLine = dashboard,
                                .cancel = r.cancel};
    asio::co_spawn(ex, relay::forwardTcp(std::move(settings)),
                   log::TaskEnd{"network", "forwarder of " + r.id + " failed"});
    return;
  }
  relay::UdpSettings settings{.listener = std::move(std::get<ip::udp::socket>(listener)),
                              .targetPort = r.rule.target,
                              .sources = r.sources,
                              .cancel = r.cancel};
  asio::co_spawn(ex, relay::forwardUdp(std::move(settings)),
                 log::TaskEnd{"network", "forwarder of " + r.id + " failed"});
}

}  // namespace

void Status::set(std::string_view key, std::string text) {
  std::lock_guard lock(m_);
  o_[key] = std::move(text);
}

boost::json::object Status::copy() const {
  std::lock_guard lock(m_);
  return o_;
}

std::string manualRouterText(const Rule& rule, const router::SocketAddress& bound) {
  return "Forward " + std::to_string(rule.external) + " " + upper(rule.protocol) + " to " + bound.text();
}

awaitable<std::shared_ptr<Running>> bringUp(Options options, std::string id, Rule rule,
                                            std::vector<relay::Cidr> sources) {
  auto r = std::make_shared<Running>();
  r->id = std::move(id);
  r->rule = std::move(rule);
  r->sources = std::move(sources);
  boost::system::error_code ec;
  r->bindAddress = ip::make_address(r->rule.bind, ec);
  if (ec) throw Error(std::string(kCannotBind));
  Listener listener = bindListener(r->bindAddress, r->rule);
  Acquired acquired;
  std::optional<Error> failure;
  try {
    co_await acquire(options, *r, acquired);
  } catch (const Error& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = Error(e.what());
  }
  if (failure) {
    co_await undo(acquired);
    throw *failure;
  }
  r->lease = std::move(acquired.lease);
  r->edge = std::move(acquired.edge);
  fillStatus(*r, {r->bindAddress, r->rule.listen});
  startForwarder(*r, std::move(listener));
  co_return r;
}

}  // namespace qv::network
