/*
 * Runs shell scripts inside short-lived containers that have project volumes mounted. A helper's
 * life has a fixed order: the image is ensured, the container is created and started, scripts run
 * in it through exec, and it is removed. The container's own process only sleeps, so several
 * scripts can run one after another in the same helper. Failures are carried past the removal in
 * an exception_ptr, because C++ does not allow co_await inside a catch handler.
 */
#include "storage/helper.hpp"

#include "docker/engine_util.hpp"
#include "qv/log.hpp"

namespace qv::agent::storage {

namespace json = boost::json;

namespace {

// 128 MiB, used for both Memory and MemorySwap: the engine counts MemorySwap as memory plus swap,
// so equal values leave the helper no swap.
constexpr std::int64_t kHelperMemory = 128 * 1024 * 1024;

json::object volumeMount(const std::string& volume, const std::string& target, bool readOnly) {
  json::object mount{{"Type", "volume"}, {"Source", volume}, {"Target", target}};
  if (readOnly) mount["ReadOnly"] = true;
  return mount;
}

// Cuts by bytes, not at line ends: of 1000 bytes the part from offset 600 is kept, so the text may
// begin in the middle of a line.
std::string lastLines(const std::string& text) {
  return text.size() > 400 ? text.substr(text.size() - 400) : text;
}

}  // namespace

awaitable<bool> Images::present(std::string image) {
  auto inspect = co_await inspectImageOrNull(*docker_, std::move(image));
  co_return inspect.has_value();
}

awaitable<void> Images::ensure(std::string image) {
  // Through a local ("await into a local", qv/deadline.hpp).
  bool found = co_await present(image);
  if (found) co_return;
  // The second look under the lock spares a coroutine that waited here from pulling again what the
  // one before it has just pulled. One lock serves every image, so pulls of different images queue
  // as well.
  auto guard = co_await pulling_.lock();
  found = co_await present(image);
  if (found) co_return;
  co_await docker_->pull(image);
}

json::object buildHelperBody(const HelperOptions& options) {
  json::array mounts;
  if (options.volume) mounts.push_back(volumeMount(*options.volume, "/vol", false));
  for (const auto& m : options.extra) mounts.push_back(volumeMount(m.volume, m.target, m.readOnly));
  // Only a helper without a main volume gets a writable root file system.
  json::object host{{"NetworkMode", "none"},
                    {"ReadonlyRootfs", options.volume.has_value()},
                    {"Memory", kHelperMemory},
                    {"MemorySwap", kHelperMemory},
                    {"PidsLimit", 32},
                    {"SecurityOpt", json::array{"no-new-privileges"}},
                    {"Mounts", std::move(mounts)}};
  // The sleep bounds the helper's life: after an hour its main process exits and the container
  // stops, ending any script still running in it. The label is how recoverVolumeOperations finds
  // helpers left behind.
  return {{"Image", kHelperImage},
          {"Cmd", json::array{"sleep", "3600"}},
          {"Labels", {{kHelperLabel, "1"}}},
          {"HostConfig", std::move(host)}};
}

awaitable<VolumeHelper> VolumeHelper::start(std::shared_ptr<docker::Docker> docker, Images& images,
                                            HelperOptions options) {
  co_await images.ensure(std::string(kHelperImage));
  std::string id = co_await docker->createContainer("", buildHelperBody(options));
  VolumeHelper helper(docker, id);
  std::exception_ptr failure;
  try {
    co_await docker->start(id);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await helper.remove();
    std::rethrow_exception(failure);
  }
  co_return helper;
}

awaitable<int> VolumeHelper::exitCode(std::string script, std::vector<std::string> args) {
  docker::ExecOptions exec;
  // The last "sh" becomes $0, so that args[0] is $1. With -e the script stops at its first failing
  // command, on which the scripts joined with ";" or line feeds depend.
  exec.cmd = {"sh", "-ec", script, "sh"};
  exec.cmd.insert(exec.cmd.end(), args.begin(), args.end());
  docker::ExecResult result = co_await docker_->exec(id_, exec);
  // A silent non-zero exit is not logged, since it can be a plain answer, as from the `test -f` of
  // hasLayoutScript.
  if (result.exitCode != 0 && !result.err.empty())
    qv::log::line("storage", "volume helper exited with " + std::to_string(result.exitCode) + ": " +
                                 lastLines(result.err));
  co_return result.exitCode;
}

awaitable<void> VolumeHelper::mustSucceed(std::string script, std::vector<std::string> args) {
  int code = co_await exitCode(std::move(script), std::move(args));
  if (code != 0) throw Error("Volume operation failed; the original data has been retained.", 500);
}

awaitable<std::string> VolumeHelper::output(std::string script) {
  docker::ExecOptions exec;
  exec.cmd = {"sh", "-ec", std::move(script)};
  docker::ExecResult result = co_await docker_->exec(id_, exec);
  if (result.exitCode != 0) {
    qv::log::line("storage", "volume helper exited with " + std::to_string(result.exitCode) + ": " +
                                 lastLines(result.err));
    throw Error("Volume operation failed; the original data has been retained.", 500);
  }
  co_return std::move(result.out);
}

awaitable<void> VolumeHelper::remove() {
  // An empty id_ marks a helper already removed, which makes a second call do nothing.
  if (id_.empty()) co_return;
  co_await removeLeftover(*docker_, id_, "storage", "volume helper " + id_);
  id_.clear();
}

awaitable<void> runInHelper(std::shared_ptr<docker::Docker> docker, Images& images, HelperOptions options,
                            std::string script) {
  VolumeHelper helper = co_await VolumeHelper::start(docker, images, std::move(options));
  std::exception_ptr failure;
  try {
    co_await helper.mustSucceed(std::move(script));
  } catch (...) {
    failure = std::current_exception();
  }
  // Removal comes before the rethrow, so a failed script does not leave its helper running.
  co_await helper.remove();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qv::agent::storage
