// Private to the Docker client: the framings of the engine's streams (multiplexed output,
// JSON lines) and the ByteSource/ExecSession handed to callers.
#pragma once

#include "docker/docker.hpp"
#include "qv/http_stream.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::agent::docker::detail {

// The engine's multiplexed output: frames of an 8-byte header (stream: 0 stdin, 1 stdout,
// 2 stderr; three zero bytes; big-endian payload length) then the payload. Frames may be cut
// anywhere between reads; payload pieces are passed on as they arrive.
class Demuxer {
 public:
  using Sink = std::function<void(int stream, std::string_view payload)>;
  void feed(std::string_view bytes, const Sink& sink);

 private:
  unsigned char header_[8]{};
  std::size_t headerFill_ = 0;
  std::uint32_t remaining_ = 0;
  int stream_ = 0;
};

// Cuts a byte stream into lines, each returned with its '\n'; a line longer than `limit`
// bytes is refused (a broken peer must not grow memory without end).
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t limit = 16 * 1024 * 1024) : limit_(limit) {}
  void feed(std::string_view bytes);
  std::optional<std::string> next();
  // Whatever follows the last '\n' once the stream has ended.
  std::string rest();

 private:
  std::size_t limit_;
  std::string pending_;
  std::size_t scanned_ = 0;
};

enum class Framing {
  Raw,    // bytes as they come (archives, a terminal's output, a tty container's logs)
  Demux,  // standard output and error of a multiplexed stream, joined
  Lines,  // one complete line per read (stats)
};

// The caller's handle on a connection's stream; writing needs an upgraded connection.
std::unique_ptr<ExecSession> makeStream(std::shared_ptr<http::StreamConnection> conn, Framing framing);

}  // namespace qv::agent::docker::detail
