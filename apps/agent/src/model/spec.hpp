// A project as the program describes it, and the other request bodies of the project routes:
// parsed and checked once where they enter, so the engine works with typed values only.
// Every failure is a qv::Error with status 400 ("invalid body: <field> <problem>", or the
// fixed texts of the identifier and secret-name checks).
#pragma once

#include "qv/agent_contract.hpp"

#include <boost/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::agent {

using SecretMap = std::map<std::string, std::string>;

struct ProjectSpec {
  std::string id;
  std::string image;
  std::optional<std::string> presetKey;
  bool startStopped = false;
  std::vector<int> tcpPorts;
  std::map<std::string, std::string> env;
  int storageGb = 10;
  std::optional<int> httpPort;
  double cpuLimit = 1;
  int memLimitMb = 512;
  std::string volumePath{agent_contract::spec::kDefaultVolumePath};
  std::map<int, int> ports;  // internal port -> public host port
  std::vector<int> udpPorts;
  std::optional<std::vector<std::string>> command;
  SecretMap secrets;

  bool hasSecrets() const { return !secrets.empty(); }
  std::string preset() const { return presetKey.value_or(""); }
};

struct SshEnableRequest {
  std::string publicKey;
  int port = 0;
};

ProjectSpec parseProjectSpec(const boost::json::value& body);
SshEnableRequest parseSshEnableRequest(const boost::json::value& body);

// Names derived from a project identifier ("<id>-stage-<16 hex>" the longest) must fit the
// 150 characters of an engine name, so identifiers stop 23 characters short of that.
inline constexpr std::size_t kProjectKeyMax = 150;
inline constexpr std::size_t kProjectIdMax =
    kProjectKeyMax - std::string_view("-stage-0123456789abcdef").size();

// ASCII letters, digits and "-", 1 to kProjectIdMax characters.
bool isProjectId(std::string_view id);
// Throws qv::Error("Invalid project ID", 400) unless isProjectId.
void checkProjectId(std::string_view id);
// A project identifier or a name derived from one (volume and secret-cache keys such as
// "<id>-undo"): the same characters, 1 to kProjectKeyMax of them.
bool isProjectKey(std::string_view key);
// Throws qv::Error("Invalid project ID", 400) unless isProjectKey.
void checkProjectKey(std::string_view key);
// An ASCII letter or "_", then letters, digits or "_".
bool isEnvName(std::string_view name);
// Throws qv::Error("Invalid environment variable name.", 400) for the first bad name.
void checkSecretNames(const SecretMap& secrets);

}  // namespace qv::agent
