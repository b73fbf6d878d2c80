// A raw upload to the agent whose body streams through as it arrives: a connection of its own,
// the identity check first, the body copied piece by piece, so a large archive costs the
// program one piece of memory rather than the whole body.
#pragma once

#include "qv/http_client.hpp"
#include "qv/http_stream.hpp"
#include "runtime/engine_client.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qv::runtime {

struct EngineUpload {
  Verb method = Verb::post;
  std::string path;  // and query
  std::string contentType;
  std::optional<std::uint64_t> length;  // sent as Content-Length when known, else chunked
};

// The agent's reply whatever its status; Error with kRequestOffline when the agent cannot be
// reached or drops the connection without a reply, and the source's own Error when it fails
// (the agent then sees a body cut short). No time limit: the body may be large and slow.
awaitable<http::ClientResponse> uploadToEngine(const EngineClient& engine, EngineUpload upload,
                                               ByteSource& body);

}  // namespace qv::runtime
