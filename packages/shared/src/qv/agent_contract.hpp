// The calls between the program and the project agent: the route of each, the bodies both sides
// write and read, and the names of their fields, each named here once. The agent registers the
// patterns; the program fills them. The wire format is fixed: stored specifications and the
// other edition depend on it, so nothing here may reorder or rename a field.
#pragma once

#include "qv/agent_protocol.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qv::agent_contract {

namespace route {
inline constexpr std::string_view kHealth = "/health";
inline constexpr std::string_view kIdentity = "/local/identity/{nonce}";
inline constexpr std::string_view kTransport = "/local/transport";
inline constexpr std::string_view kCatalog = "/local/catalog";
inline constexpr std::string_view kResolve = "/local/resolve";
inline constexpr std::string_view kProjects = "/projects";
inline constexpr std::string_view kProject = "/projects/{id}";
inline constexpr std::string_view kState = "/projects/{id}/state";
inline constexpr std::string_view kUsage = "/projects/{id}/usage";
inline constexpr std::string_view kStart = "/projects/{id}/start";
inline constexpr std::string_view kStop = "/projects/{id}/stop";
inline constexpr std::string_view kRestart = "/projects/{id}/restart";
inline constexpr std::string_view kGitDeploy = "/projects/{id}/git-deploy";
inline constexpr std::string_view kBackups = "/projects/{id}/backups";
inline constexpr std::string_view kBackup = "/projects/{id}/backups/{backupId}";
inline constexpr std::string_view kRestore = "/projects/{id}/backups/{backupId}/restore";
inline constexpr std::string_view kFileList = "/projects/{id}/files/list";
inline constexpr std::string_view kFileContent = "/projects/{id}/files/content";
inline constexpr std::string_view kMakeFolder = "/projects/{id}/files/mkdir";
inline constexpr std::string_view kCreateFile = "/projects/{id}/files/create";
inline constexpr std::string_view kDeleteFile = "/projects/{id}/files/delete";
inline constexpr std::string_view kImport = "/projects/{id}/import";
inline constexpr std::string_view kStream = "/ws/{scope}";
}  // namespace route

// The pattern with each "{name}" replaced by the next value, in order; values are put in as
// given, so they must be path-safe (identifiers, scopes).
std::string path(std::string_view pattern, std::initializer_list<std::string_view> values);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, space is "+", the rest %XX.
std::string formEncode(std::string_view text);
// The file routes' query: "?root=<root>&path=<path>", each value form-encoded.
std::string fileQuery(std::string_view root, std::string_view path);
// The import route's query: the target folder, and whether the files are emptied first.
std::string importQuery(std::string_view root, bool wipe);
// The stream routes' query.
std::string streamQuery(std::string_view token);

// The members of a project specification. The program passes the resolved specification through
// as it came and adds id, storageGb and ports; the agent reads them all.
namespace spec {
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kImage = "image";
inline constexpr std::string_view kPresetKey = "presetKey";
inline constexpr std::string_view kStartStopped = "startStopped";
inline constexpr std::string_view kTcpPorts = "tcpPorts";
inline constexpr std::string_view kUdpPorts = "udpPorts";
inline constexpr std::string_view kEnv = "env";
inline constexpr std::string_view kStorageGb = "storageGb";
inline constexpr std::string_view kHttpPort = "httpPort";
inline constexpr std::string_view kCpuLimit = "cpuLimit";
inline constexpr std::string_view kMemLimitMb = "memLimitMb";
inline constexpr std::string_view kVolumePath = "volumePath";
inline constexpr std::string_view kPorts = "ports";  // internal port (as text) -> public port
inline constexpr std::string_view kCommand = "command";
inline constexpr std::string_view kSecrets = "secrets";
inline constexpr std::string_view kOwnerOnly = "ownerOnly";  // read by the program only
inline constexpr std::string_view kGit = "git";              // sent to the git route, not with the spec
inline constexpr std::string_view kDefaultVolumePath = "/data";
}  // namespace spec

// POST /local/resolve: a template with the user's values, for the first free public port.
struct ResolveRequest {
  std::string key;
  boost::json::object values;  // name -> text, in the order given
  std::int64_t publicPort = 0;
  static constexpr std::string_view kKey = "key";
  static constexpr std::string_view kValues = "values";
  static constexpr std::string_view kPublicPort = "publicPort";
};
boost::json::value toJson(const ResolveRequest& request);

// POST /projects/{id}/backups and its reply.
struct BackupRequest {
  std::string backupId;
  std::int64_t maxBytes = 0;
  static constexpr std::string_view kBackupId = "backupId";
  static constexpr std::string_view kMaxBytes = "maxBytes";
};
boost::json::value toJson(const BackupRequest& request);

struct BackupReply {
  std::int64_t sizeBytes = 0;
  static constexpr std::string_view kSizeBytes = "sizeBytes";
};
boost::json::value toJson(const BackupReply& reply);
// nullopt when the reply carries no whole, non-negative size.
std::optional<BackupReply> backupReplyOf(const boost::json::value& reply);

// GET /local/transport.
struct TransportReply {
  std::string mode;
  static constexpr std::string_view kMode = "mode";
};
boost::json::value toJson(const TransportReply& reply);
// nullopt unless the reply is an object with a string mode.
std::optional<TransportReply> transportReplyOf(const boost::json::value& reply);

// A failed call's reply: {"error": <message>}.
inline constexpr std::string_view kError = "error";
// nullopt unless the reply is an object with a string error.
std::optional<std::string_view> errorOf(const boost::json::value& reply);

// The program's token for the engine's streams: HS256 over the claims project, sub, scope, iat
// and exp (iat + kStreamTokenSeconds), in that order, keyed with the agent credential.
inline constexpr std::int64_t kStreamTokenSeconds = 30;
std::string streamToken(std::string_view credential, std::string_view project, std::string_view user,
                        std::string_view scope, std::int64_t issuedAt);

}  // namespace qv::agent_contract
