#include "broker/client_body.hpp"

#include "broker/handlers.hpp"

#include "qv/error.hpp"

namespace qv::broker {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kPiece = 256 * 1024;
constexpr std::size_t kRead = 64 * 1024;

}  // namespace

ClientBody::ClientBody(Local::socket& socket, boost::beast::flat_buffer& buffer,
                       bhttp::request_parser<bhttp::buffer_body>& parser)
    : socket_(socket),
      buffer_(buffer),
      parser_(parser),
      awaitsContinue_(boost::beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
  // Reads are sized by the buffer's free room, which after a header is a few hundred bytes.
  buffer_.reserve(kRead);
}

awaitable<std::optional<std::string>> ClientBody::read() {
  if (awaitsContinue_) {
    awaitsContinue_ = false;
    std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";  // named: GCC 12 cannot pass a literal here
    if (!co_await writeRaw(socket_, std::move(interim)))
      throw Error("The client went away before sending its body", 400);
  }
  while (!parser_.is_done()) {
    piece_.resize(kPiece);
    auto& body = parser_.get().body();
    body.data = piece_.data();
    body.size = piece_.size();
    auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, parser_, asio::as_tuple(use_awaitable));
    if (ec == bhttp::error::body_limit) throw Refused{"body"};
    if (ec && ec != bhttp::error::need_buffer)
      throw Error("The request body broke off: " + ec.message(), 400);
    piece_.resize(piece_.size() - body.size);
    // A chunk header alone gives no bytes; an empty piece would end the engine's body early.
    if (!piece_.empty()) co_return std::move(piece_);
  }
  co_return std::nullopt;
}

}  // namespace qv::broker
