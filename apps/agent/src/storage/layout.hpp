// The file-browser volume layout: the application's files, database and configuration live in
// three subdirectories of one project volume, mounted separately so only the files show as
// the user's data.
#pragma once

#include <boost/json.hpp>

#include <string_view>

namespace qv::agent::storage {

inline constexpr std::string_view kLayoutDir = ".quorvelin-filebrowser";

// VolumeOptions of a subpath mount of `.quorvelin-filebrowser/<sub>`, without copying image
// content into it.
boost::json::object subpathOptions(std::string_view sub);

// The three subpath mounts: files at /srv, database at /database, config at /config.
boost::json::array fileBrowserMounts(std::string_view id);

}  // namespace qv::agent::storage
