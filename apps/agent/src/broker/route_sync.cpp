#include "broker/guards.hpp"
#include "broker/node_ops.hpp"

#include "qv/http_client.hpp"

namespace qv::broker {

namespace bhttp = boost::beast::http;

// The edge container joins the network of every project the routes reach; already joined is fine.
awaitable<void> attachEdge(Context& ctx, const json::value& routes) {
  const std::string& edge = ctx.config.settings.edgeContainer;
  if (edge.empty() || !routes.is_array()) co_return;
  for (const auto& route : routes.get_array()) {
    std::string target = textAt(route.get_object(), "target");
    if (!isManagedName(target) || !isProjectId(target.substr(3))) continue;
    std::string body = json::serialize(json::object{{"Container", edge}});
    EngineReply reply = co_await ctx.engine.call(
        bhttp::verb::post, "/networks/qv-net-" + target.substr(3) + "/connect", std::move(body));
    if (reply.status >= 300 && reply.status != 403 && reply.status != 404)
      throw Error("edge network attach failed", int(reply.status));
  }
}

awaitable<void> syncCaddyRoutes(Context& ctx, json::array routes) {
  const BrokerConfig& c = ctx.config;
  if (c.caddyAdminSocket.empty() && c.production)
    throw Error("CADDY_ADMIN_SOCKET is required in production", 500);
  http::ClientRequest request;
  request.method = bhttp::verb::patch;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::serialize(routes);
  std::string path = "/id/quorvelin-projects/handle/0/routes";
  if (!c.caddyAdminSocket.empty()) {
    request.url = path;
    request.unixSocket = c.caddyAdminSocket;
  } else {
    request.url = c.caddyAdminUrl + path;
  }
  request.timeout = std::chrono::seconds(10);
  http::HttpClient client;
  http::ClientResponse response;
  try {
    response = co_await client.send(std::move(request));
  } catch (const Error& e) {
    if (std::string_view(e.message()).find("timed out") != std::string_view::npos)
      throw Error("Caddy request timed out", 504);
    throw;
  }
  if (response.status < 300) co_return;
  if (!c.caddyAdminSocket.empty())
    throw Error("Caddy sync failed (" + std::to_string(response.status) + ")", 502);
  throw Error("caddy sync failed (" + std::to_string(response.status) + "): " + response.body.substr(0, 200),
              502);
}

}  // namespace qv::broker
