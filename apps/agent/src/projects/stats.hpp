// Figures computed from the engine's statistics documents: the samples of the stats stream and
// the one-shot CPU, memory and network readings behind the usage and host figures.
#pragma once

#include <boost/json.hpp>

#include <cstdint>

namespace qv::agent {

struct StatsSample {
  double cpu = 0;  // percent, 100 = one full core, one decimal
  std::int64_t memUsed = 0;
  std::int64_t memLimit = 0;
  std::int64_t netRx = 0;
  std::int64_t netTx = 0;
  std::int64_t blkRead = 0;
  std::int64_t blkWrite = 0;
  std::int64_t ts = 0;  // milliseconds since the epoch

  boost::json::object toJson() const;
};

// One message of the stats stream. The previous CPU reading is `previous`'s cpu_stats, or,
// for the first document (nullptr), the engine's own precpu_stats of `current`.
StatsSample statsSample(const boost::json::object* previous, const boost::json::object& current,
                        std::int64_t nowMs);

// A one-shot sample (stream=false), which carries its previous reading in precpu_stats.
struct OneShotUsage {
  double cpu = 0;  // percent of one core, one decimal
  std::int64_t memUsed = 0;
  std::int64_t memLimit = 0;
  std::int64_t netRx = 0;
  std::int64_t netTx = 0;
};
OneShotUsage oneShotUsage(const boost::json::object& stats);

// Rounded to one decimal.
double roundTenth(double value);

}  // namespace qv::agent
