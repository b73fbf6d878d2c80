// Short-lived busybox containers through which the agent works inside volumes, and the shared
// pull of the images such helpers use.
#pragma once

#include "docker/docker.hpp"

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::agent::storage {

inline constexpr std::string_view kHelperImage = "busybox:stable";
inline constexpr std::string_view kHelperLabel = "quorvelin.volume-helper";

// Pulls images the engine lacks; concurrent first uses wait for the same pull, and a failed
// pull is tried again at the next use.
class Images {
 public:
  explicit Images(std::shared_ptr<docker::Docker> docker) : docker_(std::move(docker)) {}
  awaitable<void> ensure(std::string image);

 private:
  awaitable<bool> present(std::string image);
  std::shared_ptr<docker::Docker> docker_;
  AsyncMutex pulling_;
};

struct HelperMount {
  std::string volume;
  std::string target;
  bool readOnly = false;
};

struct HelperOptions {
  // The volume mounted at /vol; nullopt is the virtual-root mode: a writable root file system
  // with only the extra mounts.
  std::optional<std::string> volume;
  std::vector<HelperMount> extra;
};

boost::json::object buildHelperBody(const HelperOptions& options);

class VolumeHelper {
 public:
  // Creates and starts a helper; one that cannot start is removed again.
  static awaitable<VolumeHelper> start(std::shared_ptr<docker::Docker> docker, Images& images,
                                       HelperOptions options);

  // `sh -ec <script>` with `args` as $1...; the exit code.
  awaitable<int> exitCode(std::string script, std::vector<std::string> args = {});
  // As exitCode, but anything other than 0 fails with "Volume operation failed; the original
  // data has been retained."
  awaitable<void> mustSucceed(std::string script, std::vector<std::string> args = {});
  // As mustSucceed, returning what the script wrote to its standard output.
  awaitable<std::string> output(std::string script);
  // Forced removal; a failure is logged, never thrown, so it can end every path.
  awaitable<void> remove();

  const std::string& id() const { return id_; }

 private:
  VolumeHelper(std::shared_ptr<docker::Docker> docker, std::string id)
      : docker_(std::move(docker)), id_(std::move(id)) {}
  std::shared_ptr<docker::Docker> docker_;
  std::string id_;
};

// Starts a helper, runs one script and removes the helper in every case.
awaitable<void> runInHelper(std::shared_ptr<docker::Docker> docker, Images& images, HelperOptions options,
                            std::string script);

}  // namespace qv::agent::storage
