// The program's one client of the project agent on the workload port: every call first proves
// that the service there is our own agent, and only then sends the credential. Replies become a
// JSON value or one message written for the user.
#pragma once

#include "qv/async.hpp"
#include "qv/http_client.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::runtime {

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
}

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

  // For callers that make their own request after identityCheck (raw uploads, streams).
  std::string url(std::string_view path) const;
  std::string webSocketUrl(std::string_view path) const;
  const std::string& credential() const { return credential_; }
  std::uint16_t port() const { return port_; }
  const std::shared_ptr<http::HttpClient>& http() const { return client_; }

 private:
  std::shared_ptr<http::HttpClient> client_;
  std::string credential_;
  std::uint16_t port_;
  std::shared_ptr<detail::EnginePool> pool_;
};

// The message a failed reply becomes: its object's `error` string cut to 500 Unicode scalar
// values, else the generic one.
std::string engineFailureMessage(const boost::json::value& reply);

}  // namespace qv::runtime
