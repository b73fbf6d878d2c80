// `serve`: the store, accounts, gateway and site on one listener until SIGTERM or SIGINT;
// SIGHUP rereads the TLS files. And the operator's account commands.
#include "cli/options.hpp"

#include "accounts/accounts.hpp"
#include "gateway/gateway.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "qv/listen.hpp"
#include "qv/log.hpp"
#include "web/web.hpp"

#include <boost/url.hpp>

#include <sys/resource.h>

#include <cstdio>
#include <iostream>

namespace qv::relay {

namespace {

// Every public connection is a descriptor: take all the system allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

WebConfig webConfig(const std::string& origin) {
  auto url = boost::urls::parse_absolute_uri(origin);
  const bool loopback = url && isLoopbackHost(std::string(url->host_address()));
  return WebConfig{origin, origin.starts_with("https:"), loopback};
}

struct Services {
  Services(const Options& o, std::string origin, GatewayConfig config)
      : store(o.dataDir),
        accounts(store),
        gateway(store, std::move(config)),
        web(store, accounts, gateway, webConfig(origin)) {}
  Store store;
  Accounts accounts;
  Gateway gateway;
  Web web;
};

struct Watch {
  explicit Watch(const asio::any_io_executor& ex) : signals(ex, SIGTERM, SIGINT, SIGHUP) {}
  asio::signal_set signals;
};

awaitable<int> serveOnStrand(const Options* o, Services* s, http::Server* server,
                             std::shared_ptr<http::TlsFiles> tls) {
  auto ex = co_await asio::this_coro::executor;
  co_await s->gateway.start();
  const auto address = asio::ip::make_address(o->listenHost);
  auto listener = listenTcp(ex, http::tcp::endpoint(address, static_cast<std::uint16_t>(o->listenPort)),
                            ListenOptions{.backlog = 1024});
  if (!listener) throw boost::system::system_error(listener.error());
  http::tcp::acceptor acceptor = std::move(*listener);
  log::line("relay", "serving " + std::string(tls ? "HTTPS" : "HTTP") + " on " + o->listenHost + ":" +
                         std::to_string(o->listenPort) + ", public ports " + std::to_string(o->firstPort) +
                         "-" + std::to_string(o->lastPort) + " on " + s->gateway.config().publicHost);
  auto watch = std::make_shared<Watch>(ex);
  asio::co_spawn(ex, server->serve(std::move(acceptor)), asio::detached);
  for (;;) {
    auto [ec, number] = co_await watch->signals.async_wait(asio::as_tuple(use_awaitable));
    if (ec) co_return 1;
    if (number != SIGHUP) break;
    if (tls) tls->reload();
  }
  log::line("relay", "stopping");
  s->gateway.stop();
  co_await server->stop(std::chrono::seconds(5));
  log::line("relay", "stopped");
  co_return 0;
}

GatewayConfig gatewayConfig(const Options& o, const std::string& origin) {
  GatewayConfig config;
  config.publicHost = o.publicHost;
  if (config.publicHost.empty()) {
    auto url = boost::urls::parse_absolute_uri(origin);
    config.publicHost = std::string(url->host_address());
  }
  config.publicBind = asio::ip::make_address(o.publicBind);
  config.firstPort = o.firstPort;
  config.lastPort = o.lastPort;
  config.udpIdle = std::chrono::seconds(o.udpIdleSeconds);
  config.flowClaim = std::chrono::seconds(o.flowClaimSeconds);
  config.flowIdle = std::chrono::seconds(o.flowIdleSeconds);
  return config;
}

}  // namespace

int runServe(const Options& o) {
  raiseDescriptorLimit();
  Runtime runtime(o.threads);  // outlives everything that holds its executors
  const std::string origin = originOf(o);
  Services s(o, origin, gatewayConfig(o, origin));
  s.store.init();
  s.accounts.prepareDummyHash();
  std::shared_ptr<http::TlsFiles> tls;
  if (!o.tlsCert.empty()) tls = std::make_shared<http::TlsFiles>(o.tlsCert.string(), o.tlsKey.string());
  http::Router router;
  s.gateway.addRoutes(router);
  s.web.addRoutes(router);
  http::ServerOptions options;
  options.bodyLimit = 64 * 1024;
  Gateway* gateway = &s.gateway;
  options.middleware.gate = [gateway](const http::RequestHead& head) { return gateway->gate(head); };
  options.middleware.decorate = &Web::decorate;
  if (tls) options.tls = [tls] { return tls->current(); };
  http::Server server(std::move(router), std::move(options));
  return runtime.run([&o, &s, &server, tls] {
    return asio::co_spawn(asio::make_strand(Runtime::current().io()), serveOnStrand(&o, &s, &server, tls),
                          use_awaitable);
  });
}

int runAccountAdd(const Options& o) {
  Store store(o.dataDir);
  store.init();
  Accounts accounts(store);
  const std::string password = accounts.addAccount(o.name);
  std::cout << "Account " << o.name << " added. Its password, shown only now:\n" << password << "\n";
  return 0;
}

int runAccountPair(const Options& o) {
  Store store(o.dataDir);
  store.init();
  Accounts accounts(store);
  const Link link = accounts.pairByName(o.name, o.code);
  std::cout << "Installation " << link.installation << " is linked to " << link.accountName << ".\n";
  return 0;
}

}  // namespace qv::relay
