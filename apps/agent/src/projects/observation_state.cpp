// State and readiness of a project container.
#include "docker/engine_util.hpp"
#include "model/names.hpp"
#include "model/spec.hpp"
#include "projects/container_config.hpp"
#include "projects/engine_internal.hpp"
#include "projects/observation.hpp"
#include "qv/log.hpp"

#include <ctime>
#include <map>

namespace qv::agent {

namespace {

// Without a health check, a container that has just started has not had time to fail.
constexpr std::int64_t kSettleMs = 3000;
// How long one port probe answers for a container: state reads come in bursts and every second.
constexpr auto kProbeValidity = std::chrono::milliseconds(1500);

// Five characters at most keeps the sum within 99999, so the int cannot overflow before the range
// check. Empty text, as from a missing label, gives nullopt.
std::optional<int> portOf(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// The HTTP label wins over the TCP label, and both win over the preset's port. A label that is not
// a valid port falls through to the next source: preset "redis" without usable labels gives 6379.
// With nullopt no probe runs, and the assessed state stands.
std::optional<int> probePortOf(const json::object& inspect) {
  if (auto port = portOf(inspectLabel(inspect, names::kHttpPortLabel))) return port;
  if (auto port = portOf(inspectLabel(inspect, names::kTcpProbeLabel))) return port;
  static const std::map<std::string, int> kTemplatePorts = {
      {"postgres", 5432}, {"mariadb", 3306}, {"mongodb", 27017}, {"redis", 6379}};
  auto it = kTemplatePorts.find(inspectLabel(inspect, names::kPresetLabel));
  if (it == kTemplatePorts.end()) return std::nullopt;
  return it->second;
}

// On failure `out` may hold a partial number, so callers use it only after true.
bool digitsAt(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// "+hh:mm", "-hh:mm" or "Z" at `pos`, as seconds east of UTC.
std::optional<int> zoneOffset(std::string_view text, std::size_t pos) {
  if (pos + 1 == text.size() && text[pos] == 'Z') return 0;
  int hours = 0, minutes = 0;
  // The length is compared first, which keeps the index reads within the text. "+02:00" gives 7200
  // and "-05:30" gives -19800.
  if (pos + 6 != text.size() || (text[pos] != '+' && text[pos] != '-') || text[pos + 3] != ':')
    return std::nullopt;
  if (!digitsAt(text, pos + 1, 2, hours) || !digitsAt(text, pos + 4, 2, minutes)) return std::nullopt;
  int seconds = hours * 3600 + minutes * 60;
  return text[pos] == '-' ? -seconds : seconds;
}

}  // namespace

// Example: "2024-05-01T10:00:00.123456789+02:00" yields 123 ms and an offset of 7200 s, so the
// result is 08:00:00.123 UTC.
std::optional<std::int64_t> parseEngineTime(std::string_view text) {
  std::tm tm{};
  int fields[6];
  const std::size_t positions[6] = {0, 5, 8, 11, 14, 17};
  const std::size_t widths[6] = {4, 2, 2, 2, 2, 2};
  for (int i = 0; i < 6; ++i) {
    // Once the last field (position 17, width 2) has passed, the text has at least 19 characters,
    // so the separator checks below stay in range.
    if (!digitsAt(text, positions[i], widths[i], fields[i])) return std::nullopt;
  }
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  std::size_t pos = 19;
  int millis = 0, digits = 0;
  if (pos < text.size() && text[pos] == '.') {
    // Digits after the third are skipped but still counted, so `pos` ends at the zone. Shorter
    // fractions are padded: ".5" has one digit and is multiplied by 10 twice, giving 500.
    for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
      if (digits < 3) millis = millis * 10 + (text[pos] - '0');
    }
    for (int d = digits; d < 3; ++d) millis *= 10;
  }
  auto offset = zoneOffset(text, pos);
  if (!offset || fields[0] < 1970) return std::nullopt;  // the engine's zero time is year 1
  tm.tm_year = fields[0] - 1900;
  tm.tm_mon = fields[1] - 1;
  tm.tm_mday = fields[2];
  tm.tm_hour = fields[3];
  tm.tm_min = fields[4];
  tm.tm_sec = fields[5];
  // timegm reads the fields as UTC, so an offset east of UTC has to be subtracted.
  std::int64_t seconds = std::int64_t(timegm(&tm)) - *offset;
  return seconds * 1000 + millis;
}

// Lifecycle creates containers from an image identifier, so Config.Image can hold that identifier;
// the label is therefore asked first.
std::string imageReference(const json::object& inspect) {
  std::string label = inspectLabel(inspect, names::kImageLabel);
  return label.empty() ? stringAt(inspect, {"Config", "Image"}) : label;
}

StateAssessment assessState(const json::object& inspect, std::int64_t now) {
  ContainerState state;
  state.exists = true;
  // The engine can report Running as true while a container waits between restarts, so Restarting
  // is checked as well.
  state.running = boolAt(inspect, {"State", "Running"}) && !boolAt(inspect, {"State", "Restarting"});
  std::string health = stringAt(inspect, {"State", "Health", "Status"});
  state.health = (health == "healthy" || health == "unhealthy" || health == "starting") ? health : "none";
  state.ready = state.running && (state.health == "none" || state.health == "healthy");
  std::string startedAt = stringAt(inspect, {"State", "StartedAt"});
  auto startedMs = parseEngineTime(startedAt);
  if (startedMs) state.startedAt = startedAt;
  // The "discord-bot" preset has to settle even when its health check already passes.
  bool settle = state.health == "none" || inspectLabel(inspect, names::kPresetLabel) == "discord-bot";
  // An unreadable start time counts as not settled. A container started 2000 ms ago is not ready
  // yet; at 3000 ms it is.
  if (state.ready && settle && (!startedMs || now - *startedMs < kSettleMs)) state.ready = false;
  // A restarting container counts as not running here, so its last exit code is reported too, and
  // a non-zero one ends waitUntilReady.
  if (!state.running) {
    if (auto code = integerAt(inspect, {"State", "ExitCode"})) state.exitCode = int(*code);
  }
  StateAssessment assessment{state, std::nullopt};
  // Only a container that passed the checks above is worth the cost of a probe container.
  if (state.ready) assessment.probePort = probePortOf(inspect);
  return assessment;
}

json::object ContainerState::toJson() const {
  json::object out{{"exists", exists}, {"running", running}, {"ready", ready}, {"health", health}};
  out["startedAt"] = startedAt ? json::value(*startedAt) : json::value(nullptr);
  out["exitCode"] = exitCode ? json::value(*exitCode) : json::value(nullptr);
  return out;
}

awaitable<ContainerState> Observation::getState(std::string id) {
  checkProjectId(id);
  auto inspect = co_await inspectContainerOrNull(*docker_, names::container(id));
  // A missing container is a normal answer, with `exists` false, not an error.
  if (!inspect) co_return ContainerState{};
  StateAssessment assessment = assessState(*inspect, nowMs());
  if (assessment.probePort) {
    std::string network = stringAt(*inspect, {"HostConfig", "NetworkMode"});
    if (network.empty()) network = names::network(id);
    // The start time is part of the key, so an answer from before a restart is never reused for
    // the new start.
    std::string key = stringAt(*inspect, {"Id"}) + "@" + stringAt(*inspect, {"State", "StartedAt"}) + ":" +
                      std::to_string(*assessment.probePort) + "/" + network;
    assessment.state.ready = co_await sharedProbe(id, std::move(key), *assessment.probePort, network);
  }
  co_return assessment.state;
}

// False also when the entry was replaced under another key while the caller waited: the answer
// then belongs to a different start.
bool Observation::probeAnswer(const std::string& id, const std::string& key) {
  std::lock_guard lock(probesLock_);
  const auto it = probes_.find(id);
  return it != probes_.end() && it->second.key == key && it->second.ready;
}

// Every state read of a ready container used to start a probe container of its own: a page
// polling the state, or many readers at once, then flooded the engine. One probe per container
// start answers them all, and its answer holds for a moment.
awaitable<bool> Observation::sharedProbe(std::string id, std::string key, int port, std::string network) {
  std::shared_ptr<CancelSignal> pending;
  bool mine = false;
  std::optional<bool> kept;
  {
    // The lock covers only the decision and is released before any co_await, so no probe runs
    // while it is held.
    std::lock_guard lock(probesLock_);
    SharedProbe& entry = probes_[id];
    const bool fresh = entry.key == key && std::chrono::steady_clock::now() - entry.at < kProbeValidity;
    // A probe in flight is checked before freshness, since its `at` is still unset and `ready` is
    // only a placeholder.
    if (entry.key == key && entry.done) {
      pending = entry.done;
    } else if (fresh) {
      kept = entry.ready;
    } else {
      // This may replace an entry whose probe is still running for an older key. Its waiters hold
      // their own pointer to the old signal, so they are still woken.
      entry = SharedProbe{key, std::make_shared<CancelSignal>(), false, {}};
      pending = entry.done;
      mine = true;
    }
  }
  if (kept) co_return *kept;
  if (!mine) {
    co_await pending->wait();
    co_return probeAnswer(id, key);
  }
  const bool ready = co_await probe(id, port, network);
  {
    std::lock_guard lock(probesLock_);
    SharedProbe& entry = probes_[id];
    // If another start took over the entry during the probe, this result is not stored; it is only
    // returned to this caller.
    if (entry.key == key) {
      entry.ready = ready;
      entry.at = std::chrono::steady_clock::now();
      entry.done.reset();
    }
  }
  // Wakes the waiters. It must come after the result is stored, because they read the entry as
  // soon as they resume.
  pending->cancel();
  co_return ready;
}

// A failed probe, whatever the reason, means not ready; the reason is logged.
awaitable<bool> Observation::probe(std::string id, int port, std::string network) {
  std::string failure;
  bool answered = false;
  try {
    co_await storage_.images().ensure(std::string(kProbeImage));
    json::object body = buildProbeBody(id, port, network);
    int code = co_await runToEnd(*docker_, std::move(body));
    // A non-zero exit code gives false without a log line; only an exception is logged.
    answered = code == 0;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) qv::log::line("engine", "readiness probe of " + id + " failed: " + failure);
  co_return answered;
}

awaitable<void> Observation::waitUntilReady(std::string id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (true) {
    ContainerState state = co_await getState(id);
    if (state.ready) co_return;
    // A workload that exited with an error will not become ready by waiting.
    if (!state.running && state.exitCode && *state.exitCode != 0) break;
    // Checked after the state read, so the state is read at least once. A missing container has no
    // exit code and is therefore polled until the deadline.
    if (std::chrono::steady_clock::now() >= deadline) break;
    // A negative probe answer is also kept for kProbeValidity, so the next round may get the same
    // answer without a new probe.
    co_await sleepFor(std::chrono::seconds(1));
  }
  throw Error("The replacement workload did not become ready.", 500);
}

}  // namespace qv::agent
