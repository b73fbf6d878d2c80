/*
 * Starts the agent and keeps it serving until its listener ends. runAgent builds the project
 * layer, the archive installer and the file browser, hands them to the route groups, prepares the
 * networks and recovers interrupted operations; the port opens after that, so no request arrives
 * during recovery. Routes and the background loop share one Projects object through handles that
 * co-own it. Network trouble at start is logged and survived, while a failed recovery or a port
 * that cannot be bound leaves runAgent as an exception.
 */
#include "api/agent.hpp"

#include "api/file_routes.hpp"
#include "api/local_routes.hpp"
#include "api/node_routes.hpp"
#include "api/pipeline.hpp"
#include "api/project_routes.hpp"
#include "backups/browser.hpp"
#include "backups/installer.hpp"
#include "node/node.hpp"
#include "presets/catalog.hpp"
#include "projects/projects.hpp"
#include "qv/error.hpp"
#include "qv/listen.hpp"

namespace qv::agent {

namespace {

// The host must be a literal address: a name such as localhost is not resolved and throws here.
// Both failures become an Error that quotes the configured value.
asio::ip::tcp::acceptor listen(const AgentConfig& config, const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(config.host, ec);
  if (ec) throw Error("AGENT_HOST is not an IP address: " + config.host);
  auto acceptor = listenTcp(ex, asio::ip::tcp::endpoint(address, static_cast<unsigned short>(config.port)));
  if (!acceptor)
    throw Error("Cannot listen on " + config.host + ":" + std::to_string(config.port),
                Error::fromSystem(acceptor.error()));
  return std::move(*acceptor);
}

void warn(const std::string& message) {
  logJson({{"level", "warn"}, {"msg", message}});
}

// Runs for the life of the process; a failed round is logged and the next one comes anyway.
awaitable<void> reconcileSecretsForever(std::shared_ptr<Reconciler> reconciler) {
  for (;;) {
    try {
      co_await reconciler->reconcileSecrets();
    } catch (const std::exception& e) {
      warn(std::string("secret reconciliation failed: ") + e.what());
    }
    // The wait sits outside the try, so it follows good and failed rounds alike: after a round of
    // 3 seconds the next one starts 13 seconds after the first began.
    co_await sleepFor(std::chrono::seconds(10));
  }
}

// A shared handle to one service of the project layer that keeps the whole layer alive.
template <class Service>
std::shared_ptr<Service> handle(const std::shared_ptr<Projects>& projects, Service& service) {
  // The aliasing constructor shares the reference count of projects but points at the member, so a
  // route that holds just this handle still keeps the sibling services alive.
  return std::shared_ptr<Service>(projects, &service);
}

void addRoutes(Api& api, const AgentConfig& config, const std::shared_ptr<Projects>& projects,
               std::shared_ptr<docker::Docker> docker, std::shared_ptr<backups::ArchiveInstaller> installer,
               std::shared_ptr<backups::FileBrowser> browser) {
  addHealthRoute(api, docker);
  addProjectRoutes(api, {handle(projects, projects->lifecycle), handle(projects, projects->reconfiguration),
                         handle(projects, projects->observation), handle(projects, projects->access),
                         config.publicBindIp});
  addStreamRoutes(api, handle(projects, projects->access), docker, config.token);
  addFileRoutes(api, std::move(installer), std::move(browser), config.backupsDir,
                config.stateDir / "uploads");
  node::NodeSettings nodeSettings{config.production, config.caddyAdminSocket, config.caddyAdminUrl,
                                  config.caddyAdminVolume, config.firewallRouteProbe};
  auto storage = handle(projects, projects->storage);
  addNodeRoutes(api, {std::make_shared<node::NodeOperations>(std::move(nodeSettings), storage), storage,
                      handle(projects, projects->networks)});
  if (config.localEdition) {
    addLocalRoutes(api, {config.token, config.localTransport, presets::hostArch()});
  }
}

// Network set-up whose failure the agent survives: it is retried when projects need it.
awaitable<void> prepareNetworks(EdgeNetworks& networks) {
  // Two separate try blocks, so a workload network that is not ready does not skip the Caddy step.
  try {
    co_await networks.ensureWorkloadNetwork();
  } catch (const std::exception& e) {
    warn(std::string("workload network not ready yet: ") + e.what());
  }
  try {
    co_await networks.reconcileCaddyNetworks();
  } catch (const std::exception& e) {
    warn(std::string("caddy network reconcile skipped: ") + e.what());
  }
}

}  // namespace

awaitable<int> runAgent(AgentConfig config) {
  auto docker = docker::connectDocker(config.dockerSocket);
  auto projects = std::make_shared<Projects>(config, docker);
  auto installer = std::make_shared<backups::ArchiveInstaller>(projects->lifecycle, projects->observation,
                                                               projects->storage, docker);
  // Storage finishes interrupted archive installations before any volume work, at start too.
  projects->storage.setArchiveRecovery(installer);
  auto browser = std::make_shared<backups::FileBrowser>(docker, projects->storage);
  Api api(config.token, config.localEdition);
  addRoutes(api, config, projects, docker, installer, browser);
  co_await prepareNetworks(projects->networks);
  co_await projects->reconciler.recoverInterruptedOperations();  // a failure here stops the agent

  auto ex = co_await asio::this_coro::executor;
  // Binding comes before the loop is spawned, so a port already in use ends start-up with no
  // background work running.
  auto acceptor = listen(config, ex);
  logJson({{"level", "info"}, {"msg", "listening"}, {"host", config.host}, {"port", config.port}});
  // The coroutine owns its handle, which keeps the project layer alive while it runs. The loop
  // absorbs what derives from std::exception; the completion handler logs anything else that ends
  // it.
  asio::co_spawn(ex, reconcileSecretsForever(handle(projects, projects->reconciler)),
                 [](std::exception_ptr e) {
                   if (e) logJson({{"level", "error"}, {"msg", "secret reconciliation stopped"}});
                 });
  // The route handlers point at the locks inside api, so api has to stay in this frame until
  // serving has ended.
  auto server = api.server();
  co_return co_await http::serveUntilSignalled(server, std::move(acceptor));
}

}  // namespace qv::agent
