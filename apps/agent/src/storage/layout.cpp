/*
 * Builds the mount entries for the layout directories of a project volume and finds the host
 * directory behind a volume. With no source directory an entry names the volume and a subpath;
 * with one, it binds the same subdirectory by its host path. The source is joined into that path
 * as it stands, so it should come from the volume lookup here, which refuses paths that are not
 * absolute and plain.
 */
#include "storage/layout.hpp"

#include "model/names.hpp"

#include <string>

namespace qv::agent::storage {

namespace json = boost::json;

namespace {

// A missing or non-string field reads as "", which fails the comparisons and the path check in
// volumeHostDir.
std::string stringField(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// An absolute path without empty, "." or ".." segments: the engine binds exactly that path.
bool isPlainAbsolute(std::string_view path) {
  // The length test refuses both "" and "/". In "/a//b" the loop meets "a" and then an empty
  // segment, which refuses it; "/data/vol" yields "data" and "vol" and passes.
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  std::size_t at = 1;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(at, end - at);
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos)
      return false;
    at = end + 1;
  }
  return true;
}

bool hasBindOption(std::string_view options) {
  std::size_t at = 0;
  while (at <= options.size()) {
    std::size_t end = options.find(',', at);
    if (end == std::string_view::npos) end = options.size();
    // Whole items are compared, so "rw,bind" matches but "rbind" does not.
    if (options.substr(at, end - at) == "bind") return true;
    at = end + 1;
  }
  return false;
}

json::object subpathOptions(std::string_view sub) {
  return {{"Subpath", std::string(kLayoutDir) + "/" + std::string(sub)}, {"NoCopy", true}};
}

}  // namespace

json::object layoutMount(std::string_view id, std::string_view sub, std::string_view target,
                         const LayoutSource& source) {
  if (source) {
    // A source of "/mnt/p1" and a sub of "files" give "/mnt/p1/.quorvelin-filebrowser/files".
    std::string path = *source + "/" + std::string(kLayoutDir) + "/" + std::string(sub);
    return {{"Type", "bind"}, {"Source", std::move(path)}, {"Target", target}};
  }
  return {{"Type", "volume"},
          {"Source", names::volume(id)},
          {"Target", target},
          {"VolumeOptions", subpathOptions(sub)}};
}

json::array layoutMounts(std::string_view id, const LayoutSource& source) {
  json::array out;
  for (auto [sub, target] : {std::pair<std::string_view, std::string_view>{"files", "/srv"},
                             {"database", "/database"},
                             {"config", "/config"}}) {
    out.push_back(layoutMount(id, sub, target, source));
  }
  return out;
}

std::optional<std::string> volumeHostDir(const json::object& volume) {
  if (stringField(volume, "Driver") != "local") return std::nullopt;
  const json::value* options = volume.if_contains("Options");
  const json::object* opts = options ? options->if_object() : nullptr;
  std::string dir;
  // Null, absent and empty options all mean a plain volume. Otherwise exactly type, o and device
  // are accepted; a fourth option leaves `dir` empty, and the result is nullopt.
  if (!opts || opts->empty()) {
    dir = stringField(volume, "Mountpoint");
  } else if (opts->size() == 3 && stringField(*opts, "type") == "none" &&
             hasBindOption(stringField(*opts, "o"))) {
    dir = stringField(*opts, "device");
  }
  if (!isPlainAbsolute(dir)) return std::nullopt;
  return dir;
}

}  // namespace qv::agent::storage
