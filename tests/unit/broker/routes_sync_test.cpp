/*
 * Pins how a list of published hostnames becomes Caddy route objects, and when the list is
 * refused. caddyRoutes checks the entries against Settings and throws Refused with the path of the
 * offending field. The last test drives syncCaddyRoutes through a coroutine on a Runtime to show
 * that production mode demands an admin socket.
 */
#include "broker/node_ops.hpp"
#include "node/node.hpp"

#include <gtest/gtest.h>

namespace qv::broker {
namespace {

TEST(CaddyRoutes, ProjectTargetsAndNodeUpstreams) {
  Settings settings;
  settings.publicSuffix = "nodes.example.net";
  json::array routes = caddyRoutes(json::parse(R"([
      {"hostname":"app.example.com","target":"qv-demo","port":8080},
      {"hostname":"b.example.com","target":"n1.nodes.example.net","port":443,"upstreamTls":"n1.nodes.example.net"}])"),
                                   settings);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].at("match"), json::parse(R"([{"host":["app.example.com"]}])"));
  EXPECT_EQ(routes[0].at("handle").at(0).at("upstreams"), json::parse(R"([{"dial":"qv-demo:8080"}])"));
  // Without upstreamTls the route has no transport, so Caddy speaks plain HTTP to the project
  // container.
  EXPECT_FALSE(routes[0].at("handle").at(0).as_object().contains("transport"));
  EXPECT_EQ(routes[1].at("handle").at(0).at("transport").at("tls").at("server_name"), "n1.nodes.example.net");

  // The three upstreamTls rows break one condition at a time: the name must lie under
  // publicSuffix, the port must be 443, and the TLS name must equal the target. Targets that are
  // neither a project container nor a node name are refused, including 169.254.169.254.
  struct Case {
    std::string route, field;
  } refused[] = {
      {R"({"hostname":"a..b","target":"qv-demo","port":80})", "routes.0.hostname"},
      {R"({"hostname":")" + std::string(254, 'a') + R"(","target":"qv-demo","port":80})",
       "routes.0.hostname"},
      {R"({"hostname":"a.com","target":"quorvelin-agent","port":80})", "routes.0.target"},
      {R"({"hostname":"a.com","target":"169.254.169.254","port":80})", "routes.0.target"},
      {R"({"hostname":"a.com","target":"qv-demo","port":0})", "routes.0.port"},
      {R"({"hostname":"a.com","target":"evil.com","port":443,"upstreamTls":"evil.com"})",
       "routes.0.upstreamTls"},
      {R"({"hostname":"a.com","target":"n1.nodes.example.net","port":8443,"upstreamTls":"n1.nodes.example.net"})",
       "routes.0.upstreamTls"},
      {R"({"hostname":"a.com","target":"n1.nodes.example.net","port":443,"upstreamTls":"n2.nodes.example.net"})",
       "routes.0.upstreamTls"},
      {R"({"hostname":"a.com","target":"qv-demo","port":80,"handle":[]})", "handle"},
  };
  for (const auto& c : refused) {
    try {
      caddyRoutes(json::parse("[" + c.route + "]"), settings);
      ADD_FAILURE() << c.route;
    } catch (const Refused& r) {
      EXPECT_EQ(r.field, c.field) << c.route;
    }
  }
}

// Stores the message of an Error in failure, so the test can compare it after the run; other
// exceptions pass through. The pointers are copied into the coroutine, but what they point to must
// outlive it.
awaitable<int> syncInto(agent::node::NodeOperations* ops, std::string* failure) {
  try {
    co_await ops->syncCaddyRoutes(json::array{});
  } catch (const Error& e) {
    *failure = e.message();
  }
  co_return 0;
}

TEST(CaddyRoutes, ProductionReachesCaddyOnlyThroughItsSocket) {
  agent::node::NodeSettings settings;  // an admin URL by default
  settings.production = true;
  settings.caddyAdminVolume = "caddy-admin";
  agent::node::NodeOperations ops(settings, nullptr);  // refused before any engine or Caddy call
  std::string failure;
  Runtime runtime;
  // The lambda captures by reference, so ops and failure are declared before the run and stay
  // alive until it ends.
  runtime.run([&] { return syncInto(&ops, &failure); });
  // If the sync had gone through, failure would still be empty and this comparison would fail.
  EXPECT_EQ(failure, "CADDY_ADMIN_SOCKET is required in production");
}

}  // namespace
}  // namespace qv::broker
