// The file-browser volume layout: the application's files, database and configuration live in
// three subdirectories of one project volume, mounted separately so only the files show as
// the user's data.
#pragma once

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qv::agent::storage {

inline constexpr std::string_view kLayoutDir = ".quorvelin-filebrowser";

// The engine API from which volume mounts take a subpath; older engines ignore the option and
// mount the whole volume.
inline constexpr int kSubpathMinor = 45;

// Where the layout's directories are mounted from: nullopt for subpaths of the project volume,
// else the volume's directory on the host, whose subdirectories are bound directly.
using LayoutSource = std::optional<std::string>;

// `.quorvelin-filebrowser/<sub>` of the project volume mounted at `target` (a subpath mount
// copies no image content into the directory).
boost::json::object layoutMount(std::string_view id, std::string_view sub, std::string_view target,
                                const LayoutSource& source);
// The three: files at /srv, database at /database, config at /config.
boost::json::array layoutMounts(std::string_view id, const LayoutSource& source);

// The host directory holding a volume's data, from the engine's volume inspection: the device
// of a "local" bind volume (quota-backed storage) or the mount point of a plain "local" volume;
// nullopt for any other volume or a path that is not absolute and plain.
std::optional<std::string> volumeHostDir(const boost::json::object& volume);

}  // namespace qv::agent::storage
