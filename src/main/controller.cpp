#include "auth/auth.hpp"
#include "main/app.hpp"
#include "main/dashboard.hpp"
#include "main/modes.hpp"
#include "platform/platform.hpp"
#include "qv/error.hpp"
#include "qv/listen.hpp"
#include "qv/log.hpp"
#include "runtime/machine.hpp"
#include "store/data_dir.hpp"
#include "store/database.hpp"
#include "store/runtime_settings.hpp"

namespace qv {

namespace {

asio::ip::tcp::acceptor bindDashboard(std::uint16_t port) {
  auto acceptor = listenTcp(Runtime::current().io().get_executor(),
                            asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  if (!acceptor) throw Error("The dashboard port is already in use.", Error::fromSystem(acceptor.error()));
  return std::move(*acceptor);
}

// A ready runtime is resumed by the start-up task; until then it shows as starting.
bool markRuntimeResuming(const std::filesystem::path& dataDir) {
  auto c = store::openDatabase(dataDir);
  // The returned flag is the wasReady that startupTask later hands to resume.
  return store::runtime_settings::markReadyAsResuming(c, runtime::kStepStarting);
}

// Reads db, engine, agentKey and bridges from the App, so those must be set before this call. The
// callbacks capture the directory and the bridges by value and so do not depend on the App's
// lifetime.
std::shared_ptr<runtime::Provisioning> makeProvisioning(const App& app) {
  runtime::ProvisioningOptions options;
  options.dataDir = app.dataDir;
  options.db = app.db;
  options.engine = app.engine;
  options.credential = app.agentKey;
#ifdef _WIN32
  // The workload host is the installation's WSL2 distribution.
  options.edition = runtime::Edition::Windows;
#else
  options.edition = runtime::Edition::Linux;
#endif
  options.payload = controllerPayload();
  options.launcher = platform::currentExecutable();  // the installed launcher when deployed
  options.root = platform::isElevated();
  options.registerStartup = [dir = app.dataDir](const std::string& mode) { registerStartup(dir, mode); };
  options.syncBridges = [bridges = app.bridges] { return bridges->sync(); };
  return std::make_shared<runtime::Provisioning>(std::move(options));
}

// A deleted project's relay rules go first, then its publications.
awaitable<void> withdrawProject(std::shared_ptr<proxy::Proxy> proxy,
                                std::shared_ptr<network::Publications> publications, std::string projectId) {
  co_await proxy->removeForProject(projectId);
  co_await publications->removeForProject(std::move(projectId));
}

std::shared_ptr<projects::Projects> makeProjects(const App& app) {
  projects::ProjectsOptions options;
  options.dataDir = app.dataDir;
  options.db = app.db;
  options.engine = app.engine;
  options.syncBridges = [bridges = app.bridges] { return bridges->sync(); };
  options.withdrawPublications = [proxy = app.proxy, publications = app.publications](std::string projectId) {
    return withdrawProject(proxy, publications, std::move(projectId));
  };
  return std::make_shared<projects::Projects>(std::move(options));
}

std::shared_ptr<network::Publications> makePublications(const App& app) {
  network::PublicationsOptions options;
  options.db = app.db;
  options.router = app.router;
  options.edge = app.edge;
  options.dataDir = app.dataDir;
  options.dashboardPort = app.port;
  options.edgeKey = app.edgeKey;
  options.outsideTest = [proxy = app.proxy](std::uint16_t port) { return proxy->outsideReachability(port); };
  return std::make_shared<network::Publications>(std::move(options));
}

// Once per start, in order: the relay rules' control connections, the runtime's resume, then, whatever its
// outcome, the projects with the bridges for their ports, and last the publications.
awaitable<void> startupTask(std::shared_ptr<proxy::Proxy> proxy,
                            std::shared_ptr<runtime::Provisioning> provisioning,
                            std::shared_ptr<projects::Projects> projects,
                            std::shared_ptr<network::Publications> publications, bool wasReady) {
  co_await proxy->start();
  try {
    co_await provisioning->resume(wasReady);
  } catch (const std::exception& e) {
    log::line("main", std::string("runtime resume failed: ") + e.what());
  }
  try {
    co_await projects->reconcile();
  } catch (const std::exception& e) {
    log::line("main", std::string("project reconciliation failed: ") + e.what());
  }
  co_await publications->restore();
}

}  // namespace

awaitable<int> runController(const cli::Options& options) {
  const auto& dir = options.dataDir;
  store::prepareDataDir(dir);

  std::optional<platform::FileLock> lock;
  try {
    lock.emplace(platform::FileLock::acquire(dir / "service.lock"));
  } catch (const Error& cause) {
    throw Error("Quorvelin is already running", cause);
  }
  auto acceptor = bindDashboard(options.port);

  store::runSchema(dir);
  auto database = std::make_shared<store::Database>(dir);
  if (!store::ownerExists(dir)) store::loadOrCreateKey(dir, "setup.key");
  store::loadOrCreateKey(dir, "vault.key");

  App app;
  app.dataDir = dir;
  app.db = database;
  app.port = options.port;
  app.client = std::make_shared<http::HttpClient>();
  app.instanceKey = store::loadOrCreateKey(dir, "instance.key");
  app.agentKey = store::loadOrCreateKey(dir, "agent.key");
  app.edgeKey = store::loadOrCreateKey(dir, "edge.key");
  app.machine = runtime::gatherMachineFacts(dir);
  app.auth = auth::startState();
  app.engine = std::make_shared<engine::EngineClient>(app.client, app.agentKey);
  app.bridges = std::make_shared<wsl::Bridges>(Runtime::current().io().get_executor(),
                                               wsl::BridgeOptions{.db = app.db, .credential = app.agentKey});
  app.router = router::makeRouter();
  app.edge = edge::makeEdge();
  app.proxy = std::make_shared<proxy::Proxy>(
      proxy::ProxyOptions{.db = app.db, .client = app.client, .dataDir = dir, .dashboardPort = options.port});
  app.publications = makePublications(app);
  app.provisioning = makeProvisioning(app);
  app.projects = makeProjects(app);
  app.streams = std::make_shared<stream::Hub>(app.db, app.engine);

  const bool wasReady = markRuntimeResuming(dir);

  log::line("main", "dashboard listening on 127.0.0.1:" + std::to_string(options.port));
  http::Server server = makeDashboardServer(app);
  asio::co_spawn(Runtime::current().io(),
                 startupTask(app.proxy, app.provisioning, app.projects, app.publications, wasReady),
                 log::TaskEnd{"main", "start-up task failed"});
  // SIGTERM and SIGINT end in-flight requests first, so no transaction is cut short.
  co_return co_await http::serveUntilSignalled(server, std::move(acceptor));
}

}  // namespace qv
