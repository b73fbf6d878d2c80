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

// Refuses when the build pins no archive; makes tls/caddy from the cached archive, the carried
// one or a verified download, unpacked with tar. Nothing when tls/caddy exists.
awaitable<void> installRuntime(http::HttpClient& client, std::filesystem::path dataDir);

}  // namespace qv::edge
