/*
 * Sends one request on a fresh connection and turns the reply into pieces the caller pulls.
 * openStream keeps the order: connect, then send or sendBody, which both finish in readHeader.
 * Bytes that arrive behind the header stay in buffer_, so readSome drains that before it touches
 * the socket. readHeader also sets upgraded_, which decides whether readSome passes bytes on raw
 * or runs them through the parser.
 */
#include "qv/http_stream.hpp"

#include "qv/deadline.hpp"
#include "qv/log.hpp"

#include <boost/beast/http/chunk_encode.hpp>

#include <cctype>

namespace qv::http {

namespace bhttp = boost::beast::http;

namespace {

const auto kTuple = asio::as_tuple(use_awaitable);

std::string capitalised(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// Fields are set, not added, so a caller's header replaces the host or user agent above it, and
// the Connection and Upgrade fields set last win over the caller's. Without an upgrade the peer is
// asked to close after its reply, as the connection carries one request.
bhttp::request<bhttp::string_body> headOf(StreamRequest& request, const StreamOptions& options) {
  bhttp::request<bhttp::string_body> msg{request.method, request.target, 11};
  msg.set(bhttp::field::host, request.host);
  msg.set(bhttp::field::user_agent, options.userAgent);
  for (auto& [name, value] : request.headers) msg.set(name, value);
  if (request.upgrade) {
    msg.set(bhttp::field::connection, "Upgrade");
    msg.set(bhttp::field::upgrade, *request.upgrade);
  } else {
    msg.keep_alive(false);
  }
  return msg;
}

}  // namespace

StreamConnection::StreamConnection(asio::any_io_executor ex, StreamOptions options)
    : options_(std::move(options)), strand_(asio::make_strand(ex)), socket_(strand_) {}

void StreamConnection::fail(const boost::system::error_code& ec, std::string_view doing) const {
  throw Error(
      capitalised(options_.peer) + " connection failed while " + std::string(doing) + ": " + ec.message(),
      options_.failureStatus);
}

awaitable<void> StreamConnection::connect(std::string socketPath) {
#ifdef _WIN32
  // Peers on Unix sockets live in the Linux edition only (Windows builds talk HTTP over TCP).
  throw Error("Cannot reach " + options_.peer + " at " + socketPath +
                  ": streamed HTTP over a Unix socket is available on Linux only",
              options_.failureStatus);
#endif
  auto [ec] = co_await socket_.async_connect(Local::endpoint(socketPath), kTuple);
  if (ec) {
    // The socket's path is the host's business: it goes to the log, not to whoever asked.
    log::line("http", "cannot reach " + options_.peer + " at " + socketPath + ": " + ec.message());
    throw Error("Cannot reach " + options_.peer + ": " + ec.message() + ".", options_.failureStatus);
  }
}

awaitable<void> StreamConnection::send(StreamRequest request) {
  auto msg = headOf(request, options_);
  if (request.body) msg.body() = std::move(*request.body);
  msg.prepare_payload();  // also says "no body" to a peer that reads one for every POST
  auto [ec, n] = co_await bhttp::async_write(socket_, msg, kTuple);
  if (ec) fail(ec, "sending a request");
  co_await readHeader(request.upgrade.has_value());
}

// Streams the source as a chunked body. A failure while sending (the peer answered early) still
// lets its answer be read.
awaitable<void> StreamConnection::sendBody(StreamRequest request) {
  auto msg = headOf(request, options_);
  msg.chunked(true);
  bhttp::request_serializer<bhttp::string_body> serializer{msg};
  auto [hec, hn] = co_await bhttp::async_write_header(socket_, serializer, kTuple);
  boost::system::error_code sendError = hec;
  while (!sendError) {
    // If the source throws here, the final chunk is never written, so a half-read upload can't
    // pass for a complete body.
    auto piece = co_await request.upload->read();
    if (!piece) {
      auto [ec, n] = co_await asio::async_write(socket_, bhttp::make_chunk_last(), kTuple);
      sendError = ec;
      break;
    }
    if (piece->empty()) continue;  // an empty chunk would end the body
    // The size goes out in hex ahead of the data: a 16-byte piece is announced as 10.
    auto [ec, n] = co_await asio::async_write(socket_, bhttp::make_chunk(asio::buffer(*piece)), kTuple);
    sendError = ec;
  }
  try {
    co_await headerWithin(readHeader(false));
  } catch (const Error&) {
    // The send error came first and explains the missing reply, so it replaces whatever the header
    // read threw, the 504 of a timeout included.
    if (sendError) fail(sendError, "sending an upload");
    throw;
  }
}

awaitable<void> StreamConnection::headerWithin(awaitable<void> step) {
  if (!options_.headerTimeout) {
    co_await std::move(step);
    co_return;
  }
  auto answered = co_await withinLimit(std::move(step), *options_.headerTimeout);
  if (!answered) throw Error(capitalised(options_.peer) + " did not answer in time.", 504);
}

awaitable<void> StreamConnection::readHeader(bool upgrade) {
  parser_.header_limit(64 * 1024);
  parser_.body_limit(boost::none);  // streams (archives) can be far larger than any fixed cap
  auto [ec, n] = co_await bhttp::async_read_header(socket_, buffer_, parser_, kTuple);
  if (ec) fail(ec, "reading a reply");
  // From here the socket carries the raw stream; the buffer may already hold some of it.
  // Some peers answer an upgrade with 200 and the raw stream as an unframed body.
  const auto status = parser_.get().result();
  // A 200 counts only when an upgrade was asked for; otherwise it is an ordinary reply whose body
  // goes through the parser.
  upgraded_ = status == bhttp::status::switching_protocols || (upgrade && status == bhttp::status::ok);
}

std::string StreamConnection::header(bhttp::field field) const {
  const auto& message = parser_.get();
  const auto it = message.find(field);
  return it == message.end() ? std::string() : std::string(it->value());
}

std::vector<std::pair<std::string, std::string>> StreamConnection::headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : parser_.get()) out.emplace_back(field.name_string(), field.value());
  return out;
}

awaitable<std::optional<std::string>> StreamConnection::readSome() {
  if (closed_) co_return std::nullopt;
  if (upgraded_) {
    if (buffer_.size() > 0) {
      std::string piece(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      buffer_.consume(buffer_.size());
      co_return piece;
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk_), kTuple);
    // close() may have run during the wait; the read then fails, and closed_ makes that the end of
    // the data instead of an error.
    if (ec == asio::error::eof || closed_) co_return std::nullopt;
    if (ec) fail(ec, "reading a stream");
    co_return std::string(chunk_.data(), n);
  }
  // The parser is fed by hand: Beast's read_some would return after each small chunk, or,
  // parsing eagerly, wait for more input while data is already here.
  auto& body = parser_.get().body();
  body.data = chunk_.data();
  body.size = chunk_.size();
  // The parser moves body.data on and lowers body.size as it writes into chunk_, so the difference
  // is what this call has gained: 100 body bytes leave a size of 65436, and got() is 100.
  const auto got = [&] { return chunk_.size() - body.size; };
  while (!parser_.is_done()) {
    if (buffer_.size() > 0) {
      boost::system::error_code ec;
      const auto used = parser_.put(buffer_.data(), ec);
      buffer_.consume(used);
      // chunk_ is full; the rest of the input waits in buffer_ for the next call.
      if (ec == bhttp::error::need_buffer) break;
      if (ec && ec != bhttp::error::need_more) fail(ec, "reading a reply");
      if (got() > 0) break;
      // Input was used but gave no body bytes, as with a chunk's size line; what is left gets
      // parsed before waiting on a socket that may have nothing more to deliver.
      if (!ec && used > 0) continue;
    }
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(chunk_.size()), kTuple);
    buffer_.commit(n);
    if (closed_) co_return std::nullopt;
    // A body with neither length nor chunking ends with the connection: put_eof then marks the
    // parser done and the loop stops. If 4 of 10 announced bytes came, it gives an error instead,
    // so a cut reply isn't taken for a whole one.
    if (ec == asio::error::eof) {
      boost::system::error_code eof;
      parser_.put_eof(eof);
      if (eof) fail(eof, "reading a reply");
    } else if (ec) {
      fail(ec, "reading a reply");
    }
  }
  if (got() == 0) co_return std::nullopt;
  co_return std::string(chunk_.data(), got());
}

awaitable<std::string> StreamConnection::readAll(std::size_t limit) {
  std::string all;
  while (auto piece = co_await readSome()) {
    // Checked before appending, so `all` never outgrows the limit: with a limit of 100 and 60
    // bytes held, a piece of 40 fits and one of 41 throws.
    if (all.size() + piece->size() > limit) {
      throw Error("The reply of " + options_.peer + " is larger than " + std::to_string(limit) + " bytes.",
                  options_.failureStatus);
    }
    all += *piece;
  }
  co_return all;
}

awaitable<void> StreamConnection::write(std::string bytes) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), kTuple);
  if (ec) fail(ec, "writing a stream");
}

void StreamConnection::shutdownSend() {
  boost::system::error_code ignored;
  socket_.shutdown(Local::socket::shutdown_send, ignored);
}

void StreamConnection::close() {
  closed_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(Local::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

awaitable<std::shared_ptr<StreamConnection>> openStream(std::string socketPath, StreamRequest request,
                                                        StreamOptions options) {
  auto conn = std::make_shared<StreamConnection>(co_await asio::this_coro::executor, std::move(options));
  const auto& opts = conn->options_;
  auto reached = co_await withinLimit(conn->connect(socketPath), opts.connectTimeout);
  if (!reached) {
    log::line("http", "cannot reach " + opts.peer + " at " + socketPath + ": timed out");
    throw Error("Cannot reach " + opts.peer + ": timed out.", opts.failureStatus);
  }
  // Not under headerWithin as a whole: sendBody times only the wait for the header, so a long
  // upload isn't cut off. The source is held by pointer and must outlive this call.
  if (request.upload) {
    co_await conn->sendBody(std::move(request));
    co_return conn;
  }
  co_await conn->headerWithin(conn->send(std::move(request)));
  co_return conn;
}

}  // namespace qv::http
