// The broker's policy on arbitrary bytes: the strict JSON reading, the creation, exec and update
// schemas and the request table. Nothing may crash, and what passes must keep the guarantees the broker
// relies on: the engine reads the same document, a created container carries the forced defaults,
// and what the broker sends on would pass the same check again.
#include "broker/policy.hpp"
#include "fuzz_check.hpp"

#include <cstdint>
#include <string_view>

namespace json = boost::json;
using namespace qv::broker;

namespace {

const Settings& settings() {
  static const Settings s = [] {
    Settings out;
    out.publicBindIp = "127.0.0.1";
    out.storageRoot = "/srv/workloads";
    out.edgeContainer = "edge";
    return out;
  }();
  return s;
}

const json::value* path(const json::object& o, std::string_view a, std::string_view b) {
  const json::value* outer = o.if_contains(a);
  return outer && outer->is_object() ? outer->get_object().if_contains(b) : nullptr;
}

void createHolds(const json::value& body, std::string_view queryName) {
  auto checked = checkCreate(body, queryName, settings());
  if (!checked) return;
  QV_FUZZ_CHECK(isManagedName(checked->name));
  const json::object& sent = checked->body;
  QV_FUZZ_CHECK(!sent.contains("name"));
  const json::value* memory = path(sent, "HostConfig", "Memory");
  const json::value* swap = path(sent, "HostConfig", "MemorySwap");
  QV_FUZZ_CHECK(memory && swap && *memory == *swap);
  const json::value* managed = path(sent, "Labels", "quorvelin.engine-managed");
  QV_FUZZ_CHECK(managed && *managed == "1");
  const json::value* security = path(sent, "HostConfig", "SecurityOpt");
  const json::value* role = path(sent, "Labels", "quorvelin.role");
  bool ssh = role && *role == "ssh" && sent.at("Image") == json::string_view(settings().sshImage);
  QV_FUZZ_CHECK(ssh || (security && *security == json::array{"no-new-privileges"}));
  for (const auto& mount : checked->mounts) {
    // "a..b" is a name; only a "." or ".." segment would move the target.
    const std::string t = mount.target + "/";
    QV_FUZZ_CHECK(t.starts_with("/") && t.find("/../") == std::string::npos &&
                  t.find("/./") == std::string::npos && t.find("//") == std::string::npos);
  }
  // What goes to the engine is a fixed point of the check: no default undoes another.
  json::value again = sent;
  auto second = checkCreate(again, checked->name, settings());
  QV_FUZZ_CHECK(second && json::value(second->body) == json::value(sent));
}

void requestHolds(std::string_view text) {
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return;
  auto r = classify(text.substr(0, space), text.substr(space + 1), settings());
  if (!r) return;
  QV_FUZZ_CHECK(r->engineTarget.starts_with("/") && !r->engineTarget.starts_with("/v1"));
  // The target sent on is read the same way again.
  auto again = classify(text.substr(0, space), r->engineTarget, settings());
  QV_FUZZ_CHECK(again && again->op == r->op && again->object == r->object && again->query == r->query);
}

}  // namespace

// The first byte picks the check; the rest is the document or "METHOD target".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int mode = data[0] % 5;
  if (mode == 3) {
    requestHolds(text);
    return 0;
  }
  auto parsed = parseStrict(text);
  if (!parsed) return 0;
  // A document the strict reading accepts is the one the engine's parser reads.
  boost::system::error_code ec;
  json::value plain = json::parse(text, ec);
  QV_FUZZ_CHECK(!ec && plain == *parsed);
  if (mode == 0) createHolds(*parsed, "");
  if (mode == 1) createHolds(*parsed, "qv-demo");
  if (mode == 2) {
    auto exec = checkExec(*parsed);
    if (exec) QV_FUZZ_CHECK(exec->contains("Cmd") && checkExec(json::value(*exec)).has_value());
  }
  if (mode == 4) {
    auto update = checkUpdate(*parsed);
    if (!update) return 0;
    const json::value* memory = update->if_contains("Memory");
    QV_FUZZ_CHECK(memory ? update->at("MemorySwap") == *memory : !update->contains("MemorySwap"));
    auto again = checkUpdate(json::value(*update));
    QV_FUZZ_CHECK(again && *again == *update);
  }
  return 0;
}
