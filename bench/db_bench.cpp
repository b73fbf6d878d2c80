// One session-lookup-shaped database operation (open, the connection's settings, one join, close),
// with and without another connection held open for the process's life. Without one, every close
// is the last and SQLite checkpoints and deletes the write-ahead log each time. Then the parts of
// an operation's cost: open and close alone, the first statement, a signed-in overview.
#include "qv/sqlite.hpp"
#include "store/accounts.hpp"
#include "store/database.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kLookup =
    "SELECT u.id,u.name,u.role FROM users u JOIN sessions s ON s.user=u.id WHERE s.hash=? AND "
    "s.expires>unixepoch()";
const std::string kSessionHash(64, 'a');

fs::path& dataDir() {
  static fs::path dir;
  return dir;
}

fs::path makeDataDir() {
  std::string tmpl = (fs::temp_directory_path() / "qv-db-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  fs::path dir(tmpl);
  qv::store::runSchema(dir);
  auto c = qv::store::openDatabase(dir);
  c.run("INSERT INTO users VALUES('u1','owner','x','owner')");
  c.run("INSERT INTO sessions VALUES(?,'u1',unixepoch()+86400)", kSessionHash);
  return dir;
}

void lookupOnce(const fs::path& dir) {
  auto c = qv::store::openDatabase(dir);
  auto s = c.query(kLookup, kSessionHash);
  if (!s.step()) throw std::runtime_error("the session row is missing");
  benchmark::DoNotOptimize(s.text(1));
}

void BM_LookupLastConnection(benchmark::State& state) {
  for (auto _ : state) lookupOnce(dataDir());
}

void BM_LookupWithKeeper(benchmark::State& state) {
  const qv::store::DatabaseKeeper keeper(dataDir());
  for (auto _ : state) lookupOnce(dataDir());
}

// Where an operation's time goes, with the keeper open: the open and close alone, then the first
// statement (which reads the schema), then a signed-in overview's whole database work.
void BM_OpenCloseWithKeeper(benchmark::State& state) {
  const qv::store::DatabaseKeeper keeper(dataDir());
  for (auto _ : state) benchmark::DoNotOptimize(qv::store::openDatabase(dataDir()).handle());
}

void BM_OpenFirstStatementWithKeeper(benchmark::State& state) {
  const qv::store::DatabaseKeeper keeper(dataDir());
  for (auto _ : state) {
    auto c = qv::store::openDatabase(dataDir());
    benchmark::DoNotOptimize(qv::store::ownerExists(c));
  }
}

void BM_OverviewWithKeeper(benchmark::State& state) {
  const qv::store::DatabaseKeeper keeper(dataDir());
  for (auto _ : state) {
    auto c = qv::store::openDatabase(dataDir());
    benchmark::DoNotOptimize(qv::store::ownerExists(c));
    auto user = qv::store::sessions::userOf(c, kSessionHash);
    if (!user) throw std::runtime_error("the session row is missing");
    for (const char* key : {"runtime", "step", "config"})
      benchmark::DoNotOptimize(qv::store::getSetting(c, key));
  }
}

BENCHMARK(BM_LookupLastConnection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupWithKeeper)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCloseWithKeeper)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenFirstStatementWithKeeper)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OverviewWithKeeper)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per operation (µs) so the ratio can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // A custom console reporter ignores --benchmark_color, so colour only a terminal.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration) perOpUs_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  std::optional<double> perOp(const std::string& name) const {
    auto it = perOpUs_.find(name);
    if (it == perOpUs_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, double> perOpUs_;
};

// Each variant next to the no-keeper baseline; SUMMARY lines feed bench/run's table.
void printSummary(const RatioReporter& reporter) {
  auto last = reporter.perOp("BM_LookupLastConnection");
  if (!last) return;
  std::printf("\nsession lookup (open, settings, one join, close), baseline: no other connection open\n");
  std::printf("  %-40s %9.1f us/op\n", "no other connection (baseline)", *last);
  const struct {
    const char* name;
    const char* label;
  } variants[] = {{"BM_LookupWithKeeper", "with DatabaseKeeper"}};
  for (const auto& v : variants) {
    auto us = reporter.perOp(v.name);
    if (!us) continue;
    std::printf("  %-40s %9.1f us/op  ratio %.2fx\n", v.label, *us, *us / *last);
    // Noise alone moves the ratio by a few percent, so only a clear gain counts.
    const char* verdict = *us / *last <= 0.9 ? "<= 0.9x: met" : "<= 0.9x: MISSED";
    std::printf("SUMMARY\tdb lookup, %s\t%.1f us\tno keeper %.1f us\t%.2fx\t%s\n", v.label, *us, *last,
                *us / *last, verdict);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  dataDir() = makeDataDir();
  std::printf("data directory: %s\n", dataDir().c_str());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printSummary(reporter);
  std::error_code ec;
  fs::remove_all(dataDir(), ec);
  return 0;
}
