/*
 * Asks the engine what a container or volume really is and refuses the ones that the naming and
 * label rules do not cover. The checks fetch the engine's own record first and pass it to the
 * policy predicates, so a client's claim about an object is not enough. A lookup that yields no
 * object ends in Error 404, a failed rule in Refused. The anonymous volume check goes through
 * managedContainer for each container the engine lists.
 */
#include "broker/guards.hpp"

namespace qv::broker {

namespace bhttp = boost::beast::http;

// Falls back to one shared empty object when the key is absent or holds something else, so calls
// can nest without null tests. The reference points into `o` and is good only while `o` lives.
const json::object& objectAt(const json::object& o, std::string_view key) {
  static const json::object empty;
  const json::value* v = o.if_contains(key);
  return v && v->is_object() ? v->get_object() : empty;
}

std::string textAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

awaitable<json::object> managedContainer(Context& ctx, const std::string& ref) {
  auto inspect = co_await ctx.engine.inspect("/containers/" + ref + "/json");
  if (!inspect || !inspect->is_object()) throw Error("not found", 404);
  const json::object& o = inspect->get_object();
  if (!isManagedContainer(textAt(o, "Name"), objectAt(objectAt(o, "Config"), "Labels")))
    throw Refused{"container"};
  co_return o;
}

awaitable<void> checkVolume(Context& ctx, const std::string& name) {
  auto inspect = co_await ctx.engine.inspect("/volumes/" + name);
  if (!inspect || !inspect->is_object()) throw Error("not found", 404);
  if (!isProjectVolume(inspect->get_object(), ctx.config.settings.storageRoot)) throw Refused{"volume"};
}

namespace {

bool mountsAt(const json::object& container, std::string_view volume, std::string_view target) {
  const json::value* mounts = container.if_contains("Mounts");
  if (!mounts || !mounts->is_array()) return false;
  for (const auto& m : mounts->get_array()) {
    // Name and target have to match within the same entry; two mounts that each match one of them
    // do not count.
    if (m.is_object() && textAt(m.get_object(), "Name") == volume &&
        textAt(m.get_object(), "Destination") == target)
      return true;
  }
  return false;
}

// An older release's file browser: managed, of the file-browser image, not made by the broker.
bool isOldFileBrowser(const json::object& container) {
  const json::object& config = objectAt(container, "Config");
  return textAt(config, "Image").starts_with("filebrowser/filebrowser") &&
         !objectAt(config, "Labels").contains("quorvelin.engine-managed");
}

}  // namespace

// An anonymous volume: every container using it is managed, and one is an old file browser
// that mounts it at this very target.
awaitable<void> checkAnonymousVolume(Context& ctx, const MountSource& mount) {
  json::object filters{{"volume", json::array{mount.source}}};
  std::string target = "/containers/json?all=1&filters=" + json::serialize(filters);
  auto reply = co_await ctx.engine.call(bhttp::verb::get, encodeTarget(target));
  if (reply.status != 200) throw Refused{"HostConfig.Mounts"};
  json::value list = json::parse(reply.body);
  bool found = false;
  // A match does not end the loop, because managedContainer must still throw for a later container
  // that is unmanaged. An empty list leaves `found` false and is refused.
  for (const auto& entry : list.as_array()) {
    auto inspect = co_await managedContainer(ctx, textAt(entry.as_object(), "Id"));
    found = found || (isOldFileBrowser(inspect) && mountsAt(inspect, mount.source, mount.target));
  }
  if (!found) throw Refused{"HostConfig.Mounts"};
}

std::string encodeTarget(std::string_view target) {
  std::string out;
  for (char c : target) {
    // '{' is 0x7B and becomes "%7B". As '%' is escaped too, a target must pass through here only
    // once: "%7B" would turn into "%257B".
    if (c == '"' || c == '{' || c == '}' || c == '[' || c == ']' || c == ' ' || c == '%') {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[(unsigned char)c >> 4];
      out += hex[c & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace qv::broker
