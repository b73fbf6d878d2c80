// The program's one client of the project agent on the workload port: every call first proves
// that the service there is our own agent, and only then sends the credential. Replies become a
// JSON value or one message written for the user.
#pragma once

#include "qv/agent_contract.hpp"
#include "qv/async.hpp"
#include "qv/byte_source.hpp"
#include "qv/http_client.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::engine {

inline constexpr std::uint16_t kEnginePort = 18742;
inline constexpr std::chrono::seconds kIdentityLimit{3};
inline constexpr std::chrono::seconds kRequestLimit{600};
inline constexpr std::size_t kEngineMessageChars = 500;

inline constexpr std::string_view kEngineOffline = "Workload engine is offline.";
inline constexpr std::string_view kForeignService = "A different service is using the workload port.";
inline constexpr std::string_view kRequestOffline =
    "The workload engine is offline. Open Machine to resume installation.";
inline constexpr std::string_view kInvalidReply = "The workload engine returned an invalid reply";
inline constexpr std::string_view kOperationFailed = "Workload operation failed";
inline constexpr std::string_view kRequestTooLong = "This request is too long for the workload engine.";

using Verb = boost::beast::http::verb;

namespace detail {
class EnginePool;
struct Reply;
struct Payload;
}  // namespace detail

// A raw upload whose body streams through as it arrives.
struct EngineUpload {
  std::optional<std::uint64_t> length;  // sent as Content-Length when known, else chunked
};

class EngineClient {
 public:
  // `port` is the workload port; tests point the client at a stand-in.
  EngineClient(std::shared_ptr<http::HttpClient> client, std::string credential,
               std::uint16_t port = kEnginePort);

  // Succeeds when the service on the workload port proves it holds the credential, for a fresh
  // nonce; throws Error with the user-facing message otherwise. No credential is sent. Calls
  // reuse a few kept-alive connections for the proof and the call; each call still asks for a
  // fresh proof first.
  awaitable<void> identityCheck() const;

  // identityCheck, then the call with the bearer credential; the reply's JSON value, or Error.
  awaitable<boost::json::value> request(Verb method, std::string path,
                                        std::optional<boost::json::value> body = std::nullopt) const;

  // The agent's calls, each an identityCheck and one request; Error as request() throws it.
  awaitable<boost::json::array> catalog() const;  // kInvalidReply unless a list
  awaitable<std::string> transport() const;       // "none" when the reply names no mode
  awaitable<boost::json::object> resolve(const agent_contract::ResolveRequest& request) const;
  awaitable<void> createProject(boost::json::value spec) const;
  awaitable<void> gitDeploy(const std::string& project, boost::json::value git) const;
  awaitable<void> deleteProject(const std::string& project) const;
  // "start", "stop" or "restart".
  awaitable<void> lifecycle(const std::string& project, std::string_view action) const;
  awaitable<boost::json::value> state(const std::string& project) const;
  awaitable<boost::json::value> usage(const std::string& project) const;
  awaitable<boost::json::value> listFiles(const std::string& project, std::string_view root,
                                          std::string_view path) const;
  awaitable<boost::json::value> readFile(const std::string& project, std::string_view root,
                                         std::string_view path) const;
  // The file's new content as raw text, no time limit; whether the agent took it. kRequestOffline
  // when it cannot be reached.
  awaitable<bool> writeFile(const std::string& project, std::string_view root, std::string_view path,
                            std::string content) const;
  // route::kMakeFolder, kCreateFile or kDeleteFile.
  awaitable<void> fileAction(std::string_view route, const std::string& project, std::string_view root,
                             std::string_view path) const;
  // The size of the finished backup, when the agent says it.
  awaitable<std::optional<std::int64_t>> backup(const std::string& project,
                                                const agent_contract::BackupRequest& request) const;
  awaitable<void> restoreBackup(const std::string& project, const std::string& backupId) const;
  awaitable<void> deleteBackup(const std::string& project, const std::string& backupId) const;

  // A zip into the project's folder `root` (emptied first when `wipe`), streamed from `body` on a
  // connection of its own, so a large archive costs one piece of memory rather than the whole
  // body. No time limit: the body may be large and slow. Error with the agent's message when it
  // refuses, kRequestOffline when it cannot be reached or drops the connection without a reply,
  // and the source's own Error when it fails (the agent then sees a body cut short).
  awaitable<void> importZip(const std::string& project, std::string_view root, bool wipe, EngineUpload upload,
                            ByteSource& body) const;

  // The engine's stream token for a user of a project, issued at `issuedAt` (seconds).
  std::string streamToken(std::string_view project, std::string_view user, std::string_view scope,
                          std::int64_t issuedAt) const;
  // The engine's stream `scope` for a token of streamToken(); Error when it refuses or fails.
  awaitable<std::unique_ptr<http::WebSocketClient>> openStream(std::string_view scope, std::string_view token,
                                                               std::size_t maxMessage,
                                                               std::chrono::milliseconds limit) const;

 private:
  // The call after a fresh proof, with the body when one is given; the reply whatever its status.
  awaitable<detail::Reply> send(Verb method, std::string path, const detail::Payload* payload) const;

  std::shared_ptr<http::HttpClient> client_;
  std::string credential_;
  std::uint16_t port_;
  std::shared_ptr<detail::EnginePool> pool_;
};

// The message a failed reply becomes: its object's `error` string cut to 500 Unicode scalar
// values, else the generic one.
std::string engineFailureMessage(const boost::json::value& reply);

}  // namespace qv::engine
