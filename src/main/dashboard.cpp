#include "main/dashboard.hpp"

#include "auth/auth.hpp"
#include "main/app.hpp"
#include "main/assets.hpp"
#include "main/gate.hpp"
#include "main/install_route.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "runtime/provisioning.hpp"
#include "stream/stream.hpp"

namespace qv {

namespace {

using http::bhttp::field;

// A header's value, or nullopt when the request does not carry it (which the gate tells apart
// from an empty value). `name` is a known field or a header name.
std::optional<std::string_view> headerOf(const http::RequestHead& head, const auto& name) {
  auto it = head.find(name);
  if (it == head.end()) return std::nullopt;
  // The view points into the request head and is valid only as long as the head is.
  return std::string_view(it->value().data(), it->value().size());
}

// Dashboard failures answer 400 with their text, never 500; an Error keeps its own status.
constexpr http::ErrorRules kDashboardErrors{.otherStatus = 400, .unknownStatus = 400};

// Wraps the error as an exception pointer so that gate refusals go through the same conversion and
// rules as failures thrown by handlers.
http::Response errorEnvelope(const Error& error) {
  return http::errorEnvelope(std::make_exception_ptr(error), kDashboardErrors);
}

std::optional<http::Response> runGate(const App& app, const http::RequestHead& head) {
  const std::string_view target(head.target().data(), head.target().size());
  // The path ends at the first '?': "/instance/ab?x=1" is checked as "/instance/ab". Without a
  // '?', find gives npos and substr keeps the whole target.
  const gate::RequestFacts facts{
      .method = std::string_view(head.method_string().data(), head.method_string().size()),
      .path = target.substr(0, target.find('?')),
      .host = headerOf(head, field::host),
      .edge = headerOf(head, "x-quorvelin-edge"),
      .authority = headerOf(head, "x-quorvelin-authority"),
      .origin = headerOf(head, field::origin),
      .contentType = headerOf(head, field::content_type),
  };
  switch (gate::check(facts, app.port, app.edgeKey)) {
    case gate::Verdict::Pass:
      return std::nullopt;
    case gate::Verdict::Forbidden:
      return errorEnvelope(api::forbidden());
    case gate::Verdict::NotJson:
      return errorEnvelope(Error("Expected a JSON request."));
  }
  // Falling out of the switch lets the request pass, so a new Verdict that refuses needs its own
  // case above.
  return std::nullopt;
}

void addSecurityHeaders(http::Response& response) {
  response.set(field::cache_control, "no-store");
  response.set("x-content-type-options", "nosniff");
  response.set("referrer-policy", "no-referrer");
  response.set("x-frame-options", "DENY");
  // Scripts may come only from this origin and inline ones are blocked, so page code has to live
  // in served files; inline styles are allowed.
  response.set("content-security-policy",
               "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
               "data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
}

void addStatic(http::Router& router, std::string path, std::string_view asset, std::string_view type) {
  // The asset is looked up once, at registration. The handler keeps only views, so the asset bytes
  // and the type text must outlive the router; each response gets its own copy of the bytes. With
  // "nosniff" set, a script or style sheet served under a wrong type is refused by browsers.
  const std::string_view bytes = assets::find(asset);
  router.add(http::Verb::get, std::move(path), [bytes, type](http::Context&) -> awaitable<http::Response> {
    co_return http::textResponse(200, std::string(bytes), type);
  });
}

}  // namespace

// Used on both sides: the instance route answers with it and the launcher's probe recomputes it. A
// running controller that derives it differently is taken for another application.
std::string instanceProof(std::string_view instanceKey, std::string_view nonce) {
  return crypto::hmacSha256Hex(instanceKey, nonce);
}

http::Server makeDashboardServer(App& app) {
  http::Router router;
  addStatic(router, "/", "index.html", "text/html; charset=utf-8");
  addStatic(router, "/app.js", "app.js", "text/javascript");
  addStatic(router, "/style.css", "style.css", "text/css");
  addStatic(router, "/xterm.js", "xterm.js", "text/javascript");
  addStatic(router, "/xterm.css", "xterm.css", "text/css");
  addStatic(router, "/icon.svg", "icon.svg", "image/svg+xml");

  router.add(http::Verb::get, "/instance/{nonce}", [&app](http::Context& ctx) -> awaitable<http::Response> {
    const std::string_view nonce = ctx.param("nonce");
    co_return http::textResponse(200, nonce.size() == 64 ? instanceProof(app.instanceKey, nonce) : "");
  });

  auth::addRoutes(router, {*app.db, *app.auth, app.machine});
  addInstallRoute(router, {*app.db, app.provisioning, app.machine});
  projects::addRoutes(router, app.projects);
  stream::addRoutes(router, app.streams);
  network::addRoutes(router, app.publications, *app.db);
  proxy::addRoutes(router, app.proxy, *app.db);

  http::ServerOptions options;
  options.bodyLimit = 1024 * 1024;
  // Streams are pinged: a browser that went away without a close does not hold its upstream.
  options.webSocketIdle = http::kWebSocketIdle;
  options.middleware.gate = [&app](const http::RequestHead& head) { return runGate(app, head); };
  options.middleware.decorate = addSecurityHeaders;
  options.middleware.onError = [](std::exception_ptr failure) {
    return http::errorEnvelope(failure, kDashboardErrors);
  };
  return http::Server(std::move(router), std::move(options));
}

}  // namespace qv
