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

inline constexpr std::int64_t kFirstPort = 32000;
inline constexpr std::int64_t kLastPort = 32999;
inline constexpr std::size_t kNameBytes = 64;
inline constexpr std::int64_t kMaxStorageGb = 500;
inline constexpr std::size_t kMaxValues = 100;
inline constexpr std::int64_t kExtraStorageGb = 2;  // every project counts this beyond its allowance
inline constexpr std::size_t kUploadBytes = 512 * 1024 * 1024;
inline constexpr std::size_t kPathBytes = 4096;  // the workload host's own limit

inline constexpr std::string_view kTemplateKey = "static-site";
inline constexpr std::string_view kDeleting = "deleting";  // the status while a deletion runs
inline constexpr std::string_view kOnlyStaticSite = "The preview supports the Static website template.";
inline constexpr std::string_view kCheckForm = "Check the project name, template and storage allowance.";
inline constexpr std::string_view kNoSetup = "Finish machine setup first.";
inline constexpr std::string_view kNoFreePort = "All local project ports are in use.";
inline constexpr std::string_view kInvalidMemory = "Invalid template memory";
inline constexpr std::string_view kOverBudget =
    "This project exceeds the machine\u2019s available memory or storage budget.";
inline constexpr std::string_view kPortsExhausted = "Project ports exhausted.";
inline constexpr std::string_view kBackupsFull = "Backup storage is full.";
inline constexpr std::string_view kNotSaved = "Could not save this file.";
inline constexpr std::string_view kPathTooLong = "This path is too long (4,096 bytes at most).";
inline constexpr std::string_view kBusy =
    "Another change to projects is still running. Try again when it has finished.";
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

// A checked creation request.
struct NewProject {
  std::string key;   // the template's
  std::string name;  // trimmed
  std::int64_t storage = 0;
  boost::json::object values;
};

// The body checks of creation after the template key's, in order; throws Error with the form's
// message.
NewProject checkNewProject(const boost::json::value& body);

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

// Whether the owner has chosen to offer the engine's whole catalog (setting `fullCatalog`);
// otherwise only the Static website template is offered and created.
bool fullCatalog(db::Connection& c);
// The first check of creation: the body's `key` is the Static website template's, or, with the
// whole catalog chosen, a template of the engine's catalog. Else throws Error kOnlyStaticSite.
// `full` is fullCatalog's answer.
awaitable<void> checkTemplateKey(const Projects& projects, const boost::json::value& body, bool full);
// GET /api/catalog; GET and POST /api/catalog/full ({"enabled": bool}, owner only).
void addCatalogRoutes(http::Router& router, std::shared_ptr<Projects> projects);

// Registers /api/catalog, /api/projects and /api/projects/{id}/{act}.
void addRoutes(http::Router& router, std::shared_ptr<Projects> projects);

}  // namespace qv::projects
