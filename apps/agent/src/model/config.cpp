/*
 * Builds the agent's configuration from a lookup function, so the values need not come from the
 * real environment. loadConfig starts from the defaults in AgentConfig and replaces only what is
 * set and non-empty. The token is settled first, and any refusal is thrown before a config is
 * returned.
 */
#include "model/config.hpp"

#include "qv/error.hpp"

#include <array>
#include <cctype>
#include <optional>

namespace qv::agent {

namespace {

// Placeholders from example environment files that people forget to replace; all are long
// enough to pass the length rule, so they need their own check.
constexpr std::array<std::string_view, 5> kPlaceholders = {
    "change-me-to-a-long-random-value", "replace-with-a-strong-random-token", "your-agent-token-goes-here",
    "insecure-development-agent-token", "quorvelin-agent-token-placeholder",
};

// Maps unset and empty to the same result and copies the text, so the config does not depend on
// the environment's storage.
std::optional<std::string> value(const EnvLookup& getenv, const char* name) {
  const char* v = getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the casts to unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Accepts digits alone: no sign, space or suffix. The five-character cap keeps the sum at 99,999
// or less, so it cannot overflow before the range check. "08080" gives 8080.
int portOf(const std::string& text) {
  if (text.empty() || text.size() > 5) throw Error("Invalid AGENT_PORT: " + text);
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw Error("Invalid AGENT_PORT: " + text);
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) throw Error("Invalid AGENT_PORT: " + text);
  return port;
}

// Leaves the target's default in place when the variable is unset or empty.
void assign(const EnvLookup& getenv, const char* name, std::string& target) {
  if (auto v = value(getenv, name)) target = *v;
}

void assign(const EnvLookup& getenv, const char* name, std::filesystem::path& target) {
  if (auto v = value(getenv, name)) target = *v;
}

}  // namespace

// The length rule comes first, so the placeholder list matters only for tokens of 24 characters or
// more.
bool isWeakToken(std::string_view token) {
  if (token.size() < 24) return true;
  for (auto word : kPlaceholders) {
    if (equalsIgnoringCase(token, word)) return true;
  }
  return false;
}

AgentConfig loadConfig(const EnvLookup& getenv) {
  AgentConfig config;
  auto token = value(getenv, "AGENT_TOKEN");
  if (!token) throw Error("Missing required env var AGENT_TOKEN");
  config.token = *token;
  // An unset variable compares unequal, so production is off unless the value is exactly
  // "production".
  config.production = value(getenv, "NODE_ENV") == "production";
  // Outside production a weak token is accepted; a missing one is refused in either mode.
  if (config.production && isWeakToken(config.token))
    throw Error("AGENT_TOKEN is weak — set a strong random value (e.g. `openssl rand -hex 32`).");
  if (auto port = value(getenv, "AGENT_PORT")) config.port = portOf(*port);
  assign(getenv, "AGENT_HOST", config.host);
  config.localEdition = value(getenv, "QUORVELIN_EDITION") == "local";
  assign(getenv, "QUORVELIN_LOCAL_TRANSPORT", config.localTransport);
  assign(getenv, "PUBLIC_BIND_IP", config.publicBindIp);
  assign(getenv, "WORKLOAD_NETWORK", config.workloadNetwork);
  assign(getenv, "CADDY_CONTAINER", config.caddyContainer);
  assign(getenv, "BACKUPS_DIR", config.backupsDir);
  assign(getenv, "AGENT_STATE_DIR", config.stateDir);
  assign(getenv, "WORKLOAD_STORAGE_ROOT", config.storageRoot);
  assign(getenv, "DOCKER_SOCKET", config.dockerSocket);
  assign(getenv, "NODE_CONTROL_SOCKET", config.nodeControlSocket);
  assign(getenv, "CADDY_ADMIN_SOCKET", config.caddyAdminSocket);
  assign(getenv, "CADDY_ADMIN_URL", config.caddyAdminUrl);
  assign(getenv, "CADDY_ADMIN_DOCKER_VOLUME", config.caddyAdminVolume);
  assign(getenv, "FIREWALL_ROUTE_PROBE", config.firewallRouteProbe);
  assign(getenv, "SSH_SIDECAR_IMAGE", config.sshImage);
  assign(getenv, "QUOTA_HELPER_IMAGE", config.quotaHelperImage);
  return config;
}

}  // namespace qv::agent
