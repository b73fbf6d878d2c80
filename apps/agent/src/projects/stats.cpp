/*
 * Turns the engine's statistics JSON into flat usage figures. Both public readers look counters up
 * by key path, where a missing or mistyped field reads as zero instead of failing, then pass two
 * CPU readings to one percentage formula and share the memory and network sums. The stream reader
 * takes its earlier reading from the preceding document when the caller has one, while the
 * one-shot reader finds it in the same document. Nothing is kept between calls, so a streaming
 * caller must hold on to the last document itself.
 */
#include "projects/stats.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qv::agent {

namespace {

namespace json = boost::json;

// `object` turns null once a value is not an object, so a path that goes on past a scalar ends in
// nullptr, while a scalar at the last key is still returned. The result points into `root` and
// must not outlive it.
const json::value* at(const json::object& root, std::initializer_list<std::string_view> path) {
  const json::object* object = &root;
  const json::value* value = nullptr;
  for (auto key : path) {
    if (!object) return nullptr;
    auto it = object->find(key);
    if (it == object->end()) return nullptr;
    value = &it->value();
    object = value->if_object();
  }
  return value;
}

std::optional<double> numberAt(const json::object& root, std::initializer_list<std::string_view> path) {
  const json::value* v = at(root, path);
  if (!v || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

// Negative values and NaN fail the comparison and become 0; a fraction is dropped, so 1536.9 gives
// 1536.
std::int64_t bytes(double value) {
  return value > 0 ? std::int64_t(value) : 0;
}

struct CpuReading {
  double total = 0;
  double system = 0;
};

CpuReading cpuReading(const json::object* cpuStats) {
  if (!cpuStats) return {};
  return {numberAt(*cpuStats, {"cpu_usage", "total_usage"}).value_or(0),
          numberAt(*cpuStats, {"system_cpu_usage"}).value_or(0)};
}

const json::object* objectAt(const json::object& root, std::string_view key) {
  auto it = root.find(key);
  return it == root.end() ? nullptr : it->value().if_object();
}

double cpuPercent(const CpuReading& now, const CpuReading& before, double cpus) {
  // The negated test below also stops a NaN difference, and a zero one that would divide by zero,
  // as when the same document is passed twice.
  double systemDelta = now.system - before.system;
  // A counter that went back (the container restarted) is no negative load.
  if (!(systemDelta > 0) || now.total < before.total) return 0;
  // With total going from 200 to 300, system from 1000 to 1400 and 4 CPUs, this is 100 / 400 * 4 *
  // 100 = 100.0, one full core.
  return roundTenth((now.total - before.total) / systemDelta * cpus * 100.0);
}

// Zero stands for "not reported", which leaves the fallback to the caller: the stream tries the
// per-CPU list first, the one-shot reading goes straight to 1.
double onlineCpus(const json::object& doc) {
  return numberAt(doc, {"cpu_stats", "online_cpus"}).value_or(0);
}

// Online CPUs, else the length of the per-CPU list, else 1.
double streamCpuCount(const json::object& doc) {
  if (double n = onlineCpus(doc); n > 0) return n;
  const json::value* perCpu = at(doc, {"cpu_stats", "cpu_usage", "percpu_usage"});
  if (perCpu && perCpu->is_array() && !perCpu->get_array().empty()) return double(perCpu->get_array().size());
  return 1;
}

// Usage minus the reclaimable file cache: inactive_file, else cache, else nothing.
std::int64_t memoryUsed(const json::object& doc) {
  double usage = numberAt(doc, {"memory_stats", "usage"}).value_or(0);
  auto reclaimable = numberAt(doc, {"memory_stats", "stats", "inactive_file"});
  // The test is for presence, not size: an inactive_file of 0 still wins over cache. A cache
  // larger than the usage ends as 0 through bytes().
  if (!reclaimable) reclaimable = numberAt(doc, {"memory_stats", "stats", "cache"});
  return bytes(usage - reclaimable.value_or(0));
}

void networkTotals(const json::object& doc, std::int64_t& rx, std::int64_t& tx) {
  rx = tx = 0;
  const json::object* networks = objectAt(doc, "networks");
  if (!networks) return;
  for (const auto& [name, iface] : *networks) {
    if (!iface.is_object()) continue;
    rx += bytes(numberAt(iface.get_object(), {"rx_bytes"}).value_or(0));
    tx += bytes(numberAt(iface.get_object(), {"tx_bytes"}).value_or(0));
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 127 may be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

void blockTotals(const json::object& doc, std::int64_t& read, std::int64_t& write) {
  read = write = 0;
  const json::value* entries = at(doc, {"blkio_stats", "io_service_bytes_recursive"});
  if (!entries || !entries->is_array()) return;
  for (const auto& entry : entries->get_array()) {
    const json::object* e = entry.if_object();
    if (!e) continue;
    const json::value* op = at(*e, {"op"});
    if (!op || !op->is_string()) continue;
    std::string name = lower(op->get_string());
    std::int64_t value = bytes(numberAt(*e, {"value"}).value_or(0));
    // Lower-casing lets "Read" and "read" both count. Other operations, such as a "Total" entry,
    // match neither line and so are not added on top of their parts.
    if (name == "read") read += value;
    if (name == "write") write += value;
  }
}

}  // namespace

double roundTenth(double value) {
  // Halves go away from zero: 0.25 becomes 2.5, then 3, then 0.3.
  return std::round(value * 10.0) / 10.0;
}

json::object StatsSample::toJson() const {
  return {{"cpu", cpu},     {"memUsed", memUsed}, {"memLimit", memLimit}, {"netRx", netRx},
          {"netTx", netTx}, {"blkRead", blkRead}, {"blkWrite", blkWrite}, {"ts", ts}};
}

StatsSample statsSample(const json::object* previous, const json::object& current, std::int64_t nowMs) {
  StatsSample sample;
  // If the chosen earlier reading is absent it counts as zeros, and the percentage becomes the
  // average over the counters' whole life instead of the last interval.
  CpuReading before =
      previous ? cpuReading(objectAt(*previous, "cpu_stats")) : cpuReading(objectAt(current, "precpu_stats"));
  sample.cpu = cpuPercent(cpuReading(objectAt(current, "cpu_stats")), before, streamCpuCount(current));
  sample.memUsed = memoryUsed(current);
  sample.memLimit = bytes(numberAt(current, {"memory_stats", "limit"}).value_or(0));
  networkTotals(current, sample.netRx, sample.netTx);
  blockTotals(current, sample.blkRead, sample.blkWrite);
  sample.ts = nowMs;
  return sample;
}

OneShotUsage oneShotUsage(const json::object& stats) {
  OneShotUsage usage;
  double cpus = onlineCpus(stats);
  usage.cpu = cpuPercent(cpuReading(objectAt(stats, "cpu_stats")),
                         cpuReading(objectAt(stats, "precpu_stats")), cpus > 0 ? cpus : 1);
  usage.memUsed = memoryUsed(stats);
  usage.memLimit = bytes(numberAt(stats, {"memory_stats", "limit"}).value_or(0));
  networkTotals(stats, usage.netRx, usage.netTx);
  return usage;
}

}  // namespace qv::agent
