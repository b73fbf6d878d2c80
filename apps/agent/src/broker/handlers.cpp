/*
 * Answers in full the requests whose reply must be cut down or whose body must be rebuilt, and
 * checks the bodies of those that are forwarded. wholeReply picks the path by operation: it runs
 * the guard the operation needs, calls the engine and reduces the JSON, or returns nullopt for a
 * forwarded request. forwardedBody gives the text to send for that second kind. Bad input leaves
 * as a Refused naming the field, a failed engine call as an Error with the engine's status. When
 * something is created, the checks finish before the engine is asked to create it.
 */
#include "broker/handlers.hpp"

#include "broker/guards.hpp"
#include "broker/node_ops.hpp"

namespace qv::broker {

namespace bhttp = boost::beast::http;

namespace {

// Keys absent from `from` stay absent in the result instead of turning into null.
json::object pick(const json::object& from, std::initializer_list<std::string_view> keys) {
  json::object out;
  for (auto key : keys) {
    if (const json::value* v = from.if_contains(key)) out[key] = *v;
  }
  return out;
}

// A status of 300 or more is passed on as the Error's code, so an engine 404 stays a 404, while an
// unreadable body becomes 502. With a `storage` given, the value lives in it and must not outlast
// it.
json::value parsedReply(const EngineReply& reply, json::storage_ptr storage = {}) {
  if (reply.status >= 300) throw Error("engine call failed", int(reply.status));
  boost::system::error_code ec;
  json::value v = json::parse(reply.body, ec, std::move(storage));
  if (ec) throw Error("engine reply is not JSON", 502);
  return v;
}

json::array onlyNamed(const json::value& list, bool (*named)(std::string_view), std::string_view also = {}) {
  json::array out;
  if (!list.is_array()) return out;
  for (const auto& entry : list.get_array()) {
    if (!entry.is_object()) continue;
    std::string name = textAt(entry.get_object(), "Name");
    // `also` admits one configured name that need not fit the pattern. The empty test matters:
    // without it, an unset name would let through entries that have no Name, since textAt gives an
    // empty string for those.
    if (named(name) || (!also.empty() && name == also))
      out.push_back(pick(entry.get_object(), {"Name", "Id", "Driver", "Labels"}));
  }
  return out;
}

// Keeps only the fields and entries a client may see, by operation. An operation without a case
// gets the engine's value unchanged, as InspectVolume does, so a new read that needs cutting down
// needs its own case here.
json::value filtered(const Context& ctx, const Request& r, json::value v) {
  switch (r.op) {
    case Op::Info:
      return pick(v.as_object(), {"Architecture", "NCPU", "MemTotal", "Containers", "ContainersRunning"});
    case Op::SystemDf: {
      json::array volumes;
      const json::value* list = v.as_object().if_contains("Volumes");
      static const json::array none;
      for (const auto& vol : list && list->is_array() ? list->get_array() : none) {
        if (isVolumeName(textAt(vol.as_object(), "Name")))
          volumes.push_back(pick(vol.as_object(), {"Name", "UsageData"}));
      }
      json::object out = pick(v.as_object(), {"LayersSize"});
      out["Volumes"] = std::move(volumes);
      return out;
    }
    case Op::ListContainers: {
      json::array out(v.storage());  // same storage: kept entries move, not copy
      for (auto& c : v.as_array()) {
        const json::object& o = c.as_object();
        // Only the first name is judged. A missing or odd Names list gives an empty name, which
        // isManagedContainer rejects, so such an entry is dropped.
        const json::value* names = o.if_contains("Names");
        std::string name =
            names && names->is_array() && !names->get_array().empty() && names->get_array()[0].is_string()
                ? std::string(names->get_array()[0].get_string())
                : std::string();
        if (isManagedContainer(name, objectAt(o, "Labels"))) out.push_back(std::move(c));
      }
      return out;
    }
    case Op::ListVolumes: {
      const json::value* list = v.as_object().if_contains("Volumes");
      return json::object{{"Volumes", onlyNamed(list ? *list : json::value(), isVolumeName)},
                          {"Warnings", nullptr}};
    }
    case Op::ListNetworks:
      return onlyNamed(v, isNetworkName, ctx.config.settings.workloadNetwork);
    default:
      return v;
  }
}

// The parsed reply lives in one arena freed at once: a list is thousands of small values.
std::string filteredText(const Context& ctx, const Request& r, const EngineReply& reply) {
  // Declared before the parsed value so that it outlives it; the result is a separate string and
  // may leave the function. The first block is sized from the body: 10000 bytes of reply ask for
  // 21024.
  json::monotonic_resource arena(reply.body.size() * 2 + 1024);
  return json::serialize(filtered(ctx, r, parsedReply(reply, &arena)));
}

std::string createdReply(const EngineReply& reply) {
  json::value v = parsedReply(reply);
  return json::serialize(json::object{{"Id", v.at("Id")}, {"Warnings", json::array{}}});
}

std::string idReply(const EngineReply& reply) {
  json::value v = parsedReply(reply);
  return json::serialize(json::object{{"Id", v.at("Id")}});
}

std::string imageReply(const EngineReply& reply) {
  json::value v = parsedReply(reply);
  json::object config = pick(objectAt(v.as_object(), "Config"), {"Cmd", "Entrypoint"});
  return json::serialize(json::object{{"Id", v.at("Id")}, {"Config", std::move(config)}});
}

// The workload network may hold containers that are not the client's concern, so only its Name is
// returned; the reply for another network goes back complete.
std::string networkReply(const Context& ctx, const Request& r, const EngineReply& reply) {
  json::value v = parsedReply(reply);
  if (r.object == ctx.config.settings.workloadNetwork) return json::serialize(pick(v.as_object(), {"Name"}));
  return json::serialize(v);
}

// Strict parsing, the schema check and the lookup of each mount source all come before the create
// call, so a refusal leaves no container behind. What is sent is `checked->body`, the result of
// the check, and not the client's own text.
awaitable<std::string> createContainer(Context& ctx, const Request& r, const std::string& body) {
  auto parsed = parseStrict(body);
  if (!parsed) throw Refused{parsed.error().field};
  auto query = r.query.find("name");
  auto checked = checkCreate(*parsed, query == r.query.end() ? "" : query->second, ctx.config.settings);
  if (!checked) throw Refused{checked.error().field};
  for (const auto& mount : checked->mounts) {
    // A 64-digit id means an anonymous volume, which has no name to judge and is traced through
    // the containers using it. The two forms cannot overlap, as a volume name starts with
    // "qv-vol-" and 'q' is no hex digit.
    if (isObjectId(mount.source)) {
      co_await checkAnonymousVolume(ctx, mount);
    } else {
      co_await checkVolume(ctx, mount.source);
    }
  }
  std::string target = "/containers/create?name=" + checked->name;
  std::string sent = json::serialize(checked->body);
  EngineReply reply = co_await ctx.engine.call(bhttp::verb::post, std::move(target), std::move(sent));
  std::string out = createdReply(reply);
  co_return out;
}

std::string checkedNetworkBody(const Context& ctx, const std::string& body) {
  auto parsed = parseStrict(body);
  if (!parsed || !parsed->is_object()) throw Refused{"body"};
  const json::object& o = parsed->get_object();
  for (const auto& entry : o) {
    // CheckDuplicate is what older clients send; the engine ignores it, and so does the broker.
    bool duplicateCheck = entry.key() == "CheckDuplicate" && entry.value().is_bool();
    if (entry.key() != "Name" && entry.key() != "Driver" && !duplicateCheck)
      throw Refused{std::string(entry.key())};
  }
  std::string name = textAt(o, "Name");
  if (!isNetworkName(name) && name != ctx.config.settings.workloadNetwork) throw Refused{"Name"};
  if (o.contains("Driver") && textAt(o, "Driver") != "bridge") throw Refused{"Driver"};
  // Built anew from the two checked fields, so CheckDuplicate is dropped and an absent Driver
  // becomes "bridge". A Driver that is no string reads as empty above and is refused.
  return json::serialize(json::object{{"Name", name}, {"Driver", "bridge"}});
}

// Serves both connect and disconnect. The text sent on is written from the parsed object, so the
// engine reads the same keys and values that were checked here.
awaitable<std::string> checkedConnectBody(Context& ctx, const std::string& body) {
  auto parsed = parseStrict(body);
  if (!parsed || !parsed->is_object()) throw Refused{"body"};
  const json::object& o = parsed->get_object();
  for (const auto& entry : o) {
    if (entry.key() != "Container" && entry.key() != "Force") throw Refused{std::string(entry.key())};
  }
  std::string container = textAt(o, "Container");
  if (const json::value* force = o.if_contains("Force"); force && !force->is_bool()) throw Refused{"Force"};
  // The configured edge container skips the managed check. The empty test keeps an unset setting
  // from matching a body without a Container.
  bool edge = !ctx.config.settings.edgeContainer.empty() && container == ctx.config.settings.edgeContainer;
  if (!edge) {
    // The form is checked before the lookup because managedContainer puts the text into a request
    // path; only letters, digits and dashes get that far.
    if (!isManagedName(container) && !isObjectId(container)) throw Refused{"Container"};
    co_await managedContainer(ctx, container);
  }
  co_return json::serialize(o);
}

}  // namespace

// Exec and update bodies are replaced by the value their check returns; connect and disconnect
// have a check of their own. For other operations the body is returned as it came.
awaitable<std::string> forwardedBody(Context& ctx, const Request& r, const std::string& body) {
  if (r.op == Op::Connect || r.op == Op::Disconnect) co_return co_await checkedConnectBody(ctx, body);
  if (r.op == Op::ContainerExec || r.op == Op::ContainerUpdate) {
    auto parsed = parseStrict(body);
    if (!parsed) throw Refused{parsed.error().field};
    auto checked = r.op == Op::ContainerExec ? checkExec(*parsed) : checkUpdate(*parsed);
    if (!checked) throw Refused{checked.error().field};
    co_return json::serialize(*checked);
  }
  co_return body;
}

// The operations wholeReply answers with a single GET and filteredText.
bool isRead(Op op) {
  return op == Op::Info || op == Op::SystemDf || op == Op::ListContainers || op == Op::ListVolumes ||
         op == Op::ListNetworks || op == Op::InspectVolume;
}

awaitable<std::optional<std::string>> wholeReply(Context& ctx, const Request& r, const std::string& body,
                                                 unsigned& status) {
  status = 200;
  if (r.op == Op::Control) {
    json::value reply = co_await nodeOperation(ctx, r.object, body);
    std::string out = json::serialize(reply);
    co_return out;
  }
  // Must come before the shared read below, which would otherwise return a foreign volume's
  // details: filtered has no case for this operation.
  if (r.op == Op::InspectVolume) co_await checkVolume(ctx, r.object);
  if (isRead(r.op)) {
    EngineReply reply = co_await ctx.engine.call(bhttp::verb::get, r.engineTarget);
    std::string out = filteredText(ctx, r, reply);
    co_return out;
  }
  if (r.op == Op::CreateContainer) {
    status = 201;
    std::string out = co_await createContainer(ctx, r, body);
    co_return out;
  }
  if (r.op == Op::InspectImage || r.op == Op::InspectNetwork) {
    EngineReply reply = co_await ctx.engine.call(bhttp::verb::get, r.engineTarget);
    std::string out = r.op == Op::InspectImage ? imageReply(reply) : networkReply(ctx, r, reply);
    co_return out;
  }
  if (r.op == Op::CreateNetwork) {
    status = 201;
    std::string sent = checkedNetworkBody(ctx, body);
    EngineReply reply = co_await ctx.engine.call(bhttp::verb::post, r.engineTarget, std::move(sent));
    std::string out = idReply(reply);
    co_return out;
  }
  // Tells the caller that no reply was made here and that the request is one to forward.
  co_return std::nullopt;
}

}  // namespace qv::broker
