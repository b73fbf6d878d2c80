// The dashboard server: the request gate, security headers, static files, the instance proof
// and every API route, served on the controller's loopback listener.
#pragma once

#include "qv/http_server.hpp"

namespace qv {

struct App;

http::Server makeDashboardServer(App& app);

// HMAC-SHA-256 keyed with the instance key's text over the nonce, as lower-case hex.
std::string instanceProof(std::string_view instanceKey, std::string_view nonce);

}  // namespace qv
