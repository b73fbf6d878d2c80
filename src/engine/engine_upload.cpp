// The zip upload: a connection of its own, the identity check first, the body copied piece by
// piece as it arrives.
#include "engine/engine_client.hpp"

#include "qv/error.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace qv::engine {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

const auto kTuple = asio::as_tuple(use_awaitable);
constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr std::size_t kReplyLimit = 1024 * 1024;

[[noreturn]] void offline() {
  throw Error(std::string(kRequestOffline));
}

struct Head {
  std::string target;
  std::uint16_t port;
  const std::string& credential;
  std::optional<std::uint64_t> length;
};

awaitable<void> sendHead(beast::tcp_stream& stream, const Head& upload) {
  bhttp::request<bhttp::empty_body> head{Verb::post, upload.target, 11};
  head.set(bhttp::field::host, "127.0.0.1:" + std::to_string(upload.port));
  head.set(bhttp::field::user_agent, "Quorvelin-Local/0.1");
  head.set(bhttp::field::authorization, "Bearer " + upload.credential);
  head.set(bhttp::field::content_type, "application/zip");
  head.keep_alive(false);
  if (upload.length) {
    head.content_length(*upload.length);
  } else {
    head.chunked(true);
  }
  bhttp::request_serializer<bhttp::empty_body> serializer{head};
  auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, kTuple);
  if (ec) offline();
}

// Copies the body; false when the agent stopped taking it (it may have answered already).
awaitable<bool> sendBody(beast::tcp_stream& stream, bool chunked, ByteSource& body) {
  for (;;) {
    std::optional<std::string> piece = co_await body.read();
    if (!piece) break;
    if (piece->empty()) continue;
    boost::system::error_code ec;
    if (chunked) {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(*piece)), kTuple);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(*piece), kTuple);
    }
    if (ec) co_return false;
  }
  if (!chunked) co_return true;
  auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk_last(), kTuple);
  co_return !ec;
}

// Outside the coroutine: GCC 12 miscompiles a braced list inside one.
std::string importTarget(const std::string& project, std::string_view root, bool wipe) {
  return agent_contract::path(agent_contract::route::kImport, {project}) +
         agent_contract::importQuery(root, wipe);
}

}  // namespace

awaitable<void> EngineClient::importZip(const std::string& project, std::string_view root, bool wipe,
                                        EngineUpload upload, ByteSource& body) const {
  co_await identityCheck();
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(kConnectLimit);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port_);
  auto [cec] = co_await stream.async_connect(endpoint, kTuple);
  if (cec) offline();
  stream.expires_never();
  const Head head{importTarget(project, root, wipe), port_, credential_, upload.length};
  co_await sendHead(stream, head);
  // A failing source (a browser that went away) leaves the agent a body cut short.
  co_await sendBody(stream, !upload.length, body);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kReplyLimit);
  auto [rec, n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
  if (rec) offline();
  const unsigned status = parser.get().result_int();
  if (status >= 200 && status <= 299) co_return;
  boost::system::error_code ec;
  const boost::json::value error = boost::json::parse(parser.get().body(), ec);
  throw Error(ec ? std::string(kInvalidReply) : engineFailureMessage(error));
}

}  // namespace qv::engine
