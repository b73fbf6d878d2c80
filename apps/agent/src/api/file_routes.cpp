/*
 * Serves the HTTP side of project volumes: archives in and out, backups, git deployment and the
 * file browser. Handlers first read the project id, which also checks it, then turn the query or
 * body into options and leave the work to the installer, the backup functions or the browser.
 * Large transfers move piece by piece through the request context, and such a handler may have
 * sent its reply before it returns. The POST and DELETE routes queue per project in the pipeline,
 * while the GET routes, export and download included, run without that queue.
 */
#include "api/file_routes.hpp"

#include "backups/backups.hpp"
#include "backups/browser.hpp"
#include "backups/deploy.hpp"
#include "backups/installer.hpp"
#include "files/archive.hpp"
#include "files/backup.hpp"
#include "files/paths.hpp"
#include "files/zip.hpp"
#include "model/spec.hpp"
#include "qv/agent_contract.hpp"

namespace qv::agent {

namespace {

using Installer = std::shared_ptr<backups::ArchiveInstaller>;
using Browser = std::shared_ptr<backups::FileBrowser>;
namespace route = agent_contract::route;

// Body limits in bytes: a shift by 20 counts in MiB and one by 30 in GiB, so this one is
// 104,857,600. The shifts are done in std::size_t because 64 << 30 does not fit an int.
constexpr std::size_t kUploadLimit = std::size_t{100} << 20;
constexpr std::size_t kImportZipLimit = std::size_t{512} << 20;
constexpr std::size_t kEditorWriteLimit = std::size_t{5} << 20;
constexpr std::size_t kVolumeImportLimit = std::size_t{64} << 30;

// An absent or empty storageGb means no quota was asked for. Otherwise the text must be plain
// digits worth 1 to 2000, so "0", "-5" and "10.5" answer 400, while "007" is read as 7.
std::optional<int> storageQuery(const AgentRequest& req) {
  auto text = req.query("storageGb");
  if (!text || text->empty()) return std::nullopt;
  int value = 0;
  for (char c : *text) {
    // Testing the value before it is multiplied keeps it far from int overflow. With "200000" the
    // value is 20000 when the sixth digit comes, and that throws; "20000" gets through the loop
    // and is refused by the range check after it.
    if (c < '0' || c > '9' || value > 2000) throw Error("Invalid storage quota", 400);
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 2000) throw Error("Invalid storage quota", 400);
  return value;
}

// Sends the reply head with the first piece, so a failure before it still gets an error reply.
class ReplySink : public backups::ArchiveInstaller::Sink {
 public:
  explicit ReplySink(Context& ctx) : ctx_(ctx) {}
  awaitable<void> write(std::string piece) override {
    if (!ctx_.replyStarted()) co_await begin();
    co_await ctx_.writeReply(piece);
  }
  // Public because an export that yields no pieces never calls write, and exportRoute must then
  // send the head itself.
  awaitable<void> begin() {
    Response head{http::bhttp::status::ok, 11};
    head.set(http::bhttp::field::content_type, "application/x-tar");
    co_await ctx_.beginReply(std::move(head));
  }

 private:
  Context& ctx_;
};

awaitable<Response> exportRoute(Installer installer, AgentRequest& req) {
  std::string id = req.projectId();
  ReplySink sink(req.ctx);
  co_await installer->exportVolume(id, sink);
  // Nothing was written, so the head still has to go out before the reply can be ended.
  if (!req.ctx.replyStarted()) co_await sink.begin();
  co_await req.ctx.endReply();
  co_return okReply();
}

awaitable<Response> importRoute(Installer installer, AgentRequest& req) {
  std::string id = req.projectId();
  backups::InstallOptions options;
  options.replace = true;
  options.stripVolume = true;
  // A bad quota throws here, before any of the body has been read or the volume touched.
  options.storageGb = storageQuery(req);
  // The archive is read from the connection while it is installed, which is why the route is
  // registered as streamed.
  http::RequestBody body(req.ctx);
  co_await installer->installArchive(id, body, options);
  co_return okReply();
}

// A zip upload as the installation reads it: the body goes to a file, not to memory, so
// parallel uploads cost one read piece each, and is checked from its central directory once it
// is whole, while the installation gets its helper ready.
class ZipUpload : public backups::PendingArchive, public ByteSource {
 public:
  ZipUpload(Context& ctx, const std::filesystem::path& uploads) : ctx_(ctx), zip_(uploads) {}
  awaitable<void> arrive() override {
    // Reads until the body ends, which a missing piece signals. Validation must wait for that,
    // since a zip keeps its central directory at the end of the file.
    for (;;) {
      std::optional<std::string> piece = co_await ctx_.readBodyPiece();
      if (!piece) break;
      zip_.append(*piece);
    }
    files::ZipPlan plan = files::validateZip(zip_);
    // From here on read() can hand out the files as a tar stream, built from the zip by the
    // validated plan.
    tar_.emplace(zip_, std::move(plan));
  }
  awaitable<std::optional<std::string>> read() override {
    // Guards the order of calls: arrive() must have finished before the first read().
    if (!tar_) throw Error("The zip upload has not arrived.", 500);
    co_return tar_->pull();
  }
  // Answered as soon as the files are kept: removing the helper and the journal follows.
  awaitable<void> committed() override {
    Response head{http::bhttp::status::ok, 11};
    head.set(http::bhttp::field::content_type, "application/json");
    co_await ctx_.beginReply(std::move(head));
    co_await ctx_.writeReply(json::serialize(reply()));
    co_await ctx_.endReply();
  }
  // Used by both committed() and zipRoute, so the caller gets the same JSON whichever of them
  // answers. The count is 0 when no zip has been accepted.
  json::object reply() const { return {{"files", static_cast<std::int64_t>(tar_ ? tar_->fileCount() : 0)}}; }

 private:
  Context& ctx_;
  // Declared before tar_, so it is destroyed after the source that was built from it.
  files::FileZip zip_;
  std::optional<files::ZipTarSource> tar_;
};

// The path is checked for the caller's sake; the files always go to the volume root.
awaitable<Response> zipRoute(Installer installer, std::filesystem::path uploads, AgentRequest& req,
                             bool wipeAllowed) {
  std::string id = req.projectId();
  std::string path = req.query("path").value_or("/data");
  if (!path.starts_with("/")) throw Error("invalid path", 400);
  // Wiping needs both a route that allows it and the exact value "1"; wipe=true leaves the
  // existing files in place.
  bool wipe = wipeAllowed && req.query("wipe").value_or("") == "1";
  ZipUpload upload(req.ctx, uploads);
  backups::InstallOptions options;
  options.replace = wipe;
  // The same object is passed twice, as the bytes to install and as the pending archive that is
  // told when to arrive and when the files are committed. It lives in this frame until the
  // installation returns.
  co_await installer->installArchive(id, upload, options, upload);
  // If committed() has already sent the file count, a second reply must not be written. Otherwise
  // the count goes out as an ordinary response.
  if (req.ctx.replyStarted()) co_return okReply();
  co_return http::jsonResponse(upload.reply());
}

awaitable<Response> createBackupRoute(Installer installer, std::filesystem::path dir, AgentRequest& req) {
  std::string id = req.projectId();
  const json::object& body = req.object();
  const json::value* backupId = body.if_contains(agent_contract::BackupRequest::kBackupId);
  // The id must be a non-empty JSON string; a missing field, a number or "" answers 400 before any
  // backup work starts.
  if (!backupId || !backupId->is_string() || backupId->as_string().empty())
    throw Error("missing backupId", 400);
  // if_contains gives a null pointer when the field is absent, so backupLimit also decides the
  // limit for requests that name none.
  std::uint64_t maxBytes = files::backupLimit(body.if_contains(agent_contract::BackupRequest::kMaxBytes));
  std::string backup(backupId->as_string());
  std::uint64_t size = co_await backups::createBackup(installer, dir, id, backup, maxBytes);
  co_return http::jsonResponse(toJson(agent_contract::BackupReply{static_cast<std::int64_t>(size)}));
}

awaitable<Response> restoreBackupRoute(Installer installer, std::filesystem::path dir, AgentRequest& req) {
  std::string id = req.projectId();
  std::string backup(req.param("backupId"));
  co_await backups::restoreBackup(installer, dir, id, backup);
  co_return okReply();
}

// The handlers capture the shared installer by value and pass it on by value, so the coroutine
// frame holds its own reference across suspensions. Routes that read their body through the
// context set the second option to true.
void addArchiveRoutes(Api& api, Installer installer, const std::filesystem::path& uploads) {
  api.route(Verb::get, "/projects/{id}/volume/export",
            [installer](AgentRequest& req) { return exportRoute(installer, req); });
  http::RouteOptions streamed{kVolumeImportLimit, true};
  api.route(
      Verb::post, "/projects/{id}/volume/import",
      [installer](AgentRequest& req) { return importRoute(installer, req); }, streamed);
  http::RouteOptions upload{kUploadLimit, true};
  api.route(
      Verb::post, "/projects/{id}/files",
      [installer, uploads](AgentRequest& req) { return zipRoute(installer, uploads, req, false); }, upload);
  // Same handler as the files route, with two differences: a limit of 512 MiB instead of 100 and
  // permission to wipe.
  http::RouteOptions import{kImportZipLimit, true};
  api.route(
      Verb::post, std::string(route::kImport),
      [installer, uploads](AgentRequest& req) { return zipRoute(installer, uploads, req, true); }, import);
}

awaitable<Response> gitDeployRoute(Installer installer, AgentRequest& req) {
  std::string id = req.projectId();
  backups::GitDeployRequest request = backups::parseGitDeployRequest(req.body);
  std::size_t count = co_await backups::gitDeploy(installer, id, std::move(request));
  co_return http::jsonResponse(json::object{{"files", static_cast<std::int64_t>(count)}});
}

void addBackupRoutes(Api& api, Installer installer, const std::filesystem::path& dir) {
  api.route(Verb::post, std::string(route::kGitDeploy),
            [installer](AgentRequest& req) { return gitDeployRoute(installer, req); });
  api.route(Verb::post, std::string(route::kBackups),
            [installer, dir](AgentRequest& req) { return createBackupRoute(installer, dir, req); });
  api.route(Verb::post, std::string(route::kRestore),
            [installer, dir](AgentRequest& req) { return restoreBackupRoute(installer, dir, req); });
  // This lambda is itself a coroutine, so dir stays in the closure rather than the frame, and the
  // closure must outlive the call.
  api.route(Verb::delete_, std::string(route::kBackup), [dir](AgentRequest& req) -> awaitable<Response> {
    std::string id = req.projectId();
    backups::deleteBackup(dir, id, req.param("backupId"));
    co_return okReply();
  });
}

// An absent parameter counts as the empty path, and both cases go through safeRel before the
// browser sees them.
std::string relQuery(const AgentRequest& req, std::string_view name) {
  return files::safeRel(req.query(name).value_or(""));
}

// Reading, writing and downloading take a root; listing and the change actions pass none.
std::string rootQuery(const AgentRequest& req) {
  return req.query("root").value_or("/data");
}

awaitable<Response> listRoute(Browser browser, AgentRequest& req) {
  std::string id = req.projectId();
  std::string rel = relQuery(req, "path");
  std::vector<files::DirEntry> entries = co_await browser->list(id, rel);
  json::array rows;
  for (const auto& e : entries) {
    rows.push_back(json::object{
        {"name", e.name}, {"type", e.directory ? "dir" : "file"}, {"size", e.directory ? 0 : e.size}});
  }
  co_return http::jsonResponse(json::object{{"path", rel}, {"entries", std::move(rows)}});
}

awaitable<Response> readRoute(Browser browser, AgentRequest& req) {
  std::string id = req.projectId();
  std::string rel = relQuery(req, "path");
  backups::FileContent file = co_await browser->read(id, rootQuery(req), rel);
  // Binary content is replaced by an empty string, since raw bytes need not be valid JSON text.
  // The flag and the size still tell the caller what is there.
  bool binary = files::isBinaryContent(file.content);
  json::object reply{
      {"content", binary ? std::string() : file.content}, {"binary", binary}, {"size", file.size}};
  co_return http::jsonResponse(reply);
}

// The body is the new file content, byte for byte. The pipeline still parses it first when the
// content type says JSON, so malformed JSON sent that way answers 400 and is not written.
awaitable<Response> writeRoute(Browser browser, AgentRequest& req) {
  std::string id = req.projectId();
  std::string rel = relQuery(req, "path");
  std::string content(req.raw());
  co_await browser->write(id, rootQuery(req), rel, std::move(content));
  co_return okReply();
}

awaitable<Response> changeRoute(Browser browser, AgentRequest& req, std::string_view action) {
  std::string id = req.projectId();
  std::string rel = relQuery(req, "path");
  if (action == "delete") {
    co_await browser->remove(id, rel);
  } else if (action == "mkdir") {
    co_await browser->makeDir(id, rel);
  } else if (action == "create") {
    co_await browser->createFile(id, rel);
  } else {
    // What remains is rename, the one action that reads a second path.
    std::string to = relQuery(req, "to");
    co_await browser->move(id, rel, to);
  }
  co_return okReply();
}

awaitable<Response> downloadRoute(Browser browser, AgentRequest& req) {
  std::string id = req.projectId();
  std::string rel = relQuery(req, "path");
  // Opened before the head is sent, so a failure to open can still become an ordinary error reply.
  std::unique_ptr<ByteSource> stream = co_await browser->download(id, rootQuery(req), rel);
  Response head{http::bhttp::status::ok, 11};
  head.set(http::bhttp::field::content_type, "application/x-tar");
  head.set(http::bhttp::field::content_disposition,
           "attachment; filename=\"" + files::downloadFileName(rel) + "\"");
  // Keeps the failure until the stream is closed, so close() runs once whether the transfer ended
  // well or the client went away midway.
  std::exception_ptr failure;
  try {
    co_await req.ctx.beginReply(std::move(head));
    for (;;) {
      std::optional<std::string> piece = co_await stream->read();
      if (!piece) break;
      co_await req.ctx.writeReply(*piece);
    }
    co_await req.ctx.endReply();
  } catch (...) {
    failure = std::current_exception();
  }
  stream->close();
  if (failure) std::rethrow_exception(failure);
  co_return okReply();
}

void addBrowserRoutes(Api& api, Browser browser) {
  api.route(Verb::get, std::string(route::kFileList),
            [browser](AgentRequest& req) { return listRoute(browser, req); });
  api.route(Verb::get, std::string(route::kFileContent),
            [browser](AgentRequest& req) { return readRoute(browser, req); });
  http::RouteOptions edit{kEditorWriteLimit, false};
  api.route(
      Verb::post, std::string(route::kFileContent),
      [browser](AgentRequest& req) { return writeRoute(browser, req); }, edit);
  // Four routes share changeRoute and differ in the action name. The captured action points at a
  // string literal, so it stays valid after this table is gone.
  const std::pair<const char*, std::string_view> changes[] = {{"delete", route::kDeleteFile},
                                                              {"mkdir", route::kMakeFolder},
                                                              {"create", route::kCreateFile},
                                                              {"rename", "/projects/{id}/files/rename"}};
  for (const auto& [action, pattern] : changes) {
    api.route(Verb::post, std::string(pattern),
              [browser, action](AgentRequest& req) { return changeRoute(browser, req, action); });
  }
  api.route(Verb::get, "/projects/{id}/files/download",
            [browser](AgentRequest& req) { return downloadRoute(browser, req); });
}

}  // namespace

void addFileRoutes(Api& api, Installer installer, Browser browser, std::filesystem::path backupsDir,
                   std::filesystem::path uploadsDir) {
  addArchiveRoutes(api, installer, uploadsDir);
  addBackupRoutes(api, installer, backupsDir);
  addBrowserRoutes(api, browser);
}

}  // namespace qv::agent
