// Create, start, stop, reset and delete, and the pieces the project services share: ownership
// and secret delivery.
#include "projects/lifecycle.hpp"

#include "docker/engine_util.hpp"
#include "model/names.hpp"
#include "projects/engine_internal.hpp"
#include "qv/deadline.hpp"
#include "qv/log.hpp"

namespace qv::agent {

namespace {

// Installs the file only when it is absent: a running workload never sees it change, and
// concurrent deliveries are harmless.
constexpr std::string_view kDeliverScript =
    "if [ -f /run/secrets/.env ]; then cat >/dev/null; else umask 077; cat > /run/secrets/.env.pending; "
    "mv /run/secrets/.env.pending /run/secrets/.env; fi";

awaitable<void> ensureNetworkAndVolume(std::shared_ptr<docker::Docker> docker, storage::Storage* storage,
                                       std::string id, int storageGb) {
  co_await ensureBridgeNetwork(*docker, names::network(id));
  co_await storage->ensureQuotaVolume(id, storageGb);
}

}  // namespace

void checkOwnership(const json::object& inspect, std::string_view id) {
  if (inspectLabel(inspect, names::kProjectLabel) != id) throw Error("Container ownership mismatch", 500);
}

awaitable<void> deliverSecrets(docker::Docker& docker, std::string container, SecretMap secrets) {
  docker::ExecOptions exec;
  exec.cmd.assign({"/bin/sh", "-ec"});
  exec.cmd.emplace_back(kDeliverScript);
  exec.attachStdin = true;
  std::optional<std::string> input = renderSecretsFile(secrets);
  docker::ExecResult result = co_await docker.exec(container, exec, std::move(input));
  if (result.exitCode != 0) throw Error("Could not install project secrets.", 500);
}

awaitable<std::string> Lifecycle::createProject(ProjectSpec spec, std::optional<std::string> pinnedImage) {
  checkProjectId(spec.id);
  checkSecretNames(spec.secrets);
  const std::string name = names::container(spec.id);
  if (!pinnedImage) co_await rollback_.recoverReconfiguration(spec.id);
  auto existing = co_await inspectContainerOrNull(*docker_, name);
  if (existing) {
    co_await ensureNetworkAndVolume(docker_, &storage_, spec.id, spec.storageGb);
    // An existing container is kept as it is: the new specification is not applied.
    checkOwnership(*existing, spec.id);
    if (!spec.startStopped) co_await startContainer(spec.id, *existing, true);
    co_await networks_.attach(spec.id);
    co_return idOf(*existing);
  }
  // The pull asks the registry while the network and the volume are made.
  awaitable<void> prepare = ensureNetworkAndVolume(docker_, &storage_, spec.id, spec.storageGb);
  if (pinnedImage)
    co_await std::move(prepare);
  else
    co_await bothOf(std::move(prepare), docker_->pull(spec.image));
  // Created from the image identifier, so a tag that moves later does not change the container.
  ImageInfo image = ImageInfo::fromInspect(co_await docker_->inspectImage(pinnedImage.value_or(spec.image)));
  if (image.id.empty()) image.id = pinnedImage.value_or(spec.image);
  json::array mounts = volumeMounts(spec);
  if (usesFileBrowserLayout(spec)) {
    co_await storage_.prepareFileBrowser(spec.id);
    mounts = co_await storage_.fileBrowserMounts(spec.id);
  }
  secrets_.save(spec.id, spec.secrets);
  json::object body = buildCreateBody(spec, image, options_, std::move(mounts));
  std::string containerId = co_await docker_->createContainer(name, std::move(body));
  if (!spec.startStopped) co_await docker_->start(containerId);
  co_await networks_.attach(spec.id);
  if (!spec.startStopped && spec.hasSecrets()) co_await deliverSecrets(*docker_, containerId, spec.secrets);
  co_return containerId;
}

awaitable<void> Lifecycle::startProject(std::string id, bool recover) {
  checkProjectId(id);
  json::object inspect = co_await docker_->inspectContainer(names::container(id));
  checkOwnership(inspect, id);
  co_await startContainer(id, std::move(inspect), recover);
}

// The secret tmpfs is empty after every start, so every start delivers again.
awaitable<void> Lifecycle::startContainer(std::string id, json::object inspect, bool recover) {
  const std::string name = names::container(id);
  if (!boolAt(inspect, {"State", "Running"})) {
    if (recover) co_await storage_.recoverVolume(id);
    co_await storage_.checkBoundLayout(inspect);
    co_await docker_->start(name);
  }
  if (inspectLabel(inspect, names::kSecretsLabel) == "true")
    co_await deliverSecrets(*docker_, name, secrets_.read(id));
}

awaitable<void> Lifecycle::stopProject(std::string id) {
  checkProjectId(id);
  co_await stopIfRunning(*docker_, names::container(id), 10);
}

awaitable<void> Lifecycle::restartProject(std::string id) {
  co_await stopProject(id);
  co_await startProject(id);
}

awaitable<void> Lifecycle::removeProjectData(std::string id) {
  auto existing = co_await inspectContainerOrNull(*docker_, names::container(id));
  if (existing) {
    checkOwnership(*existing, id);
    co_await removeContainerIfExists(*docker_, idOf(*existing));
  }
  co_await removeVolumeIfExists(*docker_, names::volume(id));
  co_await storage_.deleteQuotaVolume(id);
}

awaitable<std::string> Lifecycle::resetProject(ProjectSpec spec) {
  checkProjectId(spec.id);
  checkSecretNames(spec.secrets);
  // A retained container would hold the volume and come back as qv-<id> afterwards.
  co_await rollback_.recoverReconfiguration(spec.id);
  co_await removeProjectData(spec.id);
  co_return co_await createProject(std::move(spec));
}

awaitable<void> Lifecycle::destroyProject(std::string id) {
  checkProjectId(id);
  co_await rollback_.recoverReconfiguration(id);
  co_await removeContainerIfExists(*docker_, names::sshSidecar(id));
  co_await removeProjectData(id);
  secrets_.remove(id);
  co_await networks_.teardown(id);
}

}  // namespace qv::agent
