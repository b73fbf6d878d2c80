// The engine itself, images and the container life cycle.
#include "docker/docker_engine.hpp"
#include "docker/docker_streams.hpp"
#include "qv/deadline.hpp"

#include <cstdio>
#include <utility>

namespace qv::agent::docker {

namespace detail {

namespace {

// Gives 43 for "1.43", and -1 for a missing key, a value that is not a string, or a major number
// other than 1, such as "2.0".
int minorOf(const json::object& version, std::string_view key) {
  const auto* v = version.if_contains(key);
  if (!v || !v->is_string()) return -1;
  int major = 0, minor = 0;
  if (std::sscanf(std::string(v->as_string()).c_str(), "%d.%d", &major, &minor) != 2 || major != 1) return -1;
  return minor;
}

// Splits "name[:tag][@digest]" the way the engine's pull expects: a bare name means "latest"
// (without a tag the engine would pull every tag of the repository).
std::pair<std::string, std::string> splitReference(const std::string& image) {
  // With a digest, the part after the @ goes out as the tag, which the engine's pull accepts. A
  // tag before the @ stays in the name: "app:1.2@sha256:..." gives "app:1.2" and "sha256:...".
  if (const auto at = image.find('@'); at != std::string::npos) {
    return {image.substr(0, at), image.substr(at + 1)};
  }
  const auto colon = image.rfind(':');
  const auto slash = image.rfind('/');
  // A colon before the last slash belongs to a registry port, not to a tag: "registry:5000/app"
  // gives "latest", while "registry:5000/app:2" gives "2".
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    return {image.substr(0, colon), image.substr(colon + 1)};
  }
  return {image, "latest"};
}

// The pull's progress entries; the first error entry is the pull's failure.
void checkProgress(const std::string& line) {
  boost::system::error_code ec;
  const auto value = json::parse(line, ec);
  if (ec || !value.is_object()) return;  // blank or partial lines carry no verdict
  const auto& entry = value.as_object();
  const auto* error = entry.if_contains("error");
  const auto* detail = entry.if_contains("errorDetail");
  // An ordinary progress entry. The engine has already answered with a success status when a pull
  // fails midway, so the failure shows only in these entries.
  if (!error && !detail) return;
  std::string message;
  // The message in errorDetail is preferred, then the plain error string, then a fixed text, so
  // the thrown error is never blank.
  if (detail && detail->is_object()) {
    if (const auto* m = detail->as_object().if_contains("message"); m && m->is_string()) {
      message = std::string(m->as_string());
    }
  }
  if (message.empty() && error && error->is_string()) message = std::string(error->as_string());
  throw EngineError(message.empty() ? "The image pull failed." : message, 500);
}

// Asks directly instead of through the versioned calls, which need the answer of this very
// request. The arguments are taken by value because the coroutine may run after the caller's own
// objects are moved or gone.
awaitable<Reply> readVersion(std::string socketPath, http::StreamRequest request,
                             http::StreamOptions options) {
  auto conn = co_await http::openStream(std::move(socketPath), std::move(request), std::move(options));
  Reply reply{.status = conn->status()};
  reply.body = co_await conn->readAll();
  co_return reply;
}

}  // namespace

// Picks the engine's highest version, raised to the floor and to the engine's own minimum where it
// lies below them. An engine reporting 1.43 with minimum 1.24 gives 43, as long as the floor is
// not higher.
int agreedMinor(const json::object& version) {
  const int highest = minorOf(version, "ApiVersion");
  const int lowest = minorOf(version, "MinAPIVersion");
  int minor = highest >= 0 ? highest : kFallbackMinor;
  // Below the floor the engine lacks what the create bodies use; it then refuses the version
  // itself, in its own words, instead of misreading a body.
  minor = std::max(minor, kOldestMinor);
  // An unreadable minimum is -1 and so has no effect here. The line matters when the fallback or
  // the floor lies below what the engine still accepts.
  return std::max(minor, lowest);
}

// Builds the engine's filter parameter: "a=b" and "c" become {"label":["a=b","c"]}. The serializer
// takes care of quotes inside a label.
std::string labelFilters(const std::vector<std::string>& labels) {
  json::array list;
  for (const auto& label : labels) list.emplace_back(label);
  json::object filters;
  filters["label"] = std::move(list);
  return json::serialize(filters);
}

json::value parseReply(const std::string& body) {
  // An empty body is a normal reply to calls that return nothing, so it becomes null and not an
  // error. replyObject, whose callers need fields, rejects that null with a 502.
  if (body.empty()) return nullptr;
  boost::system::error_code ec;
  auto value = json::parse(body, ec);
  if (ec) throw Error("The container engine sent a reply that is not JSON.", 502);
  return value;
}

json::object replyObject(const std::string& body) {
  auto value = parseReply(body);
  if (!value.is_object()) throw Error("The container engine sent an unexpected reply.", 502);
  return std::move(value.as_object());
}

// Every path built here waits for the version first; once that is known, it costs a lock and no
// request.
awaitable<std::string> Engine::versioned(std::string path) {
  const int minor = co_await apiMinor();
  co_return "/v1." + std::to_string(minor) + path;
}

// Asks the engine once and keeps the answer; a minor_ above 0 means it is known. Callers that
// arrive together before that may each ask, which is harmless because they store the result of the
// same question.
awaitable<int> Engine::apiMinor() {
  {
    // The inner block ends the lock before the request. Held across a co_await, the mutex could
    // block other threads for the whole exchange, or be released on a different thread than the
    // one that locked it.
    std::lock_guard lock(versionMutex_);
    if (minor_ > 0) co_return minor_;
  }
  int minor = kFallbackMinor;
  http::StreamRequest request{.target = "/version", .host = "docker"};
  auto exchange = readVersion(socketPath_, std::move(request), streamOptions());
  const Reply reply = co_await withTimeout(std::move(exchange), limits_.inspect,
                                           "The container engine did not answer in time.");
  // With an error status the fallback is kept and also remembered. A timeout or an unreadable body
  // throws before the assignment below, so the next call asks again.
  if (reply.status < 300) minor = agreedMinor(replyObject(reply.body));
  std::lock_guard lock(versionMutex_);
  minor_ = minor;
  co_return minor;
}

awaitable<json::object> Engine::info() {
  co_return co_await callObject(limits_.inspect, bhttp::verb::get, "/info");
}

awaitable<void> Engine::ping() {
  co_await call(limits_.ping, bhttp::verb::get, "/_ping");
}

awaitable<void> Engine::pull(std::string image) {
  imagePath(image);  // refuses what is no image reference before the engine sees it
  const auto [name, tag] = splitReference(image);
  auto path = "/images/create" + Query().add("fromImage", name).add("tag", tag).str();
  // The limit covers the whole stream to its last entry, not just the engine's first answer.
  co_await withTimeout(followPull(std::move(path)), limits_.transfer,
                       "The image pull of " + image + " did not finish in time.");
}

// Pieces arrive cut at arbitrary places, so the splitter joins them into lines before any is
// parsed. The pull counts as done only when the stream ends without an error entry; checkProgress
// throws at the first one.
awaitable<void> Engine::followPull(std::string path) {
  auto conn = co_await open(bhttp::verb::post, std::move(path));
  LineSplitter lines;
  while (auto piece = co_await conn->readSome()) {
    lines.feed(*piece);
    while (auto line = lines.next()) checkProgress(*line);
  }
  // The last entry may come without a line break. An empty rest is ignored by checkProgress.
  checkProgress(lines.rest());
}

awaitable<Answer<json::object>> Engine::tryInspectImage(std::string image) {
  co_return co_await attemptObject(limits_.inspect, bhttp::verb::get,
                                   "/images/" + imagePath(image) + "/json");
}

awaitable<std::string> Engine::createContainer(std::string name, json::object config) {
  Query query;
  // Without the parameter the engine makes up a name itself.
  if (!name.empty()) query.add("name", name);
  const auto reply = co_await callObject(limits_.change, bhttp::verb::post,
                                         "/containers/create" + query.str(), std::move(config));
  const auto* id = reply.if_contains("Id");
  if (!id || !id->is_string())
    throw Error("The container engine did not return the new container's Id.", 502);
  co_return std::string(id->as_string());
}

awaitable<Answer<json::object>> Engine::tryInspectContainer(std::string id) {
  co_return co_await attemptObject(limits_.inspect, bhttp::verb::get,
                                   "/containers/" + objectSegment(id, "container") + "/json");
}

awaitable<json::array> Engine::listContainers(std::vector<std::string> labelFilters) {
  // Without all=1 the engine lists running containers only. The detail:: is needed because the
  // parameter hides the function of the same name.
  const auto query = Query().add("all", "1").add("filters", detail::labelFilters(labelFilters));
  const auto reply = co_await call(limits_.inspect, bhttp::verb::get, "/containers/json" + query.str());
  auto value = parseReply(reply.body);
  // A reply that is valid JSON but no array, an empty body included, counts as no containers.
  co_return value.is_array() ? std::move(value.as_array()) : json::array();
}

awaitable<bool> Engine::start(std::string id) {
  const auto reply = co_await call(limits_.change, bhttp::verb::post,
                                   "/containers/" + objectSegment(id, "container") + "/start");
  co_return reply.status != 304;
}

awaitable<Answer<bool>> Engine::tryStop(std::string id, int graceSeconds) {
  const auto path =
      "/containers/" + objectSegment(id, "container") + "/stop" + Query().add("t", graceSeconds).str();
  auto reply = co_await attempt(stopLimit(graceSeconds), bhttp::verb::post, path);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->status != 304;
}

awaitable<void> Engine::restart(std::string id, int graceSeconds) {
  // The stop limit covers the first half of a restart, and the change limit is added for the start
  // that follows.
  co_await call(
      stopLimit(graceSeconds) + limits_.change, bhttp::verb::post,
      "/containers/" + objectSegment(id, "container") + "/restart" + Query().add("t", graceSeconds).str());
}

awaitable<void> Engine::rename(std::string id, std::string newName) {
  co_await call(
      limits_.change, bhttp::verb::post,
      "/containers/" + objectSegment(id, "container") + "/rename" + Query().add("name", newName).str());
}

awaitable<Answer<void>> Engine::tryRemove(std::string id) {
  auto reply = co_await attempt(
      limits_.change, bhttp::verb::delete_,
      "/containers/" + objectSegment(id, "container") + Query().add("force", "1").add("v", "1").str());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Answer<void>();
}

// No limit: the engine answers at once and sends the code when the container stops, which
// may take as long as the container runs.
awaitable<int> Engine::wait(std::string id) {
  auto conn = co_await open(bhttp::verb::post, "/containers/" + objectSegment(id, "container") + "/wait");
  // Returns only when the engine ends the body, which is after the container has stopped.
  const std::string body = co_await conn->readAll();
  const auto reply = replyObject(body);
  const auto* code = reply.if_contains("StatusCode");
  if (!code || !code->is_number()) throw Error("The container engine did not return an exit code.", 502);
  co_return static_cast<int>(code->to_number<std::int64_t>());
}

awaitable<void> Engine::update(std::string id, json::object resources) {
  co_await call(limits_.change, bhttp::verb::post,
                "/containers/" + objectSegment(id, "container") + "/update", std::move(resources));
}

}  // namespace detail

// Uses the default limits; an empty path is resolved in the overload below.
std::shared_ptr<Docker> connectDocker(std::string socketPath) {
  return connectDocker(std::move(socketPath), CallLimits{});
}

std::shared_ptr<Docker> connectDocker(std::string socketPath, CallLimits limits) {
  if (socketPath.empty()) socketPath = "/var/run/docker.sock";
  return std::make_shared<detail::Engine>(std::move(socketPath), limits);
}

}  // namespace qv::agent::docker
