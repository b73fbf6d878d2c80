// The broker's calls to the engine socket.
#pragma once

#include "broker/policy.hpp"

#include "qv/async.hpp"
#include "qv/http_stream.hpp"

namespace qv::broker {

struct EngineReply {
  unsigned status = 0;
  std::string body;
};

class EngineLink {
 public:
  explicit EngineLink(std::string socket) : socket_(std::move(socket)) {}

  // A whole call; transport failures throw Error with status 502.
  awaitable<EngineReply> call(boost::beast::http::verb method, std::string target,
                              std::optional<std::string> body = std::nullopt);
  // A call whose reply the caller streams on.
  awaitable<std::shared_ptr<http::StreamConnection>> open(http::StreamRequest request);
  // The parsed JSON of a 2xx reply; nullopt for a 404; Error with the engine's status otherwise.
  awaitable<std::optional<json::value>> inspect(std::string target);

 private:
  std::string socket_;
};

}  // namespace qv::broker
