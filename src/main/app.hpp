// The controller's application state: built once at start-up and shared by every handler and
// background task. Members that change are guarded by their own locks.
#pragma once

#include "auth/auth.hpp"
#include "edge/edge.hpp"
#include "engine/engine_client.hpp"
#include "network/publications.hpp"
#include "projects/projects.hpp"
#include "proxy/proxy.hpp"
#include "qv/http_client.hpp"
#include "router/router.hpp"
#include "runtime/provisioning.hpp"
#include "store/database.hpp"
#include "stream/stream.hpp"
#include "wsl/bridge.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace qv {

struct App {
  std::filesystem::path dataDir;
  std::shared_ptr<store::Database> db;
  std::uint16_t port = 0;
  std::shared_ptr<http::HttpClient> client;
  std::string instanceKey;
  std::string agentKey;
  std::string edgeKey;
  boost::json::object machine;
  std::shared_ptr<auth::State> auth;
  std::shared_ptr<const engine::EngineClient> engine;
  std::shared_ptr<runtime::Provisioning> provisioning;
  std::shared_ptr<projects::Projects> projects;
  std::shared_ptr<stream::Hub> streams;
  std::shared_ptr<wsl::Bridges> bridges;
  std::shared_ptr<router::Router> router;
  std::shared_ptr<edge::Edge> edge;
  std::shared_ptr<network::Publications> publications;
  std::shared_ptr<proxy::Proxy> proxy;
};

}  // namespace qv
