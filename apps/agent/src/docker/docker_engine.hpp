// Private to the Docker client: the Docker implementation over the engine's Unix socket. Its
// operations are split over docker_client.cpp (engine, images, containers), docker_exec.cpp
// (exec, logs, stats, archives), docker_resources.cpp (volumes, disk usage, networks) and
// docker_request.cpp (paths, error replies and the exchange every call shares).
#pragma once

#include "docker/call_limits.hpp"
#include "docker/docker.hpp"
#include "qv/http_stream.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::agent::docker::detail {

namespace bhttp = boost::beast::http;
using Conn = http::StreamConnection;
using Limit = std::chrono::milliseconds;

// "?k=v&..." with percent-encoded values; empty when nothing was added.
class Query {
 public:
  Query& add(std::string_view key, std::string_view value);
  Query& add(std::string_view key, long long value);
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

std::string percentEncode(std::string_view text);

// Path segments from names the caller passes: anything that could climb or split the path
// ("/", ".", "..") is refused with a 400, the rest is percent-encoded.
std::string objectSegment(std::string_view name, std::string_view what);
// An image reference keeps its "/" separators; each part is checked like a segment.
std::string imagePath(std::string_view reference);

// The engine's {"message": ...} reply as an EngineError carrying its status.
EngineError engineErrorOf(unsigned status, std::string_view body);
[[noreturn]] void throwEngineError(unsigned status, std::string_view body);
// Reads an error reply's body into the EngineError it is.
awaitable<EngineError> errorFromReply(std::shared_ptr<Conn> conn);
awaitable<void> failFromReply(std::shared_ptr<Conn> conn);

struct Reply {
  unsigned status = 0;
  std::string body;
};

// "filters" for the engine's list calls: every label filter must hold.
std::string labelFilters(const std::vector<std::string>& labels);
json::value parseReply(const std::string& body);
json::object replyObject(const std::string& body);

// The API version is the engine's own newest (its `/version` ApiVersion), never below what the
// engine accepts nor below kOldestMinor; kFallbackMinor when the engine does not say.
inline constexpr int kOldestMinor = 25;
inline constexpr int kFallbackMinor = 41;
int agreedMinor(const json::object& version);

class Engine final : public Docker {
 public:
  Engine(std::string socketPath, CallLimits limits) : socketPath_(std::move(socketPath)), limits_(limits) {}

  awaitable<json::object> info() override;
  awaitable<void> ping() override;
  awaitable<int> apiMinor() override;
  awaitable<void> pull(std::string image) override;
  awaitable<Answer<json::object>> tryInspectImage(std::string image) override;

  awaitable<std::string> createContainer(std::string name, json::object config) override;
  awaitable<Answer<json::object>> tryInspectContainer(std::string id) override;
  awaitable<json::array> listContainers(std::vector<std::string> labelFilters) override;
  awaitable<bool> start(std::string id) override;
  awaitable<Answer<bool>> tryStop(std::string id, int graceSeconds) override;
  awaitable<void> restart(std::string id, int graceSeconds) override;
  awaitable<void> rename(std::string id, std::string newName) override;
  awaitable<Answer<void>> tryRemove(std::string id) override;
  awaitable<int> wait(std::string id) override;
  awaitable<void> update(std::string id, json::object resources) override;

  awaitable<ExecResult> exec(std::string id, ExecOptions options, std::optional<std::string> input) override;
  awaitable<std::unique_ptr<ExecSession>> execAttached(std::string id, ExecOptions options,
                                                       std::string* execId) override;
  awaitable<void> resizeExec(std::string execId, int cols, int rows) override;
  awaitable<json::object> inspectExec(std::string execId) override;

  awaitable<std::unique_ptr<ByteSource>> logs(std::string id, bool follow, int tail) override;
  awaitable<std::unique_ptr<ByteSource>> stats(std::string id) override;
  awaitable<json::object> statsOnce(std::string id) override;

  awaitable<Answer<std::unique_ptr<ByteSource>>> tryGetArchive(std::string id, std::string path) override;
  awaitable<void> putArchive(std::string id, std::string path, ByteSource& tar) override;

  awaitable<json::object> createVolume(json::object body) override;
  awaitable<Answer<json::object>> tryInspectVolume(std::string name) override;
  awaitable<json::array> listVolumes(std::vector<std::string> labelFilters) override;
  awaitable<Answer<void>> tryRemoveVolume(std::string name, bool force) override;
  awaitable<json::object> diskUsage() override;

  awaitable<std::string> createNetwork(json::object body) override;
  awaitable<Answer<json::object>> tryInspectNetwork(std::string name) override;
  awaitable<json::array> listNetworks(std::vector<std::string> labelFilters) override;
  awaitable<Answer<void>> tryRemoveNetwork(std::string name) override;
  awaitable<Answer<void>> tryConnect(std::string network, std::string container,
                                     json::object endpoint) override;
  awaitable<Answer<void>> tryDisconnect(std::string network, std::string container, bool force) override;

 private:
  // "/v1.NN" + path: the API version agreed with the engine on first use.
  awaitable<std::string> versioned(std::string path);
  // Connects, sends and reads the answer's header within the stream-start limit; an error status
  // is the refusal. What follows the header is not limited.
  awaitable<Answer<std::shared_ptr<Conn>>> attemptOpen(bhttp::verb method, std::string path,
                                                       std::optional<json::value> body = std::nullopt,
                                                       bool upgrade = false);
  // As attemptOpen, an error status thrown as EngineError.
  awaitable<std::shared_ptr<Conn>> open(bhttp::verb method, std::string path,
                                        std::optional<json::value> body = std::nullopt, bool upgrade = false);
  // A whole exchange within `limit`; statuses from 400 up are the refusal.
  awaitable<Answer<Reply>> attempt(Limit limit, bhttp::verb method, std::string path,
                                   std::optional<json::value> body = std::nullopt);
  awaitable<Answer<Reply>> exchange(bhttp::verb method, std::string path, std::optional<json::value> body);
  awaitable<Answer<json::object>> attemptObject(Limit limit, bhttp::verb method, std::string path,
                                                std::optional<json::value> body = std::nullopt);
  // As attempt and attemptObject, statuses from 400 up thrown as EngineError.
  awaitable<Reply> call(Limit limit, bhttp::verb method, std::string path,
                        std::optional<json::value> body = std::nullopt);
  awaitable<json::object> callObject(Limit limit, bhttp::verb method, std::string path,
                                     std::optional<json::value> body = std::nullopt);
  http::StreamOptions streamOptions() const;
  Limit stopLimit(int graceSeconds) const {
    return std::chrono::seconds(std::max(graceSeconds, 0)) + limits_.stopMargin;
  }
  awaitable<void> followPull(std::string path);
  awaitable<std::string> createExec(std::string id, ExecOptions options, bool attachStdin);
  awaitable<int> exitCodeOf(std::string execId);
  awaitable<int> pollExitCode(std::string execId);

  std::string socketPath_;
  CallLimits limits_;
  std::mutex versionMutex_;
  int minor_ = 0;
};

}  // namespace qv::agent::docker::detail
