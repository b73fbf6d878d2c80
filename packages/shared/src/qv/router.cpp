// Route table, request context and response builders of the HTTP server.
#include "qv/http_server.hpp"

namespace qv::http {

namespace {

// Returns -1 for anything but a hex digit, which percentDecode takes as a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The size check keeps a lone "{" a literal; "{}" still counts as a parameter, with an empty name.
bool isParam(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Gives at least one segment, and a trailing slash adds an empty one: "/" becomes [""], "/a/{id}"
// becomes ["a", "{id}"] and "/a/" becomes ["a", ""]. matchSegments cuts the path the same way, so
// "/a" and "/a/" are different routes.
std::vector<std::string> splitPattern(std::string_view pattern) {
  std::vector<std::string> segments;
  if (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
  for (;;) {
    auto slash = pattern.find('/');
    segments.emplace_back(pattern.substr(0, slash));
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  return segments;
}

// Walks the path's segments against the pattern without allocating; captures are decoded only
// when `params` is given.
bool matchSegments(const std::vector<std::string>& pattern, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>* params) {
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  std::size_t i = 0;
  for (;; ++i) {
    auto slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    if (i >= pattern.size()) return false;
    const std::string& want = pattern[i];
    if (isParam(want)) {
      if (segment.empty()) return false;
      // Decoding comes after the split at '/', so "a%2Fb" stays one segment and is captured as
      // "a/b". A malformed escape makes the route not match, even when no captures are wanted.
      // Literal segments are compared undecoded.
      auto decoded = percentDecode(segment);
      if (!decoded) return false;
      if (params) params->emplace_back(want.substr(1, want.size() - 2), std::move(*decoded));
    } else if (segment != want) {
      return false;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  // The path has run out, so the pattern must have too: "/a" against "/a/{id}" stops at i = 0, and
  // 1 is not 2.
  return i + 1 == pattern.size();
}

}  // namespace

// Decodes each %XX into one byte, so "%41b" gives "Ab"; '+' is kept as it is. The result is raw
// bytes and need not be valid UTF-8.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 rejects it.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]);
    int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

void Router::add(Verb method, std::string pattern, Handler handler, RouteOptions options) {
  // The WebSocket handler stays empty here; match() tells the two kinds of route apart by whether
  // it is set.
  routes_.push_back(Route{method, splitPattern(pattern), std::move(handler), {}, std::move(options)});
}

void Router::addWebSocket(std::string pattern, WsHandler handler) {
  routes_.push_back(Route{Verb::get, splitPattern(pattern), {}, std::move(handler), {}});
}

// An upgrade request prefers a WebSocket route, any other request an HTTP route of its method.
// A plain request that only a WebSocket route fits gets that route, and the caller refuses it.
// HEAD takes the GET route; the server leaves the body out.
Router::Match Router::match(Verb method, std::string_view path, bool upgrade) const {
  const Verb routeMethod = method == Verb::head ? Verb::get : method;
  Match result;
  const Route* chosen = nullptr;
  const Route* wsOnly = nullptr;
  for (const Route& route : routes_) {
    if (!matchSegments(route.segments, path, nullptr)) continue;
    // Set before the method is looked at, so a caller can tell an unknown path from a known path
    // without a route for this method.
    result.pathKnown = true;
    if (route.ws) {
      if (upgrade && method == Verb::get) {
        // Replaces an HTTP route chosen earlier in the table, so the order of registration does
        // not matter between the two kinds. Within one kind the first fitting route wins.
        chosen = &route;
        break;
      }
      if (!wsOnly && method == Verb::get) wsOnly = &route;
    } else if (route.method == routeMethod && !chosen) {
      chosen = &route;
      // An upgrade request has to go on looking, since a WebSocket route may still follow.
      if (!upgrade) break;
    }
  }
  if (!chosen) chosen = wsOnly;
  if (!chosen) return result;
  // The table is scanned without captures; only the winner is matched again to fill them, so no
  // parameters of rejected routes are left in the result.
  matchSegments(chosen->segments, path, &result.params);
  // The result points into the route table and owns neither options nor handler, so the chosen
  // route must stay in place while it is used.
  result.options = &chosen->options;
  if (chosen->ws) {
    result.ws = &chosen->ws;
  } else {
    result.handler = &chosen->handler;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------

std::string_view Context::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

std::string_view Context::header(std::string_view name) const {
  auto it = request.find(name);
  // A missing header and one with an empty value look the same to the caller.
  if (it == request.end()) return {};
  return it->value();
}

json::value Context::body() const {
  boost::system::error_code ec;
  json::value value = json::parse(request.body(), ec);
  // An empty body is not valid JSON either, so it also ends in this 400.
  if (ec) throw PlainReject{400, "Invalid JSON: " + ec.message()};
  return value;
}

json::object Context::bodyObject() const {
  json::value value = body();
  if (!value.is_object()) throw PlainReject{422, "Expected a JSON object."};
  // as_object() returns a reference into the local value; without the move the whole object would
  // be copied.
  return std::move(value.as_object());
}

Response jsonResponse(const json::value& value, unsigned status) {
  Response res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "application/json");
  res.body() = json::serialize(value);
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  res.prepare_payload();
  return res;
}

Response textResponse(unsigned status, std::string body, std::string_view contentType) {
  Response res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, contentType);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response emptyResponse(unsigned status) {
  Response res{static_cast<bhttp::status>(status), 11};
  res.prepare_payload();
  return res;
}

}  // namespace qv::http
