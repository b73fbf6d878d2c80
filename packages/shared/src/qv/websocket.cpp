// The server side of a WebSocket connection handed to a route's handler.
#include "qv/error.hpp"
#include "qv/http_server.hpp"

namespace qv::http {

WebSocket::WebSocket(Stream stream) : stream_(std::move(stream)) {}

awaitable<std::optional<std::string>> WebSocket::read(bool* binary) {
  buffer_.clear();
  auto [ec, n] = co_await stream_.async_read(buffer_, asio::as_tuple(use_awaitable));
  // Closed, reset or over the size limit: to the handler the conversation is over either way.
  if (ec) co_return std::nullopt;
  if (binary) *binary = stream_.got_binary();
  std::string message = beast::buffers_to_string(buffer_.data());
  buffer_.consume(n);
  co_return message;
}

awaitable<void> WebSocket::writeText(std::string_view text) {
  auto guard = co_await writeLock_.lock();
  stream_.text(true);
  auto [ec, n] = co_await stream_.async_write(asio::buffer(text), asio::as_tuple(use_awaitable));
  if (ec) throw Error::fromSystem(ec);
}

awaitable<void> WebSocket::writeBinary(std::string_view bytes) {
  auto guard = co_await writeLock_.lock();
  stream_.binary(true);
  auto [ec, n] = co_await stream_.async_write(asio::buffer(bytes), asio::as_tuple(use_awaitable));
  if (ec) throw Error::fromSystem(ec);
}

awaitable<void> WebSocket::close(std::uint16_t code, std::string_view reason) {
  auto guard = co_await writeLock_.lock();
  if (!stream_.is_open()) co_return;
  beast::websocket::close_reason why;
  why.code = code;
  // The protocol allows 123 bytes of reason.
  const std::string_view kept = reason.substr(0, why.reason.max_size());
  why.reason.assign(kept.begin(), kept.end());
  co_await stream_.async_close(why, asio::as_tuple(use_awaitable));  // a failed close needs no answer
}

void WebSocket::setReadLimit(std::size_t bytes) {
  stream_.read_message_max(bytes);
}

}  // namespace qv::http
