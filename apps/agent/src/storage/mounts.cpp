// How the file-browser layout's directories reach a container: volume subpaths where the
// engine takes them, binds of the volume's host directory where it does not.
#include "docker/engine_util.hpp"
#include "model/names.hpp"
#include "model/spec.hpp"
#include "storage/scripts.hpp"
#include "storage/storage.hpp"

namespace qv::agent::storage {

namespace json = boost::json;

namespace {

constexpr std::string_view kDamagedLayout =
    "This project's File Browser storage is damaged (a folder of its layout is missing or is a link), "
    "so it is not mounted.";

// Must list the same targets as layoutMounts: a bind at a target missing here would not cause
// checkBoundLayout to examine the layout.
bool isLayoutTarget(std::string_view target) {
  return target == "/srv" || target == "/database" || target == "/config";
}

}  // namespace

// A bind follows links on the host, so a bound layout must hold plain directories.
awaitable<void> Storage::requirePlainLayout(std::string id) {
  HelperOptions options{names::volume(id), {}};
  VolumeHelper helper = co_await VolumeHelper::start(docker_, images_, std::move(options));
  std::exception_ptr failure;
  // Two outcomes are kept apart: a script that ran and returned nonzero means a damaged layout and
  // gives the 409, while a failed exec passes on its own exception. Both wait until the helper is
  // removed.
  int code = 0;
  try {
    code = co_await helper.exitCode(checkLayoutScript());
  } catch (...) {
    failure = std::current_exception();
  }
  co_await helper.remove();
  if (failure) std::rethrow_exception(failure);
  if (code != 0) throw Error(std::string(kDamagedLayout), 409);
}

awaitable<LayoutSource> Storage::layoutSource(std::string id) {
  checkProjectId(id);
  const int minor = co_await docker_->apiMinor();
  // Minor 45 or later returns here without inspecting the volume or starting a helper. At 44 the
  // bind route follows, which needs an existing volume, a usable host directory and an intact
  // layout.
  if (minor >= kSubpathMinor) co_return std::nullopt;
  auto volume = co_await inspectVolumeOrNull(*docker_, names::volume(id));
  if (!volume) throw Error("project volume not found", 404);
  std::optional<std::string> dir = volumeHostDir(*volume);
  if (!dir) {
    throw Error(
        "File Browser needs container engine API 1.45 (Docker Engine 26) or later for this "
        "project's storage; this engine offers API 1." +
            std::to_string(minor) + ".",
        409);
  }
  co_await requirePlainLayout(id);
  co_return dir;
}

// On the bind route the layout folders must already exist, so prepareFileBrowser has to come
// first; otherwise the layout check fails with the 409.
awaitable<json::array> Storage::fileBrowserMounts(std::string id) {
  LayoutSource source = co_await layoutSource(id);
  co_return layoutMounts(id, source);
}

awaitable<json::object> Storage::fileBrowserFilesMount(std::string id, std::string target) {
  LayoutSource source = co_await layoutSource(id);
  co_return layoutMount(id, "files", target, source);
}

awaitable<void> Storage::checkBoundLayout(json::object inspect) {
  // Containers without the layout label, or whose layout comes through volume mounts, return early
  // and cost no helper start.
  if (inspectLabel(inspect, names::kLayoutLabel) != "1") co_return;
  const json::value* mounts = inspect.if_contains("Mounts");
  if (!mounts || !mounts->is_array()) co_return;
  bool bound = false;
  for (const auto& m : mounts->get_array()) {
    const json::object* mount = m.if_object();
    // Subpath mounts have the type "volume" and do not count; one bind at a layout target is
    // enough to require the check.
    if (mount && stringAt(*mount, {"Type"}) == "bind" && isLayoutTarget(stringAt(*mount, {"Destination"})))
      bound = true;
  }
  if (!bound) co_return;
  std::string id = inspectLabel(inspect, names::kProjectLabel);
  // The id was read from a container label, so it is checked before a volume name is built from
  // it.
  checkProjectId(id);
  co_await requirePlainLayout(id);
}

}  // namespace qv::agent::storage
