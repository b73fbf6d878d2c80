// Live project streams: the dashboard's WebSocket route that proves a session, checks access to
// the project, mints a stream token and relays the engine's terminal, log or statistics stream.
// Statistics are fetched once per project and fanned out to every viewer.
#pragma once

#include "qv/http_server.hpp"

#include <chrono>
#include <memory>

namespace qv::store {
class Database;
}
namespace qv::engine {
class EngineClient;
}

namespace qv::stream {

inline constexpr std::chrono::seconds kRecheckPeriod{15};
// A statistics upstream without viewers ends after this: a reloaded page finds it still open.
inline constexpr std::chrono::seconds kStatsGrace{5};

class StatsRegistry;

// The program-wide state of the streams, shared by every browser socket and upstream task.
class Hub {
 public:
  Hub(std::shared_ptr<store::Database> db, std::shared_ptr<const engine::EngineClient> engine,
      std::chrono::steady_clock::duration recheck = kRecheckPeriod,
      std::chrono::steady_clock::duration statsGrace = kStatsGrace);

  store::Database& db() const { return *db_; }
  const engine::EngineClient& engine() const { return *engine_; }
  std::chrono::steady_clock::duration recheckPeriod() const { return recheck_; }
  std::chrono::steady_clock::duration statsGrace() const { return statsGrace_; }
  StatsRegistry& stats() { return *stats_; }

 private:
  std::shared_ptr<store::Database> db_;
  std::shared_ptr<const engine::EngineClient> engine_;
  std::chrono::steady_clock::duration recheck_;
  std::chrono::steady_clock::duration statsGrace_;
  std::shared_ptr<StatsRegistry> stats_;
};

// Registers the WebSocket route GET /api/stream/{id}/{scope}.
void addRoutes(http::Router& router, std::shared_ptr<Hub> hub);

}  // namespace qv::stream
