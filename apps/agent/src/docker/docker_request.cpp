// Requests to the engine: checked paths and queries, its error replies, and the exchange
// every call shares, each under its kind's time limit.
#include "docker/docker_engine.hpp"

#include "qv/deadline.hpp"
#include "qv/text.hpp"

#include <cstdio>

namespace qv::agent::docker::detail {

namespace {

// The engine is local: a dead socket is an unavailable service, not a bad request.
constexpr int kTransportStatus = 503;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// `keep` lists the characters besides the unreserved ones that stay as they are.
std::string encode(std::string_view text, std::string_view keep) {
  std::string out;
  // Works byte by byte, so a UTF-8 character becomes several escapes: "é" gives "%C3%A9".
  for (unsigned char c : text) {
    if (unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

void checkSegment(std::string_view part, std::string_view what, std::string_view whole) {
  // Dots are unreserved and would pass through encoding unchanged, which is why "." and ".." need
  // a refusal of their own.
  if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos) {
    throw Error("Invalid " + std::string(what) + " name: " + std::string(whole), 400);
  }
}

}  // namespace

// Nothing besides the unreserved characters is kept, so "&", "=" and "/" inside a query value
// cannot be taken for separators.
std::string percentEncode(std::string_view text) {
  return encode(text, "");
}

Query& Query::add(std::string_view key, std::string_view value) {
  text_ += text_.empty() ? '?' : '&';
  text_ += percentEncode(key);
  text_ += '=';
  text_ += percentEncode(value);
  return *this;
}

Query& Query::add(std::string_view key, long long value) {
  return add(key, std::to_string(value));
}

std::string objectSegment(std::string_view name, std::string_view what) {
  // Inspection reports container names as "/name".
  std::string_view bare = name.starts_with('/') ? name.substr(1) : name;
  checkSegment(bare, what, name);
  // ":" and "@" stay readable because they are legal in a path segment; a space, for instance,
  // becomes "%20".
  return encode(bare, ":@");
}

std::string imagePath(std::string_view reference) {
  std::string out;
  std::string_view rest = reference;
  for (;;) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    // Each part is checked before it is appended, so "team/../app" is refused at its second part,
    // while "team/app:1" comes back unchanged.
    checkSegment(part, "image", reference);
    out += encode(part, ":@");
    if (slash == std::string_view::npos) break;
    out += '/';
    rest.remove_prefix(slash + 1);
  }
  return out;
}

EngineError engineErrorOf(unsigned status, std::string_view body) {
  std::string message;
  boost::system::error_code ec;
  const auto value = json::parse(body, ec);
  if (!ec && value.is_object()) {
    if (const auto* m = value.as_object().if_contains("message"); m && m->is_string()) {
      message = std::string(m->as_string());
    }
  }
  if (message.empty()) message = std::string(text::trim(body.substr(0, 1000), text::kLineSpace));
  if (message.empty()) message = "The container engine answered with status " + std::to_string(status) + ".";
  return EngineError(std::move(message), static_cast<int>(status));
}

void throwEngineError(unsigned status, std::string_view body) {
  throw engineErrorOf(status, body);
}

awaitable<EngineError> errorFromReply(std::shared_ptr<Conn> conn) {
  std::string body;
  try {
    body = co_await conn->readAll(1024 * 1024);
  } catch (const Error&) {  // NOLINT(bugprone-empty-catch)
    // The status alone still says what went wrong.
  }
  co_return engineErrorOf(conn->status(), body);
}

awaitable<void> failFromReply(std::shared_ptr<Conn> conn) {
  EngineError error = co_await errorFromReply(std::move(conn));
  throw std::move(error);
}

// Shared by open() and putArchive, so both have the same connect and header limits and report
// transport failures with the same 503.
http::StreamOptions Engine::streamOptions() const {
  return http::StreamOptions{.peer = "the container engine",
                             .failureStatus = kTransportStatus,
                             .connectTimeout = limits_.connect,
                             .headerTimeout = limits_.streamStart,
                             .userAgent = "Quorvelin-Local-Agent"};
}

awaitable<Answer<std::shared_ptr<Conn>>> Engine::attemptOpen(bhttp::verb method, std::string path,
                                                             std::optional<json::value> body, bool upgrade) {
  auto target = co_await versioned(std::move(path));
  http::StreamRequest request{.method = method, .target = std::move(target), .host = "docker"};
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::serialize(*body);
  } else {
    request.body = std::string();
  }
  if (upgrade) request.upgrade = "tcp";
  auto conn = co_await http::openStream(socketPath_, std::move(request), streamOptions());
  if (conn->status() < 400) co_return conn;
  EngineError refusal = co_await errorFromReply(conn);
  co_return std::unexpected(std::move(refusal));
}

awaitable<std::shared_ptr<Conn>> Engine::open(bhttp::verb method, std::string path,
                                              std::optional<json::value> body, bool upgrade) {
  auto answer = co_await attemptOpen(method, std::move(path), std::move(body), upgrade);
  co_return orThrow(std::move(answer));
}

awaitable<Answer<Reply>> Engine::exchange(bhttp::verb method, std::string path,
                                          std::optional<json::value> body) {
  auto opened = co_await attemptOpen(method, std::move(path), std::move(body));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto conn = std::move(*opened);
  Reply reply{.status = conn->status()};
  reply.body = co_await conn->readAll();
  co_return reply;
}

awaitable<Answer<Reply>> Engine::attempt(Limit limit, bhttp::verb method, std::string path,
                                         std::optional<json::value> body) {
  co_return co_await withTimeout(exchange(method, std::move(path), std::move(body)), limit,
                                 "The container engine did not answer within " +
                                     std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) +
                                     " s.");
}

awaitable<Answer<json::object>> Engine::attemptObject(Limit limit, bhttp::verb method, std::string path,
                                                      std::optional<json::value> body) {
  auto reply = co_await attempt(limit, method, std::move(path), std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return replyObject(reply->body);
}

awaitable<Reply> Engine::call(Limit limit, bhttp::verb method, std::string path,
                              std::optional<json::value> body) {
  auto reply = co_await attempt(limit, method, std::move(path), std::move(body));
  co_return orThrow(std::move(reply));
}

awaitable<json::object> Engine::callObject(Limit limit, bhttp::verb method, std::string path,
                                           std::optional<json::value> body) {
  auto object = co_await attemptObject(limit, method, std::move(path), std::move(body));
  co_return orThrow(std::move(object));
}

}  // namespace qv::agent::docker::detail
