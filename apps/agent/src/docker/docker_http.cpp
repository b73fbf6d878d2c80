/*
 * Speaks HTTP/1.1 to the container engine over a Unix socket and builds the checked, encoded paths
 * and queries for it. openConn puts a Conn on its own strand, connects it and sends the request,
 * which also reads the reply's header; upload does the same job as send for a body streamed from a
 * Source. After that, readSome hands out the body piece by piece and readAll joins the pieces. If
 * the connection was upgraded, readSome returns raw bytes and write can feed the process. Bytes
 * read past the header wait in buffer_, which readSome empties before it touches the socket.
 * Transport failures become Errors with status 503, and error replies become EngineErrors.
 */
#include "docker/docker_http.hpp"

#include <boost/beast/http/chunk_encode.hpp>

#include <cstdio>

namespace qv::agent::docker::detail {

namespace {

// Makes socket calls return their error code as the first tuple element instead of throwing, so
// each call has to check it.
const auto kTuple = asio::as_tuple(use_awaitable);
constexpr std::string_view kUserAgent = "Quorvelin-Local-Agent";
// The engine is local: a dead socket is an unavailable service, not a bad request.
constexpr int kTransportStatus = 503;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// `keep` lists the characters besides the unreserved ones that stay as they are.
std::string encode(std::string_view text, std::string_view keep) {
  std::string out;
  // The unsigned type matters for snprintf below: byte 0xE9 must print as "%E9", whereas a
  // negative char would be widened to more than two digits.
  for (unsigned char c : text) {
    if (unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating null.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// `part` is what is tested, while `whole` is only quoted in the message, so the caller sees the
// name as it was given.
void checkSegment(std::string_view part, std::string_view what, std::string_view whole) {
  if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos) {
    throw Error("Invalid " + std::string(what) + " name: " + std::string(whole), 400);
  }
}

// Text made only of whitespace gives an empty string, which throwEngineError relies on to fall
// through to its generic message.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string percentEncode(std::string_view text) {
  return encode(text, "");
}

// The first pair starts with "?" and later ones with "&", so the result can be appended directly
// to a path: h=24 then w=80 gives "?h=24&w=80".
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
  // The check runs after one leading slash is dropped: "/web" passes as "web", but "//web" still
  // holds a slash and is refused, as is "/" alone.
  checkSegment(bare, what, name);
  return encode(bare, ":@");
}

std::string imagePath(std::string_view reference) {
  std::string out;
  std::string_view rest = reference;
  for (;;) {
    const auto slash = rest.find('/');
    // Without a further slash, the count is npos and the part is all that remains. Empty parts are
    // refused, so "a//b", "/a" and "a/" all fail.
    const auto part = rest.substr(0, slash);
    checkSegment(part, "image", reference);
    out += encode(part, ":@");
    if (slash == std::string_view::npos) break;
    out += '/';
    rest.remove_prefix(slash + 1);
  }
  return out;
}

void throwEngineError(unsigned status, std::string_view body) {
  std::string message;
  boost::system::error_code ec;
  const auto value = json::parse(body, ec);
  if (!ec && value.is_object()) {
    if (const auto* m = value.as_object().if_contains("message"); m && m->is_string()) {
      message = std::string(m->as_string());
    }
  }
  // The fallback for replies that are not JSON or have no message: at most the first 1000 bytes of
  // the body, trimmed.
  if (message.empty()) message = trim(body.substr(0, 1000));
  if (message.empty()) message = "The container engine answered with status " + std::to_string(status) + ".";
  throw EngineError(std::move(message), static_cast<int>(status));
}

awaitable<void> failFromReply(std::shared_ptr<Conn> conn) {
  std::string body;
  try {
    // An error body over 1 MiB makes readAll throw, leaving `body` empty, so the error then
    // carries the generic text with the status.
    body = co_await conn->readAll(1024 * 1024);
  } catch (const Error&) {
    // The status alone still says what went wrong.
  }
  throwEngineError(conn->status(), body);
}

void Conn::fail(const boost::system::error_code& ec, std::string_view doing) const {
  throw Error("Container engine connection failed while " + std::string(doing) + ": " + ec.message(),
              kTransportStatus);
}

awaitable<void> Conn::connect(std::string socketPath) {
  auto [ec] = co_await socket_.async_connect(Local::endpoint(socketPath), kTuple);
  if (ec) {
    throw Error("Cannot reach the container engine at " + socketPath + ": " + ec.message(), kTransportStatus);
  }
}

// Writes the request and waits for the reply's header, so status() is meaningful once this
// returns. An upgrade request asks to keep the connection as a raw stream; any other asks the
// engine to close it after the reply.
awaitable<void> Conn::send(RequestSpec spec) {
  bhttp::request<bhttp::string_body> req{spec.method, spec.target, 11};
  req.set(bhttp::field::host, "docker");
  req.set(bhttp::field::user_agent, kUserAgent);
  if (spec.upgrade) {
    req.set(bhttp::field::connection, "Upgrade");
    req.set(bhttp::field::upgrade, "tcp");
  } else {
    req.keep_alive(false);
  }
  if (spec.json) {
    req.set(bhttp::field::content_type, "application/json");
    req.body() = std::move(*spec.json);
  }
  // Must follow the body assignment, because it derives the Content-Length from the body.
  req.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(socket_, req, kTuple);
  if (ec) fail(ec, "sending a request");
  co_await readHeader(spec.upgrade);
}

awaitable<void> Conn::upload(bhttp::verb method, std::string target, std::string contentType,
                             Source& source) {
  bhttp::request<bhttp::empty_body> req{method, target, 11};
  req.set(bhttp::field::host, "docker");
  req.set(bhttp::field::user_agent, kUserAgent);
  req.set(bhttp::field::content_type, contentType);
  req.keep_alive(false);
  // The source's total length is not known in advance, so the body is sent in chunks.
  req.chunked(true);
  bhttp::request_serializer<bhttp::empty_body> serializer{req};
  auto [hec, hn] = co_await bhttp::async_write_header(socket_, serializer, kTuple);
  boost::system::error_code sendError = hec;
  // A send error ends the loop without throwing, so that the reply can still be read below.
  while (!sendError) {
    auto piece = co_await source.next();
    if (!piece) {
      auto [ec, n] = co_await asio::async_write(socket_, bhttp::make_chunk_last(), kTuple);
      sendError = ec;
      break;
    }
    if (piece->empty()) continue;  // an empty chunk would end the body
    // The chunk refers to the bytes of `piece` without copying them, so `piece` must live until
    // the write completes.
    auto [ec, n] = co_await asio::async_write(socket_, bhttp::make_chunk(asio::buffer(*piece)), kTuple);
    sendError = ec;
  }
  try {
    co_await readHeader(false);
  } catch (const Error&) {
    // If no reply could be read either, the earlier send error is reported, since it is what came
    // first.
    if (sendError) fail(sendError, "sending an upload");
    throw;
  }
}

awaitable<void> Conn::readHeader(bool upgrade) {
  parser_.header_limit(64 * 1024);
  parser_.body_limit(boost::none);  // streams (archives) can be far larger than any fixed cap
  // This read may take in bytes beyond the header; they stay in buffer_ for readSome.
  auto [ec, n] = co_await bhttp::async_read_header(socket_, buffer_, parser_, kTuple);
  if (ec) fail(ec, "reading a reply");
  // From here the socket carries the process's raw stream; the buffer may already hold some.
  // Older engines answer an upgrade with 200 and the raw stream as an unframed body.
  const auto status = parser_.get().result();
  upgraded_ = status == bhttp::status::switching_protocols || (upgrade && status == bhttp::status::ok);
}

std::string Conn::header(bhttp::field field) const {
  const auto& message = parser_.get();
  const auto it = message.find(field);
  return it == message.end() ? std::string() : std::string(it->value());
}

awaitable<std::optional<std::string>> Conn::readSome() {
  if (closed_) co_return std::nullopt;
  if (upgraded_) {
    // Bytes that arrived together with the header come first; reading the socket before them would
    // lose the stream's order.
    if (buffer_.size() > 0) {
      std::string piece(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      buffer_.consume(buffer_.size());
      co_return piece;
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk_), kTuple);
    if (ec == asio::error::eof || closed_) co_return std::nullopt;
    if (ec) fail(ec, "reading a stream");
    co_return std::string(chunk_.data(), n);
  }
  // The parser is fed by hand: Beast's read_some would return after each of the engine's
  // small chunks, or, parsing eagerly, wait for more input while data is already here.
  auto& body = parser_.get().body();
  // The parser decodes into chunk_ and lowers body.size by what it wrote. With 65536 bytes of
  // room, 100 decoded bytes leave 65436, so got() is 100.
  body.data = chunk_.data();
  body.size = chunk_.size();
  const auto got = [&] { return chunk_.size() - body.size; };
  while (!parser_.is_done()) {
    if (buffer_.size() > 0) {
      boost::system::error_code ec;
      const auto used = parser_.put(buffer_.data(), ec);
      buffer_.consume(used);
      // chunk_ is full: return it now and leave the undecoded rest in buffer_ for the next call.
      if (ec == bhttp::error::need_buffer) break;
      if (ec && ec != bhttp::error::need_more) fail(ec, "reading a reply");
      if (got() > 0) break;
      // Only framing, such as a chunk's size line, was consumed. Parse what is still buffered
      // before waiting on the socket.
      if (!ec && used > 0) continue;
    }
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(chunk_.size()), kTuple);
    buffer_.commit(n);
    if (closed_) co_return std::nullopt;
    if (ec == asio::error::eof) {
      boost::system::error_code eof;
      // A body without a declared length ends properly at end of file. One cut short of its length
      // or last chunk gives an error here.
      parser_.put_eof(eof);
      if (eof) fail(eof, "reading a reply");
    } else if (ec) {
      fail(ec, "reading a reply");
    }
  }
  if (got() == 0) co_return std::nullopt;
  co_return std::string(chunk_.data(), got());
}

awaitable<std::string> Conn::readAll(std::size_t limit) {
  std::string all;
  while (auto piece = co_await readSome()) {
    // Checked before appending, so `all` never grows past the limit; a reply of exactly `limit`
    // bytes is accepted.
    if (all.size() + piece->size() > limit) {
      throw Error("The container engine's reply is larger than " + std::to_string(limit) + " bytes.",
                  kTransportStatus);
    }
    all += *piece;
  }
  co_return all;
}

// Takes the bytes by value so that they live in the coroutine's frame for the whole write.
awaitable<void> Conn::write(std::string bytes) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), kTuple);
  if (ec) fail(ec, "writing to a process");
}

void Conn::shutdownSend() {
  boost::system::error_code ignored;
  socket_.shutdown(Local::socket::shutdown_send, ignored);
}

void Conn::close() {
  // Set before the socket is closed, so that a pending readSome wakes to find it and returns
  // nullopt instead of reporting the aborted read as an error.
  closed_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(Local::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

awaitable<std::shared_ptr<Conn>> openConn(std::string socketPath, RequestSpec spec) {
  // The strand wraps the caller's executor, so the connection runs on the same context but its
  // handlers do not overlap.
  auto conn = std::make_shared<Conn>(asio::make_strand(co_await asio::this_coro::executor));
  co_await conn->connect(socketPath);
  co_await conn->send(std::move(spec));
  co_return conn;
}

}  // namespace qv::agent::docker::detail
