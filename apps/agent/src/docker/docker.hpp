// The container engine as the agent sees it: the Docker Engine HTTP API over its Unix socket.
// Replies are the engine's own JSON; callers read the fields they rely on. Tests use the real
// engine, so this is the one seam where a stand-in can be put for unit tests.
#pragma once

#include "qv/async.hpp"
#include "qv/byte_source.hpp"
#include "qv/error.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace qv::agent::docker {

namespace json = boost::json;

// A failure answered by the engine: carries its HTTP status (404 missing, 409 conflict, ...)
// and its message.
class EngineError : public Error {
 public:
  EngineError(std::string message, int status) : Error(std::move(message), status) {}
};

// An exec started attached: output is the engine's stream (raw with a terminal, else
// demultiplexed to one feed); input goes to the process's standard input.
class ExecSession : public ByteSource {
 public:
  virtual awaitable<void> write(std::string_view bytes) = 0;
  // Half-closes standard input so the process sees end of file.
  virtual awaitable<void> closeInput() = 0;
};

// What the engine answered to a call whose refusal a caller may expect (a missing object, one
// already so): the result, or the refusal with its status. Transport failures and time limits
// still throw.
template <class T>
using Answer = std::expected<T, EngineError>;

// The result, or the refusal thrown as the EngineError it is.
template <class T>
T orThrow(Answer<T> answer) {
  if (!answer) throw std::move(answer.error());
  if constexpr (!std::is_void_v<T>) return std::move(*answer);
}

struct ExecOptions {
  std::vector<std::string> cmd;
  std::vector<std::string> env;  // "NAME=value"
  std::string user;              // empty: the image's user
  std::string workingDir;
  bool tty = false;
  bool attachStdin = false;
};

struct ExecResult {
  int exitCode = 0;
  std::string out;  // standard output (with a terminal: everything)
  std::string err;
};

class Docker {
 public:
  virtual ~Docker() = default;

  virtual awaitable<json::object> info() = 0;
  // The engine's /_ping within a short limit; throws when it does not answer.
  virtual awaitable<void> ping() = 0;
  // The minor number of the engine API version in use (1.<minor>), agreed on first use.
  virtual awaitable<int> apiMinor() = 0;

  // Pulls `image` (a reference with or without tag) and follows the progress stream to its end;
  // an error entry in the stream is thrown as EngineError 500 with its message.
  virtual awaitable<void> pull(std::string image) = 0;
  virtual awaitable<Answer<json::object>> tryInspectImage(std::string image) = 0;

  // `config` is the engine's container-create body; returns the new Id.
  virtual awaitable<std::string> createContainer(std::string name, json::object config) = 0;
  virtual awaitable<Answer<json::object>> tryInspectContainer(std::string id) = 0;
  // Containers (running or not) matching every "key=value" or "key" label filter.
  virtual awaitable<json::array> listContainers(std::vector<std::string> labelFilters) = 0;
  // start/stop return false when the engine answered 304 (already so).
  virtual awaitable<bool> start(std::string id) = 0;
  virtual awaitable<Answer<bool>> tryStop(std::string id, int graceSeconds) = 0;
  virtual awaitable<void> restart(std::string id, int graceSeconds) = 0;
  virtual awaitable<void> rename(std::string id, std::string newName) = 0;
  // Forced, with anonymous volumes.
  virtual awaitable<Answer<void>> tryRemove(std::string id) = 0;
  // Waits until the container stops; its exit code.
  virtual awaitable<int> wait(std::string id) = 0;
  virtual awaitable<void> update(std::string id, json::object resources) = 0;

  // Runs a command to its end and collects its output.
  virtual awaitable<ExecResult> exec(std::string id, ExecOptions options,
                                     std::optional<std::string> input = std::nullopt) = 0;
  // Starts an exec attached; `execId` (out) names it for resize and inspection.
  virtual awaitable<std::unique_ptr<ExecSession>> execAttached(std::string id, ExecOptions options,
                                                               std::string* execId) = 0;
  virtual awaitable<void> resizeExec(std::string execId, int cols, int rows) = 0;
  virtual awaitable<json::object> inspectExec(std::string execId) = 0;

  // Standard output and error demultiplexed into one feed; `tail` lines first.
  virtual awaitable<std::unique_ptr<ByteSource>> logs(std::string id, bool follow, int tail) = 0;
  // The raw stats stream: one JSON document per line.
  virtual awaitable<std::unique_ptr<ByteSource>> stats(std::string id) = 0;
  // One stats sample (stream=false).
  virtual awaitable<json::object> statsOnce(std::string id) = 0;

  // Tar streams of a path inside a container.
  virtual awaitable<Answer<std::unique_ptr<ByteSource>>> tryGetArchive(std::string id, std::string path) = 0;
  virtual awaitable<void> putArchive(std::string id, std::string path, ByteSource& tar) = 0;

  // `body` is the engine's volume-create body (Name, Driver, DriverOpts, Labels).
  virtual awaitable<json::object> createVolume(json::object body) = 0;
  virtual awaitable<Answer<json::object>> tryInspectVolume(std::string name) = 0;
  virtual awaitable<json::array> listVolumes(std::vector<std::string> labelFilters) = 0;
  virtual awaitable<Answer<void>> tryRemoveVolume(std::string name, bool force) = 0;
  virtual awaitable<json::object> diskUsage() = 0;

  // `body` is the engine's network-create body (Name, Driver, Labels, ...).
  virtual awaitable<std::string> createNetwork(json::object body) = 0;
  virtual awaitable<Answer<json::object>> tryInspectNetwork(std::string name) = 0;
  virtual awaitable<json::array> listNetworks(std::vector<std::string> labelFilters) = 0;
  virtual awaitable<Answer<void>> tryRemoveNetwork(std::string name) = 0;
  // `endpoint` is the EndpointConfig body (aliases); empty for none.
  virtual awaitable<Answer<void>> tryConnect(std::string network, std::string container,
                                             json::object endpoint) = 0;
  virtual awaitable<Answer<void>> tryDisconnect(std::string network, std::string container, bool force) = 0;

  // The calls above for callers to whom any refusal is a failure: it is thrown.
  awaitable<json::object> inspectImage(std::string image);
  awaitable<json::object> inspectContainer(std::string id);
  awaitable<bool> stop(std::string id, int graceSeconds);
  awaitable<void> remove(std::string id);
  awaitable<std::unique_ptr<ByteSource>> getArchive(std::string id, std::string path);
  awaitable<json::object> inspectVolume(std::string name);
  awaitable<void> removeVolume(std::string name, bool force);
  awaitable<json::object> inspectNetwork(std::string name);
  awaitable<void> removeNetwork(std::string name);
  awaitable<void> connect(std::string network, std::string container, json::object endpoint = {});
  awaitable<void> disconnect(std::string network, std::string container, bool force);
};

// The engine at `socketPath`; empty means the engine's default local socket.
std::shared_ptr<Docker> connectDocker(std::string socketPath);

}  // namespace qv::agent::docker
