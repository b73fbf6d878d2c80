/*
 * Translates a project specification into the JSON bodies the container engine takes, without
 * calling the engine. For a project container, buildCreateBody combines environment, labels, entry
 * point, ports and host limits; the image facts come from ImageInfo and the mounts from the
 * caller. The sidecar and the probe have smaller builders of their own. Port numbers go through
 * portBindings in both places that need them, so exposed and published ports agree. The labels
 * matter after creation too, since later operations read them back from the container instead of
 * needing the specification.
 */
#include "projects/container_config.hpp"

#include "model/names.hpp"

#include <algorithm>
#include <cmath>

namespace qv::agent {

namespace json = boost::json;

// Polls every 0.2 s until the file appears. `set -a` exports each variable the sourced file
// assigns, and `exec` replaces the shell with the workload, so the workload receives the
// container's stop signals directly.
const std::string_view kSecretsWrapperScript =
    "while [ ! -f /run/secrets/.env ]; do sleep 0.2; done; set -a; . /run/secrets/.env; set +a; exec \"$@\"";
const std::string_view kProbeImage = "busybox:stable";

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::string_view kSecretsTmpfs = "rw,noexec,nosuid,size=8m";
constexpr std::string_view kWorkerTmpfs = "rw,noexec,nosuid,size=64k";
// `kill -0` sends no signal; it only checks that the process named in the pid file exists. `test
// -s` fails first while the file is missing or empty.
constexpr std::string_view kWorkerHealth =
    "test -s /run/quorvelin-worker/pid && kill -0 \"$(cat /run/quorvelin-worker/pid)\"";

// Accepts either a single string or an array of strings. A null pointer or another type gives an
// empty list, and array items that are not strings are skipped.
std::vector<std::string> stringsOf(const json::value* v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_string()) out.emplace_back(v->get_string());
  if (v->is_array()) {
    for (const auto& item : v->get_array()) {
      if (item.is_string()) out.emplace_back(item.get_string());
    }
  }
  return out;
}

json::array arrayOf(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

bool contains(const std::vector<int>& list, int value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool isSatisfactory(const ProjectSpec& spec) {
  return spec.preset() == "satisfactory";
}

// Satisfactory tells clients its own port number, so those listeners use the public number.
int containerPort(const ProjectSpec& spec, int internal, int publicPort) {
  // With ports {7777: 30001} the container side becomes 30001 as well, so the binding is 30001 to
  // 30001 instead of 7777 to 30001.
  if (isSatisfactory(spec) && (internal == 7777 || internal == 8888)) return publicPort;
  return internal;
}

// The port to probe as label text, or "" when there is none. For Satisfactory it must be the
// public number, because containerPort moved the listener there; other projects use the first TCP
// port.
std::string tcpProbe(const ProjectSpec& spec) {
  if (isSatisfactory(spec)) {
    auto it = spec.ports.find(7777);
    return it == spec.ports.end() ? "" : std::to_string(it->second);
  }
  return spec.tcpPorts.empty() ? "" : std::to_string(spec.tcpPorts.front());
}

json::array environment(const ProjectSpec& spec) {
  // Works on a copy, and the computed entries are assigned last, so they win over variables of the
  // same name in the specification.
  std::map<std::string, std::string> env = spec.env;
  if (isSatisfactory(spec)) {
    if (auto it = spec.ports.find(7777); it != spec.ports.end())
      env["SERVERGAMEPORT"] = std::to_string(it->second);
    if (auto it = spec.ports.find(8888); it != spec.ports.end())
      env["SERVERMESSAGINGPORT"] = std::to_string(it->second);
  }
  env["QUORVELIN_SECRETS_REQUIRED"] = spec.hasSecrets() ? "1" : "0";
  json::array out;
  for (const auto& [name, value] : env) out.emplace_back(name + "=" + value);
  return out;
}

// With secrets (and a template that expects them as environment) the workload is wrapped so
// it starts only once its secret file is in place; "custom" images keep their entry point.
void setEntrypointAndCmd(const ProjectSpec& spec, const ImageInfo& image, json::object& body) {
  bool wrap = spec.hasSecrets() && spec.presetKey && *spec.presetKey != "custom";
  if (!wrap) {
    // Without a command, Cmd is left out altogether and the engine falls back to the image's own.
    if (spec.command) body["Cmd"] = arrayOf(*spec.command);
    return;
  }
  body["Entrypoint"] = json::array{"/bin/sh", "-ec", kSecretsWrapperScript, "quorvelin"};
  // Setting Entrypoint discards the image's entry point, so it is put back at the head of Cmd.
  // With entry point ["/start"] and cmd ["-v"], the shell gets "quorvelin" as $0 and execs `/start
  // -v`. A command in the specification replaces only the cmd part.
  std::vector<std::string> cmd = image.entrypoint;
  const auto& rest = spec.command ? *spec.command : image.cmd.value_or(std::vector<std::string>{});
  cmd.insert(cmd.end(), rest.begin(), rest.end());
  body["Cmd"] = arrayOf(cmd);
}

// Rotation caps each container's log at three files of 10 MB, about 30 MB; the project, sidecar
// and probe bodies all use it.
json::object logConfig() {
  return {{"Type", "json-file"}, {"Config", {{"max-size", "10m"}, {"max-file", "3"}}}};
}

json::object hostConfig(const ProjectSpec& spec, const CreateOptions& options, json::array mounts) {
  // Widened before multiplying: 4096 MB is 4,294,967,296 bytes, which does not fit in a 32-bit
  // int.
  std::int64_t memory = std::int64_t(spec.memLimitMb) * kMiB;
  // MemorySwap is the total of memory and swap, so setting it equal to Memory gives the container
  // no swap. A cpuLimit of 1.5 becomes 1,500,000,000 NanoCpus. PidsLimit follows the memory figure
  // but never drops below 512: 256 MB gives 512, 4096 MB gives 4096.
  json::object host{{"Memory", memory},
                    {"MemorySwap", memory},
                    {"NanoCpus", std::int64_t(std::llround(spec.cpuLimit * 1e9))},
                    {"PidsLimit", std::max(512, spec.memLimitMb)},
                    {"SecurityOpt", json::array{"no-new-privileges"}},
                    {"LogConfig", logConfig()},
                    {"NetworkMode", names::network(spec.id)},
                    {"RestartPolicy", {{"Name", "unless-stopped"}}},
                    {"Mounts", std::move(mounts)}};
  if (options.production) host["StorageOpt"] = {{"size", "2G"}};
  json::object bindings;
  for (const auto& binding : portBindings(spec)) {
    bindings[binding.key] = json::array{
        json::object{{"HostIp", options.publicBindIp}, {"HostPort", std::to_string(binding.hostPort)}}};
  }
  host["PortBindings"] = std::move(bindings);
  json::object tmpfs;
  // Held in memory and lost when the container stops, which is why secrets are delivered again
  // after a start. `noexec` does not hinder the wrapper, as sourcing a file only reads it.
  if (spec.hasSecrets()) tmpfs["/run/secrets"] = kSecretsTmpfs;
  if (spec.preset() == "discord-bot") tmpfs["/run/quorvelin-worker"] = kWorkerTmpfs;
  if (!tmpfs.empty()) host["Tmpfs"] = std::move(tmpfs);
  return host;
}

}  // namespace

ImageInfo ImageInfo::fromInspect(const json::object& inspect) {
  ImageInfo info;
  // A missing identifier leaves `id` empty; createProject then falls back to the image reference.
  if (auto it = inspect.find("Id"); it != inspect.end() && it->value().is_string())
    info.id = std::string(it->value().get_string());
  const json::object* config = nullptr;
  if (auto it = inspect.find("Config"); it != inspect.end()) config = it->value().if_object();
  if (!config) return info;
  info.entrypoint = stringsOf(config->if_contains("Entrypoint"));
  const json::value* cmd = config->if_contains("Cmd");
  // Null or absent stays nullopt, whereas an empty array becomes a present but empty list.
  if (cmd && !cmd->is_null()) info.cmd = stringsOf(cmd);
  return info;
}

json::array volumeMounts(const ProjectSpec& spec) {
  return json::array{
      json::object{{"Type", "volume"}, {"Source", names::volume(spec.id)}, {"Target", spec.volumePath}}};
}

bool usesFileBrowserLayout(const ProjectSpec& spec) {
  return spec.preset() == "filebrowser" ||
         (spec.volumePath == "/srv" && spec.image.starts_with("filebrowser/filebrowser:"));
}

// A port listed in neither protocol list is published as TCP, one only in udpPorts as UDP, and one
// in both yields two bindings. For example, 7777 in both lists with public port 30001 on an
// ordinary project gives "7777/tcp" and "7777/udp", each bound to host port 30001.
std::vector<PortBinding> portBindings(const ProjectSpec& spec) {
  std::vector<PortBinding> out;
  for (const auto& [internal, publicPort] : spec.ports) {
    std::string port = std::to_string(containerPort(spec, internal, publicPort));
    bool udp = contains(spec.udpPorts, internal);
    if (!udp || contains(spec.tcpPorts, internal)) out.push_back({port + "/tcp", publicPort});
    if (udp) out.push_back({port + "/udp", publicPort});
  }
  return out;
}

// What later calls know about a container: checkOwnership compares the project label,
// startContainer reads the secrets label and enableSsh the layout label. Changing a value's format
// here affects those readers and containers that already exist.
json::object projectLabels(const ProjectSpec& spec) {
  json::object labels{{names::kProjectLabel, spec.id},
                      {names::kPresetLabel, spec.preset()},
                      {names::kSecretsLabel, spec.hasSecrets() ? "true" : "false"},
                      {names::kHttpPortLabel, spec.httpPort ? std::to_string(*spec.httpPort) : ""},
                      {names::kTcpProbeLabel, tcpProbe(spec)},
                      {names::kStorageLabel, std::to_string(spec.storageGb)},
                      {names::kImageLabel, spec.image}};
  if (usesFileBrowserLayout(spec)) labels[names::kLayoutLabel] = "1";
  return labels;
}

json::object buildCreateBody(const ProjectSpec& spec, const ImageInfo& image, const CreateOptions& options,
                             json::array mounts) {
  // The image is given by identifier, so the reference the user chose survives only in the image
  // label.
  json::object body{{"Image", image.id}, {"Env", environment(spec)}, {"Labels", projectLabels(spec)}};
  setEntrypointAndCmd(spec, image, body);
  json::object exposed;
  for (const auto& binding : portBindings(spec)) exposed[binding.key] = json::object{};
  body["ExposedPorts"] = std::move(exposed);
  if (spec.preset() == "discord-bot") {
    // Durations are in nanoseconds: a check every 3 s with a 2 s timeout, and two failures in a
    // row mark the worker unhealthy.
    body["Healthcheck"] = {{"Test", json::array{"CMD-SHELL", kWorkerHealth}},
                           {"Interval", std::int64_t(3'000'000'000)},
                           {"Timeout", std::int64_t(2'000'000'000)},
                           {"Retries", 2}};
  }
  body["HostConfig"] = hostConfig(spec, options, std::move(mounts));
  return body;
}

// The container side is fixed at 2222/tcp and only the host port varies. Passwords and sudo are
// off, so the public key is the way in. Limits are 128 MiB without swap and a quarter of a CPU.
json::object buildSshSidecarBody(std::string_view id, std::string_view image, std::string_view publicKey,
                                 int publicPort, std::string_view bindIp,
                                 std::optional<json::object> filesMount) {
  json::object mount =
      filesMount ? std::move(*filesMount)
                 : json::object{{"Type", "volume"}, {"Source", names::volume(id)}, {"Target", "/data"}};
  json::array env{"PUBLIC_KEY=" + std::string(publicKey),
                  "USER_NAME=quorv",
                  "PASSWORD_ACCESS=false",
                  "SUDO_ACCESS=false",
                  "PUID=1000",
                  "PGID=1000"};
  // No "no-new-privileges": the image's init needs to raise privileges while it boots.
  json::object host{{"PortBindings",
                     {{"2222/tcp", json::array{json::object{{"HostIp", bindIp},
                                                            {"HostPort", std::to_string(publicPort)}}}}}},
                    {"Memory", 128 * kMiB},
                    {"MemorySwap", 128 * kMiB},
                    {"NanoCpus", std::int64_t(250'000'000)},
                    {"PidsLimit", 512},
                    {"NetworkMode", names::network(id)},
                    {"RestartPolicy", {{"Name", "unless-stopped"}}},
                    {"LogConfig", logConfig()},
                    {"Mounts", json::array{std::move(mount)}}};
  // The sidecar carries the same project label as the project container; the role label tells the
  // two apart.
  return {{"Image", image},
          {"Env", std::move(env)},
          {"ExposedPorts", {{"2222/tcp", json::object{}}}},
          {"Labels", {{names::kProjectLabel, id}, {names::kRoleLabel, "ssh"}}},
          {"HostConfig", std::move(host)}};
}

// The probe joins the given network so that the project container's name resolves there. `nc -z`
// connects without sending data, gives up after 2 s and reports the outcome through its exit
// status.
json::object buildProbeBody(std::string_view id, int port, std::string_view network) {
  json::object host{{"NetworkMode", network},  {"ReadonlyRootfs", true}, {"Memory", 16 * kMiB},
                    {"MemorySwap", 16 * kMiB}, {"PidsLimit", 16},        {"LogConfig", logConfig()}};
  return {{"Image", kProbeImage},
          {"Cmd", json::array{"nc", "-z", "-w", "2", names::container(id), std::to_string(port)}},
          {"HostConfig", std::move(host)}};
}

}  // namespace qv::agent
