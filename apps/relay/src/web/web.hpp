// What people and installations reach over HTTP: the account service that installations call
// (connection and binding requests) and the small signed-in site where an account holder pairs,
// watches and disconnects installations.
#pragma once

#include "accounts/accounts.hpp"
#include "gateway/gateway.hpp"
#include "qv/http_server.hpp"

#include <string>

namespace qv::relay {

struct WebConfig {
  std::string origin;           // the relay's own base URL, ending in "/": installations' gateway
  bool secureCookie = false;    // the site is reached over HTTPS
  bool loopbackOrigin = false;  // only this machine reaches the relay (a try-out)
};

class Web {
 public:
  Web(const Store& store, Accounts& accounts, Gateway& gateway, WebConfig config);
  void addRoutes(http::Router& router);
  // Security headers of every reply.
  static void decorate(http::Response& response);

  struct Parts;

 private:
  std::shared_ptr<Parts> parts_;
};

}  // namespace qv::relay
