/*
 * Checks how a container stats document from the engine becomes the agent's figures. Each test
 * feeds a literal or lightly edited JSON document to statsSample or oneShotUsage and compares CPU
 * percent, memory, network and block totals with values worked out by hand. CPU load is a ratio of
 * two deltas, so the tests vary where the earlier reading comes from and how the number of CPUs is
 * found.
 */
#include "projects/stats.hpp"

#include <gtest/gtest.h>

namespace qv::agent {
namespace {

namespace json = boost::json;

// A document as the engine streams it (cgroup v2 field names).
const char* kDocument = R"({
  "cpu_stats": {"cpu_usage": {"total_usage": 3000000000, "percpu_usage": [1, 2]},
                "system_cpu_usage": 40000000000, "online_cpus": 4},
  "precpu_stats": {"cpu_usage": {"total_usage": 2000000000}, "system_cpu_usage": 30000000000},
  "memory_stats": {"usage": 500000000, "limit": 1073741824, "stats": {"inactive_file": 100000000, "cache": 7}},
  "networks": {"eth0": {"rx_bytes": 1000, "tx_bytes": 2000}, "eth1": {"rx_bytes": 5, "tx_bytes": 6}},
  "blkio_stats": {"io_service_bytes_recursive": [
    {"major": 8, "minor": 0, "op": "read", "value": 4096},
    {"major": 8, "minor": 16, "op": "Read", "value": 100},
    {"major": 8, "minor": 0, "op": "write", "value": 8192},
    {"major": 8, "minor": 0, "op": "Total", "value": 99999}]}
})";

// Parses the text anew on each call, so a test may edit its copy without affecting the others.
json::object document() {
  return json::parse(kDocument).as_object();
}

TEST(StatsSampleTest, ComputesEveryFigureFromOneDocument) {
  // With a null previous document the earlier reading comes from precpu_stats in the same
  // document.
  StatsSample s = statsSample(nullptr, document(), 1700000000123);
  // (3e9 - 2e9) / (40e9 - 30e9) * 4 cores * 100
  EXPECT_DOUBLE_EQ(s.cpu, 40.0);
  EXPECT_EQ(s.memUsed, 400000000) << "usage minus inactive_file, not cache";
  EXPECT_EQ(s.memLimit, 1073741824);
  EXPECT_EQ(s.netRx, 1005);
  EXPECT_EQ(s.netTx, 2006);
  // 4096 + 100 = 4196; the "Total" row counts towards neither direction.
  EXPECT_EQ(s.blkRead, 4196) << "ops compared in lower case, summed over devices";
  EXPECT_EQ(s.blkWrite, 8192);
  EXPECT_EQ(s.ts, 1700000000123);
  // Comparing the text also pins the key order; Boost.JSON writes the double 40.0 as 4E1.
  EXPECT_EQ(json::serialize(s.toJson()),
            R"({"cpu":4E1,"memUsed":400000000,"memLimit":1073741824,"netRx":1005,"netTx":2006,)"
            R"("blkRead":4196,"blkWrite":8192,"ts":1700000000123})");
}

TEST(StatsSampleTest, ThePreviousDocumentReplacesTheEnginesPreviousReading) {
  json::object previous = document();
  previous["cpu_stats"].as_object()["cpu_usage"].as_object()["total_usage"] = 2900000000;
  previous["cpu_stats"].as_object()["system_cpu_usage"] = 39000000000;
  StatsSample s = statsSample(&previous, document(), 0);
  EXPECT_DOUBLE_EQ(s.cpu, 40.0) << "0.1e9 / 1e9 * 4 * 100";
  // This reading tells the two sources apart: the delta is now 1000 over 1e9, while the document's
  // own precpu_stats would still give 40.
  previous["cpu_stats"].as_object()["cpu_usage"].as_object()["total_usage"] = 2999999000;
  EXPECT_DOUBLE_EQ(statsSample(&previous, document(), 0).cpu, 0.0) << "0.0004 rounds to one decimal";
}

TEST(StatsSampleTest, MissingAndOddFields) {
  struct Case {
    const char* name;
    const char* doc;
    double cpu;
    std::int64_t memUsed;
    std::int64_t memLimit;
  };
  // CPU figures follow delta / system delta * CPUs * 100: 50 / 1000 gives 10 with two online CPUs,
  // 15 with a list of three and 5 with the fallback of one.
  const Case cases[] = {
      {"empty document", "{}", 0, 0, 0},
      {"no previous system reading counts as 0",
       R"({"cpu_stats": {"cpu_usage": {"total_usage": 50}, "system_cpu_usage": 1000, "online_cpus": 2}})",
       10.0, 0, 0},
      {"per-CPU list when online CPUs are absent",
       R"({"cpu_stats": {"cpu_usage": {"total_usage": 50, "percpu_usage": [1, 2, 3]}, "system_cpu_usage": 1000}})",
       15.0, 0, 0},
      {"one CPU when neither is given",
       R"({"cpu_stats": {"cpu_usage": {"total_usage": 50}, "system_cpu_usage": 1000}})", 5.0, 0, 0},
      {"system delta zero", R"({"cpu_stats": {"cpu_usage": {"total_usage": 50}, "system_cpu_usage": 10},
                                "precpu_stats": {"system_cpu_usage": 10}})",
       0, 0, 0},
      {"a CPU counter that went back (restart) is no load",
       R"({"cpu_stats": {"cpu_usage": {"total_usage": 50}, "system_cpu_usage": 2000},
           "precpu_stats": {"cpu_usage": {"total_usage": 90}, "system_cpu_usage": 1000}})",
       0, 0, 0},
      {"cache when inactive_file is absent", R"({"memory_stats": {"usage": 1000, "stats": {"cache": 300}}})",
       0, 700, 0},
      {"usage below reclaimable is not negative",
       R"({"memory_stats": {"usage": 100, "limit": 5, "stats": {"inactive_file": 300}}})", 0, 0, 5},
      {"no stats object", R"({"memory_stats": {"usage": 100}})", 0, 100, 0},
      {"null blkio and networks",
       R"({"blkio_stats": {"io_service_bytes_recursive": null}, "networks": null})", 0, 0, 0},
  };
  for (const auto& c : cases) {
    StatsSample s = statsSample(nullptr, json::parse(c.doc).as_object(), 5);
    EXPECT_DOUBLE_EQ(s.cpu, c.cpu) << c.name;
    EXPECT_EQ(s.memUsed, c.memUsed) << c.name;
    EXPECT_EQ(s.memLimit, c.memLimit) << c.name;
    // No case holds network or block rows, so one sum covers the four counters.
    EXPECT_EQ(s.netRx + s.netTx + s.blkRead + s.blkWrite, 0) << c.name;
    EXPECT_EQ(s.ts, 5) << c.name;
  }
}

TEST(OneShotUsageTest, UsesOnlineCpusOrOne) {
  json::object doc = document();
  OneShotUsage usage = oneShotUsage(doc);
  EXPECT_DOUBLE_EQ(usage.cpu, 40.0);
  EXPECT_EQ(usage.memUsed, 400000000);
  EXPECT_EQ(usage.netRx, 1005);
  // 1e9 / 10e9 * 1 * 100 = 10; counting the two entries of percpu_usage would give 20.
  doc["cpu_stats"].as_object().erase("online_cpus");
  EXPECT_DOUBLE_EQ(oneShotUsage(doc).cpu, 10.0) << "the per-CPU list is not consulted here";
}

}  // namespace
}  // namespace qv::agent
