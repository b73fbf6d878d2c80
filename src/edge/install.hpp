// Putting the Caddy program in place (tls/caddy), and the test build's settings.
#pragma once

#include "qv/async.hpp"
#include "qv/http_client.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace qv::edge {

// A test build's value of a QUORVELIN_TEST_* variable; nothing in a release build.
std::optional<std::string> testSetting(const char* name);

// The program's name in tls/ and in the archive.
std::string programName();

// Which archive to install and the digest it must have.
struct RuntimePin {
  std::string archiveName;
  std::string sha256;    // empty: nothing is pinned
  bool carried = false;  // the program carries the archive
};
// This build's (cmake/caddy-runtime.cmake).
RuntimePin buildPin();

// Refuses when nothing is pinned; makes tls/caddy from the cached archive, the carried one or a
// verified download, unpacked with tar. Nothing when tls/caddy exists.
awaitable<void> installRuntime(http::HttpClient& client, std::filesystem::path dataDir,
                               RuntimePin pin = buildPin());

}  // namespace qv::edge
