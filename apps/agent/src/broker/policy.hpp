// The engine broker's policy: which engine requests an agent may make through the broker and
// what their bodies may hold. Everything here is a pure function, so the whole policy is tested
// without an engine; the server only forwards what these functions let through.
#pragma once

#include <boost/json.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::broker {

namespace json = boost::json;

struct Settings {
  std::string publicBindIp = "0.0.0.0";
  int portRangeStart = 30000;
  int portRangeEnd = 30999;
  std::string storageRoot;
  std::string publicSuffix;
  // The sidecar image that alone may start without "no-new-privileges" (its init raises them).
  std::string sshImage = "lscr.io/linuxserver/openssh-server:latest";
  // StorageOpt's size for every container; empty where the engine's storage cannot limit it.
  std::string containerStorageSize = "2G";
  std::string workloadNetwork = "quorvelin-workloads";  // the one shared network besides the projects'
  std::string edgeContainer;                            // the edge proxy; empty: none
};

// Why a request was refused: the path of the failing field ("HostConfig.Privileged", "query.name").
struct Refusal {
  std::string field;
};

template <class T>
using Checked = std::expected<T, Refusal>;

bool isProjectId(std::string_view s);
bool isManagedName(std::string_view s);
bool isNetworkName(std::string_view s);
bool isVolumeName(std::string_view s);
bool isObjectId(std::string_view s);
bool isLabelKey(std::string_view s);
bool isImageReference(std::string_view s);

// `name` as the engine reports it (a leading "/" is ignored) with the container's labels.
bool isManagedContainer(std::string_view name, const json::object& labels);

// JSON that both the broker and the engine read the same way: one document, no duplicate key in
// any object (the engine takes the last, a checker might take the first).
Checked<json::value> parseStrict(std::string_view text);

// A mount source the server must still check against the engine.
struct MountSource {
  std::string source;  // a volume name or an anonymous volume's identifier
  std::string target;
};

struct CreateRequest {
  std::string name;
  json::object body;  // what goes to the engine, defaults applied
  std::vector<MountSource> mounts;
};

// `queryName` is the `name` of the query, empty when absent (a helper name is made then).
Checked<CreateRequest> checkCreate(const json::value& body, std::string_view queryName,
                                   const Settings& settings);
Checked<json::object> checkExec(const json::value& body);
// A running container's new resource limits, within the creation schema's bounds; `MemorySwap`
// follows `Memory` as at creation.
Checked<json::object> checkUpdate(const json::value& body);

// A volume's inspection as the engine gives it: accepted as a project volume?
bool isProjectVolume(const json::object& inspect, std::string_view storageRoot);

enum class Op {
  Control,
  Ping,
  Info,
  SystemDf,
  ListContainers,
  CreateContainer,
  PullImage,
  InspectImage,
  ListVolumes,
  InspectVolume,
  DeleteVolume,
  ListNetworks,
  CreateNetwork,
  InspectNetwork,
  DeleteNetwork,
  Connect,
  Disconnect,
  ContainerInspect,
  ContainerDelete,
  ContainerStart,
  ContainerStop,
  ContainerRestart,
  ContainerUpdate,
  ContainerWait,
  ContainerRename,
  ContainerExec,
  ContainerLogs,
  ContainerStats,
  ArchiveGet,
  ArchivePut,
  ArchiveHead,
  ExecInspect,
  ExecStart,
  ExecResize,
};

struct Request {
  Op op;
  std::string object;                        // the container, exec, volume, network, image or operation
  std::map<std::string, std::string> query;  // checked parameters, decoded
  std::string engineTarget;                  // the target to send the engine, rebuilt from the checked parts
};

// `target` is the request target as received ("/v1.43/containers/json?all=1").
Checked<Request> classify(std::string_view method, std::string_view target, const Settings& settings);

// The engine's request body limit for an operation, in bytes.
std::size_t bodyLimit(Op op);

// A refused or failed request's reply: 403 for a refusal, 404 with the missing-resource text, and
// any other status with the generic text.
struct Reply {
  int status;
  std::string body;
};
Reply refusalReply();
Reply failureReply(int status);

// The log line of a failure that is not a 404: "Engine operation" with what failed where.
json::object failureLog(std::string_view method, std::string_view path, int status,
                        const std::vector<std::string>& fields);

}  // namespace qv::broker
