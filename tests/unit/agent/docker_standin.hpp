// A container engine stand-in on a Unix socket for tests of time limits: it answers the calls
// its script names and holds every other connection open without a word.
#pragma once

#include "qv/async.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qv::test {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

// The raw reply for "METHOD /target" (the target without its /v1.NN prefix), or nullopt to stay
// silent. The connection then stays open until the caller goes, unless the reply carries
// "Connection: close".
using Script = std::function<std::optional<std::string>(const std::string& method, const std::string& path)>;

inline std::string jsonReply(unsigned status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

inline std::optional<std::string> versionOnly(const std::string&, const std::string& path) {
  if (path == "/version") return jsonReply(200, R"({"ApiVersion":"1.43","MinAPIVersion":"1.12"})");
  return std::nullopt;
}

struct StandIn {
  explicit StandIn(Script s)
      : script(std::move(s)),
        path(std::filesystem::temp_directory_path() /
             ("qv-standin-" + std::to_string(::getpid()) + "-" + std::to_string(next()) + ".sock")) {
    std::filesystem::remove(path);
  }
  ~StandIn() { std::filesystem::remove(path); }

  static int next() {
    static std::atomic<int> n{0};
    return n++;
  }

  Script script;
  std::filesystem::path path;
  std::atomic<int> accepted{0};
  std::atomic<int> ended{0};  // connections closed again
};

inline awaitable<void> standInSession(StandIn* standIn, Local::socket socket) {
  namespace bhttp = boost::beast::http;
  boost::beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> request;
  auto [ec, n] = co_await bhttp::async_read(socket, buffer, request, asio::as_tuple(use_awaitable));
  if (ec) co_return;
  std::string target(request.target());
  if (target.starts_with("/v1.")) target = target.substr(target.find('/', 1));
  target = target.substr(0, target.find('?'));
  auto reply = standIn->script(std::string(request.method_string()), target);
  if (reply) co_await asio::async_write(socket, asio::buffer(*reply), asio::as_tuple(use_awaitable));
  if (!reply || reply->find("Connection: close\r\n") == std::string::npos) {
    char byte;
    co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(use_awaitable));
  }
  ++standIn->ended;
}

inline awaitable<void> serveStandIn(StandIn* standIn, Local::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (ec) co_return;
    ++standIn->accepted;
    asio::co_spawn(acceptor.get_executor(), standInSession(standIn, std::move(socket)), asio::detached);
  }
}

// Starts accepting on the current executor; stops with the runtime.
inline awaitable<void> startStandIn(StandIn& standIn) {
  Local::acceptor acceptor(co_await asio::this_coro::executor, Local::endpoint(standIn.path.string()));
  asio::co_spawn(acceptor.get_executor(), serveStandIn(&standIn, std::move(acceptor)), asio::detached);
}

}  // namespace qv::test
