// The monitor of a running publication: lease renewal, the edge's liveness and certificate, and
// the one teardown that releases everything in reverse order.
#include "addr/addr.hpp"
#include "network/running.hpp"
#include "qv/deadline.hpp"
#include "qv/error.hpp"
#include "qv/log.hpp"

namespace qv::network {

namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kLeaseLost = "Lease unavailable. Remove this rule and retry.";

void logFailure(const Running& r, std::string_view what, const std::exception& e) {
  log::line("network", r.id + ": " + std::string(what) + ": " + e.what());
}

awaitable<bool> certificateTrusted(std::string host) {
  try {
    const bool trusted = co_await edge::probeCertificate(std::move(host));
    co_return trusted;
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

// Once the publication is up: the relay, when one is linked, tests its external port from outside.
awaitable<void> testFromOutside(const Options& options, Running& r) {
  if (!options->outsideTest || r.rule.protocol != "tcp") co_return;
  try {
    auto text = co_await options->outsideTest(r.rule.external);
    if (text) r.status.set("external", *text);
  } catch (const std::exception& e) {
    logFailure(r, "outside test", e);
  }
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
    co_await testFromOutside(options, r);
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
