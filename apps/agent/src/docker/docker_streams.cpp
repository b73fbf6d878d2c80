/*
 * Turns the bytes of an engine connection into the pieces a caller reads: raw chunks, the joined
 * payloads of multiplexed frames, or whole lines. A read asks the connection for bytes and passes
 * them through the demultiplexer or the line splitter, both of which keep unfinished input between
 * calls. The handle given out and each running operation share one state object, so an operation
 * can outlive the handle. All work on the connection goes through its strand.
 */
#include "docker/docker_streams.hpp"

namespace qv::agent::docker::detail {

using Conn = http::StreamConnection;

// A two-state machine: while remaining_ is 0 it gathers a header, otherwise it passes on payload.
// The header bytes 1 0 0 0 0 0 0 5 mean stream 1 with 5 payload bytes; if only 2 of those arrive
// now, the sink gets 2 and remaining_ stays at 3 for the next call.
void Demuxer::feed(std::string_view bytes, const Sink& sink) {
  while (!bytes.empty()) {
    if (remaining_ == 0) {
      // Takes only what the header still lacks: with 3 bytes kept from the last call, at most 5
      // are taken here.
      const std::size_t take = std::min(bytes.size(), sizeof header_ - headerFill_);
      bytes.copy(reinterpret_cast<char*>(header_) + headerFill_, take);
      headerFill_ += take;
      bytes.remove_prefix(take);
      if (headerFill_ < sizeof header_) return;
      headerFill_ = 0;
      stream_ = header_[0];
      // Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would
      // not fit a signed int. Bytes 0 0 1 2 give 258.
      remaining_ = (std::uint32_t{header_[4]} << 24) | (std::uint32_t{header_[5]} << 16) |
                   (std::uint32_t{header_[6]} << 8) | std::uint32_t{header_[7]};
      // Back to the loop test, because the input may end right after the header. A frame of length
      // 0 leaves remaining_ at 0, so the next bytes are read as a header and the sink is not
      // called.
      continue;
    }
    const std::size_t take = std::min<std::size_t>(bytes.size(), remaining_);
    sink(stream_, bytes.substr(0, take));
    remaining_ -= static_cast<std::uint32_t>(take);
    bytes.remove_prefix(take);
  }
}

void LineSplitter::feed(std::string_view bytes) {
  pending_ += bytes;
  // The limit applies to a line still waiting for its end. The bytes before scanned_ are known to
  // hold no '\n', so a long line arriving in many pieces is not searched from its start each time.
  if (pending_.find('\n', scanned_) == std::string::npos && pending_.size() > limit_) {
    throw Error("The container engine sent a line longer than " + std::to_string(limit_) + " bytes.", 502);
  }
}

std::optional<std::string> LineSplitter::next() {
  const auto end = pending_.find('\n', scanned_);
  if (end == std::string::npos) {
    // Remembers that everything buffered has been searched. After a line is cut off, scanned_
    // returns to 0 because the text behind it has not been searched yet.
    scanned_ = pending_.size();
    return std::nullopt;
  }
  std::string line = pending_.substr(0, end + 1);
  pending_.erase(0, end + 1);
  scanned_ = 0;
  return line;
}

std::string LineSplitter::rest() {
  scanned_ = 0;
  return std::exchange(pending_, {});
}

namespace {

struct StreamState {
  StreamState(std::shared_ptr<Conn> c, Framing f) : conn(std::move(c)), framing(f) {}
  std::shared_ptr<Conn> conn;
  Framing framing;
  Demuxer demux;
  LineSplitter lines;
};

// The state is taken by value as a shared_ptr, which keeps it alive while the coroutine is
// suspended, even if the EngineStream is destroyed meanwhile.
awaitable<std::optional<std::string>> readOn(std::shared_ptr<StreamState> s) {
  for (;;) {
    if (s->framing == Framing::Lines) {
      // One piece can hold several lines, so buffered ones are handed out before the connection is
      // read again.
      if (auto line = s->lines.next()) co_return line;
    }
    auto piece = co_await s->conn->readSome();
    if (!piece) {
      if (s->framing != Framing::Lines) co_return std::nullopt;
      auto rest = s->lines.rest();
      // A last line without '\n' is still delivered when the connection ends.
      if (rest.empty()) co_return std::nullopt;
      co_return rest;
    }
    if (s->framing == Framing::Raw) co_return piece;
    if (s->framing == Framing::Lines) {
      s->lines.feed(*piece);
      continue;
    }
    std::string out;
    s->demux.feed(*piece, [&out](int stream, std::string_view payload) {
      // Payload of other streams, such as 0, is dropped. If nothing is left, the loop reads on, so
      // the caller never gets an empty piece from a multiplexed stream.
      if (stream == 1 || stream == 2) out += payload;
    });
    if (!out.empty()) co_return out;
  }
}

awaitable<void> writeOn(std::shared_ptr<StreamState> s, std::string bytes) {
  if (!s->conn->upgraded()) throw Error("This stream does not take input.", 500);
  co_await s->conn->write(std::move(bytes));
}

awaitable<void> closeInputOn(std::shared_ptr<StreamState> s) {
  s->conn->shutdownSend();
  co_return;
}

// Every step runs on the connection's strand, so close() from another task never races a read.
class EngineStream final : public ExecSession {
 public:
  EngineStream(std::shared_ptr<Conn> conn, Framing framing)
      : state_(std::make_shared<StreamState>(std::move(conn), framing)) {}
  ~EngineStream() override { close(); }

  awaitable<std::optional<std::string>> read() override {
    co_return co_await asio::co_spawn(state_->conn->strand(), readOn(state_), use_awaitable);
  }
  // noexcept: the destructor calls it; only a failed allocation could throw here, and that ends
  // the program as it would anywhere else.
  void close() noexcept override {  // NOLINT(bugprone-exception-escape)
    // Posting returns at once, and the captured copy of the state keeps the connection alive until
    // the close has run, even when the destructor made the call.
    asio::post(state_->conn->strand(), [s = state_] { s->conn->close(); });
  }
  awaitable<void> write(std::string_view bytes) override {
    // The bytes are copied into a string that the spawned coroutine owns, so it does not depend on
    // the caller's view.
    co_await asio::co_spawn(state_->conn->strand(), writeOn(state_, std::string(bytes)), use_awaitable);
  }
  awaitable<void> closeInput() override {
    co_await asio::co_spawn(state_->conn->strand(), closeInputOn(state_), use_awaitable);
  }

 private:
  std::shared_ptr<StreamState> state_;
};

}  // namespace

std::unique_ptr<ExecSession> makeStream(std::shared_ptr<Conn> conn, Framing framing) {
  return std::make_unique<EngineStream>(std::move(conn), framing);
}

}  // namespace qv::agent::docker::detail
