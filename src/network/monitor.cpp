// The monitor of a running publication: lease renewal, the edge's liveness and certificate, and
// the one teardown that releases everything in reverse order.
#include "addr/addr.hpp"
#include "network/running.hpp"
#include "qv/deadline.hpp"
#include "qv/error.hpp"
#include "qv/log.hpp"

#include <boost/asio/ssl.hpp>

namespace qv::network {

namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kLeaseLost = "Lease unavailable. Remove this rule and retry.";

void logFailure(const Running& r, std::string_view what, const std::exception& e) {
  log::line("network", r.id + ": " + std::string(what) + ": " + e.what());
}

// A TLS handshake through the edge's PROXY listener, as an outside client naming the host.
awaitable<void> handshake(std::string host) {
  auto ex = co_await asio::this_coro::executor;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<ip::tcp::socket> stream(ex, tls);
  co_await stream.next_layer().async_connect({ip::address_v4::loopback(), kEdgePort}, use_awaitable);
  const std::string line = "PROXY TCP4 127.0.0.1 127.0.0.1 " +
                           std::to_string(stream.next_layer().local_endpoint().port()) + " 18743\r\n";
  co_await asio::async_write(stream.next_layer(), asio::buffer(line), use_awaitable);
  if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) throw Error("server name refused");
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  co_await stream.async_handshake(asio::ssl::stream_base::client, use_awaitable);
}

awaitable<bool> certificateTrusted(std::string host) {
  try {
    auto done = co_await withinLimit(handshake(std::move(host)), std::chrono::seconds(3));
    co_return done.has_value();
  } catch (const std::exception&) {
    co_return false;
  }
}

awaitable<std::optional<router::SocketAddress>> renewLease(router::Lease& lease) {
  try {
    auto renewed = co_await withinLimit(lease.renew(), std::chrono::seconds(8));
    if (renewed && addr::isPublicAddress(renewed->address)) co_return *renewed;
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

// A dashboard publication without its own host name follows the router's WAN address.
awaitable<bool> followWanAddress(const Options& options, Running& r, const router::SocketAddress& wan) {
  const std::string host = wan.address.to_string();
  if (host == r.servedHost) co_return true;
  try {
    if (r.edge) co_await r.edge->stop();
    r.edge.reset();
    r.servedHost = host;
    edge::StartRequest request{.hostName = host,
                               .sources = r.sources,
                               .dataDir = options->dataDir,
                               .dashboardPort = options->dashboardPort,
                               .edgeKey = options->edgeKey};
    r.edge = co_await options->edge->start(std::move(request));
    co_return true;
  } catch (const std::exception& e) {
    logFailure(r, "edge restart", e);
    co_return false;
  }
}

// One tick; false when the publication must stop.
awaitable<bool> tick(const Options& options, Running& r) {
  const bool dashboard = r.rule.kind == "dashboard";
  if (r.lease) {
    const auto renewed = co_await renewLease(*r.lease);
    if (!renewed) {
      r.status.set("router", std::string(kLeaseLost));
      co_return false;
    }
    r.status.set("router", "Mapped to " + renewed->text());
    if (dashboard && r.rule.hostname.empty()) {
      const bool followed = co_await followWanAddress(options, r, *renewed);
      if (!followed) co_return false;
    }
  }
  if (!dashboard) co_return true;
  if (!r.edge || r.edge->hasExited()) {
    r.status.set("tls", "HTTPS stopped. Remove the rule and retry.");
    co_return false;
  }
  const bool trusted = co_await certificateTrusted(r.servedHost);
  r.status.set("tls", trusted ? "Trusted HTTPS on " + r.servedHost
                              : "Awaiting certificate. Check external TCP 443 and DNS.");
  co_return true;
}

awaitable<void> releaseLease(Running& r) {
  if (!r.lease) co_return;
  try {
    co_await withTimeout(r.lease->release(), std::chrono::seconds(6), "release timed out");
  } catch (const std::exception& e) {
    logFailure(r, "lease release", e);  // the short lease bounds what is left behind
  }
  r.lease.reset();
}

awaitable<void> teardown(const Options& options, Running& r) {
  r.cancel->cancel();
  if (r.edge) {
    try {
      co_await r.edge->stop();
    } catch (const std::exception& e) {
      logFailure(r, "edge stop", e);
    }
    r.edge.reset();
  }
  co_await releaseLease(r);
  r.status.set("host", "Closed");
  if (!r.rule.firewall || r.removal) co_return;
  FirewallChange change{.publicationId = r.id,
                        .localAddress = r.bindAddress,
                        .localPort = r.rule.listen,
                        .udp = r.rule.protocol == "udp",
                        .add = false};
  bool removed = true;
  try {
    co_await options->firewall(std::move(change));
  } catch (const std::exception& e) {
    logFailure(r, "firewall cleanup", e);
    removed = false;
  }
  r.status.set("firewall",
               removed ? "Host rule removed" : "Firewall cleanup pending. Remove this rule to retry.");
}

}  // namespace

awaitable<void> monitor(Options options, std::shared_ptr<Running> running) {
  Running& r = *running;
  try {
    while (!r.cancel->cancelled()) {
      const bool keep = co_await tick(options, r);
      if (!keep) break;
      co_await withinLimit(r.cancel->wait(), options->monitorInterval);
    }
  } catch (const std::exception& e) {
    logFailure(r, "monitor", e);
  }
  co_await teardown(options, r);
  r.finished.cancel();
}

}  // namespace qv::network
