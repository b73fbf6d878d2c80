// The account service's two requests and the site's forms.
#include "web/web.hpp"

#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "qv/log.hpp"
#include "web/pages.hpp"
#include "web/reachability.hpp"

#include <boost/url.hpp>

#include <map>

namespace qv::relay {

using http::Context;
using http::Response;

// State shared by the handlers. routeOf copies the shared_ptr into each one, so Parts can outlive
// the Web object, but the store, accounts and gateway are only referenced and must outlive every
// handler.
struct Web::Parts {
  const Store& store;
  Accounts& accounts;
  Gateway& gateway;
  WebConfig config;
  AttemptLog codeRequests{20, std::chrono::seconds(60)};  // per client address
  AttemptLog outsideTests{10, std::chrono::seconds(60)};  // per installation
};

namespace {

using Parts = Web::Parts;
using Form = std::map<std::string, std::string>;
constexpr std::string_view kCookie = "qv_relay_session";
// The account's page of linked installations, which installations' dashboards link to.
constexpr std::string_view kConnectionsPath = "/dashboard/connections";

// Plus signs are replaced before percent-decoding, so an encoded plus survives: "a+b%2Bc" becomes
// "a b+c". A malformed escape throws.
std::string formDecode(std::string_view text) {
  std::string plus(text);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  auto decoded = http::percentDecode(plus);
  if (!decoded) throw Error("Malformed form.");
  return *decoded;
}

// A query or an urlencoded form body; the first of repeated names counts.
Form parseForm(std::string_view text) {
  Form out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const auto pair = text.substr(0, amp);
    const auto eq = pair.find('=');
    // emplace leaves an existing entry alone, which is what makes the first value count. Only the
    // first "=" splits a pair: "a&b=1=2" gives a the empty string and b "1=2".
    out.emplace(formDecode(pair.substr(0, eq)),
                eq == std::string_view::npos ? "" : formDecode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

// A missing field and an empty one look the same to callers.
std::string field(const Form& form, const std::string& name) {
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

// Decodes the whole query to find one name, so a malformed escape in any parameter throws.
std::string queryParam(const Context& ctx, std::string_view name) {
  const std::string_view target(ctx.request.target().data(), ctx.request.target().size());
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  return field(parseForm(target.substr(mark + 1)), std::string(name));
}

// Exactly 64 lowercase hex digits; uppercase is refused. Text that passes has no character with a
// meaning in a URL or header, so the routes can put it in a redirect as it stands.
bool isInstallationId(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// With an empty id this is the bare prefix, which pageAfterSignIn compares against.
std::string installationPath(const std::string& installation) {
  return "/local/proxy?installation=" + installation;
}

std::string sessionToken(const Context& ctx) {
  const std::string_view cookies = ctx.header("cookie");
  for (std::size_t at = 0; at < cookies.size();) {
    auto end = cookies.find(';', at);
    if (end == std::string_view::npos) end = cookies.size();
    auto pair = cookies.substr(at, end - at);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    // The "=" must follow the name directly, or a cookie whose name merely begins with kCookie
    // would be taken for the session. The first match wins.
    if (pair.starts_with(kCookie) && pair.substr(kCookie.size()).starts_with('=')) {
      return std::string(pair.substr(kCookie.size() + 1));
    }
    at = end + 1;
  }
  return {};
}

Response html(unsigned status, std::string body) {
  return http::textResponse(status, std::move(body), "text/html; charset=utf-8");
}

// 303 makes the browser follow with a GET, so reloading the page it lands on does not post the
// form again.
Response redirect(const std::string& to, std::optional<std::string> cookie = std::nullopt) {
  Response res = http::emptyResponse(303);
  res.set(http::bhttp::field::location, to);
  if (cookie) res.set(http::bhttp::field::set_cookie, *cookie);
  return res;
}

// A maxAge of 0 makes the browser drop the cookie, which is how logoutRoute clears it. Path and
// name must stay the same for both uses, or the old cookie would remain.
std::string cookieText(const Parts& p, const std::string& value, std::int64_t maxAge) {
  return std::string(kCookie) + "=" + value +
         "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(maxAge) +
         (p.config.secureCookie ? "; Secure" : "");
}

// A form posted from another site is refused: browsers name the page's origin, whose host must
// be the one this request went to.
bool sameOrigin(const Context& ctx) {
  const std::string_view origin = ctx.header("origin");
  // A request without an Origin header passes. The value "null", which browsers send for opaque
  // origins, has no scheme, fails to parse and is refused.
  if (origin.empty()) return true;
  auto parsed = boost::urls::parse_absolute_uri(origin);
  if (!parsed) return false;
  // Host and port are compared as text; the scheme plays no part.
  return parsed->encoded_host_and_port() == ctx.header("host");
}

struct Session {
  std::string token;
  Account account;
};

// Coroutines here take the shared_ptr by value so that their frame keeps Parts alive across
// suspensions. ctx is a reference and must outlive the coroutine.
awaitable<std::optional<Session>> currentSession(std::shared_ptr<Parts> p, const Context& ctx) {
  std::string token = sessionToken(ctx);
  if (token.empty()) co_return std::nullopt;
  Accounts* accounts = &p->accounts;
  // The callable carries a pointer and its own copy of the token, so it touches neither Parts nor
  // the request while offload runs it. The other routes hand work to offload in the same way.
  auto readSession = [accounts, token] { return accounts->session(token); };
  auto account = co_await offload(readSession);
  if (!account) co_return std::nullopt;
  co_return Session{token, *account};
}

// The session of a form post, its form token checked.
awaitable<std::optional<Session>> formSession(std::shared_ptr<Parts> p, const Context& ctx,
                                              const Form& form) {
  // Checked first because it needs no session lookup.
  if (!sameOrigin(ctx)) co_return std::nullopt;
  auto session = co_await currentSession(p, ctx);
  // The form token is computed from the session token, so the pages and this check agree without
  // storing it. A missing field is compared as an empty string. The session test must come first,
  // since the comparison dereferences it.
  if (!session || !crypto::constantTimeEqual(field(form, "csrf"), Accounts::csrfToken(session->token))) {
    co_return std::nullopt;
  }
  co_return session;
}

// The installation's identity comes from its bearer header, not from the body, so the three API
// routes act only on the caller itself. A header that yields no installation ends the request as
// unauthorised.
std::string installationOf(const Context& ctx) {
  auto installation = installationOfBearer(ctx.header("authorization"));
  if (!installation) throw api::unauthorised();
  return *installation;
}

awaitable<Response> connectionRoute(std::shared_ptr<Parts> p, Context& ctx) {
  const std::string installation = installationOf(ctx);
  auto body = ctx.bodyObject();
  const auto* action = body.if_contains("action");
  // A missing or non-string action becomes the empty name, matches neither branch and ends in the
  // error at the bottom.
  const std::string_view name = action && action->is_string() ? std::string_view(action->get_string()) : "";
  const Store* store = &p->store;
  if (name == "pair") {
    // Admitted before the code is made, so a refused request creates none.
    if (!p->codeRequests.admit(ctx.remote.address().to_string())) throw api::tooManyRequests();
    const Accounts* accounts = &p->accounts;
    auto issueCode = [accounts, installation] { return accounts->newCode(installation); };
    auto code = co_await offload(issueCode);
    // config.origin ends in "/" and installationPath starts with one; substr(1) drops the second,
    // so the url reads origin, then "local/proxy?installation=" and the id.
    co_return http::jsonResponse(
        boost::json::object{{"code", code.text},
                            {"expires", code.expires},
                            {"installation", installation},
                            {"url", p->config.origin + installationPath(installation).substr(1)}});
  }
  if (name == "disconnect") {
    auto unlinkInstallation = [store, installation] { return store->unlink(installation); };
    const bool removed = co_await offload(unlinkInstallation);
    if (removed) log::line("web", "installation " + installation.substr(0, 12) + " disconnected itself");
    // Runs even when no link was removed, and the reply is ok either way, so repeating a
    // disconnect does no harm to the caller.
    p->gateway.linkChanged(installation);
    co_return http::jsonResponse(boost::json::object{{"ok", true}});
  }
  throw Error("Unknown connection action.");
}

awaitable<Response> bindingRoute(std::shared_ptr<Parts> p, Context& ctx) {
  const std::string installation = installationOf(ctx);
  const Store* store = &p->store;
  auto readLink = [store, installation] { return store->link(installation); };
  auto link = co_await offload(readLink);
  // An unlinked installation is not an error: it gets the gateway and its own id, with null for
  // account and connection.
  boost::json::object reply{{"gateway", p->config.origin}, {"installation", installation}};
  reply["account"] = link ? boost::json::value(link->accountName) : boost::json::value(nullptr);
  reply["connection"] = link ? boost::json::value(link->connection) : boost::json::value(nullptr);
  co_return http::jsonResponse(reply);
}

// {"protocol":"tcp","port":N}: whether the installation's own public address answers on that
// port from here. Only a linked installation may ask, and only about itself.
awaitable<Response> reachabilityRoute(std::shared_ptr<Parts> p, Context& ctx) {
  const std::string installation = installationOf(ctx);
  auto body = ctx.bodyObject();
  const auto* protocol = body.if_contains("protocol");
  if (!protocol || !protocol->is_string() || protocol->get_string() != "tcp")
    throw Error("Only TCP ports can be tested from outside.");
  const auto* portValue = body.if_contains("port");
  // if_int64 gives null for any other kind of value, so the string "443" and the number 443.5 are
  // refused like a missing port.
  const auto port = portValue ? portValue->if_int64() : nullptr;
  if (!port || *port < 1 || *port > 65535) throw Error("Give the public port to test, 1 to 65535.");
  const Store* store = &p->store;
  auto readLink = [store, installation] { return store->link(installation); };
  auto link = co_await offload(readLink);
  // The link is checked before the attempt is counted, so unlinked callers add nothing to the log.
  if (!link) throw Error("This installation is not linked to an account.", 403);
  // Counted before the address is worked out: a request that then fails for want of a public
  // address has still used one of its attempts.
  if (!p->outsideTests.admit(installation)) throw api::tooManyRequests();
  auto address = testedAddress(ctx, p->config.loopbackOrigin);
  if (!address) throw Error("The relay cannot see a public address for this installation.");
  // The cast cannot lose anything, as the port was checked to lie within 1 to 65535.
  auto test = co_await testFromOutside(*address, static_cast<std::uint16_t>(*port), std::chrono::seconds(5));
  log::line("web", "installation " + installation.substr(0, 12) + " tested from outside: port " +
                       std::to_string(*port) + (test.reachable ? " answers" : " does not answer"));
  // A port that does not answer is still a successful reply, with reachable false and the reason
  // in detail.
  co_return http::jsonResponse(boost::json::object{{"host", test.host},
                                                   {"port", test.port},
                                                   {"protocol", "tcp"},
                                                   {"reachable", test.reachable},
                                                   {"detail", test.detail}});
}

// Where a sign-in may lead: only this site's own pages, so a link cannot send the account holder
// elsewhere once signed in.
std::string pageAfterSignIn(std::string next) {
  // The prefix is 26 characters long. std::min keeps substr from throwing on a shorter text: for
  // "/" it starts at 1 and gives an empty id, which is then refused.
  const auto installation = next.substr(std::min(next.size(), installationPath("").size()));
  // Whatever follows the prefix must be exactly an installation id, so an added parameter such as
  // "&x=1" also leads to "/".
  if (next == kConnectionsPath || (next.starts_with(installationPath("")) && isInstallationId(installation)))
    return next;
  return "/";
}

awaitable<Response> homeRoute(std::shared_ptr<Parts> p, Context& ctx) {
  auto session = co_await currentSession(p, ctx);
  const std::string_view target = ctx.request.target();
  // This handler serves both "/" and kConnectionsPath. The query is cut off before the path
  // becomes the form's next page, since pageAfterSignIn would turn the connections path with a
  // query into "/".
  if (!session)
    co_return html(200, pages::signIn(pageAfterSignIn(std::string(target.substr(0, target.find('?')))), ""));
  const Store* store = &p->store;
  const std::string id = session->account.id;
  auto readLinks = [store, id] { return store->linksOf(id); };
  auto links = co_await offload(readLinks);
  co_return html(200, pages::home(session->account, links, Accounts::csrfToken(session->token)));
}

// session is held by reference across a suspension, so callers must await this directly while
// their own session is alive, as both do. pairRoute uses message and status to show a refusal on
// the same page.
awaitable<Response> renderInstallation(std::shared_ptr<Parts> p, const Session& session,
                                       std::string installation, std::string message, unsigned status) {
  const Store* store = &p->store;
  auto readLink = [store, installation] { return store->link(installation); };
  auto link = co_await offload(readLink);
  pages::InstallationView view{installation, std::nullopt, false, {}, p->gateway.config().publicHost,
                               message};
  // Only the owning account gets the link and its slots. Anyone else signed in learns no more than
  // that another account holds it.
  if (link && link->accountId == session.account.id) {
    view.link = link;
    view.slots = p->gateway.slots(installation);
  }
  // False for an unlinked installation; true when a link exists but was not copied into the view
  // above.
  view.otherAccount = link && !view.link;
  co_return html(status, pages::installation(session.account, view, Accounts::csrfToken(session.token)));
}

awaitable<Response> installationRoute(std::shared_ptr<Parts> p, Context& ctx) {
  const std::string installation = queryParam(ctx, "installation");
  if (!isInstallationId(installation)) {
    co_return html(400, pages::notice("Unknown installation", "This address does not name an installation."));
  }
  auto session = co_await currentSession(p, ctx);
  // Signing in leads back to this installation, as the id has already passed the check
  // pageAfterSignIn makes.
  if (!session) co_return html(200, pages::signIn(installationPath(installation), ""));
  co_return co_await renderInstallation(p, *session, installation, "", 200);
}

// The account page that installations link to: the sign-in form, or the page asked for.
awaitable<Response> signInPageRoute(std::shared_ptr<Parts> p, Context& ctx) {
  const std::string next = pageAfterSignIn(queryParam(ctx, "redirect"));
  // Someone already signed in skips the form.
  if (co_await currentSession(p, ctx)) co_return redirect(next);
  co_return html(200, pages::signIn(next, ""));
}

awaitable<Response> loginRoute(std::shared_ptr<Parts> p, Context& ctx) {
  const Form form = parseForm(ctx.request.body());
  const std::string next = pageAfterSignIn(field(form, "next"));
  // No session exists yet to derive a form token from, so this uses the origin check alone instead
  // of formSession.
  if (!sameOrigin(ctx)) co_return html(403, pages::signIn(next, "This form came from another site."));
  std::optional<std::string> token;
  std::string refused;
  try {
    token = co_await p->accounts.login(field(form, "username"), field(form, "password"));
  } catch (const Error& e) {
    refused = e.message();
  }
  // Two kinds of failure: an Error from login is shown with its own message as 429, while a login
  // that returns no token means wrong credentials and gives 401.
  if (!refused.empty()) co_return html(429, pages::signIn(next, refused));
  if (!token) co_return html(401, pages::signIn(next, "Wrong username or password."));
  // The cookie is given the lifetime kSessionSeconds; next has already been limited to this site's
  // pages.
  co_return redirect(next, cookieText(*p, *token, kSessionSeconds));
}

awaitable<Response> logoutRoute(std::shared_ptr<Parts> p, Context& ctx) {
  const Form form = parseForm(ctx.request.body());
  auto session = co_await formSession(p, ctx, form);
  // Without a valid session and form token nothing is ended in the accounts, yet the reply below
  // still clears the browser's cookie.
  if (session) {
    const Accounts* accounts = &p->accounts;
    std::string token = session->token;
    auto endSession = [accounts, token] { accounts->logout(token); };
    co_await offload(endSession);
  }
  co_return redirect("/", cookieText(*p, "", 0));
}

// A form without a valid session, its token or a well-formed installation.
Response notAllowed() {
  return html(403, pages::notice("Not allowed", "Sign in again and repeat the request."));
}

awaitable<Response> pairRoute(std::shared_ptr<Parts> p, Context& ctx) {
  const Form form = parseForm(ctx.request.body());
  const std::string installation = field(form, "installation");
  auto session = co_await formSession(p, ctx, form);
  if (!session || !isInstallationId(installation)) {
    co_return notAllowed();
  }
  Accounts* accounts = &p->accounts;
  const Account account = session->account;
  const std::string code = field(form, "code");
  // C++ forbids co_await inside a catch handler, so the message and status are carried out of it
  // and the page is rendered afterwards.
  std::string refused;
  unsigned status = 400;
  try {
    auto pairCode = [accounts, account, installation, code] { accounts->pair(account, installation, code); };
    co_await offload(pairCode);
  } catch (const Error& e) {
    refused = e.message();
    status = static_cast<unsigned>(e.status());
  }
  if (!refused.empty()) co_return co_await renderInstallation(p, *session, installation, refused, status);
  // The gateway is told only after pairing has succeeded, so it does not hear of a refused code.
  p->gateway.linkChanged(installation);
  co_return redirect(installationPath(installation));
}

awaitable<Response> disconnectRoute(std::shared_ptr<Parts> p, Context& ctx) {
  const Form form = parseForm(ctx.request.body());
  const std::string installation = field(form, "installation");
  auto session = co_await formSession(p, ctx, form);
  if (!session || !isInstallationId(installation)) {
    co_return notAllowed();
  }
  const Store* store = &p->store;
  const std::string accountId = session->account.id;
  // Ownership is read again here, next to the unlink, and the && chain stops before it when the
  // link is absent or belongs to another account. That case gets the same redirect as a success.
  auto unlinkOwn = [store, installation, accountId] {
    auto link = store->link(installation);
    return link && link->accountId == accountId && store->unlink(installation);
  };
  const bool removed = co_await offload(unlinkOwn);
  // Unlike connectionRoute, the gateway hears of it only when a link was really removed.
  if (removed) {
    log::line("web",
              "installation " + installation.substr(0, 12) + " disconnected by " + session->account.name);
    p->gateway.linkChanged(installation);
  }
  co_return redirect(installationPath(installation));
}

using Route = awaitable<Response> (*)(std::shared_ptr<Parts>, Context&);

// Adapts a coroutine function to the router's handler type; the lambda's copy of the shared_ptr is
// what keeps Parts alive between requests.
http::Handler routeOf(const std::shared_ptr<Parts>& parts, Route route) {
  return [parts, route](Context& ctx) { return route(parts, ctx); };
}

}  // namespace

// Parts has no constructor, so the arguments fill its members in declaration order and both
// attempt logs keep their default limits. Reordering its members would break this call.
Web::Web(const Store& store, Accounts& accounts, Gateway& gateway, WebConfig config)
    : parts_(std::make_shared<Parts>(store, accounts, gateway, std::move(config))) {}

void Web::addRoutes(http::Router& router) {
  using http::Verb;
  router.add(Verb::post, "/api/local-proxy/connection", routeOf(parts_, connectionRoute));
  router.add(Verb::post, "/api/local-proxy/binding", routeOf(parts_, bindingRoute));
  router.add(Verb::post, "/api/local-proxy/reachability", routeOf(parts_, reachabilityRoute));
  router.add(Verb::get, "/", routeOf(parts_, homeRoute));
  router.add(Verb::get, std::string(kConnectionsPath), routeOf(parts_, homeRoute));
  router.add(Verb::get, "/login", routeOf(parts_, signInPageRoute));
  router.add(Verb::get, "/local/proxy", routeOf(parts_, installationRoute));
  // The site's form posts are limited to 16384 bytes; the routes added without options keep the
  // router's own default.
  router.add(Verb::post, "/login", routeOf(parts_, loginRoute), {.bodyLimit = 16 * 1024});
  router.add(Verb::post, "/logout", routeOf(parts_, logoutRoute), {.bodyLimit = 16 * 1024});
  router.add(Verb::post, "/local/proxy/pair", routeOf(parts_, pairRoute), {.bodyLimit = 16 * 1024});
  router.add(Verb::post, "/local/proxy/disconnect", routeOf(parts_, disconnectRoute),
             {.bodyLimit = 16 * 1024});
}

void Web::decorate(http::Response& response) {
  // Pages may use inline styles but load no scripts, images or other resources, and forms may post
  // only to this site. Adding any such content to the pages needs a matching change here.
  response.set("content-security-policy",
               "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
  // Repeats frame-ancestors for browsers that know only the older header.
  response.set("x-frame-options", "DENY");
  response.set("x-content-type-options", "nosniff");
  // Page addresses carry installation ids; this keeps them out of the Referer sent to other sites.
  response.set("referrer-policy", "same-origin");
  // Replies can hold pairing codes, form tokens and account pages, so no cache may store them.
  response.set(http::bhttp::field::cache_control, "no-store");
}

}  // namespace qv::relay
