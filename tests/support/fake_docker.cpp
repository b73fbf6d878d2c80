/*
 * Keeps containers, volumes and networks in maps in memory and answers engine calls from them, so
 * code that drives a container engine can be tested without one. An engine call goes through
 * enter, which records it and may throw a planned failure before any of the maps change; the call
 * then reads or edits the maps and throws EngineError for a missing or conflicting object. The try
 * methods start the matching fake coroutine and pass it through answerOf, which turns that
 * exception into an unexpected answer. Tests set the scene with failOn, addContainer and
 * addVolume, which bypass enter and so leave no trace among the recorded calls.
 */
#include "support/fake_docker.hpp"

#include <algorithm>

namespace qv::testing {

namespace docker = agent::docker;

namespace {

// A start time long past, so a fresh container has settled.
constexpr std::string_view kStartedAt = "2024-01-01T00:00:00Z";

// Filters are joined by "and", so an empty list matches anything. The split is at the first '=':
// "a=b=c" asks for label a with the value "b=c", while a bare "a" only asks that the label exists.
bool matchesFilters(const json::object& labels, const std::vector<std::string>& filters) {
  for (const auto& filter : filters) {
    auto eq = filter.find('=');
    std::string key = filter.substr(0, eq);
    const json::value* value = labels.if_contains(key);
    if (!value) return false;
    // A label whose value is not a string can satisfy a bare key but never a key=value filter.
    if (eq != std::string::npos && (!value->is_string() || value->get_string() != filter.substr(eq + 1)))
      return false;
  }
  return true;
}

// Works on container bodies and volume records alike; absent or null labels become an empty
// object, so callers need no check of their own.
json::object labelsOf(const json::object& body) {
  const json::value* labels = body.if_contains("Labels");
  return labels && labels->is_object() ? labels->get_object() : json::object{};
}

// Throws from inside the caller's coroutine, as the engine's failures do.
awaitable<void> fail(std::string message, int status) {
  // The unreachable co_return below makes this function a coroutine: the throw then happens when
  // the result is awaited, not while the call expression is evaluated.
  throw EngineError(std::move(message), status);
  co_return;
}

// A refusal the stand-in throws, as the answer the engine client gives.
template <class T>
awaitable<agent::docker::Answer<T>> answerOf(awaitable<T> call) {
  // Holds a copy of the exception beyond the handler, to be moved into the answer at the end. Only
  // EngineError becomes an answer; other exceptions pass through to whoever awaits.
  std::optional<EngineError> refusal;
  try {
    // A void call yields nothing to convert, so its success answer is built by hand.
    if constexpr (std::is_void_v<T>) {
      co_await std::move(call);
      co_return agent::docker::Answer<void>();
    } else {
      co_return co_await std::move(call);
    }
  } catch (const EngineError& e) {
    refusal = e;
  }
  co_return std::unexpected(std::move(*refusal));
}

// A stream already at its end: the first read gives nullopt, which readers such as putArchive's
// loop take as the end.
class EmptyStream : public ByteSource {
 public:
  awaitable<std::optional<std::string>> read() override { co_return std::nullopt; }
  void close() override {}
};

}  // namespace

// An empty target matches any target of the operation. With times = 2 the first two matching calls
// throw and the third goes through.
void FakeDocker::failOn(std::string op, std::string target, int status, int times) {
  faults_.push_back({std::move(op), std::move(target), status, times});
}

// Gives the container the same body shape as a created one, because inspectOf requires "Image".
// The name is not checked for conflicts here, unlike in createContainer.
std::string FakeDocker::addContainer(std::string name, json::object labels, bool running, std::string image) {
  std::string id = "c" + std::to_string(++serial_);
  Container c{id, std::move(name), {{"Image", image}, {"Labels", std::move(labels)}}, running, 0, {}};
  containers_[id] = std::move(c);
  return id;
}

// Replaces a volume already stored under the name, whereas createVolume keeps it.
void FakeDocker::addVolume(std::string name, json::object labels) {
  volumes_[name] = {{"Name", name}, {"Driver", "local"}, {"Labels", std::move(labels)}};
}

// Ids win over names. The name search is linear and returns the first match in id order, or end()
// when there is none.
std::map<std::string, FakeDocker::Container>::iterator FakeDocker::lookup(const std::string& nameOrId) {
  auto it = containers_.find(nameOrId);
  if (it != containers_.end()) return it;
  return std::find_if(containers_.begin(), containers_.end(),
                      [&](const auto& entry) { return entry.second.name == nameOrId; });
}

// The cast lets const callers share lookup, which only searches the map; the result is const
// again, and null when nothing matches.
const FakeDocker::Container* FakeDocker::container(const std::string& nameOrId) const {
  auto it = const_cast<FakeDocker*>(this)->lookup(nameOrId);
  return it == containers_.end() ? nullptr : &it->second;
}

// The reference points into the map, so it holds while other containers come and go, but not after
// this one is erased.
FakeDocker::Container& FakeDocker::find(const std::string& nameOrId) {
  auto it = lookup(nameOrId);
  if (it == containers_.end()) throw EngineError("No such container: " + nameOrId, 404);
  return it->second;
}

std::vector<std::string> FakeDocker::containerNames() const {
  std::vector<std::string> names;
  for (const auto& [id, c] : containers_) names.push_back(c.name.empty() ? id : c.name);
  // The map is ordered by id, so "c10" precedes "c2"; sorting gives tests an order that depends on
  // the names alone.
  std::sort(names.begin(), names.end());
  return names;
}

// Records the call and throws an injected failure that matches it.
void FakeDocker::enter(const std::string& op, const std::string& target) {
  // Recorded before the faults are tried, so a call that fails by injection still shows up.
  calls_.push_back(op + " " + target);
  // Resolves an id to its container so that a fault planned for a name also hits calls made by id.
  // It is null for targets that are not containers.
  const Container* c = container(target);
  for (auto& fault : faults_) {
    bool hit = fault.op == op && fault.times > 0 &&
               (fault.target.empty() || fault.target == target || (c && c->name == fault.target));
    if (!hit) continue;
    // Counted down before the throw, and the throw ends the loop: when two faults match, the
    // earlier one is used up first and the later one keeps its count.
    --fault.times;
    throw EngineError("injected " + op + " failure", fault.status);
  }
}

json::object FakeDocker::inspectOf(const Container& c) const {
  json::object state{{"Running", c.running},
                     {"Restarting", false},
                     {"ExitCode", c.exitCode},
                     {"StartedAt", c.running ? std::string(kStartedAt) : "0001-01-01T00:00:00Z"}};
  // Null when the container was created without a HostConfig, as those from addContainer are; an
  // empty object is then reported.
  const json::value* host = c.body.if_contains("HostConfig");
  json::object config{{"Image", c.body.at("Image")}, {"Labels", labelsOf(c.body)}};
  // Network names become keys, so a network listed twice for the container appears once.
  json::object attached;
  for (const auto& network : c.networks) attached[network] = json::object{};
  // The reported name has a leading slash, as Docker's has, while the stored one does not;
  // listContainers adds it too.
  return {{"Id", c.id},
          {"Name", "/" + c.name},
          {"Config", std::move(config)},
          {"State", std::move(state)},
          {"NetworkSettings", json::object{{"Networks", std::move(attached)}}},
          {"HostConfig", host ? *host : json::object{}},
          {"Mounts", json::array{}},
          {"RestartCount", 0}};
}

awaitable<json::object> FakeDocker::info() {
  enter("info", "");
  co_return json::object{{"NCPU", 2}, {"MemTotal", 1 << 30}, {"Architecture", "x86_64"}};
}

awaitable<void> FakeDocker::ping() {
  enter("ping", "");
  co_return;
}

awaitable<void> FakeDocker::pull(std::string image) {
  enter("pull", image);
  co_return;
}

// There is no store of images: any name is found, whether or not it was pulled, and its id is
// derived from the name.
awaitable<json::object> FakeDocker::fakeInspectImage(std::string image) {
  enter("inspectImage", image);
  co_return json::object{{"Id", "sha256:" + image}, {"Config", json::object{}}};
}

awaitable<std::string> FakeDocker::createContainer(std::string name, json::object config) {
  enter("createContainer", name);
  // Unnamed containers skip the check, since lookup("") would find an earlier unnamed one and
  // report a conflict.
  if (!name.empty() && lookup(name) != containers_.end()) throw EngineError("Conflict: " + name, 409);
  // The counter is shared with networks, so ids may skip: a container "c1" can be followed by a
  // network "n2" and a container "c3".
  std::string id = "c" + std::to_string(++serial_);
  containers_[id] = Container{id, name, std::move(config), false, 0, {}};
  co_return id;
}

awaitable<json::object> FakeDocker::fakeInspectContainer(std::string id) {
  enter("inspectContainer", id);
  co_return inspectOf(find(id));
}

// Stopped containers are listed too, with the state "exited", even if they were never started.
awaitable<json::array> FakeDocker::listContainers(std::vector<std::string> labelFilters) {
  enter("listContainers", "");
  json::array out;
  for (const auto& [id, c] : containers_) {
    json::object labels = labelsOf(c.body);
    if (!matchesFilters(labels, labelFilters)) continue;
    out.push_back(json::object{{"Id", id},
                               {"Names", json::array{"/" + c.name}},
                               {"Labels", std::move(labels)},
                               {"State", c.running ? "running" : "exited"}});
  }
  co_return out;
}

awaitable<bool> FakeDocker::start(std::string id) {
  enter("start", id);
  Container& c = find(id);
  // False means that nothing changed because it was already running; fakeStop uses false likewise
  // for a stopped container.
  if (c.running) co_return false;
  // Looked up by the container's name even when the caller passed an id. With an entry of 3 for
  // "web", starting it returns true but leaves it stopped with exit code 3.
  auto exits = exitOnStart_.find(c.name);
  c.running = exits == exitOnStart_.end();
  c.exitCode = c.running ? 0 : exits->second;
  co_return true;
}

awaitable<bool> FakeDocker::fakeStop(std::string id, int) {
  enter("stop", id);
  Container& c = find(id);
  if (!c.running) co_return false;
  c.running = false;
  co_return true;
}

awaitable<void> FakeDocker::restart(std::string id, int) {
  enter("restart", id);
  // Exit codes planned for start are not consulted here, and the stored exit code stays as it was.
  find(id).running = true;
  co_return;
}

awaitable<void> FakeDocker::rename(std::string id, std::string newName) {
  enter("rename", id);
  Container& c = find(id);
  // The container is found first, so a missing one gives 404 before a taken name gives 409. Its
  // own current name counts as taken.
  if (lookup(newName) != containers_.end()) throw EngineError("Conflict: " + newName, 409);
  c.name = std::move(newName);
  co_return;
}

awaitable<void> FakeDocker::fakeRemove(std::string id) {
  enter("remove", id);
  // The argument may be a name, but the map is keyed by id. The id is copied because erasing
  // destroys the container that holds it.
  std::string key = find(id).id;
  containers_.erase(key);
  co_return;
}

awaitable<int> FakeDocker::wait(std::string id) {
  enter("wait", id);
  Container& c = find(id);
  // Nothing is waited for: the container is taken to finish now, with the exit code it already
  // has.
  c.running = false;
  co_return c.exitCode;
}

awaitable<void> FakeDocker::update(std::string id, json::object) {
  enter("update", id);
  // Called only for its 404 on an unknown container; the new settings are dropped.
  find(id);
  co_return;
}

awaitable<docker::ExecResult> FakeDocker::exec(std::string id, docker::ExecOptions options,
                                               std::optional<std::string>) {
  enter("exec", id);
  if (!find(id).running) throw EngineError("Container " + id + " is not running", 409);
  std::string line;
  // Each argument is followed by a space, the last included: {"sh", "-c", "ls"} is recorded as "sh
  // -c ls ".
  for (const auto& arg : options.cmd) line += arg + " ";
  execs_.push_back(line);
  docker::ExecResult result;
  // Matches by substring of the joined line, without stopping at the first hit, so the last
  // matching entry sets the exit code.
  for (const auto& [text, code] : execCodes_) {
    if (line.find(text) != std::string::npos) result.exitCode = code;
  }
  co_return result;
}

awaitable<std::unique_ptr<docker::ExecSession>> FakeDocker::execAttached(std::string id, docker::ExecOptions,
                                                                         std::string*) {
  enter("execAttached", id);
  // An unknown container gives 404 before the general refusal with 500.
  find(id);
  co_await fail("attached exec is not supported by the fake engine", 500);
  co_return nullptr;
}

awaitable<void> FakeDocker::resizeExec(std::string execId, int, int) {
  enter("resizeExec", execId);
  co_return;
}

awaitable<json::object> FakeDocker::inspectExec(std::string execId) {
  enter("inspectExec", execId);
  // Exec ids are not tracked, so any id is reported as finished with code 0.
  co_return json::object{{"Running", false}, {"ExitCode", 0}};
}

awaitable<std::unique_ptr<ByteSource>> FakeDocker::logs(std::string id, bool, int) {
  enter("logs", id);
  find(id);
  co_return std::make_unique<EmptyStream>();
}

awaitable<std::unique_ptr<ByteSource>> FakeDocker::stats(std::string id) {
  enter("stats", id);
  find(id);
  co_return std::make_unique<EmptyStream>();
}

awaitable<json::object> FakeDocker::statsOnce(std::string id) {
  enter("statsOnce", id);
  find(id);
  co_return json::object{};
}

awaitable<std::unique_ptr<ByteSource>> FakeDocker::fakeGetArchive(std::string id, std::string path) {
  enter("getArchive", id);
  find(id);
  // No container holds files here, so a known container still ends in 404, as for a path that does
  // not exist.
  co_await fail("Could not find the file " + path, 404);
  co_return nullptr;
}

awaitable<void> FakeDocker::putArchive(std::string id, std::string, ByteSource& tar) {
  enter("putArchive", id);
  find(id);
  // Reads the archive to its end and discards it, so the source is consumed as by a real upload.
  while (co_await tar.read()) {
  }
}

awaitable<json::object> FakeDocker::createVolume(json::object body) {
  std::string name(body.at("Name").as_string());
  enter("createVolume", name);
  // Creating an existing volume succeeds and returns the stored record with its old labels. For a
  // new one only the name and labels are taken from the body.
  if (!volumes_.contains(name)) addVolume(name, labelsOf(body));
  co_return volumes_[name];
}

awaitable<json::object> FakeDocker::fakeInspectVolume(std::string name) {
  enter("inspectVolume", name);
  auto it = volumes_.find(name);
  if (it == volumes_.end()) throw EngineError("get " + name + ": no such volume", 404);
  co_return it->second;
}

awaitable<json::array> FakeDocker::listVolumes(std::vector<std::string> labelFilters) {
  enter("listVolumes", "");
  json::array out;
  for (const auto& [name, volume] : volumes_) {
    if (matchesFilters(labelsOf(volume), labelFilters)) out.push_back(volume);
  }
  co_return out;
}

awaitable<void> FakeDocker::fakeRemoveVolume(std::string name, bool) {
  enter("removeVolume", name);
  if (!volumes_.erase(name)) throw EngineError("get " + name + ": no such volume", 404);
  co_return;
}

awaitable<json::object> FakeDocker::diskUsage() {
  enter("diskUsage", "");
  co_return json::object{{"LayersSize", 0}, {"Volumes", json::array{}}};
}

awaitable<std::string> FakeDocker::createNetwork(json::object body) {
  std::string name(body.at("Name").as_string());
  enter("createNetwork", name);
  if (networks_.contains(name)) throw EngineError("network with name " + name + " already exists", 409);
  // "Containers" stays empty in the stored record; fakeInspectNetwork fills it in when asked.
  networks_[name] = {{"Name", name}, {"Id", "n" + std::to_string(++serial_)}, {"Containers", json::object{}}};
  co_return std::string(networks_[name].at("Id").as_string());
}

awaitable<json::object> FakeDocker::fakeInspectNetwork(std::string name) {
  enter("inspectNetwork", name);
  auto it = networks_.find(name);
  if (it == networks_.end()) throw EngineError("network " + name + " not found", 404);
  // Works on a copy. Membership is kept in each container's own network list, and the endpoints
  // are built from those lists at every inspection.
  json::object network = it->second;
  json::object& endpoints = network["Containers"].emplace_object();
  for (const auto& [id, c] : containers_) {
    if (std::ranges::find(c.networks, name) != c.networks.end())
      endpoints[id] = json::object{{"Name", c.name}};
  }
  co_return network;
}

awaitable<json::array> FakeDocker::listNetworks(std::vector<std::string>) {
  enter("listNetworks", "");
  json::array out;
  // These are the stored records, so "Containers" is empty here even for networks in use, and
  // label filters have no effect.
  for (const auto& [name, network] : networks_) out.push_back(network);
  co_return out;
}

awaitable<void> FakeDocker::fakeRemoveNetwork(std::string name) {
  enter("removeNetwork", name);
  if (!networks_.erase(name)) throw EngineError("network " + name + " not found", 404);
  co_return;
}

awaitable<void> FakeDocker::fakeConnect(std::string network, std::string container, json::object) {
  // The network is the target recorded, so a fault for this operation is planned by network name,
  // not by container.
  enter("connect", network);
  if (!networks_.contains(network)) throw EngineError("network " + network + " not found", 404);
  find(container).networks.push_back(network);
  co_return;
}

awaitable<void> FakeDocker::fakeDisconnect(std::string network, std::string container, bool) {
  enter("disconnect", network);
  auto& list = find(container).networks;
  // Removes repeated entries as well, and does nothing if the container was not connected; only an
  // unknown container is an error.
  list.erase(std::remove(list.begin(), list.end(), network), list.end());
  co_return;
}

// A plain function that hands on answerOf's awaitable: nothing is recorded or thrown until the
// caller awaits it. The other try methods work the same way.
awaitable<agent::docker::Answer<json::object>> FakeDocker::tryInspectImage(std::string image) {
  return answerOf(fakeInspectImage(std::move(image)));
}

awaitable<agent::docker::Answer<json::object>> FakeDocker::tryInspectContainer(std::string id) {
  return answerOf(fakeInspectContainer(std::move(id)));
}

// A container already stopped is a successful answer holding false, not a refusal.
awaitable<agent::docker::Answer<bool>> FakeDocker::tryStop(std::string id, int graceSeconds) {
  return answerOf(fakeStop(std::move(id), graceSeconds));
}

awaitable<agent::docker::Answer<void>> FakeDocker::tryRemove(std::string id) {
  return answerOf(fakeRemove(std::move(id)));
}

awaitable<agent::docker::Answer<std::unique_ptr<ByteSource>>> FakeDocker::tryGetArchive(std::string id,
                                                                                        std::string path) {
  return answerOf(fakeGetArchive(std::move(id), std::move(path)));
}

awaitable<agent::docker::Answer<json::object>> FakeDocker::tryInspectVolume(std::string name) {
  return answerOf(fakeInspectVolume(std::move(name)));
}

awaitable<agent::docker::Answer<void>> FakeDocker::tryRemoveVolume(std::string name, bool force) {
  return answerOf(fakeRemoveVolume(std::move(name), force));
}

awaitable<agent::docker::Answer<json::object>> FakeDocker::tryInspectNetwork(std::string name) {
  return answerOf(fakeInspectNetwork(std::move(name)));
}

awaitable<agent::docker::Answer<void>> FakeDocker::tryRemoveNetwork(std::string name) {
  return answerOf(fakeRemoveNetwork(std::move(name)));
}

awaitable<agent::docker::Answer<void>> FakeDocker::tryConnect(std::string network, std::string container,
                                                              json::object endpoint) {
  return answerOf(fakeConnect(std::move(network), std::move(container), std::move(endpoint)));
}

awaitable<agent::docker::Answer<void>> FakeDocker::tryDisconnect(std::string network, std::string container,
                                                                 bool force) {
  return answerOf(fakeDisconnect(std::move(network), std::move(container), force));
}

}  // namespace qv::testing
