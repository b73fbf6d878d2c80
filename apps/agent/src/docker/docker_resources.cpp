// Volumes, disk usage and networks.
#include "docker/docker_engine.hpp"

namespace qv::agent::docker::detail {

// The body goes to the engine as the caller built it, and the engine's JSON reply comes back
// unchanged; a volume name, if wanted, must already be in the body.
awaitable<json::object> Engine::createVolume(json::object body) {
  co_return co_await callObject(limits_.change, bhttp::verb::post, "/volumes/create", std::move(body));
}

awaitable<Answer<json::object>> Engine::tryInspectVolume(std::string name) {
  co_return co_await attemptObject(limits_.inspect, bhttp::verb::get,
                                   "/volumes/" + objectSegment(name, "volume"));
}

// The engine wraps this list in an object, unlike the network list, so the reply is read with
// callObject and the array is taken out of its "Volumes" field.
awaitable<json::array> Engine::listVolumes(std::vector<std::string> labels) {
  const auto reply = co_await callObject(limits_.inspect, bhttp::verb::get,
                                         "/volumes" + Query().add("filters", labelFilters(labels)).str());
  // A missing field, or a JSON null where the list should be, gives an empty array, so callers can
  // loop over the result without a check.
  const auto* volumes = reply.if_contains("Volumes");
  co_return volumes && volumes->is_array() ? volumes->as_array() : json::array();
}

awaitable<Answer<void>> Engine::tryRemoveVolume(std::string name, bool force) {
  auto reply = co_await attempt(
      limits_.change, bhttp::verb::delete_,
      "/volumes/" + objectSegment(name, "volume") + Query().add("force", force ? "1" : "0").str());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Answer<void>();
}

awaitable<json::object> Engine::diskUsage() {
  co_return co_await callObject(limits_.usage, bhttp::verb::get, "/system/df");
}

awaitable<std::string> Engine::createNetwork(json::object body) {
  // Without this the engine creates a second network under a name already taken.
  if (!body.contains("CheckDuplicate")) body["CheckDuplicate"] = true;
  const auto reply =
      co_await callObject(limits_.change, bhttp::verb::post, "/networks/create", std::move(body));
  const auto* id = reply.if_contains("Id");
  // Callers get only the Id, so a reply without one is an error even though the engine accepted
  // the request. The network may exist by then, and nothing here removes it.
  if (!id || !id->is_string()) throw Error("The container engine did not return the new network's Id.", 502);
  co_return std::string(id->as_string());
}

awaitable<Answer<json::object>> Engine::tryInspectNetwork(std::string name) {
  co_return co_await attemptObject(limits_.inspect, bhttp::verb::get,
                                   "/networks/" + objectSegment(name, "network"));
}

awaitable<json::array> Engine::listNetworks(std::vector<std::string> labels) {
  // This reply is a bare JSON array, so it goes through call and parseReply here instead of
  // callObject; a reply of another JSON type counts as an empty list.
  const auto reply = co_await call(limits_.inspect, bhttp::verb::get,
                                   "/networks" + Query().add("filters", labelFilters(labels)).str());
  auto value = parseReply(reply.body);
  co_return value.is_array() ? std::move(value.as_array()) : json::array();
}

awaitable<Answer<void>> Engine::tryRemoveNetwork(std::string name) {
  auto reply =
      co_await attempt(limits_.change, bhttp::verb::delete_, "/networks/" + objectSegment(name, "network"));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Answer<void>();
}

awaitable<Answer<void>> Engine::tryConnect(std::string network, std::string container,
                                           json::object endpoint) {
  json::object body{{"Container", container}};
  if (!endpoint.empty()) body["EndpointConfig"] = std::move(endpoint);
  auto reply =
      co_await attempt(limits_.change, bhttp::verb::post,
                       "/networks/" + objectSegment(network, "network") + "/connect", std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Answer<void>();
}

awaitable<Answer<void>> Engine::tryDisconnect(std::string network, std::string container, bool force) {
  json::object body{{"Container", container}, {"Force", force}};
  auto reply =
      co_await attempt(limits_.change, bhttp::verb::post,
                       "/networks/" + objectSegment(network, "network") + "/disconnect", std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Answer<void>();
}

}  // namespace qv::agent::docker::detail
