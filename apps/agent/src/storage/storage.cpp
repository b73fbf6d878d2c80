/*
 * Creates and releases project volumes by one of three routes: a node controller when its socket
 * is set, plain engine volumes outside production, or a helper container that sets the quota
 * before a bind volume is made over the project's directory. The helper's image is resolved on
 * first need and cached under a mutex. The self-test sends a throwaway identifier through the same
 * create and delete methods, and provisioningError reuses its outcome for a while.
 */
#include "storage/storage.hpp"

#include "docker/engine_util.hpp"
#include "model/names.hpp"
#include "model/spec.hpp"
#include "qv/crypto.hpp"
#include "qv/http_client.hpp"
#include "qv/log.hpp"
#include "storage/scripts.hpp"

#include <unistd.h>

namespace qv::agent::storage {

namespace json = boost::json;

namespace {

constexpr std::string_view kQuotaFailure =
    "Storage quota setup failed. Configure an XFS volume with project quotas before provisioning.";
constexpr std::string_view kLegacyVolume =
    "This legacy volume needs a storage-quota migration before it can start. Its data has been preserved.";
constexpr std::string_view kProvisioningUnavailable =
    "Provisioning unavailable. Verify WORKLOAD_STORAGE_ROOT is mounted with XFS project quotas and Docker "
    "supports writable-layer size limits.";

// Both ends are allowed: 1 and 2000 pass, 0 and 2001 give a 400 before any engine or controller
// call.
void checkSize(int sizeGb) {
  if (sizeGb < 1 || sizeGb > 2000) throw Error("Invalid storage quota", 400);
}

json::object labelObject(const Labels& labels) {
  json::object out;
  for (const auto& [key, value] : labels) out[key] = value;
  return out;
}

std::string hostName() {
  // The zeroed buffer and the length one short of its size keep the name terminated even if it is
  // cut off.
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) throw Error::fromErrno(errno);
  return buffer;
}

}  // namespace

// The script is a single argument of `sh -ec`, so the first unguarded failing command ends it with
// a non-zero status. MKNOD is there for the device node that devicePreamble makes, SYS_ADMIN for
// the quota calls.
json::object buildQuotaHelperBody(const std::string& image, const std::filesystem::path& root,
                                  const std::string& script, const std::vector<std::string>& env) {
  json::array envArray;
  for (const auto& e : env) envArray.emplace_back(e);
  // Binds (not Mounts) so the engine creates the two trees on first use.
  json::object host{{"NetworkMode", "none"},
                    {"CapDrop", json::array{"ALL"}},
                    {"CapAdd", json::array{"SYS_ADMIN", "MKNOD", "DAC_OVERRIDE", "FOWNER"}},
                    {"ReadonlyRootfs", true},
                    {"SecurityOpt", json::array{"no-new-privileges"}},
                    {"Binds", json::array{(root / "projects").string() + ":/storage",
                                          (root / "quota-ids").string() + ":/quota-ids"}}};
  // The entry point is replaced: the agent's image would otherwise start the agent.
  return {{"Image", image},
          {"Entrypoint", json::array{"sh", "-ec", script}},
          {"Env", std::move(envArray)},
          {"HostConfig", std::move(host)}};
}

// agentImage_ starts as the configured helper image; when that is empty, agentImage() finds one
// later.
Storage::Storage(const AgentConfig& config, std::shared_ptr<docker::Docker> docker)
    : production_(config.production),
      root_(config.storageRoot),
      nodeControlSocket_(config.nodeControlSocket),
      docker_(docker),
      images_(docker),
      agentImage_(config.quotaHelperImage) {}

void Storage::setArchiveRecovery(std::shared_ptr<ArchiveRecovery> recovery) {
  archiveRecovery_ = std::move(recovery);
}

// Parameters are taken by value so they live in the coroutine across its suspensions. An empty 200
// reply becomes JSON null; another status or malformed JSON becomes a 500.
awaitable<json::value> Storage::nodeControl(std::string operation, json::value payload) {
  http::HttpClient client;
  http::ClientRequest request;
  request.method = boost::beast::http::verb::post;
  request.url = "/control/" + operation;
  request.unixSocket = nodeControlSocket_;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::serialize(payload);
  request.timeout = std::chrono::minutes(2);
  http::ClientResponse response = co_await client.send(std::move(request));
  if (response.status != 200) throw Error("Node controller rejected " + operation, 500);
  if (response.body.empty()) co_return json::value();
  boost::system::error_code ec;
  json::value reply = json::parse(response.body, ec);
  if (ec) throw Error("Node controller rejected " + operation, 500);
  co_return reply;
}

awaitable<std::string> Storage::agentImage() {
  {
    // The mutex is released before each co_await, since a coroutine may resume on another thread.
    // Two early callers may thus both look the image up, and the later result is the one kept.
    std::lock_guard lock(imageMutex_);
    if (!agentImage_.empty()) co_return agentImage_;
  }
  std::string image;
  if (!nodeControlSocket_.empty()) {
    json::value reply = co_await nodeControl("helper-image", json::value(json::object()));
    // Both "img" and {"image": "img"} are accepted. Another shape leaves the name empty, which
    // throws below and is not cached, so the next call tries again.
    if (reply.is_string()) image = std::string(reply.get_string());
    if (reply.is_object()) image = stringAt(reply.get_object(), {"image"});
  } else {
    // The agent runs in a container named after its host name.
    json::object self = co_await docker_->inspectContainer(hostName());
    image = stringAt(self, {"Image"});
  }
  if (image.empty()) throw Error("The agent's own image could not be determined", 500);
  std::lock_guard lock(imageMutex_);
  agentImage_ = image;
  co_return image;
}

// The exit code goes to the log only; callers get the fixed kQuotaFailure text whichever check in
// the script failed.
awaitable<void> Storage::runQuotaHelper(std::string script, std::vector<std::string> env) {
  std::string image = co_await agentImage();
  // A configured image may not be here yet; the agent's own always is.
  co_await images_.ensure(image);
  json::object body = buildQuotaHelperBody(image, root_, script, env);
  int code = co_await runToEnd(*docker_, std::move(body));
  if (code != 0) {
    qv::log::line("storage", "quota helper exited with " + std::to_string(code));
    throw Error(std::string(kQuotaFailure), 500);
  }
}

awaitable<void> Storage::ensureQuotaVolume(std::string id, int sizeGb, Labels labels) {
  checkProjectKey(id);
  checkSize(sizeGb);
  if (!nodeControlSocket_.empty()) {
    json::object payload{{"id", id}, {"sizeGb", sizeGb}, {"labels", labelObject(labels)}};
    co_await nodeControl("quota", std::move(payload));
    co_return;
  }
  json::object body{{"Name", names::volume(id)}, {"Labels", labelObject(labels)}};
  if (!production_) {
    co_await docker_->createVolume(std::move(body));
    co_return;
  }
  // With root /data and id abc this is /data/projects/abc, the directory the helper sees as
  // /storage/abc. An existing volume with a different device, or none, is refused before the quota
  // script runs, so its data is not touched.
  std::string device = (root_ / "projects" / id).string();
  auto existing = co_await inspectVolumeOrNull(*docker_, names::volume(id));
  if (existing && stringAt(*existing, {"Options", "device"}) != device)
    throw Error(std::string(kLegacyVolume), 409);
  std::vector<std::string> env{"QV_ID=" + id, "QV_NUMBER=" + std::to_string(projectNumber(id)),
                               "QV_SIZE_GB=" + std::to_string(sizeGb)};
  // Runs for existing volumes too, which is how a changed size takes effect. For a new one it must
  // come first, because it creates the directory that the bind volume points at.
  co_await runQuotaHelper(quotaSetupScript(), std::move(env));
  if (existing) co_return;
  body["Driver"] = "local";
  // These options make the local driver bind the project's directory, so data written through the
  // volume counts against the quota.
  body["DriverOpts"] = {{"type", "none"}, {"o", "bind"}, {"device", device}};
  co_await docker_->createVolume(std::move(body));
}

awaitable<void> Storage::deleteQuotaVolume(std::string id) {
  checkProjectKey(id);
  if (!nodeControlSocket_.empty()) {
    json::object payload{{"id", id}};
    co_await nodeControl("release-quota", std::move(payload));
    co_return;
  }
  if (!production_) co_return;
  // The number is derived from the identifier again, so nothing has to be stored between setup and
  // release.
  std::vector<std::string> env{"QV_ID=" + id, "QV_NUMBER=" + std::to_string(projectNumber(id))};
  co_await runQuotaHelper(quotaReleaseScript(), std::move(env));
}

awaitable<std::optional<std::string>> Storage::provisioningError() {
  if (!production_) co_return std::nullopt;
  // Held across the whole test, so callers arriving meanwhile wait and then take the fresh result
  // instead of starting their own.
  auto guard = co_await selfTestLock_.lock();
  auto now = std::chrono::steady_clock::now();
  if (selfTestDone_ && now < nextSelfTest_) co_return selfTestResult_;
  // A pass lasts 600 seconds from the start of the test, a failure 60 seconds from its end. If a
  // test starts at 0 and takes 20 seconds, the next may run at 600 after a pass, at 80 after a
  // failure.
  nextSelfTest_ = now + std::chrono::seconds(600);
  std::string failure;
  try {
    co_await runSelfTest();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  selfTestDone_ = true;
  selfTestResult_.reset();
  if (!failure.empty()) {
    qv::log::line("storage", "storage self-test failed: " + failure);
    selfTestResult_ = std::string(kProvisioningUnavailable);
    nextSelfTest_ = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  }
  co_return selfTestResult_;
}

// Checks two things at once: that the engine accepts a size limit on the writable layer, and that
// the new volume can be mounted and written. The 2G applies to the container's own layer, not to
// the volume.
awaitable<void> Storage::probeVolume(std::string image, std::string volume) {
  json::object host{
      {"NetworkMode", "none"},
      {"StorageOpt", {{"size", "2G"}}},
      {"Mounts", json::array{json::object{{"Type", "volume"}, {"Source", volume}, {"Target", "/probe"}}}}};
  json::object body{
      {"Image", image},
      {"Entrypoint", json::array{"sh", "-c", "echo ready > /probe/check && test -s /probe/check"}},
      {"HostConfig", std::move(host)}};
  int code = co_await runToEnd(*docker_, std::move(body));
  if (code != 0) throw Error("Storage probe failed", 500);
}

awaitable<void> Storage::runSelfTest() {
  // A fresh UUID each time keeps a test clear of leftovers from an earlier one.
  std::string id = "preflight-" + crypto::uuidV4();
  std::exception_ptr failure;
  try {
    co_await ensureQuotaVolume(id, 1);
    co_await probeVolume(co_await agentImage(), names::volume(id));
  } catch (...) {
    // co_await is not allowed inside a catch handler, so the exception is stored and the clean-up
    // runs after it, on success and failure alike.
    failure = std::current_exception();
  }
  try {
    // The engine volume goes first because it is bound to the directory that deleteQuotaVolume
    // removes. A clean-up error is just logged and does not change the test's result.
    co_await removeVolumeIfExists(*docker_, names::volume(id));
    co_await deleteQuotaVolume(id);
  } catch (const std::exception& e) {
    qv::log::line("storage", std::string("self-test clean-up failed: ") + e.what());
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qv::agent::storage
