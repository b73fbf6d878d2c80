/*
 * Checks the JSON a client sends to create a container or an exec, and yields the body to use in
 * its place. checkCreate runs the plain fields first, then the name, then HostConfig, and the
 * later steps rely on the types the earlier ones have proved. The first check that fails ends the
 * work with a Refusal naming the field. Accepted create bodies are changed on the way out, while
 * exec bodies are returned as they came.
 */
#include "broker/host_config.hpp"
#include "broker/policy.hpp"
#include "broker/schema_util.hpp"

#include "qv/crypto.hpp"

namespace qv::broker {

using namespace schema;

namespace {

// A label must have a string value, so a number or null is refused, and the refusal names the
// offending key. An empty object passes.
Fail labels(const json::value& v) {
  const json::object* o = v.if_object();
  if (!o) return fail("Labels");
  for (const auto& entry : *o) {
    const json::string* value = entry.value().if_string();
    if (!isLabelKey(entry.key()) || !value || value->size() > 65536) return fail(at("Labels", entry.key()));
  }
  return std::nullopt;
}

// The port is all in the key; its value has to be an empty object, so null or an object with
// members is refused.
Fail exposedPorts(const json::value& v) {
  const json::object* o = v.if_object();
  if (!o) return fail("ExposedPorts");
  for (const auto& entry : *o) {
    const json::object* value = entry.value().if_object();
    if (!isPortKey(entry.key()) || !value || !value->empty()) return fail(at("ExposedPorts", entry.key()));
  }
  return std::nullopt;
}

Fail healthcheck(const json::value& v) {
  const json::object* o = v.if_object();
  if (!o) return fail("Healthcheck");
  if (auto f = onlyKeys(*o, {"Test", "Interval", "Timeout", "Retries"}, "Healthcheck")) return f;
  if (const json::value* test = o->if_contains("Test")) {
    if (auto f = textList(*test, "Healthcheck.Test", false)) return f;
  }
  std::int64_t n = 0;
  // The Docker API counts these durations in nanoseconds, so the lower bound is one second:
  // 500000000, half a second, is refused. The number written to `n` is not used.
  for (std::string_view key : {"Interval", "Timeout"}) {
    const json::value* d = o->if_contains(key);
    if (d && !integerIn(*d, 1'000'000'000, INT64_MAX, n)) return fail(at("Healthcheck", key));
  }
  const json::value* retries = o->if_contains("Retries");
  if (retries && !integerIn(*retries, 1, 20, n)) return fail("Healthcheck.Retries");
  return std::nullopt;
}

Fail plainFields(const json::object& body) {
  if (auto f = onlyKeys(body,
                        {"name", "Image", "Cmd", "Env", "Entrypoint", "Tty", "Labels", "ExposedPorts",
                         "Healthcheck", "HostConfig"},
                        ""))
    return f;
  // Image is the one field that must be present; the others are checked only when given. Present
  // but null is not the same as absent: a null Labels is refused here.
  const json::value* image = body.if_contains("Image");
  if (!image || !image->is_string() || !isImageReference(image->get_string())) return fail("Image");
  for (std::string_view key : {"Cmd", "Env", "Entrypoint"}) {
    if (const json::value* v = body.if_contains(key)) {
      if (auto f = textList(*v, key, true)) return f;
    }
  }
  if (const json::value* tty = body.if_contains("Tty"); tty && !tty->is_bool()) return fail("Tty");
  if (const json::value* v = body.if_contains("Labels")) {
    if (auto f = labels(*v)) return f;
  }
  if (const json::value* v = body.if_contains("ExposedPorts")) {
    if (auto f = exposedPorts(*v)) return f;
  }
  if (const json::value* v = body.if_contains("Healthcheck")) return healthcheck(*v);
  return std::nullopt;
}

// The query's name, the body's, or a fresh helper name; the two given must agree.
Checked<std::string> containerName(const json::object& body, std::string_view queryName) {
  std::string name(queryName);
  if (const json::value* v = body.if_contains("name")) {
    const json::string* text = v->if_string();
    // With "a" in the query, a body name of "b" is refused, and so is an empty one. If both are
    // empty, the code below makes up a name.
    if (!text || (!name.empty() && *text != name)) return std::unexpected(Refusal{"name"});
    name = std::string(*text);
  }
  if (name.empty()) return "qv-helper-" + crypto::uuidV4();
  if (!isManagedName(name)) return std::unexpected(Refusal{"name"});
  return name;
}

// Both the role label and the exact configured image are needed, so a client that merely sets the
// label on another image does not get the sidecar's treatment in hostConfig.
bool isSshSidecar(const json::object& body, const Settings& settings) {
  const json::value* role = nullptr;
  if (const json::value* l = body.if_contains("Labels"); l && l->is_object())
    role = l->get_object().if_contains("quorvelin.role");
  const json::value* image = body.if_contains("Image");
  return role && *role == "ssh" && image && *image == json::string_view(settings.sshImage);
}

}  // namespace

Checked<CreateRequest> checkCreate(const json::value& value, std::string_view queryName,
                                   const Settings& settings) {
  const json::object* body = value.if_object();
  if (!body) return std::unexpected(Refusal{"body"});
  if (auto f = plainFields(*body)) return std::unexpected(*f);
  auto name = containerName(*body, queryName);
  if (!name) return std::unexpected(name.error());
  // The client's body is copied because `value` is const; the changes below touch only the copy.
  // The name travels beside the body, not in it.
  CreateRequest out{std::move(*name), *body, {}};
  out.body.erase("name");
  json::value& host = out.body["HostConfig"];
  // A missing HostConfig was just inserted as null by the lookup. It becomes an empty object, so
  // hostConfig runs for each create that gets this far.
  if (host.is_null()) host = json::object{};
  if (!host.is_object()) return std::unexpected(Refusal{"HostConfig"});
  if (auto f = hostConfig(host.get_object(), settings, isSshSidecar(*body, settings), out.mounts))
    return std::unexpected(*f);
  // This lookup may insert a key and move the object's storage, so `host` must not be used from
  // here on.
  json::value& labels = out.body["Labels"];
  if (labels.is_null()) labels = json::object{};
  // Set after the client's labels were checked, and it overwrites any value the client gave for
  // this key. get_object cannot fail: plainFields refused a Labels that is not an object, and null
  // was replaced above.
  labels.get_object()["quorvelin.engine-managed"] = "1";
  return out;
}

Checked<json::object> checkExec(const json::value& value) {
  const json::object* body = value.if_object();
  if (!body) return std::unexpected(Refusal{"body"});
  if (auto f = onlyKeys(*body, {"Cmd", "Env", "AttachStdin", "AttachStdout", "AttachStderr", "Tty"}, ""))
    return std::unexpected(*f);
  const json::value* cmd = body->if_contains("Cmd");
  // An exec must bring its own command, so a missing or empty Cmd is refused before the entries
  // are looked at.
  if (!cmd || !cmd->is_array() || cmd->get_array().empty()) return std::unexpected(Refusal{"Cmd"});
  if (auto f = textList(*cmd, "Cmd", false)) return std::unexpected(*f);
  if (const json::value* env = body->if_contains("Env")) {
    if (auto f = textList(*env, "Env", true)) return std::unexpected(*f);
  }
  for (std::string_view key : {"AttachStdin", "AttachStdout", "AttachStderr", "Tty"}) {
    const json::value* v = body->if_contains(key);
    if (v && !v->is_bool()) return std::unexpected(Refusal{std::string(key)});
  }
  return *body;
}

}  // namespace qv::broker
