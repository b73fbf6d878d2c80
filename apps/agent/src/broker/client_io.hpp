// Writing the broker's replies on a client's connection, whole or streamed as chunks.
#pragma once

#include "qv/async.hpp"

#include <boost/asio/local/stream_protocol.hpp>

#include <string>
#include <vector>

namespace qv::broker {

using Local = asio::local::stream_protocol;

awaitable<bool> writeRaw(Local::socket& socket, std::string bytes);
// A whole reply with a JSON (or empty) body.
awaitable<bool> writeWhole(Local::socket& socket, unsigned status, std::string_view body,
                           std::string_view contentType = "application/json",
                           const std::vector<std::pair<std::string, std::string>>& extra = {});
// The header of a chunked reply; then writeChunk for each piece and writeChunk("") at the end.
awaitable<bool> writeChunkedHead(Local::socket& socket, unsigned status, std::string_view contentType);
awaitable<bool> writeChunk(Local::socket& socket, std::string_view data);

}  // namespace qv::broker
