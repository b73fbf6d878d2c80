#include "engine/engine_pool.hpp"

#include <boost/beast/core.hpp>

#include <map>
#include <mutex>

namespace qv::engine::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

const auto kTuple = asio::as_tuple(use_awaitable);
constexpr std::size_t kReplyLimit = 64 * 1024 * 1024;

// The peer closed (or reset) the connection: what a kept-alive connection shows when the other
// side let it go while it sat idle, or closes after every reply.
bool closedByPeer(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

}  // namespace

bool peerGone(Stream& stream) {
  auto& socket = stream.socket();
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return true;
  char byte = 0;
  const std::size_t n = socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
  boost::system::error_code ignored;
  socket.non_blocking(false, ignored);
  if (ec == asio::error::would_block) return false;
  return ec || n > 0;  // closed, failed, or bytes that belong to no request of ours
}

namespace {

// Idle connections of one I/O context by port; closed when the context shuts down.
class IdleConnections final : public asio::execution_context::service {
 public:
  using key_type = IdleConnections;
  static inline asio::execution_context::id id;

  explicit IdleConnections(asio::execution_context& context) : service(context) {}

  std::unique_ptr<Stream> take(std::uint16_t port) {
    std::lock_guard lock(m_);
    const auto it = idle_.find(port);
    if (it == idle_.end()) return nullptr;
    auto stream = std::move(it->second);
    idle_.erase(it);
    return stream;
  }
  void put(std::uint16_t port, std::unique_ptr<Stream> stream, std::size_t maxIdle) {
    std::lock_guard lock(m_);
    if (idle_.count(port) < maxIdle) idle_.emplace(port, std::move(stream));
  }

 private:
  void shutdown() override {
    std::lock_guard lock(m_);
    idle_.clear();
  }

  std::mutex m_;
  std::multimap<std::uint16_t, std::unique_ptr<Stream>> idle_;
};

IdleConnections& idleOf(const asio::any_io_executor& executor) {
  return asio::use_service<IdleConnections>(asio::query(executor, asio::execution::context));
}

}  // namespace

awaitable<std::optional<Lease>> EnginePool::take(std::chrono::milliseconds limit, bool fresh) {
  auto executor = co_await asio::this_coro::executor;
  while (!fresh) {
    std::unique_ptr<Stream> idle = idleOf(executor).take(port_);
    if (!idle) break;
    if (peerGone(*idle)) continue;
    idle->expires_after(limit);
    co_return Lease{std::move(idle), true};
  }
  auto stream = std::make_unique<Stream>(executor);
  stream->expires_after(limit);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port_);
  auto [ec] = co_await stream->async_connect(endpoint, kTuple);
  if (ec) co_return std::nullopt;
  co_return Lease{std::move(stream), false};
}

void EnginePool::giveBack(Lease lease) const {
  lease.stream->expires_never();
  auto executor = lease.stream->get_executor();
  idleOf(executor).put(port_, std::move(lease.stream), maxIdle_);
}

awaitable<Outcome> exchange(Stream& stream, bhttp::request<bhttp::string_body> req,
                            std::optional<std::uint64_t> proofLength) {
  Outcome out;
  req.keep_alive(true);
  req.prepare_payload();
  auto [wec, written] = co_await bhttp::async_write(stream, req, kTuple);
  if (wec) {
    out.result = closedByPeer(wec) ? Exchange::ClosedBeforeReply : Exchange::NoHeader;
    out.error = wec;
    co_return out;
  }
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kReplyLimit);
  auto [hec, headerBytes] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
  if (hec) {
    out.result = closedByPeer(hec) && buffer.size() == 0 ? Exchange::ClosedBeforeReply : Exchange::NoHeader;
    out.error = hec;
    co_return out;
  }
  out.reply.status = parser.get().result_int();
  if (const auto length = parser.content_length()) out.reply.declaredLength = *length;
  out.result = Exchange::Replied;
  if (proofLength && out.reply.declaredLength != proofLength) co_return out;
  auto [bec, bodyBytes] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
  if (bec) {
    out.result = Exchange::BodyFailed;
    out.error = bec;
    co_return out;
  }
  out.reply.body = std::move(parser.get().body());
  // Bytes beyond the reply would be taken for the next one's.
  out.reply.keepAlive = parser.keep_alive() && buffer.size() == 0;
  co_return out;
}

}  // namespace qv::engine::detail
