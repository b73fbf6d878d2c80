// Minecraft Java server-list ping: asks a server for its player count the way the game's
// multiplayer screen does.
#pragma once

#include "qv/async.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::agent::presets {

struct PingResult {
  std::int64_t online = 0;
  std::int64_t max = 0;
  std::vector<std::string> names;  // at most kMaxPlayerNames
  std::string version;
};

inline constexpr std::size_t kMaxPlayerNames = 12;

// Throws qv::Error (status 503): "ping timed out", "connection closed", "unexpected packet",
// "malformed response", "invalid status JSON", or the socket error's text.
awaitable<PingResult> mcPing(std::string host, std::uint16_t port,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

// {online, max, names}
boost::json::object playersJson(const PingResult& result);

// The handshake (next state: status) followed by the empty status request, each length-prefixed.
std::string statusRequest(std::string_view host, std::uint16_t port);
// Reads the status document; throws "invalid status JSON".
PingResult parseStatus(std::string_view json);

}  // namespace qv::agent::presets
