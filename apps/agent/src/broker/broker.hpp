// The engine broker: owns the container engine's socket and serves a filtered engine API on a
// socket of its own, so an agent that holds only the broker's socket cannot reach the host.
#pragma once

#include "broker/policy.hpp"
#include "node/node.hpp"

#include "qv/async.hpp"

#include <functional>

namespace qv::broker {

struct BrokerConfig {
  Settings settings;
  std::string dockerSocket = "/var/run/docker.sock";
  std::string socketPath = "/run/engine/control.sock";
  int socketGroup = 1000;
  bool production = false;         // NODE_ENV=production: quota-backed volumes, routes only by socket
  std::string helperImage;         // HELPER_IMAGE; empty: the image of the container the broker runs in
  agent::node::NodeSettings node;  // where routes and firewall rules go
  std::string credential;          // made at start, never logged
};

// Reads DOCKER_SOCKET, BROKER_SOCKET, WORKLOAD_STORAGE_ROOT, PUBLIC_BIND_IP, PORT_RANGE_START,
// PORT_RANGE_END, NODES_PUBLIC_SUFFIX, CADDY_ADMIN_SOCKET, CADDY_ADMIN_URL, CADDY_ADMIN_DOCKER_VOLUME and
// FIREWALL_ROUTE_PROBE; throws qv::Error on a bad value.
BrokerConfig loadBrokerConfig(const std::function<const char*(const char*)>& getenv);

// Serves until SIGTERM or SIGINT; returns the exit code.
awaitable<int> runBroker(BrokerConfig config);

}  // namespace qv::broker
