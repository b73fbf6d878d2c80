// Projects: the catalog the dashboard sees, creation with its budget checks and port
// allocation, deployment of the sealed specification to the workload engine, the lifecycle,
// file and backup actions, deletion, and the reconciliation at start-up.
#pragma once

#include "auth/auth.hpp"
#include "engine/engine_client.hpp"
#include "qv/async.hpp"
#include "qv/http_server.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::store {
class Database;
class HeldConnection;
}  // namespace qv::store

namespace qv::projects {

// How long a request waits for the projects lock: a long creation (a large image) must not keep
// every other request waiting without an answer.
inline constexpr std::chrono::milliseconds kLockWait = std::chrono::minutes(2);

struct ProjectsOptions {
  std::filesystem::path dataDir;
  std::shared_ptr<store::Database> db;
  std::shared_ptr<const engine::EngineClient> engine;
  // Brings the loopback bridges in line with the project ports; empty where none exist.
  std::function<awaitable<void>()> syncBridges;
  // Withdraws and deletes the project's publications; empty where none exist.
  std::function<awaitable<void>(std::string projectId)> withdrawPublications;
  std::chrono::milliseconds lockWait = kLockWait;
};

struct NewProject;

class Projects {
 public:
  explicit Projects(ProjectsOptions options);
  Projects(const Projects&) = delete;
  Projects& operator=(const Projects&) = delete;

  // The one lock of every change to projects.
  AsyncMutex& lock() { return lock_; }
  // The lock for a request: Error kBusy once the options' lockWait has passed.
  awaitable<AsyncMutex::Guard> lockForRequest();
  const ProjectsOptions& options() const { return options_; }
  const engine::EngineClient& engine() const { return *options_.engine; }

  // Each call's statements go on `held`, the request's one connection.
  // Under the lock: records and deploys the project; its id.
  awaitable<std::string> create(auth::User user, NewProject request, store::HeldConnection& held);
  // Decrypts and deploys; an engine failure is recorded in the project, anything before the
  // engine is called is thrown. The caller holds the lock.
  awaitable<void> deploy(std::string projectId, store::HeldConnection& held);
  // The caller holds the lock: backups, the engine's project, then the records.
  awaitable<void> remove(std::string projectId, store::HeldConnection& held);
  // The caller holds the lock.
  awaitable<void> backup(std::string projectId, store::HeldConnection& held);
  // At start-up, under the lock: interrupted creations and deletions, unfinished backups.
  awaitable<void> reconcile();
  awaitable<void> syncBridges();

 private:
  // deploy() with the opened specification.
  awaitable<void> deploySpec(std::string projectId, boost::json::value spec, store::HeldConnection& held);
  // What a deletion removes, in order; the first failure stops it.
  awaitable<void> removeSteps(std::string projectId, store::HeldConnection& held);

  ProjectsOptions options_;
  AsyncMutex lock_;
};

// Registers /api/catalog, /api/projects and /api/projects/{id}/{act}.
void addRoutes(http::Router& router, std::shared_ptr<Projects> projects);

}  // namespace qv::projects
