#include "projects/internal/projects.hpp"

#include "qv/crypto.hpp"
#include "qv/deadline.hpp"
#include "qv/error.hpp"
#include "qv/json_read.hpp"
#include "qv/log.hpp"
#include "qv/text.hpp"
#include "runtime/config.hpp"
#include "store/database.hpp"
#include "store/projects.hpp"
#include "store/vault.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace qv::projects {

namespace json = boost::json;
namespace specKey = agent_contract::spec;

namespace {

// The refusal says what is left, so the user can choose a template or an allowance that fits.
std::string overBudget(std::int64_t memoryLeft, std::int64_t allowanceLeft) {
  std::string text(kOverBudget);
  text += " Left: " + std::to_string(std::max<std::int64_t>(0, memoryLeft)) + " MiB of memory and ";
  text += allowanceLeft >= 1
              ? "room for a storage allowance of up to " + std::to_string(allowanceLeft) + " GiB."
              : "no room for another storage allowance.";
  return text;
}

constexpr std::int64_t kGiB = 1073741824;

std::optional<std::int64_t> nonNegative(const json::value* value) {
  auto number = jsonr::integerOf(value);
  if (!number || *number < 0) return std::nullopt;
  return number;
}

struct PortEntry {
  std::int64_t internal;
  std::string proto;
  bool http;
};

// The template's ports in order: the HTTP port, the TCP list, the UDP list; each internal port
// once, the first occurrence winning whatever its protocol.
std::vector<PortEntry> portList(const json::object& resolved) {
  std::vector<PortEntry> list;
  std::set<std::int64_t> seen;
  auto add = [&](const json::value* value, std::string_view proto, bool http) {
    auto port = nonNegative(value);
    if (port && seen.insert(*port).second) list.push_back(PortEntry{*port, std::string(proto), http});
  };
  add(resolved.if_contains(specKey::kHttpPort), "tcp", true);
  for (std::string_view key : {specKey::kTcpPorts, specKey::kUdpPorts}) {
    const auto* ports = resolved.if_contains(key);
    if (!ports || !ports->is_array()) continue;
    for (const auto& port : ports->get_array()) add(&port, key == specKey::kTcpPorts ? "tcp" : "udp", false);
  }
  return list;
}

}  // namespace

NewProject checkNewProject(const json::value& body) {
  const json::object* object = body.if_object();
  const json::value* key = object ? object->if_contains("key") : nullptr;
  if (!key || !key->is_string()) throw Error(std::string(kOnlyStaticSite));
  const Error invalid{std::string(kCheckForm)};
  const json::value* name = object->if_contains("name");
  if (!name || !name->is_string()) throw invalid;
  const std::string_view raw = name->get_string();
  NewProject checked;
  checked.key = std::string(key->get_string());
  // Unicode spaces count as spaces; controls and invisible format characters (NUL, bidirectional
  // overrides, zero-width spaces) would show a name other than the one stored.
  checked.name = std::string(text::trimSpace(raw));
  if (checked.name.empty() || raw.size() > kNameBytes || text::hasInvisibleControls(checked.name))
    throw invalid;
  auto storage = jsonr::integerOf(object->if_contains("storage"));
  if (!storage || *storage < 1 || *storage > kMaxStorageGb) throw invalid;
  checked.storage = *storage;
  if (const json::value* values = object->if_contains("values")) {
    if (!values->is_object() || values->get_object().size() > kMaxValues) throw invalid;
    for (const auto& member : values->get_object()) {
      if (!member.value().is_string()) throw invalid;
    }
    checked.values = values->get_object();
  }
  return checked;
}

Projects::Projects(ProjectsOptions options) : options_(std::move(options)) {}

awaitable<void> Projects::syncBridges() {
  if (options_.syncBridges) co_await options_.syncBridges();
}

awaitable<AsyncMutex::Guard> Projects::lockForRequest() {
  auto held = co_await lockWithin(lock_, options_.lockWait);
  if (!held) throw Error(std::string(kBusy));
  co_return std::move(*held);
}

awaitable<std::string> Projects::create(auth::User user, NewProject request, store::HeldConnection& held) {
  auto guard = co_await lockForRequest();
  store::Database& db = *options_.db;

  auto [configText, used] = co_await db.run(held, [](db::Connection& c) {
    return std::pair{store::getSetting(c, "config"), store::projects::usedPorts(c)};
  });
  std::optional<runtime::RuntimeConfig> config;
  if (configText) config = runtime::parseConfig(*configText);
  if (!config) throw Error(std::string(kNoSetup));

  std::vector<std::int64_t> candidates;
  for (std::int64_t port = kFirstPort; port <= kLastPort; ++port) {
    if (!std::binary_search(used.begin(), used.end(), port)) candidates.push_back(port);
  }
  if (candidates.empty()) throw Error(std::string(kNoFreePort));

  const agent_contract::ResolveRequest resolve{
      .key = request.key, .values = request.values, .publicPort = candidates.front()};
  json::value resolved = co_await engine().resolve(resolve);
  json::object& spec = resolved.get_object();
  if (const auto* ownerOnly = spec.if_contains(specKey::kOwnerOnly);
      ownerOnly && ownerOnly->is_bool() && ownerOnly->get_bool() && !user.owner())
    throw api::forbidden();

  const std::string id = crypto::uuidV4();
  const std::vector<PortEntry> ports = portList(spec);
  const auto* volumePath = spec.if_contains(specKey::kVolumePath);
  store::ProjectRecord record{.id = id,
                              .user = user.id,
                              .name = request.name,
                              .preset = request.key,
                              .root = volumePath && volumePath->is_string()
                                          ? std::string(volumePath->get_string())
                                          : std::string(specKey::kDefaultVolumePath),
                              .storage = request.storage};
  const auto& dataDir = options_.dataDir;
  co_await db.run(held, [&](db::Connection& c) {
    db::Transaction tx(c, db::Transaction::Mode::Immediate);
    const auto usage = store::projects::budgetUsage(c);
    const auto memory = nonNegative(spec.if_contains(specKey::kMemLimitMb));
    if (!memory) throw Error(std::string(kInvalidMemory));
    if (config->memory < usage.memory + *memory ||
        config->disk < usage.storage + request.storage + kExtraStorageGb)
      throw Error(overBudget(config->memory - usage.memory, config->disk - usage.storage - kExtraStorageGb));
    record.memory = *memory;
    // Under the lock no other creation takes ports, so the candidates of before still hold.
    json::object publicPorts;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      if (i >= candidates.size()) throw Error(std::string(kPortsExhausted));
      record.ports.push_back(
          store::PortRecord{candidates[i], ports[i].internal, ports[i].proto, ports[i].http});
      publicPorts[std::to_string(ports[i].internal)] = candidates[i];
    }
    spec[specKey::kId] = id;
    spec[specKey::kStorageGb] = request.storage;
    spec[specKey::kPorts] = std::move(publicPorts);
    store::projects::insert(c, record, store::seal(dataDir, resolved));
    tx.commit();
  });

  // The specification just sealed is the one deployed, without reading it back.
  co_await deploySpec(id, std::move(resolved), held);
  co_await syncBridges();
  co_return id;
}

awaitable<void> Projects::deploy(std::string projectId, store::HeldConnection& held) {
  store::Database& db = *options_.db;
  const std::optional<db::Blob> sealed = co_await db.run(
      held, [&projectId](db::Connection& c) { return store::projects::sealedSpec(c, projectId); });
  if (!sealed) throw api::notFound();
  json::value spec = store::open(options_.dataDir, *sealed);
  co_await deploySpec(std::move(projectId), std::move(spec), held);
}

awaitable<void> Projects::deploySpec(std::string projectId, json::value spec, store::HeldConnection& held) {
  store::Database& db = *options_.db;
  std::optional<json::value> git;
  if (auto* object = spec.if_object()) {
    if (auto it = object->find(specKey::kGit); it != object->end()) {
      git = it->value();
      object->erase(it);
    }
  }
  std::string failure;
  try {
    co_await engine().createProject(std::move(spec));
    if (git && !git->is_null()) co_await engine().gitDeploy(projectId, std::move(*git));
  } catch (const Error& e) {
    failure = e.message();
  }
  const std::string_view status = failure.empty() ? "running" : "error";
  co_await db.run(held,
                  [&](db::Connection& c) { store::projects::setStatus(c, projectId, status, failure); });
}

// The record says "deleting" while the deletion runs: a controller killed in the middle leaves
// it so, and the next start finishes the deletion instead of keeping a project whose container
// and volume may be gone. A deletion that fails puts the record back as it was.
awaitable<void> Projects::remove(std::string projectId, store::HeldConnection& held) {
  store::Database& db = *options_.db;
  const std::optional<store::ProjectRecord> before =
      co_await db.run(held, [&projectId](db::Connection& c) { return store::projects::find(c, projectId); });
  if (!before) throw api::notFound();
  co_await db.run(
      held, [&projectId](db::Connection& c) { store::projects::setStatus(c, projectId, kDeleting, ""); });
  std::exception_ptr failure;
  try {
    co_await removeSteps(projectId, held);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  co_await db.run(held, [&before](db::Connection& c) {
    store::projects::setStatus(c, before->id, before->status, before->error);
  });
  std::rethrow_exception(failure);
}

awaitable<void> Projects::removeSteps(std::string projectId, store::HeldConnection& held) {
  store::Database& db = *options_.db;
  // The deletion hook goes first: it removes the project's relay rules and its publications,
  // closing what they opened. Publications carry no project key, so nothing in the database
  // would remove them; ports and backup rows go with the project's record.
  if (options_.withdrawPublications) co_await options_.withdrawPublications(projectId);
  const std::vector<store::BackupRecord> backups =
      co_await db.run(held, [&projectId](db::Connection& c) { return store::backups::all(c, projectId); });
  for (const auto& backup : backups) {
    co_await engine().deleteBackup(projectId, backup.id);
    co_await db.run(held, [&backup](db::Connection& c) { store::backups::remove(c, backup.id); });
  }
  co_await engine().deleteProject(projectId);
  co_await db.run(held, [&projectId](db::Connection& c) { store::projects::remove(c, projectId); });
  co_await syncBridges();
}

awaitable<void> Projects::backup(std::string projectId, store::HeldConnection& held) {
  store::Database& db = *options_.db;
  store::BackupRecord record{crypto::uuidV4(), projectId, auth::now(), std::nullopt};
  const std::int64_t remaining = co_await db.run(held, [&record](db::Connection& c) {
    const auto project = store::projects::find(c, record.project);
    if (!project) throw api::notFound();
    const std::int64_t left = project->storage * kGiB - store::backups::bytesUsed(c, record.project);
    if (left < 1) throw Error(std::string(kBackupsFull));
    store::backups::insert(c, record);
    return left;
  });
  // A failure leaves the record unfinished; the next start removes it.
  const agent_contract::BackupRequest request{.backupId = record.id, .maxBytes = remaining};
  const auto size = co_await engine().backup(projectId, request);
  if (size) co_await db.run(held, [&](db::Connection& c) { store::backups::setSize(c, record.id, *size); });
}

awaitable<void> Projects::reconcile() {
  auto guard = co_await lock_.lock();
  store::Database& db = *options_.db;
  store::HeldConnection held(db);
  const std::vector<std::string> creating =
      co_await db.run(held, [](db::Connection& c) { return store::projects::creating(c); });
  for (const auto& id : creating) {
    try {
      co_await deploy(id, held);
    } catch (const std::exception& e) {
      log::line("projects", "project " + id + " could not be deployed: " + e.what());
    }
  }
  const std::vector<std::string> deleting =
      co_await db.run(held, [](db::Connection& c) { return store::projects::deleting(c); });
  for (const auto& id : deleting) {
    try {
      co_await removeSteps(id, held);
    } catch (const std::exception& e) {
      log::line("projects", "the deletion of project " + id + " stays unfinished: " + e.what());
    }
  }
  const std::vector<store::BackupRecord> unfinished =
      co_await db.run(held, [](db::Connection& c) { return store::backups::unfinished(c); });
  for (const auto& backup : unfinished) {
    try {
      co_await engine().deleteBackup(backup.project, backup.id);
      co_await db.run(held, [&backup](db::Connection& c) { store::backups::remove(c, backup.id); });
    } catch (const std::exception& e) {
      // Kept for the next start.
      log::line("projects", "unfinished backup " + backup.id + " stays: " + e.what());
    }
  }
  try {
    co_await syncBridges();
  } catch (const std::exception& e) {
    log::line("projects", std::string("loopback bridges: ") + e.what());
  }
}

}  // namespace qv::projects
