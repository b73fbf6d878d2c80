// Private to the Docker client: HTTP/1.1 over the engine's Unix socket, one connection per call,
// bodies read piece by piece so that archives and log streams are never held whole.
#pragma once

#include "docker/docker.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::agent::docker::detail {

namespace bhttp = boost::beast::http;
using Local = asio::local::stream_protocol;
using Strand = asio::strand<asio::any_io_executor>;

// Replies read whole (JSON) stop here; streams have no limit.
inline constexpr std::size_t kReplyLimit = 64 * 1024 * 1024;

// "?k=v&..." with percent-encoded values; empty when nothing was added.
class Query {
 public:
  Query& add(std::string_view key, std::string_view value);
  Query& add(std::string_view key, long long value);
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

std::string percentEncode(std::string_view text);

// Path segments from names the caller passes: anything that could climb or split the path
// ("/", ".", "..") is refused with a 400, the rest is percent-encoded.
std::string objectSegment(std::string_view name, std::string_view what);
// An image reference keeps its "/" separators; each part is checked like a segment.
std::string imagePath(std::string_view reference);

struct RequestSpec {
  bhttp::verb method = bhttp::verb::get;
  std::string target;               // versioned path and query
  std::optional<std::string> json;  // sent as application/json
  bool upgrade = false;             // ask the engine to hand over the raw connection
};

// One connection to the engine whose response header has been read. Every operation on it
// runs on its strand (see executor()).
class Conn {
 public:
  explicit Conn(Strand strand) : socket_(std::move(strand)) {}

  awaitable<void> connect(std::string socketPath);
  awaitable<void> send(RequestSpec spec);
  // Streams `source` as a chunked body, then reads the response header. A failure while
  // sending (the engine answered early) still lets its answer be read.
  awaitable<void> upload(bhttp::verb method, std::string target, std::string contentType, Source& source);

  unsigned status() const { return parser_.get().result_int(); }
  std::string header(bhttp::field field) const;
  bool upgraded() const { return upgraded_; }
  Local::socket::executor_type executor() { return socket_.get_executor(); }

  // The next piece of the body (or of the raw stream once upgraded); nullopt at its end or
  // after close().
  awaitable<std::optional<std::string>> readSome();
  // The rest of the body, at most `limit` bytes.
  awaitable<std::string> readAll(std::size_t limit = kReplyLimit);
  // Raw stream only.
  awaitable<void> write(std::string bytes);
  void shutdownSend();
  void close();
  bool closed() const { return closed_; }

 private:
  awaitable<void> readHeader(bool upgrade);
  [[noreturn]] void fail(const boost::system::error_code& ec, std::string_view doing) const;

  Local::socket socket_;
  boost::beast::flat_buffer buffer_;
  bhttp::response_parser<bhttp::buffer_body> parser_;
  std::array<char, 64 * 1024> chunk_{};
  bool upgraded_ = false;
  bool closed_ = false;
};

// Connects, sends `spec` and reads the response header.
awaitable<std::shared_ptr<Conn>> openConn(std::string socketPath, RequestSpec spec);

// The engine's {"message": ...} reply as an EngineError carrying its status.
[[noreturn]] void throwEngineError(unsigned status, std::string_view body);
// Reads an error reply's body and throws it as an EngineError.
awaitable<void> failFromReply(std::shared_ptr<Conn> conn);

}  // namespace qv::agent::docker::detail
