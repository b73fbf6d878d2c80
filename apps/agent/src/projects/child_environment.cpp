/*
 * Reduces the process's own environment to a fixed allowlist plus the locale variables, so later
 * child processes inherit nothing else.
 */
#include "projects/child_environment.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace qv::agent {

namespace {

constexpr std::array<std::string_view, 20> kInherited = {
    "PATH",        "HOME",        "USER",      "LOGNAME",           "LANG",
    "LANGUAGE",    "TZ",          "TMPDIR",    "SSL_CERT_FILE",     "SSL_CERT_DIR",
    "HTTP_PROXY",  "HTTPS_PROXY", "NO_PROXY",  "ALL_PROXY",         "http_proxy",
    "https_proxy", "no_proxy",    "all_proxy", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM"};

}  // namespace

// Matching is case-sensitive, which is why the proxy names are listed in both cases.
bool isChildVariable(std::string_view name) {
  if (name.starts_with("LC_")) return true;
  return std::find(kInherited.begin(), kInherited.end(), name) != kInherited.end();
}

void keepOnlyChildEnvironment() {
  // Names are copied out first and removed afterwards: unsetenv shifts the entries of environ, so
  // removing during the walk could skip some.
  std::vector<std::string> removed;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (!isChildVariable(name)) removed.emplace_back(name);
  }
  // Before any other thread starts: nothing reads the environment concurrently.
  for (const auto& name : removed) ::unsetenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace qv::agent
