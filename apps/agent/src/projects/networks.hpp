// The networks around projects: each project's bridge network, the shared workload network,
// and the edge container's membership in project networks (joined on create and at start,
// left when a project goes).
#pragma once

#include "docker/docker.hpp"

#include <memory>
#include <string>
#include <vector>

namespace qv::agent {

class EdgeNetworks {
 public:
  // An empty `edgeContainer` means there is no edge container to attach.
  EdgeNetworks(std::shared_ptr<docker::Docker> docker, std::string edgeContainer, std::string workloadNetwork)
      : docker_(std::move(docker)), edge_(std::move(edgeContainer)), workload_(std::move(workloadNetwork)) {}

  // Joins the edge container to the project's network.
  awaitable<void> attach(std::string id);
  // Removes the project's network; failures are logged, never thrown.
  awaitable<void> teardown(std::string id);
  awaitable<void> ensureWorkloadNetwork();
  // Joins the edge container to every project network.
  awaitable<void> reconcileCaddyNetworks();

 private:
  awaitable<void> join(std::string network, std::exception_ptr* failure);

  std::shared_ptr<docker::Docker> docker_;
  std::string edge_;
  std::string workload_;
};

}  // namespace qv::agent
