/*
 * Decides by form alone whether a name, id, label key or image reference is one the broker
 * accepts, and from that whether a container or volume belongs to it. The simple patterns rest on
 * namePart, which allows ASCII letters, digits and dashes up to a length. The last two functions
 * combine them with labels and options from the engine's records. Nothing here calls the engine or
 * keeps state.
 */
#include "broker/policy.hpp"

#include <algorithm>

namespace qv::broker {

namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isNameChar(char c) {
  return isAlnum(c) || c == '-';
}

bool namePart(std::string_view s, std::size_t max) {
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), isNameChar);
}

// `max` counts only what follows the prefix, and at least one character must follow.
bool prefixed(std::string_view s, std::string_view prefix, std::size_t max) {
  return s.starts_with(prefix) && namePart(s.substr(prefix.size()), max);
}

std::string_view labelText(const json::object& labels, std::string_view key) {
  const json::value* v = labels.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

}  // namespace

bool isProjectId(std::string_view s) {
  return namePart(s, 150);
}

// Wide enough for the longest derived name: a 150-character id plus the 17 of "-previous-running"
// makes 167. Network and volume names fit this pattern too, so it does not tell the kinds apart.
bool isManagedName(std::string_view s) {
  return prefixed(s, "qv-", 180);
}

bool isNetworkName(std::string_view s) {
  return prefixed(s, "qv-net-", 150);
}

bool isVolumeName(std::string_view s) {
  return prefixed(s, "qv-vol-", 150);
}

// Full ids in lowercase hex only; a shortened id does not pass.
bool isObjectId(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool isLabelKey(std::string_view s) {
  // The prefix is 10 characters long. A bare prefix leaves `rest` empty and is refused, as is a
  // key with a digit or a second dot after it.
  std::string_view rest = s.starts_with("quorvelin.") ? s.substr(10) : std::string_view();
  return !rest.empty() &&
         std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

bool isImageReference(std::string_view s) {
  if (s.empty() || s.size() > 512 || !isAlnum(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isAlnum(c) || c == '.' || c == '_' || c == '/' || c == '@' || c == ':' || c == '-';
  });
}

bool isManagedContainer(std::string_view name, const json::object& labels) {
  // The engine reports container names with a leading slash.
  if (name.starts_with('/')) name.remove_prefix(1);
  // Comes before the labels, so a label alone does not make a container managed.
  if (!isManagedName(name)) return false;
  if (labelText(labels, "quorvelin.engine-managed") == "1") return true;
  std::string id(labelText(labels, "quorvelin.project"));
  if (!isProjectId(id)) return false;
  // Without the broker's label, the name must be derived from the container's own project label.
  // With project "p1", "qv-p1" and "qv-ssh-p1" pass, but "qv-p2" does not.
  return name == "qv-" + id || name == "qv-ssh-" + id || name == "qv-" + id + "-previous-running" ||
         name == "qv-" + id + "-previous-stopped";
}

bool isProjectVolume(const json::object& inspect, std::string_view storageRoot) {
  std::string_view name = labelText(inspect, "Name");
  if (!isVolumeName(name) || labelText(inspect, "Driver") != "local") return false;
  const json::value* options = inspect.if_contains("Options");
  // A plain local volume has no options. One with options must be a bind of the project's own
  // directory.
  if (!options || options->is_null() || (options->is_object() && options->get_object().empty())) return true;
  if (!options->is_object() || options->get_object().size() != 3) return false;
  const json::object& o = options->get_object();
  // Dropping the 7 characters of "qv-vol-" leaves the project id, so "qv-vol-p1" must point to
  // "/projects/p1" under the storage root.
  std::string device = std::string(storageRoot) + "/projects/" + std::string(name.substr(7));
  return labelText(o, "type") == "none" && labelText(o, "o") == "bind" && labelText(o, "device") == device;
}

}  // namespace qv::broker
