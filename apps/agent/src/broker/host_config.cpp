/*
 * Checks the HostConfig of a container to be created against a fixed list of keys and values, and
 * rewrites it in place. hostConfig is the entry: it checks the keys, then the limits, mounts,
 * ports and tmpfs, and ends with the fields whose values the broker sets itself. The helpers
 * return a Fail holding the path of the first bad field, or nullopt to go on. Mount sources are
 * only collected here, as whether a volume may be used depends on what the engine holds. After a
 * failure `host` and `sources` may be partly filled and should not be used.
 */
#include "broker/host_config.hpp"

#include "broker/schema_util.hpp"

#include <algorithm>
#include <charconv>

namespace qv::broker::schema {

namespace {

constexpr std::string_view kHost = "HostConfig";

// The engine rotates at 10 MB and keeps three files, so a container's log takes about 30 MB at
// most. The value serves both as the only one accepted and as the one written.
json::object logDefault() {
  return {{"Type", "json-file"}, {"Config", {{"max-size", "10m"}, {"max-file", "3"}}}};
}

// The view points into `o`, so it must not be kept beyond the object or a change to that member.
// Missing and non-string values both read as empty.
std::string_view textAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

Fail volumeOptions(const json::value& v, std::string_view path) {
  const json::object* o = v.if_object();
  if (!o) return fail(std::string(path));
  if (auto f = onlyKeys(*o, {"Subpath", "NoCopy", "DriverConfig"}, path)) return f;
  std::string_view sub = textAt(*o, "Subpath");
  // Subpath is required: without one `sub` is empty, which equals none of the three.
  if (sub != ".quorvelin-filebrowser/files" && sub != ".quorvelin-filebrowser/database" &&
      sub != ".quorvelin-filebrowser/config")
    return fail(at(path, "Subpath"));
  const json::value* noCopy = o->if_contains("NoCopy");
  // NoCopy has to be present and true; leaving it out is refused just like false.
  if (!noCopy || !noCopy->is_bool() || !noCopy->get_bool()) return fail(at(path, "NoCopy"));
  if (const json::value* driver = o->if_contains("DriverConfig")) {
    const json::object* d = driver->if_object();
    // With exactly one member and that one being Name, no driver options can come along.
    if (!d || d->size() != 1 || textAt(*d, "Name") != "local") return fail(at(path, "DriverConfig"));
  }
  return std::nullopt;
}

Fail mount(const json::value& v, std::string_view path, std::vector<MountSource>& sources) {
  const json::object* o = v.if_object();
  if (!o) return fail(std::string(path));
  if (auto f = onlyKeys(*o, {"Type", "Source", "Target", "ReadOnly", "VolumeOptions"}, path)) return f;
  if (textAt(*o, "Type") != "volume") return fail(at(path, "Type"));
  std::string_view source = textAt(*o, "Source");
  std::string_view target = textAt(*o, "Target");
  if (!isMountTarget(target)) return fail(at(path, "Target"));
  // An anonymous volume only where an older release's file browser keeps its data.
  bool anonymous = isObjectId(source) && (target == "/srv" || target == "/config" || target == "/database");
  if (!isVolumeName(source) && !anonymous) return fail(at(path, "Source"));
  if (const json::value* ro = o->if_contains("ReadOnly"); ro && !ro->is_bool())
    return fail(at(path, "ReadOnly"));
  if (const json::value* options = o->if_contains("VolumeOptions")) {
    if (auto f = volumeOptions(*options, at(path, "VolumeOptions"))) return f;
  }
  // Added only once the whole mount has passed. The target goes along because an anonymous volume
  // must already be mounted at the same place.
  sources.push_back({std::string(source), std::string(target)});
  return std::nullopt;
}

Fail mounts(const json::value& v, std::vector<MountSource>& sources) {
  const std::string path = at(kHost, "Mounts");
  const json::array* list = v.if_array();
  if (!list || list->size() > 16) return fail(path);
  for (std::size_t i = 0; i < list->size(); ++i) {
    // The index goes into the path, so a fault in the second mount is reported under "Mounts.1".
    if (auto f = mount((*list)[i], path + "." + std::to_string(i), sources)) return f;
  }
  return std::nullopt;
}

// The whole text must be a number of five characters: "8080" is too short, and "3000x" fails
// because parsing stops before the 'x'. The range itself comes from the settings, both ends
// included.
bool hostPortInRange(std::string_view port, const Settings& settings) {
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  return port.size() == 5 && ec == std::errc() && end == port.data() + port.size() &&
         n >= settings.portRangeStart && n <= settings.portRangeEnd;
}

Fail portBindings(const json::value& v, const Settings& settings) {
  const std::string path = at(kHost, "PortBindings");
  const json::object* o = v.if_object();
  if (!o) return fail(path);
  for (const auto& entry : *o) {
    std::string key = at(path, entry.key());
    const json::array* list = entry.value().if_array();
    // One container port maps to exactly one host port, so the paths below can name entry 0.
    if (!isPortKey(entry.key()) || !list || list->size() != 1) return fail(key);
    const json::object* binding = (*list)[0].if_object();
    if (!binding || binding->size() != 2) return fail(key + ".0");
    if (textAt(*binding, "HostIp") != settings.publicBindIp) return fail(key + ".0.HostIp");
    if (!hostPortInRange(textAt(*binding, "HostPort"), settings)) return fail(key + ".0.HostPort");
  }
  return std::nullopt;
}

// Two paths are allowed, each with one fixed option string. Another path leaves `want` empty and
// is refused, and so are the same options in a different order, as the text is compared whole.
Fail tmpfs(const json::value& v) {
  const std::string path = at(kHost, "Tmpfs");
  const json::object* o = v.if_object();
  if (!o) return fail(path);
  for (const auto& entry : *o) {
    std::string_view want = entry.key() == "/run/secrets"            ? "rw,noexec,nosuid,size=8m"
                            : entry.key() == "/run/quorvelin-worker" ? "rw,noexec,nosuid,size=64k"
                                                                     : "";
    const json::string* value = entry.value().if_string();
    if (want.empty() || !value || *value != want) return fail(at(path, entry.key()));
  }
  return std::nullopt;
}

// An absent key passes; a present one must equal `allowed` entirely. A RestartPolicy with an extra
// MaximumRetryCount is therefore refused even if its Name is right.
Fail exactly(const json::object& host, std::string_view key, const json::value& allowed) {
  const json::value* v = host.if_contains(key);
  return v && *v != allowed ? fail(at(kHost, key)) : std::nullopt;
}

Fail limits(json::object& host) {
  for (const ResourceLimit& l : kResourceLimits) {
    std::int64_t value = l.fallback;
    // A limit the client leaves out is still written, with its fallback, so the container is not
    // created without it.
    if (const json::value* v = host.if_contains(l.key); v && !integerIn(*v, l.lo, l.hi, value))
      return fail(at(kHost, l.key));
    host[l.key] = value;
  }
  host["MemorySwap"] = host["Memory"];
  return std::nullopt;
}

// Client values are compared first and the broker's own written after, so leaving a field out does
// not avoid the log or security setting. RestartPolicy and ReadonlyRootfs are only checked and
// stay as sent.
Fail fixedFields(json::object& host, const Settings& settings, bool ssh) {
  if (auto f = exactly(host, "RestartPolicy", json::object{{"Name", "unless-stopped"}})) return f;
  if (auto f = exactly(host, "LogConfig", logDefault())) return f;
  json::value storage = json::object{{"size", settings.containerStorageSize}};
  if (auto f = exactly(host, "StorageOpt", storage)) return f;
  json::value security = ssh ? json::array{} : json::array{"no-new-privileges"};
  // An empty list is accepted for an ordinary container too, but it gains nothing: the write below
  // puts "no-new-privileges" back.
  if (const json::value* v = host.if_contains("SecurityOpt"); v && *v != security && *v != json::array{})
    return fail(at(kHost, "SecurityOpt"));
  if (const json::value* v = host.if_contains("ReadonlyRootfs"); v && !v->is_bool())
    return fail(at(kHost, "ReadonlyRootfs"));
  host["LogConfig"] = logDefault();
  // With no size configured the option is removed, so the engine is not handed an empty size.
  if (settings.containerStorageSize.empty()) {
    host.erase("StorageOpt");
  } else {
    host["StorageOpt"] = std::move(storage);
  }
  if (ssh) {
    host.erase("SecurityOpt");
  } else {
    host["SecurityOpt"] = std::move(security);
  }
  return std::nullopt;
}

}  // namespace

// The key check comes first, so the steps after it deal only with known fields. A field the client
// omits is skipped, except the limits and those fixedFields fills in.
Fail hostConfig(json::object& host, const Settings& settings, bool ssh, std::vector<MountSource>& sources) {
  if (auto f = onlyKeys(
          host,
          {"NetworkMode", "Memory", "MemorySwap", "NanoCpus", "PidsLimit", "Mounts", "ReadonlyRootfs",
           "RestartPolicy", "LogConfig", "StorageOpt", "SecurityOpt", "Tmpfs", "PortBindings"},
          kHost))
    return f;
  if (const json::value* v = host.if_contains("NetworkMode")) {
    const json::string* mode = v->if_string();
    // Only "none" or a project network name is accepted, which rules out modes such as "host" or
    // sharing another container's network.
    if (!mode || (*mode != "none" && !isNetworkName(*mode))) return fail(at(kHost, "NetworkMode"));
  }
  if (auto f = limits(host)) return f;
  if (const json::value* v = host.if_contains("Mounts")) {
    if (auto f = mounts(*v, sources)) return f;
  }
  if (const json::value* v = host.if_contains("PortBindings")) {
    if (auto f = portBindings(*v, settings)) return f;
  }
  if (const json::value* v = host.if_contains("Tmpfs")) {
    if (auto f = tmpfs(*v)) return f;
  }
  return fixedFields(host, settings, ssh);
}

}  // namespace qv::broker::schema
