// The hosted node's routes: the edge proxy's project routes (/domains/sync) and the host
// firewall's allow-lists (/firewall/sync), delegated to the node controller when there is one.
#pragma once

#include "api/pipeline.hpp"

#include <memory>

namespace qv::agent {

class EdgeNetworks;
namespace storage {
class Storage;
}
namespace node {
class NodeOperations;
}

struct NodeRouteDeps {
  std::shared_ptr<node::NodeOperations> node;
  std::shared_ptr<storage::Storage> storage;  // the node controller, when it delegates
  std::shared_ptr<EdgeNetworks> networks;
};

void addNodeRoutes(Api& api, NodeRouteDeps deps);

}  // namespace qv::agent
