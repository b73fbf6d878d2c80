// The project routes: the list, creation, and the actions on one project.
#include "projects/projects.hpp"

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

struct Action {
  std::string_view name;
  bool locks;  // changes the project: runs under the projects lock
};

// An upload changes no record of the program's and the agent orders it against the project's
// other changes, so it holds no lock while a client, however slow, sends its body.
constexpr std::array kActions{
    Action{"state", false},        Action{"files", false},      Action{"read", false},
    Action{"backups", false},      Action{"start", true},       Action{"stop", true},
    Action{"restart", true},       Action{"retry", true},       Action{"write", true},
    Action{"mkdir", true},         Action{"create-file", true}, Action{"delete-file", true},
    Action{"upload", false},       Action{"backup", true},      Action{"restore", true},
    Action{"remove-backup", true}, Action{"delete", true},      Action{"usage", false},
};

// The optional members of an action's JSON body.
struct ActionBody {
  std::string path;
  std::optional<std::string> content;
  std::string backup;
};

ActionBody parseActionBody(const http::Context& ctx) {
  ActionBody body;
  if (ctx.request.body().empty()) return body;
  const json::object object = ctx.bodyObject();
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
  out.reserve(256 * projects.size() + 2);
  out += '[';
  for (const auto& project : projects) {
    if (&project != &projects.front()) out += ',';
    appendProject(out, project);
  }
  out += ']';
  return out;
}

awaitable<auth::User> signedIn(Projects& projects, const http::Context& ctx) {
  co_return co_await projects.options().db->run(
      [&ctx](db::Connection& c) { return auth::requireUser(c, ctx); });
}

awaitable<http::Response> list(Shared projects, http::Context& ctx) {
  std::string reply = co_await projects->options().db->run([&ctx](db::Connection& c) {
    const auth::User user = auth::requireUser(c, ctx);
    return projectListJson(store::projects::listVisible(c, user.id, user.owner()));
  });
  co_return http::textResponse(200, std::move(reply), "application/json");
}

awaitable<http::Response> create(Shared projects, http::Context& ctx) {
  auth::User user = co_await signedIn(*projects, ctx);
  co_await checkTemplateKey(*projects, ctx.body());
  NewProject request = checkNewProject(ctx.body());
  const std::string id = co_await projects->create(std::move(user), std::move(request));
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
    if (pair == "mode=replace") return true;
    if (pair.starts_with("mode=") && pair != "mode=merge")
      throw Error("Choose merge or replace for the upload.");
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

awaitable<json::value> run(Projects& projects, const store::ProjectRecord& project, std::string_view act,
                           const ActionBody& body, http::Context& ctx) {
  const engine::EngineClient& engine = projects.engine();
  store::Database& db = *projects.options().db;
  const std::string& id = project.id;
  const std::string& root = project.root;

  if (act == "state") co_return co_await engine.state(id);
  if (act == "usage") co_return co_await engine.usage(id);
  if (act == "files") co_return co_await engine.listFiles(id, root, body.path);
  if (act == "read") co_return co_await engine.readFile(id, root, body.path);
  if (act == "backups") {
    co_return co_await db.run([&id](db::Connection& c) {
      json::array list;
      for (const auto& backup : store::backups::finished(c, id))
        list.push_back(json::object{{"id", backup.id}, {"created", backup.created}, {"size", *backup.size}});
      return list;
    });
  }
  if (act == "start" || act == "stop" || act == "restart") {
    co_await engine.lifecycle(id, act);
    const std::string_view status = act == "stop" ? "stopped" : "running";
    co_await db.run([&id, status](db::Connection& c) { store::projects::setStatus(c, id, status, ""); });
    co_return ok();
  }
  if (act == "retry") {
    co_await projects.deploy(id);
    co_return ok();
  }
  if (act == "write") {
    const bool saved = co_await engine.writeFile(id, root, body.path, body.content.value_or(""));
    if (!saved) throw Error(std::string(kNotSaved));
    co_return ok();
  }
  if (act == "upload") {
    const bool replace = replaceRequested(ctx);
    http::RequestBody source(ctx);
    const engine::EngineUpload upload{.length = bodyLength(ctx)};
    co_await engine.importZip(id, root, replace, upload, source);
    co_return ok();
  }
  if (act == "mkdir" || act == "create-file" || act == "delete-file") {
    namespace route = agent_contract::route;
    const std::string_view which = act == "mkdir"         ? route::kMakeFolder
                                   : act == "create-file" ? route::kCreateFile
                                                          : route::kDeleteFile;
    co_await engine.fileAction(which, id, root, body.path);
    co_return ok();
  }
  if (act == "backup") {
    co_await projects.backup(id);
    co_return ok();
  }
  if (act == "restore" || act == "remove-backup") {
    const std::string& backupId = body.backup;
    const bool found = co_await db.run([&id, &backupId](db::Connection& c) {
      return store::backups::findFinished(c, id, backupId).has_value();
    });
    if (!found) throw api::notFound();
    if (act == "restore") {
      co_await engine.restoreBackup(id, backupId);
    } else {
      co_await engine.deleteBackup(id, backupId);
      co_await db.run([&backupId](db::Connection& c) { store::backups::remove(c, backupId); });
    }
    co_return ok();
  }
  if (act == "delete") {
    co_await projects.remove(id);
    co_return ok();
  }
  throw api::notFound();
}

awaitable<http::Response> action(Shared projects, http::Context& ctx) {
  const std::string id(ctx.param("id"));
  const std::string act(ctx.param("act").empty() ? "upload" : ctx.param("act"));
  const auth::User user = co_await signedIn(*projects, ctx);
  const auto known =
      std::find_if(kActions.begin(), kActions.end(), [&act](const Action& a) { return a.name == act; });
  if (known == kActions.end()) throw api::notFound();
  // The upload's body is the archive, read only once the session and the access are proven.
  const ActionBody body = act == "upload" ? ActionBody{} : parseActionBody(ctx);
  checkPathLength(body);
  store::Database& db = *projects->options().db;
  const bool visible = co_await db.run([&](db::Connection& c) {
    return store::projects::findVisible(c, id, user.id, user.owner()).has_value();
  });
  if (!visible) throw api::notFound();
  std::optional<AsyncMutex::Guard> guard;
  if (known->locks) {
    auto held = co_await projects->lockForRequest();
    guard.emplace(std::move(held));
  }
  // Read after the lock: a change that held it before us may have removed the project.
  const std::optional<store::ProjectRecord> project =
      co_await db.run([&id](db::Connection& c) { return store::projects::find(c, id); });
  if (!project) throw api::notFound();
  // Without the lock, a project that a deletion is taking away takes no upload.
  if (act == "upload" && project->status == kDeleting) throw api::notFound();
  const json::value reply = co_await run(*projects, *project, act, body, ctx);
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
