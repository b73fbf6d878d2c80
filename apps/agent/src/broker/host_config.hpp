// The container creation schema's HostConfig part.
#pragma once

#include "broker/schema_util.hpp"

namespace qv::broker::schema {

// Checks `host` and applies the defaults in place; the mount sources found go to `sources`.
// `ssh`: the SSH sidecar, which alone runs without "no-new-privileges".
Fail hostConfig(json::object& host, const Settings& settings, bool ssh, std::vector<MountSource>& sources);

}  // namespace qv::broker::schema
