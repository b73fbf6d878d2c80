// The dashboard's installation route: POST /api/install, owner only, the form's checks in order,
// then the provisioning run starts in the background and the reply is {"started": true}.
#pragma once

#include "qv/http_server.hpp"
#include "runtime/provisioning.hpp"

#include <boost/json/object.hpp>

#include <memory>

namespace qv::store {
class Database;
}

namespace qv {

struct InstallServices {
  store::Database& db;
  std::shared_ptr<runtime::Provisioning> provisioning;
  const boost::json::object& machine;
};
void addInstallRoute(http::Router& router, InstallServices services);

}  // namespace qv
