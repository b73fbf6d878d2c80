// The project routes: the list, creation, and the actions on one project.
#include "projects/internal/projects.hpp"

#include "qv/error.hpp"
#include "qv/json_write.hpp"
#include "store/database.hpp"
#include "store/projects.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace qv::projects {

namespace json = boost::json;
using engine::Verb;

namespace {

using Shared = std::shared_ptr<Projects>;

// The optional members of an action's JSON body.
struct ActionBody {
  std::string path;
  // Stays optional through parsing, but run writes an absent content as an empty file.
  std::optional<std::string> content;
  std::string backup;
};

// An empty HTTP body is valid and leaves the defaults, so actions such as start or stop can be
// posted without any JSON.
ActionBody parseActionBody(const http::Context& ctx) {
  ActionBody body;
  if (ctx.request.body().empty()) return body;
  const json::object object = ctx.bodyObject();
  // A missing member and an explicit null both count as absent, while another type is refused:
  // {"path": 5} gives 422 with "Expected path to be a string."
  auto text = [&object](std::string_view key) -> std::optional<std::string> {
    const json::value* value = object.if_contains(key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string())
      throw http::PlainReject{422, "Expected " + std::string(key) + " to be a string."};
    return std::string(value->get_string());
  };
  body.path = text("path").value_or("");
  body.content = text("content");
  body.backup = text("backup").value_or("");
  return body;
}

json::value ok() {
  return json::object{{"ok", true}};
}

// One project as the list shows it, members in the order the dashboard has always seen.
void appendProject(std::string& out, const store::ProjectRecord& project) {
  jsonw::Object object(out);
  object.text("id", project.id)
      .text("name", project.name)
      .text("preset", project.preset)
      .text("status", project.status)
      .text("error", project.error)
      .number("memory", project.memory)
      .number("storage", project.storage)
      .text("owner", project.ownerName);
  std::string& ports = object.member("ports");
  ports += '[';
  for (const auto& port : project.ports) {
    if (&port != &project.ports.front()) ports += ',';
    jsonw::Object(ports)
        .number("internal", port.internal)
        .number("port", port.port)
        .text("proto", port.proto)
        .flag("http", port.http)
        .close();
  }
  ports += ']';
  object.close();
}

// The dashboard's most requested large reply, written as text: building and serialising a value
// tree for it was a quarter of the request.
std::string projectListJson(const std::vector<store::ProjectRecord>& projects) {
  std::string out;
  // A starting capacity of 256 bytes per project plus the two brackets, so 770 for three projects.
  // Longer text still fits, at the cost of a reallocation.
  out.reserve(256 * projects.size() + 2);
  out += '[';
  for (const auto& project : projects) {
    if (&project != &projects.front()) out += ',';
    appendProject(out, project);
  }
  out += ']';
  return out;
}

awaitable<http::Response> list(Shared projects, http::Context& ctx) {
  // The user check, the query and the formatting share one database callback, so only the finished
  // text comes back out of it.
  std::string reply = co_await projects->options().db->run([&ctx](db::Connection& c) {
    const auth::User user = auth::requireUser(c, ctx);
    return projectListJson(store::projects::listVisible(c, user.id, user.owner()));
  });
  co_return http::textResponse(200, std::move(reply), "application/json");
}

// One connection serves the whole creation: the session, the checks and the records.
awaitable<http::Response> create(Shared projects, http::Context& ctx) {
  store::Database& db = *projects->options().db;
  store::HeldConnection held(db);
  auto [user, full] = co_await db.run(held, [&ctx](db::Connection& c) {
    return std::pair{auth::requireUser(c, ctx), fullCatalog(c)};
  });
  const json::value body = ctx.body();
  co_await checkTemplateKey(*projects, body, full);
  NewProject request = checkNewProject(body);
  const std::string id = co_await projects->create(std::move(user), std::move(request), held);
  co_return http::jsonResponse(json::object{{"id", id}});
}

// "mode" of the upload's query: "replace" empties the files first, "merge" (the default) keeps them.
bool replaceRequested(const http::Context& ctx) {
  const std::string_view target(ctx.request.target().data(), ctx.request.target().size());
  const auto query = target.find('?');
  if (query == std::string_view::npos) return false;
  std::string_view rest = target.substr(query + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // The first mode=replace settles the answer, while mode=merge lets the scan go on, so
    // "mode=merge&mode=replace" means replace. Pairs are compared as raw text without
    // percent-decoding, and other keys are ignored.
    if (pair == "mode=replace") return true;
    if (pair.starts_with("mode=") && pair != "mode=merge")
      throw Error("Choose merge or replace for the upload.");
    // Ends the scan after the last pair. Without it npos + 1 would wrap to 0, nothing would be
    // removed and the loop would never end.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return false;
}

std::optional<std::uint64_t> bodyLength(const http::Context& ctx) {
  const auto it = ctx.request.find(http::bhttp::field::content_length);
  if (it == ctx.request.end()) return std::nullopt;
  std::uint64_t length = 0;
  const std::string_view text(it->value().data(), it->value().size());
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return length;
}

// File paths beyond the system's limit are refused here, with a message that says so, rather
// than by the agent's request-size limit.
void checkPathLength(const ActionBody& body) {
  if (body.path.size() > kPathBytes) throw Error(std::string(kPathTooLong));
}

// What an action's handler works with: the project as read under the action's lock rule, and
// the request's one database connection.
struct ActionCall {
  Projects& projects;
  const store::ProjectRecord& project;
  std::string_view name;
  const ActionBody& body;
  http::Context& ctx;
  store::HeldConnection& held;

  const engine::EngineClient& engine() const { return projects.engine(); }
  store::Database& db() const { return *projects.options().db; }
};

awaitable<json::value> stateAction(ActionCall& a) {
  co_return co_await a.engine().state(a.project.id);
}

awaitable<json::value> usageAction(ActionCall& a) {
  co_return co_await a.engine().usage(a.project.id);
}

awaitable<json::value> filesAction(ActionCall& a) {
  co_return co_await a.engine().listFiles(a.project.id, a.project.root, a.body.path);
}

awaitable<json::value> readAction(ActionCall& a) {
  co_return co_await a.engine().readFile(a.project.id, a.project.root, a.body.path);
}

awaitable<json::value> backupsAction(ActionCall& a) {
  const std::string& id = a.project.id;
  co_return co_await a.db().run(a.held, [&id](db::Connection& c) {
    json::array list;
    for (const auto& backup : store::backups::finished(c, id))
      list.push_back(json::object{{"id", backup.id}, {"created", backup.created}, {"size", *backup.size}});
    return list;
  });
}

// start, stop and restart.
awaitable<json::value> lifecycleAction(ActionCall& a) {
  const std::string& id = a.project.id;
  co_await a.engine().lifecycle(id, a.name);
  const std::string_view status = a.name == "stop" ? "stopped" : "running";
  co_await a.db().run(a.held,
                      [&id, status](db::Connection& c) { store::projects::setStatus(c, id, status, ""); });
  co_return ok();
}

awaitable<json::value> retryAction(ActionCall& a) {
  co_await a.projects.deploy(a.project.id, a.held);
  co_return ok();
}

awaitable<json::value> writeAction(ActionCall& a) {
  const bool saved =
      co_await a.engine().writeFile(a.project.id, a.project.root, a.body.path, a.body.content.value_or(""));
  if (!saved) throw Error(std::string(kNotSaved));
  co_return ok();
}

awaitable<json::value> uploadAction(ActionCall& a) {
  const bool replace = replaceRequested(a.ctx);
  http::RequestBody source(a.ctx);
  const engine::EngineUpload upload{.length = bodyLength(a.ctx)};
  co_await a.engine().importZip(a.project.id, a.project.root, replace, upload, source);
  co_return ok();
}

// mkdir, create-file and delete-file.
awaitable<json::value> fileChangeAction(ActionCall& a) {
  namespace route = agent_contract::route;
  const std::string_view which = a.name == "mkdir"         ? route::kMakeFolder
                                 : a.name == "create-file" ? route::kCreateFile
                                                           : route::kDeleteFile;
  co_await a.engine().fileAction(which, a.project.id, a.project.root, a.body.path);
  co_return ok();
}

awaitable<json::value> backupAction(ActionCall& a) {
  co_await a.projects.backup(a.project.id, a.held);
  co_return ok();
}

// The finished backup the body names, else 404.
awaitable<void> requireFinishedBackup(ActionCall& a) {
  const std::string& id = a.project.id;
  const std::string& backupId = a.body.backup;
  const bool found = co_await a.db().run(a.held, [&id, &backupId](db::Connection& c) {
    return store::backups::findFinished(c, id, backupId).has_value();
  });
  if (!found) throw api::notFound();
}

awaitable<json::value> restoreAction(ActionCall& a) {
  co_await requireFinishedBackup(a);
  co_await a.engine().restoreBackup(a.project.id, a.body.backup);
  co_return ok();
}

awaitable<json::value> removeBackupAction(ActionCall& a) {
  co_await requireFinishedBackup(a);
  const std::string& backupId = a.body.backup;
  co_await a.engine().deleteBackup(a.project.id, backupId);
  co_await a.db().run(a.held, [&backupId](db::Connection& c) { store::backups::remove(c, backupId); });
  co_return ok();
}

awaitable<json::value> deleteAction(ActionCall& a) {
  co_await a.projects.remove(a.project.id, a.held);
  co_return ok();
}

enum class LockRule {
  None,         // reads only
  Projects,     // changes the project: runs under the projects lock
  NotDeleting,  // no lock, refused while a deletion runs (below)
};

struct Action {
  std::string_view name;
  LockRule lock;
  awaitable<json::value> (*handler)(ActionCall&);
};

constexpr std::array kActions{
    Action{"state", LockRule::None, stateAction},
    Action{"usage", LockRule::None, usageAction},
    Action{"files", LockRule::None, filesAction},
    Action{"read", LockRule::None, readAction},
    Action{"backups", LockRule::None, backupsAction},
    Action{"start", LockRule::Projects, lifecycleAction},
    Action{"stop", LockRule::Projects, lifecycleAction},
    Action{"restart", LockRule::Projects, lifecycleAction},
    Action{"retry", LockRule::Projects, retryAction},
    Action{"write", LockRule::Projects, writeAction},
    // An upload changes no record of the program's and the agent orders it against the project's
    // other changes, so it holds no lock while a client, however slow, sends its body.
    Action{"upload", LockRule::NotDeleting, uploadAction},
    Action{"mkdir", LockRule::Projects, fileChangeAction},
    Action{"create-file", LockRule::Projects, fileChangeAction},
    Action{"delete-file", LockRule::Projects, fileChangeAction},
    Action{"backup", LockRule::Projects, backupAction},
    Action{"restore", LockRule::Projects, restoreAction},
    Action{"remove-backup", LockRule::Projects, removeBackupAction},
    Action{"delete", LockRule::Projects, deleteAction},
};

const Action* findAction(std::string_view name) {
  const auto it =
      std::find_if(kActions.begin(), kActions.end(), [name](const Action& a) { return a.name == name; });
  return it == kActions.end() ? nullptr : &*it;
}

// One connection serves the request: the session and the access first, the project again once
// the lock rule is met, then the handler's own statements.
awaitable<http::Response> action(Shared projects, http::Context& ctx) {
  const std::string id(ctx.param("id"));
  const std::string act(ctx.param("act").empty() ? "upload" : ctx.param("act"));
  store::Database& db = *projects->options().db;
  store::HeldConnection held(db);
  const auto [user, visible] = co_await db.run(held, [&ctx, &id](db::Connection& c) {
    auth::User user = auth::requireUser(c, ctx);
    const bool visible = store::projects::findVisible(c, id, user.id, user.owner()).has_value();
    return std::pair{std::move(user), visible};
  });
  const Action* known = findAction(act);
  if (!known) throw api::notFound();
  // The upload's body is the archive, read only once the session and the access are proven.
  const ActionBody body = act == "upload" ? ActionBody{} : parseActionBody(ctx);
  checkPathLength(body);
  if (!visible) throw api::notFound();
  std::optional<AsyncMutex::Guard> guard;
  if (known->lock == LockRule::Projects) {
    auto locked = co_await projects->lockForRequest();
    guard.emplace(std::move(locked));
  }
  // Read after the lock: a change that held it before us may have removed the project.
  const std::optional<store::ProjectRecord> project =
      co_await db.run(held, [&id](db::Connection& c) { return store::projects::find(c, id); });
  if (!project) throw api::notFound();
  // Without the lock, a project that a deletion is taking away takes no upload.
  if (known->lock == LockRule::NotDeleting && project->status == kDeleting) throw api::notFound();
  ActionCall call{*projects, *project, known->name, body, ctx, held};
  const json::value reply = co_await known->handler(call);
  co_return http::jsonResponse(reply);
}

}  // namespace

void addRoutes(http::Router& router, Shared projects) {
  addCatalogRoutes(router, projects);
  router.add(Verb::get, "/api/projects", [projects](http::Context& ctx) { return list(projects, ctx); });
  router.add(Verb::post, "/api/projects", [projects](http::Context& ctx) { return create(projects, ctx); });
  // A zip is the raw body here, larger than any JSON body.
  router.add(
      Verb::post, "/api/projects/{id}/upload",
      [projects](http::Context& ctx) { return action(projects, ctx); },
      http::RouteOptions{.bodyLimit = kUploadBytes, .streamBody = true});
  router.add(Verb::post, "/api/projects/{id}/{act}",
             [projects](http::Context& ctx) { return action(projects, ctx); });
}

}  // namespace qv::projects
