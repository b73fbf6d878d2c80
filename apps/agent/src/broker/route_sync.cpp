#include "broker/guards.hpp"
#include "broker/node_ops.hpp"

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

}  // namespace qv::broker
