/*
 * Manages a project's SSH sidecar container and runs console commands inside its main container.
 * Each method first checks the project id, then derives container and network names from it.
 * Nothing is remembered between calls: the engine is asked each time, and the container's labels
 * and image reference decide what applies.
 */
#include "projects/access.hpp"

#include "docker/engine_util.hpp"
#include "model/names.hpp"
#include "model/spec.hpp"
#include "projects/container_config.hpp"
#include "projects/engine_internal.hpp"
#include "projects/observation.hpp"
#include "qv/text.hpp"

namespace qv::agent {

namespace {}  // namespace

// Replaces any existing sidecar, so calling it again installs a new key or port.
awaitable<void> Access::enableSsh(std::string id, std::string publicKey, int publicPort) {
  checkProjectId(id);
  if (publicPort < 1 || publicPort > 65535)
    throw Error("invalid body: port must be an integer from 1 to 65535");
  co_await ensureBridgeNetwork(*docker_, names::network(id));
  // Pulled and the mount worked out before the old sidecar goes, so a failure leaves SSH as it was.
  co_await docker_->pull(sshImage_);
  json::object project = co_await docker_->inspectContainer(names::container(id));
  checkOwnership(project, id);
  // Left empty for other layouts, in which case the sidecar mounts the whole project volume.
  std::optional<json::object> filesMount;
  if (inspectLabel(project, names::kLayoutLabel) == "1")
    filesMount = co_await storage_.fileBrowserFilesMount(id, "/data");
  co_await removeContainerIfExists(*docker_, names::sshSidecar(id));
  json::object body =
      buildSshSidecarBody(id, sshImage_, publicKey, publicPort, bindIp_, std::move(filesMount));
  std::string sidecar = co_await docker_->createContainer(names::sshSidecar(id), std::move(body));
  // C++ does not allow co_await inside a catch handler, so the exception is stored and the created
  // but unstarted container is removed afterwards, before the original error is rethrown.
  std::exception_ptr failure;
  try {
    co_await docker_->start(sidecar);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  co_await removeLeftover(*docker_, sidecar, "engine", "SSH sidecar of " + id);
  std::rethrow_exception(failure);
}

awaitable<void> Access::disableSsh(std::string id) {
  checkProjectId(id);
  // A sidecar that is already gone is accepted, so disabling twice works.
  co_await removeContainerIfExists(*docker_, names::sshSidecar(id));
}

awaitable<bool> Access::isJavaMinecraft(std::string id) {
  checkProjectId(id);
  auto inspect = co_await inspectContainerOrNull(*docker_, names::container(id));
  // A missing container answers false. Matching the prefix accepts any tag, such as
  // itzg/minecraft-server:latest.
  co_return inspect&& imageReference(*inspect).starts_with("itzg/minecraft-server");
}

awaitable<std::string> Access::runConsoleCommand(std::string id, std::string command) {
  checkProjectId(id);
  auto inspect = co_await inspectContainerOrNull(*docker_, names::container(id));
  // Checked here and not through isJavaMinecraft, whose plain false could not tell a missing
  // container (404) from an unsupported image (400).
  if (!inspect) throw Error("container not found", 404);
  if (!imageReference(*inspect).starts_with("itzg/minecraft-server"))
    throw Error("console commands are only supported for Java Minecraft", 400);
  docker::ExecOptions exec;
  exec.cmd = {"rcon-cli", command};  // one argument: no shell ever reads it
  docker::ExecResult result = co_await docker_->exec(names::container(id), exec);
  // Error output follows standard output, so a message written to either stream reaches the
  // caller.
  co_return std::string(text::trim(result.out + result.err, text::kLineSpace));
}

}  // namespace qv::agent
