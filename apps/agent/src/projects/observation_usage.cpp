// Usage figures: per project, per container and for the host, from the engine alone.
#include "docker/engine_util.hpp"
#include "model/names.hpp"
#include "model/spec.hpp"
#include "projects/engine_internal.hpp"
#include "projects/observation.hpp"
#include "projects/stats.hpp"
#include "qv/log.hpp"

namespace qv::agent {

namespace {

// Absent values become null, so the key is present in the output either way.
json::value optionalJson(const std::optional<std::int64_t>& v) {
  return v ? json::value(*v) : json::value(nullptr);
}

json::value optionalJson(const std::optional<std::string>& v) {
  return v ? json::value(*v) : json::value(nullptr);
}

}  // namespace

// `cpuLimit` is converted by hand: passed to optionalJson, it would convert to the integer
// overload and 1.5 cores would become 1.
json::object ProjectUsage::toJson() const {
  return {{"diskMb", optionalJson(diskMb)},
          {"restartCount", restartCount},
          {"startedAt", optionalJson(startedAt)},
          {"cpuLimit", cpuLimit ? json::value(*cpuLimit) : json::value(nullptr)},
          {"storageEnforced", storageEnforced}};
}

json::object ContainerUsage::toJson() const {
  return {
      {"projectId", projectId},   {"running", running}, {"cpu", cpu},     {"memMb", memMb},
      {"memLimitMb", memLimitMb}, {"netRx", netRx},     {"netTx", netTx}, {"diskMb", optionalJson(diskMb)}};
}

json::object HostStats::toJson() const {
  json::object out{{"cores", cores},
                   {"architecture", architecture},
                   {"provisioningError", optionalJson(provisioningError)},
                   {"cpuPct", cpuPct},
                   {"memTotalMb", memTotalMb},
                   {"memUsedMb", memUsedMb},
                   {"netRxBytes", netRxBytes},
                   {"netTxBytes", netTxBytes},
                   {"containersRunning", containersRunning},
                   {"containersTotal", containersTotal},
                   {"dockerDiskMb", dockerDiskMb}};
  return out;
}

// The engine's disk-usage report is slow; its figures are shared for 30 seconds, a failed
// report included.
awaitable<Observation::DiskUsage> Observation::diskUsage() {
  // Held while the engine prepares its report, so callers arriving meanwhile wait and then share
  // that result instead of each asking for their own.
  auto guard = co_await diskLock_.lock();
  if (disk_ && std::chrono::steady_clock::now() - diskTime_ < std::chrono::seconds(30)) co_return *disk_;
  DiskUsage usage;
  std::string failure;
  try {
    json::object report = co_await docker_->diskUsage();
    usage.layers = std::max<std::int64_t>(0, integerAt(report, {"LayersSize"}).value_or(0));
    if (const json::value* volumes = report.if_contains("Volumes"); volumes && volumes->is_array()) {
      for (const auto& v : volumes->get_array()) {
        if (!v.is_object()) continue;
        std::int64_t size = integerAt(v.get_object(), {"UsageData", "Size"}).value_or(0);
        // The engine gives -1 for a size it does not know; clamping keeps that from lowering the
        // host total.
        usage.volumes[stringAt(v.get_object(), {"Name"})] = std::max<std::int64_t>(0, size);
      }
    }
    usage.ok = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    qv::log::line("engine", "disk usage report failed: " + failure);
    // Drops whatever was filled in before the exception, so a failed report has no partial figures
    // and `ok` stays false.
    usage = DiskUsage{};
  }
  disk_ = usage;
  // Taken after the report has ended, so a slow report does not use up its own 30 seconds.
  diskTime_ = std::chrono::steady_clock::now();
  co_return usage;
}

// Works without a container too: the restart count stays 0 and the start time and limit stay
// unset, while the volume is still looked up.
awaitable<ProjectUsage> Observation::projectUsage(std::string id) {
  checkProjectId(id);
  ProjectUsage usage;
  auto inspect = co_await inspectContainerOrNull(*docker_, names::container(id));
  if (inspect) {
    usage.restartCount = int(integerAt(*inspect, {"RestartCount"}).value_or(0));
    std::string startedAt = stringAt(*inspect, {"State", "StartedAt"});
    // Parsed only as a test. A container that never started carries the engine's zero time, which
    // leaves the field unset.
    if (parseEngineTime(startedAt)) usage.startedAt = startedAt;
    const auto nanoCpus = integerAt(*inspect, {"HostConfig", "NanoCpus"}).value_or(0);
    // 1500000000 becomes 1.5 cores. Zero means the container has no such limit, and the field
    // stays unset.
    if (nanoCpus > 0) usage.cpuLimit = static_cast<double>(nanoCpus) / 1e9;
  }
  usage.storageEnforced = storage_.enforcesQuotas();
  DiskUsage disk = co_await diskUsage();
  // A volume missing from the report leaves `diskMb` unset, which is different from a volume of 0
  // MB.
  if (auto it = disk.volumes.find(names::volume(id)); it != disk.volumes.end())
    usage.diskMb = mib(double(it->second));
  co_return usage;
}

// A one-shot sample of a running container; a failure leaves zeros.
awaitable<void> Observation::sampleContainer(json::object entry, ContainerUsage* out, std::int64_t* memUsed) {
  // In a list entry State is plain text, not the object that an inspect returns.
  out->running = stringAt(entry, {"State"}) == "running";
  if (!out->running) co_return;
  std::string failure;
  try {
    json::object stats = co_await docker_->statsOnce(idOf(entry));
    // The outputs are written only after both the request and its evaluation succeeded, so an
    // exception leaves the row's figures at zero while `running` stays true.
    OneShotUsage usage = oneShotUsage(stats);
    out->cpu = usage.cpu;
    out->memMb = mib(double(usage.memUsed));
    out->memLimitMb = mib(double(usage.memLimit));
    out->netRx = usage.netRx;
    out->netTx = usage.netTx;
    *memUsed = usage.memUsed;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) qv::log::line("engine", "stats of " + idOf(entry) + " failed: " + failure);
}

awaitable<std::vector<ContainerUsage>> Observation::containerStats() {
  std::vector<std::string> filter(1, std::string(names::kProjectLabel));
  json::array listed = co_await docker_->listContainers(filter);
  std::vector<json::object> entries;
  for (const auto& entry : listed) {
    // SSH sidecars carry the project label as well; leaving them out keeps them from appearing as
    // extra rows for their project.
    if (entry.is_object() && listLabel(entry.get_object(), names::kRoleLabel) != "ssh")
      entries.push_back(entry.get_object());
  }
  // Both vectors get their final size before the tasks take pointers into them, and must not grow
  // until runAll has finished.
  std::vector<ContainerUsage> rows(entries.size());
  std::vector<std::int64_t> memory(entries.size());
  std::vector<awaitable<void>> tasks;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    rows[i].projectId = listLabel(entries[i], names::kProjectLabel);
    tasks.push_back(sampleContainer(entries[i], &rows[i], &memory[i]));
  }
  co_await runAll(std::move(tasks));
  // One shared report serves all rows, so the cost does not grow with the number of projects.
  DiskUsage disk = co_await diskUsage();
  for (auto& row : rows) {
    if (auto it = disk.volumes.find(names::volume(row.projectId)); it != disk.volumes.end())
      row.diskMb = mib(double(it->second));
  }
  co_return rows;
}

awaitable<HostStats> Observation::hostStats() {
  HostStats host;
  // An exception from this call or from the container list reaches the caller, unlike a failed
  // sample or disk report, which only leaves zeros.
  json::object info = co_await docker_->info();
  host.architecture = stringAt(info, {"Architecture"});
  host.cores = std::max<std::int64_t>(0, integerAt(info, {"NCPU"}).value_or(0));
  host.memTotalMb = mib(double(integerAt(info, {"MemTotal"}).value_or(0)));
  std::vector<std::string> filter(1, std::string(names::kProjectLabel));
  json::array listed = co_await docker_->listContainers(filter);
  std::vector<ContainerUsage> rows(listed.size());
  std::vector<std::int64_t> memory(listed.size());
  std::vector<awaitable<void>> tasks;
  // SSH sidecars are not filtered out here, so they count towards the host's load. An entry that
  // is not an object gets no task and its row stays zero.
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].is_object()) tasks.push_back(sampleContainer(listed[i].get_object(), &rows[i], &memory[i]));
  }
  co_await runAll(std::move(tasks));
  double cpu = 0;
  std::int64_t running = 0, memUsed = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    running += rows[i].running ? 1 : 0;
    cpu += rows[i].cpu;
    memUsed += memory[i];
    host.netRxBytes += rows[i].netRx;
    host.netTxBytes += rows[i].netTx;
  }
  // The sum over the containers is spread over the cores: 150 on 4 cores gives 37.5. Zero cores
  // gives 0 instead of a division by zero.
  host.cpuPct = host.cores > 0 ? roundTenth(cpu / double(host.cores)) : 0;
  // Bytes are added first and rounded once: two containers with 0.4 MiB each give 1, where adding
  // their rounded figures would give 0.
  host.memUsedMb = mib(double(memUsed));
  // The engine's counts cover containers outside the projects too; the fallbacks count only those
  // listed above.
  host.containersRunning = integerAt(info, {"ContainersRunning"}).value_or(running);
  host.containersTotal = integerAt(info, {"Containers"}).value_or(std::int64_t(rows.size()));
  DiskUsage disk = co_await diskUsage();
  // After a failed report the disk figure stays 0, and the rest of the statistics are still
  // returned.
  if (disk.ok) {
    double total = double(disk.layers);
    for (const auto& [name, size] : disk.volumes) total += double(size);
    host.dockerDiskMb = mib(total);
  }
  host.provisioningError = co_await storage_.provisioningError();
  co_return host;
}

}  // namespace qv::agent
