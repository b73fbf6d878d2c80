// Streamed HTTP/1.1 over a Unix socket, one connection per call: the response header is read
// first and the body handed over piece by piece, a request body can be streamed from a source,
// and an upgraded connection becomes a raw byte stream both ways (a process's terminal).
// Reaching the peer and getting its header are time-limited; data that flows is not.
#pragma once

#include "qv/async.hpp"
#include "qv/byte_source.hpp"
#include "qv/error.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::http {

struct StreamRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;     // sent whole, with its length
  ByteSource* upload = nullptr;        // or streamed as chunks (the body is then unused)
  std::optional<std::string> upgrade;  // asks the peer to hand over the raw connection
  std::string host = "localhost";
};

struct StreamOptions {
  std::string peer = "the server";  // names the peer in failure messages
  int failureStatus = 503;          // the status of a transport failure's Error
  std::chrono::milliseconds connectTimeout{5000};
  // Sending the request (but not a streamed body) and reading the response header; none if unset.
  std::optional<std::chrono::milliseconds> headerTimeout = std::chrono::seconds(30);
  std::string userAgent = "Quorvelin-Local/0.1";
};

// Replies read whole stop here unless the caller says otherwise.
inline constexpr std::size_t kWholeReplyLimit = 64 * 1024 * 1024;

// A connection whose response header has been read. Transport failures throw Error with the
// options' status; a time limit that passed reads "... timed out while ...".
class StreamConnection {
 public:
  StreamConnection(asio::any_io_executor ex, StreamOptions options);

  unsigned status() const { return parser_.get().result_int(); }
  std::string header(boost::beast::http::field field) const;
  std::vector<std::pair<std::string, std::string>> headers() const;
  bool upgraded() const { return upgraded_; }
  // Every task that may use the connection beside another (a reader and a closer) hops here.
  asio::strand<asio::any_io_executor>& strand() { return strand_; }

  // The next piece of the body (or of the raw stream once upgraded); nullopt at its end or
  // after close().
  awaitable<std::optional<std::string>> readSome();
  // The rest of the body, at most `limit` bytes.
  awaitable<std::string> readAll(std::size_t limit = kWholeReplyLimit);
  // Raw stream only.
  awaitable<void> write(std::string bytes);
  void shutdownSend();
  void close();

 private:
  friend awaitable<std::shared_ptr<StreamConnection>> openStream(std::string, StreamRequest, StreamOptions);
  using Local = asio::local::stream_protocol;

  awaitable<void> connect(std::string socketPath);
  awaitable<void> send(StreamRequest request);
  awaitable<void> sendBody(StreamRequest request);
  awaitable<void> readHeader(bool upgrade);
  // `step` under the header time limit.
  awaitable<void> headerWithin(awaitable<void> step);
  [[noreturn]] void fail(const boost::system::error_code& ec, std::string_view doing) const;

  StreamOptions options_;
  asio::strand<asio::any_io_executor> strand_;
  Local::socket socket_;
  boost::beast::flat_buffer buffer_;
  boost::beast::http::response_parser<boost::beast::http::buffer_body> parser_;
  std::array<char, 64 * 1024> chunk_{};
  bool upgraded_ = false;
  bool closed_ = false;
};

// Connects to `socketPath`, sends `request` and reads the response header.
awaitable<std::shared_ptr<StreamConnection>> openStream(std::string socketPath, StreamRequest request,
                                                        StreamOptions options);

}  // namespace qv::http
