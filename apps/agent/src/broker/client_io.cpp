/*
 * Builds HTTP/1.1 replies as text and writes them to a client's local socket. Each writer
 * assembles its bytes in one string and passes it to writeRaw, whose false result is the only sign
 * of a failed connection.
 */
#include "broker/client_io.hpp"

#include <boost/beast/http/status.hpp>

#include <cstdio>

namespace qv::broker {

namespace {

std::string statusLine(unsigned status) {
  auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.data(), reason.size()) + "\r\n";
}

}  // namespace

// `bytes` is held by value so it lives in the coroutine frame until the write ends; asio::buffer
// only points at it.
awaitable<bool> writeRaw(Local::socket& socket, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(use_awaitable));
  co_return !ec;
}

awaitable<bool> writeWhole(Local::socket& socket, unsigned status, std::string_view body,
                           std::string_view contentType,
                           const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string out = statusLine(status);
  if (!body.empty()) out += "Content-Type: " + std::string(contentType) + "\r\n";
  for (const auto& [name, value] : extra) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  co_return co_await writeRaw(socket, std::move(out));
}

awaitable<bool> writeChunkedHead(Local::socket& socket, unsigned status, std::string_view contentType) {
  std::string out = statusLine(status);
  if (!contentType.empty()) out += "Content-Type: " + std::string(contentType) + "\r\n";
  out += "Transfer-Encoding: chunked\r\n\r\n";
  co_return co_await writeRaw(socket, std::move(out));
}

// The size is hexadecimal: 26 bytes go out after "1a". Empty data becomes "0" and a blank line,
// which ends the body, so an empty piece must not be written midway.
awaitable<bool> writeChunk(Local::socket& socket, std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  co_return co_await writeRaw(socket, std::string(size) + std::string(data) + "\r\n");
}

}  // namespace qv::broker
