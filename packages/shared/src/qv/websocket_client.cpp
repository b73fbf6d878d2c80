// Outgoing WebSocket connections (ws and wss) with extra headers and a message size limit.
#include "qv/client_detail.hpp"
#include "qv/error.hpp"

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace qv::http {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using detail::Clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

const auto kTuple = asio::as_tuple(use_awaitable);
constexpr std::size_t kWriteBuffer = 64 * 1024;
constexpr std::size_t kKeptReadBytes = 256 * 1024;

// Every operation runs on the stream's strand, whichever executor the caller is on.
template <class Stream>
class WsClient final : public WebSocketClient {
 public:
  explicit WsClient(Stream stream) : ws_(std::move(stream)) {}

  awaitable<void> handshake(const detail::Target& t, const Headers& headers, const std::string& userAgent,
                            std::size_t maxMessage) {
    ws_.set_option(websocket::stream_base::decorator([headers, userAgent](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, userAgent);
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws_.read_message_max(maxMessage);
    // One frame per message, masked and written in large pieces: Beast's defaults (4 KiB
    // frames, a 4 KiB masking buffer) cost a system call per 4 KiB.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWriteBuffer);
    websocket::response_type res;
    auto [ec] = co_await ws_.async_handshake(res, t.hostHeader, t.target, kTuple);
    if (ec == websocket::error::upgrade_declined) {
      throw Error("The WebSocket upgrade was refused with status " + std::to_string(res.result_int()) + ".");
    }
    if (ec) detail::fail(ec);
    // From here the WebSocket's own timer runs; the TCP deadline must be off.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
  }

  awaitable<std::optional<std::string>> read(bool* binary) override {
    co_return co_await asio::co_spawn(ws_.get_executor(), doRead(binary), use_awaitable);
  }
  awaitable<void> writeText(std::string_view text) override {
    co_await asio::co_spawn(ws_.get_executor(), doWrite(text, false), use_awaitable);
  }
  awaitable<void> writeBinary(std::string_view bytes) override {
    co_await asio::co_spawn(ws_.get_executor(), doWrite(bytes, true), use_awaitable);
  }
  awaitable<void> close() override { co_await asio::co_spawn(ws_.get_executor(), doClose(), use_awaitable); }
  std::pair<int, std::string> closeReason() const override {
    const auto& why = ws_.reason();
    return {why.code, std::string(why.reason.data(), why.reason.size())};
  }
  std::string readFailure() const override { return readFailure_; }
  void setIdleLimit(std::chrono::milliseconds limit) override {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = limit;
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
  }
  void keepAlive(std::chrono::milliseconds limit) override {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = limit;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
  }
  void endOnPong() override {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) abort();
    });
  }
  // A shutdown is one system call on the descriptor and leaves the stream's own state to its
  // strand, so it is safe beside operations in flight.
  void abort() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::socket_base::shutdown_both, ignored);
  }

 private:
  awaitable<std::optional<std::string>> doRead(bool* binary) {
    // kept across reads: a fresh buffer grew, and copied, several times for every large message
    auto& buffer = readBuffer_;
    buffer.clear();
    auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
    if (ec) {
      const bool ended = ec == websocket::error::closed || ec == asio::error::eof ||
                         ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated;
      readFailure_ = ended ? std::string() : (ec == beast::error::timeout ? "Timed out" : ec.message());
      co_return std::nullopt;
    }
    if (binary) *binary = ws_.got_binary();
    std::string message = beast::buffers_to_string(buffer.data());
    if (buffer.capacity() > kKeptReadBytes) {
      buffer.clear();
      buffer.shrink_to_fit();  // a rare large message does not pin its size for the connection's life
    }
    co_return message;
  }

  awaitable<void> doWrite(std::string_view data, bool binary) {
    // The stream allows one write at a time, and the text or binary mode is a setting of the whole
    // stream. The lock therefore has to cover both lines, or another writer could change the mode
    // of this message.
    auto guard = co_await writeLock_.lock();
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), kTuple);
    if (ec) detail::fail(ec);
  }

  awaitable<void> doClose() {
    auto guard = co_await writeLock_.lock();
    // Checked after the wait for the lock, since the connection may have closed meanwhile; a
    // repeated close then does nothing.
    if (!ws_.is_open()) co_return;
    co_await ws_.async_close(websocket::close_code::normal, kTuple);  // a failed close needs no answer
  }

  websocket::stream<Stream> ws_;
  beast::flat_buffer readBuffer_;
  AsyncMutex writeLock_;
  std::string readFailure_;
};

// Must be spawned on a strand: the TCP stream takes this coroutine's executor, and the client
// later uses that same executor to serialise its operations.
awaitable<std::unique_ptr<WebSocketClient>> open(std::shared_ptr<detail::ClientShared> impl, std::string url,
                                                 Headers headers, std::size_t maxMessage,
                                                 std::chrono::milliseconds timeout) {
  const auto t = detail::parseUrl(url, true);
  const auto deadline = Clock::now() + timeout;
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // Connecting ends at the earlier limit: with a 30 s timeout and a 10 s connectTimeout it stops
  // after 10 s, with a 5 s timeout after 5 s.
  co_await detail::connectTcp(stream, t, std::min(deadline, Clock::now() + impl->options.connectTimeout));
  // The TLS handshake and the upgrade share what remains of the overall deadline, until handshake
  // switches it off.
  stream.expires_at(deadline);
  if (!t.tls) {
    auto ws = std::make_unique<WsClient<beast::tcp_stream>>(std::move(stream));
    co_await ws->handshake(t, headers, impl->options.userAgent, maxMessage);
    co_return ws;
  }
  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), impl->tls());
  co_await detail::handshakeTls(tls, t.host);
  auto ws = std::make_unique<WsClient<beast::ssl_stream<beast::tcp_stream>>>(std::move(tls));
  co_await ws->handshake(t, headers, impl->options.userAgent, maxMessage);
  co_return ws;
}

}  // namespace

awaitable<std::unique_ptr<WebSocketClient>> HttpClient::connectWebSocket(
    std::string url, std::vector<std::pair<std::string, std::string>> headers, std::size_t maxMessage,
    std::optional<std::chrono::milliseconds> timeout) {
  // A caller already on a strand (a relayed flow) keeps the connection on it, so its reads and
  // writes run inline instead of handing every message between threads.
  asio::any_io_executor strand = co_await asio::this_coro::executor;
  if (!strand.target<asio::strand<asio::any_io_executor>>()) strand = asio::make_strand(strand);
  const auto limit = timeout.value_or(std::chrono::milliseconds(30000));
  co_return co_await asio::co_spawn(
      strand, open(impl_, std::move(url), std::move(headers), maxMessage, limit), use_awaitable);
}

}  // namespace qv::http
