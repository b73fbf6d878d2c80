#include "api/agent.hpp"

#include "api/file_routes.hpp"
#include "api/local_routes.hpp"
#include "api/pipeline.hpp"
#include "api/project_routes.hpp"
#include "presets/catalog.hpp"
#include "qv/error.hpp"

namespace qv::agent {

namespace {

asio::ip::tcp::acceptor listen(const AgentConfig& config, const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(config.host, ec);
  if (ec) throw Error("AGENT_HOST is not an IP address: " + config.host);
  asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(config.port));
  asio::ip::tcp::acceptor acceptor(ex);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint, ec);
  if (ec)
    throw Error("Cannot listen on " + config.host + ":" + std::to_string(config.port), Error::fromSystem(ec));
  acceptor.listen();
  return acceptor;
}

void warn(const std::string& message) {
  logJson({{"level", "warn"}, {"msg", message}});
}

// Runs for the life of the process; a failed round is logged and the next one comes anyway.
awaitable<void> reconcileSecretsForever(std::shared_ptr<ProjectEngine> engine) {
  for (;;) {
    try {
      co_await engine->reconcileSecrets();
    } catch (const std::exception& e) {
      warn(std::string("secret reconciliation failed: ") + e.what());
    }
    co_await sleepFor(std::chrono::seconds(10));
  }
}

}  // namespace

awaitable<int> runAgent(AgentConfig config) {
  auto docker = docker::connectDocker(config.dockerSocket);
  auto engine = std::make_shared<ProjectEngine>(config, docker);
  Api api(config.token, config.localEdition);
  addHealthRoute(api);
  addProjectRoutes(api, engine);
  addStreamRoutes(api, engine, docker, config.token);
  addFileRoutes(api, engine, docker);
  if (config.localEdition) {
    addLocalRoutes(api, {config.token, config.localTransport, presets::hostArch()});
  }
  try {
    co_await engine->ensureWorkloadNetwork();
  } catch (const std::exception& e) {
    warn(std::string("workload network not ready yet: ") + e.what());
  }
  try {
    co_await engine->reconcileCaddyNetworks();
  } catch (const std::exception& e) {
    warn(std::string("caddy network reconcile skipped: ") + e.what());
  }
  co_await engine->recoverInterruptedOperations();  // a failure here stops the agent

  auto ex = co_await asio::this_coro::executor;
  auto acceptor = listen(config, ex);
  logJson({{"level", "info"}, {"msg", "listening"}, {"host", config.host}, {"port", config.port}});
  asio::co_spawn(ex, reconcileSecretsForever(engine), [](std::exception_ptr e) {
    if (e) logJson({{"level", "error"}, {"msg", "secret reconciliation stopped"}});
  });
  auto server = api.server();
  co_return co_await http::serveUntilSignalled(server, std::move(acceptor));
}

}  // namespace qv::agent
