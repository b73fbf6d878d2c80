// The relay testing a direct publication from outside, for the Network access page: only with
// a relay account linked, since the relay answers linked installations only.
#include "proxy/proxy.hpp"
#include "proxy/slot.hpp"
#include "qv/error.hpp"
#include "store/database.hpp"

namespace qv::proxy {

namespace {

namespace json = boost::json;

// Asks the relay whether a TCP port answers from the internet and words the outcome as one
// sentence. The request needs a usable origin and a stored account link, and without either the
// result is nullopt. Once it is sent, describe turns the reply into text, and a failed send
// becomes text as well instead of an exception.
std::string textOf(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// What the Network access page shows for the relay's answer.
std::string describe(const http::ClientResponse& reply) {
  boost::system::error_code ec;
  auto value = json::parse(reply.body, ec);
  const json::object empty;
  // A body that is not a JSON object is read as an empty one, so the lookups below fall back to
  // their defaults instead of throwing.
  const json::object& o = !ec && value.is_object() ? value.as_object() : empty;
  if (reply.status != 200) {
    const std::string error = textOf(o, "error");
    return "The relay could not test it: " +
           (error.empty() ? "status " + std::to_string(reply.status) + "." : error);
  }
  const std::string host = textOf(o, "host");
  const auto* port = o.if_contains("port");
  // A host containing a colon is an IPv6 address and needs brackets to keep its port apart: "::1"
  // and 443 give "[::1]:443". A missing port shows as "?".
  const std::string at = (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" +
                         (port && port->is_int64() ? std::to_string(port->get_int64()) : "?");
  const auto* reachable = o.if_contains("reachable");
  if (reachable && reachable->is_bool() && reachable->get_bool())
    return "Reachable from the internet at " + at + " (tested by the relay).";
  return "Not reachable from the internet at " + at + ": " + textOf(o, "detail");
}

}  // namespace

awaitable<std::optional<std::string>> Proxy::outsideReachability(std::uint16_t port) {
  std::optional<std::string> origin;
  try {
    origin = currentOrigin();
  } catch (const Error&) {
    // A refused origin counts as unset here, so the page shows no result instead of an error.
    origin.reset();
  }
  if (!origin) co_return std::nullopt;
  auto read = [](db::Connection& c) { return store::getSetting(c, "proxy-binding"); };
  const auto linked = co_await options_->db->run(read);
  // Disconnecting stores an empty string instead of deleting the setting, so both forms mean that
  // no account is linked.
  if (!linked || linked->empty()) co_return std::nullopt;
  http::ClientRequest request;
  request.method = boost::beast::http::verb::post;
  request.url = *origin + "api/local-proxy/reachability";
  request.headers = {{"Authorization", "Bearer " + readKey(*options_)}, {"Content-Type", "application/json"}};
  request.body = json::serialize(json::object{{"protocol", "tcp"}, {"port", port}});
  request.timeout = std::chrono::seconds(15);
  request.bodyLimit = 64 * 1024;
  try {
    const auto reply = co_await options_->client->send(std::move(request));
    co_return describe(reply);
  } catch (const std::exception& e) {
    co_return "The relay could not test it: " + std::string(e.what());
  }
}

}  // namespace qv::proxy
