// The broker's calls to the engine socket.
#pragma once

#include "broker/policy.hpp"

#include "qv/async.hpp"
#include "qv/http_stream.hpp"

#include <boost/asio/local/stream_protocol.hpp>

namespace qv::broker {

using Local = asio::local::stream_protocol;

struct EngineReply {
  unsigned status = 0;
  std::string body;
};

class EngineLink {
 public:
  explicit EngineLink(std::string socket);

  // A whole call, on a kept-alive connection when one is idle; transport failures throw Error
  // with status 502.
  awaitable<EngineReply> call(boost::beast::http::verb method, std::string target,
                              std::optional<std::string> body = std::nullopt);
  // A call whose reply the caller streams on.
  awaitable<std::shared_ptr<http::StreamConnection>> open(http::StreamRequest request);
  // The parsed JSON of a 2xx reply; nullopt for a 404; Error with the engine's status otherwise.
  awaitable<std::optional<json::value>> inspect(std::string target);

 private:
  struct Idle;
  struct Kept;
  using Socket = std::shared_ptr<Kept>;
  Socket takeIdle();
  void keep(Socket socket);
  awaitable<Socket> connect();

  std::string socket_;
  std::shared_ptr<Idle> idle_;
};

}  // namespace qv::broker
