// The broker's answer to each checked request: the engine calls it takes and what it passes on.
#pragma once

#include "broker/broker.hpp"
#include "broker/client_io.hpp"
#include "broker/engine_link.hpp"

#include <boost/beast/http.hpp>

namespace qv::agent::storage {
class Storage;
}

namespace qv::broker {

// A request the policy refuses on what the engine holds (an unmanaged container, a foreign volume).
struct Refused {
  std::string field;
};

struct Context {
  BrokerConfig config;
  EngineLink engine;
  std::shared_ptr<agent::storage::Storage> storage;   // quota-backed project volumes
  std::shared_ptr<agent::node::NodeOperations> node;  // firewall rules and edge routes
};

struct Incoming {
  const Request& request;
  boost::beast::http::verb method;
  std::string body;
  bool upgrade = false;
  std::size_t skip = 0;          // the upgrade's content bytes, skipped
  ByteSource* upload = nullptr;  // an archive's body, passed on as it arrives
};

// Answers `in` on `socket`; false when the connection cannot carry another request.
awaitable<bool> handle(Context& ctx, Local::socket& socket, boost::beast::flat_buffer& buffer, Incoming in);

}  // namespace qv::broker
