#include "broker/engine_link.hpp"

namespace qv::broker {

namespace bhttp = boost::beast::http;

namespace {

http::StreamOptions engineOptions() {
  http::StreamOptions options;
  options.peer = "the container engine";
  options.failureStatus = 502;
  options.headerTimeout.reset();  // pulls and waits answer late; the caller's client bounds them
  return options;
}

}  // namespace

awaitable<std::shared_ptr<http::StreamConnection>> EngineLink::open(http::StreamRequest request) {
  http::StreamOptions options = engineOptions();  // named: GCC 12 mishandles temporaries in a co_await
  auto conn = co_await http::openStream(socket_, std::move(request), std::move(options));
  co_return conn;
}

awaitable<EngineReply> EngineLink::call(bhttp::verb method, std::string target,
                                        std::optional<std::string> body) {
  http::StreamRequest request;
  request.method = method;
  request.target = std::move(target);
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  auto conn = co_await open(std::move(request));
  EngineReply reply;
  reply.status = conn->status();
  reply.body = co_await conn->readAll();
  co_return reply;
}

awaitable<std::optional<json::value>> EngineLink::inspect(std::string target) {
  EngineReply reply = co_await call(bhttp::verb::get, std::move(target));
  if (reply.status == 404) co_return std::nullopt;
  if (reply.status >= 300) throw Error("engine inspection failed", int(reply.status));
  boost::system::error_code ec;
  json::value value = json::parse(reply.body, ec);
  if (ec) throw Error("engine reply is not JSON", 502);
  co_return value;
}

}  // namespace qv::broker
