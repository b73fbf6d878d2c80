// Runs a server on 127.0.0.1 (ephemeral port) for the length of one test body.
#pragma once

#include "qv/async.hpp"
#include "qv/http_client.hpp"
#include "qv/http_server.hpp"

#include <string>

namespace qv::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline tcp::acceptor loopbackAcceptor(const asio::any_io_executor& ex) {
  return tcp::acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

inline std::string urlFor(unsigned short port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// body(port) runs while the server accepts; the server stops with the runtime.
template <class Body>
void withServer(http::Router router, http::ServerOptions options, Body body) {
  Runtime runtime;
  runtime.run([&]() -> awaitable<int> {
    auto acceptor = loopbackAcceptor(co_await asio::this_coro::executor);
    const auto port = acceptor.local_endpoint().port();
    http::Server server(std::move(router), std::move(options));
    asio::co_spawn(acceptor.get_executor(), server.serve(std::move(acceptor)), asio::detached);
    co_await body(port);
    co_return 0;
  });
}

// Sends raw bytes and reads until the server closes the connection.
inline awaitable<std::string> rawExchange(unsigned short port, std::string bytes) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
  co_await asio::async_write(socket, asio::buffer(bytes), use_awaitable);
  std::string reply;
  // Ends at EOF, which as_tuple reports as an error code instead of throwing.
  co_await asio::async_read(socket, asio::dynamic_buffer(reply), asio::as_tuple(use_awaitable));
  co_return reply;
}

}  // namespace qv::test
