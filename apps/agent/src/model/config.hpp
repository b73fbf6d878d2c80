// The agent's configuration, read from its environment once at start. Refuses to start
// without a credential, and in production mode with a weak one.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qv::agent {

struct AgentConfig {
  std::string token;  // AGENT_TOKEN; never logged
  int port = 4000;
  std::string host = "127.0.0.1";
  bool production = false;    // NODE_ENV == "production"
  bool localEdition = false;  // QUORVELIN_EDITION == "local"
  std::string localTransport = "none";
  std::string publicBindIp = "0.0.0.0";
  std::string workloadNetwork = "quorvelin-workloads";
  std::string caddyContainer;  // empty: no edge container
  std::filesystem::path backupsDir = "/var/lib/quorvelin/backups";
  std::filesystem::path stateDir = "/var/lib/quorvelin/state";
  std::filesystem::path storageRoot = "/var/lib/quorvelin/storage";
  std::string dockerSocket;       // empty: the engine's default socket
  std::string nodeControlSocket;  // empty: quotas, firewall rules and routes are applied here
  // Where route synchronisation reaches the edge proxy: its admin socket, else (outside
  // production) a volume holding that socket, else its admin URL.
  std::string caddyAdminSocket;
  std::string caddyAdminUrl = "http://127.0.0.1:2019";
  std::string caddyAdminVolume;
  // The address whose route names the public interface for the firewall rules.
  std::string firewallRouteProbe = "1.1.1.1";
  // The SSH sidecar image; a setting so a mirror or a pinned copy can stand in for it.
  std::string sshImage = "lscr.io/linuxserver/openssh-server:latest";
  // The image that runs the quota helper (it needs sh, stat and xfs_quota). Empty: the agent's
  // own image, found from the container the agent runs in.
  std::string quotaHelperImage;
};

// Returns the value of an environment variable, or nullptr when it is unset.
using EnvLookup = std::function<const char*(const char*)>;

// Empty variables count as unset. Throws qv::Error with the refusal text when AGENT_TOKEN is
// missing or (in production) weak, and for an AGENT_PORT that is not a port number.
AgentConfig loadConfig(const EnvLookup& getenv);

// Shorter than 24 characters, or one of the well-known placeholder values (any case).
bool isWeakToken(std::string_view token);

}  // namespace qv::agent
