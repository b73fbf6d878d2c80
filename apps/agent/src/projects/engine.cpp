// Create, start, stop, reset and delete, and the pieces they share: ownership, secret
// delivery, the edge container and the project network.
#include "projects/engine.hpp"

#include "projects/container_config.hpp"
#include "projects/engine_internal.hpp"
#include "projects/engine_util.hpp"
#include "projects/names.hpp"
#include "qv/log.hpp"

namespace qv::agent {

namespace {

// Installs the file only when it is absent: a running workload never sees it change, and
// concurrent deliveries are harmless.
constexpr std::string_view kDeliverScript =
    "if [ -f /run/secrets/.env ]; then cat >/dev/null; else umask 077; cat > /run/secrets/.env.pending; "
    "mv /run/secrets/.env.pending /run/secrets/.env; fi";

// Failures that leave nothing to do: the edge container is already attached, or the network or
// container is gone (404).
bool edgeAlreadyThere(const std::exception_ptr& failure) {
  return hasStatus(failure, 403) || hasStatus(failure, 404) || messageHas(failure, "already exists") ||
         messageHas(failure, "already connected");
}

}  // namespace

void checkOwnership(const json::object& inspect, std::string_view id) {
  if (inspectLabel(inspect, names::kProjectLabel) != id) throw Error("Container ownership mismatch", 500);
}

// Members initialise in declaration order, so config_ is ready before secrets_ and storage_ read
// it. `docker` is copied, not moved, into docker_ because storage_ still needs it.
ProjectEngine::ProjectEngine(AgentConfig config, std::shared_ptr<docker::Docker> docker)
    : config_(std::move(config)),
      docker_(docker),
      secrets_(config_.stateDir, config_.token),
      storage_(config_, docker) {}

ProjectEngine::~ProjectEngine() = default;

awaitable<std::string> ProjectEngine::createProject(ProjectSpec spec,
                                                    std::optional<std::string> pinnedImage) {
  checkProjectId(spec.id);
  checkSecretNames(spec.secrets);
  const std::string name = names::container(spec.id);
  // Skipped with a pinned image, since that caller is a reconfiguration in progress and must not
  // trigger recovery of itself.
  if (!pinnedImage) co_await recoverReconfiguration(spec.id);
  co_await ensureBridgeNetwork(*docker_, names::network(spec.id));
  co_await storage_.ensureQuotaVolume(spec.id, spec.storageGb);
  auto existing = co_await inspectContainerOrNull(*docker_, name);
  if (existing) {
    // An existing container is kept as it is: the new specification is not applied.
    checkOwnership(*existing, spec.id);
    if (!spec.startStopped) co_await startContainer(spec.id, *existing, true);
    co_await attachEdge(spec.id);
    co_return idOf(*existing);
  }
  if (!pinnedImage) co_await docker_->pull(spec.image);
  // Created from the image identifier, so a tag that moves later does not change the container.
  ImageInfo image = ImageInfo::fromInspect(co_await docker_->inspectImage(pinnedImage.value_or(spec.image)));
  if (image.id.empty()) image.id = pinnedImage.value_or(spec.image);
  if (usesFileBrowserLayout(spec)) co_await storage_.prepareFileBrowser(spec.id);
  // Saved before the container exists, so a container found after an interruption can still get
  // its secrets from a later start.
  secrets_.save(spec.id, spec.secrets);
  json::object body = buildCreateBody(spec, image, CreateOptions{config_.publicBindIp, config_.production});
  std::string containerId = co_await docker_->createContainer(name, std::move(body));
  if (!spec.startStopped) co_await docker_->start(containerId);
  co_await attachEdge(spec.id);
  // Delivery has to follow the start, because an exec needs a running container and the tmpfs
  // exists only while it runs. A wrapped workload waits in its script meanwhile. With startStopped
  // nothing is delivered here; startProject does it later from the saved copy.
  if (!spec.startStopped && spec.hasSecrets()) co_await writeSecrets(containerId, spec.secrets);
  co_return containerId;
}

awaitable<void> ProjectEngine::startProject(std::string id, bool recover) {
  checkProjectId(id);
  json::object inspect = co_await docker_->inspectContainer(names::container(id));
  checkOwnership(inspect, id);
  co_await startContainer(id, std::move(inspect), recover);
}

// The secret tmpfs is empty after every start, so every start delivers again.
awaitable<void> ProjectEngine::startContainer(std::string id, json::object inspect, bool recover) {
  const std::string name = names::container(id);
  // A container that is already running is not started again but still goes through delivery,
  // where the script keeps an existing file. Volume recovery comes before the start, while the
  // container is not using the volume.
  if (!boolAt(inspect, {"State", "Running"})) {
    if (recover) co_await storage_.recoverVolume(id);
    co_await docker_->start(name);
  }
  if (inspectLabel(inspect, names::kSecretsLabel) == "true") co_await writeSecrets(name, secrets_.read(id));
}

awaitable<void> ProjectEngine::stopProject(std::string id) {
  checkProjectId(id);
  std::exception_ptr failure;
  try {
    co_await docker_->stop(names::container(id), 10);
  } catch (...) {
    failure = std::current_exception();
  }
  // 404 and 304 mean there is no container or it is already stopped, which is the state asked for.
  if (failure && !hasStatus(failure, 404) && !hasStatus(failure, 304)) std::rethrow_exception(failure);
}

awaitable<void> ProjectEngine::restartProject(std::string id) {
  co_await stopProject(id);
  co_await startProject(id);
}

// Secret values travel over standard input, so they appear in neither the command line nor the
// container's configuration. The script writes a pending file and renames it, so the waiting
// workload cannot source a half-written one.
awaitable<void> ProjectEngine::writeSecrets(std::string container, SecretMap secrets) {
  docker::ExecOptions exec;
  exec.cmd.assign({"/bin/sh", "-ec"});
  exec.cmd.emplace_back(kDeliverScript);
  exec.attachStdin = true;
  std::optional<std::string> input = renderSecretsFile(secrets);
  docker::ExecResult result = co_await docker_->exec(container, exec, std::move(input));
  if (result.exitCode != 0) throw Error("Could not install project secrets.", 500);
}

// Reports through `failure` instead of throwing, and leaves it untouched on success, so the caller
// must pass it in as null.
awaitable<void> ProjectEngine::joinNetwork(std::string network, std::exception_ptr* failure) {
  std::exception_ptr error;
  try {
    co_await docker_->connect(network, config_.caddyContainer);
  } catch (...) {
    error = std::current_exception();
  }
  if (error && !edgeAlreadyThere(error)) *failure = error;
}

awaitable<void> ProjectEngine::attachEdge(std::string id) {
  // An empty name means no edge container is configured, and projects stay on their own networks.
  if (config_.caddyContainer.empty()) co_return;
  std::exception_ptr failure;
  co_await joinNetwork(names::network(id), &failure);
  if (failure) std::rethrow_exception(failure);
}

// The container goes first because the engine refuses to remove a volume that is in use. An
// ownership mismatch throws before anything is deleted. A missing container does not end the call,
// so repeating it after a partial failure still clears the volumes.
awaitable<void> ProjectEngine::removeProjectData(std::string id) {
  auto existing = co_await inspectContainerOrNull(*docker_, names::container(id));
  if (existing) {
    checkOwnership(*existing, id);
    co_await removeContainerIfExists(*docker_, idOf(*existing));
  }
  co_await removeVolumeIfExists(*docker_, names::volume(id));
  co_await storage_.deleteQuotaVolume(id);
}

// The secret names are checked here as well as in createProject, because by then the old data
// would already be gone. The network and the sidecar are not removed.
awaitable<std::string> ProjectEngine::resetProject(ProjectSpec spec) {
  checkProjectId(spec.id);
  checkSecretNames(spec.secrets);
  // A retained container would hold the volume and come back as qv-<id> afterwards.
  co_await recoverReconfiguration(spec.id);
  co_await removeProjectData(spec.id);
  co_return co_await createProject(std::move(spec));
}

// The sidecar is removed before the data because it mounts the project volume, and the network
// comes last, once both containers that used it are gone. The saved secrets are dropped only after
// the data was removed without error.
awaitable<void> ProjectEngine::destroyProject(std::string id) {
  checkProjectId(id);
  co_await recoverReconfiguration(id);
  co_await disableSsh(id);
  co_await removeProjectData(id);
  secrets_.remove(id);
  co_await teardownNetwork(id);
}

awaitable<void> ProjectEngine::disableSsh(std::string id) {
  checkProjectId(id);
  co_await removeContainerIfExists(*docker_, names::sshSidecar(id));
}

}  // namespace qv::agent
