// Private to the engine client: kept-alive connections to the workload port. A connection is
// held by one caller at a time and comes back to the pool only after a complete reply that did
// not ask to close; any failure drops it. The pool knows nothing of proofs or credentials.
#pragma once

#include "qv/async.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qv::engine::detail {

using Stream = boost::beast::tcp_stream;

struct Lease {
  std::unique_ptr<Stream> stream;
  bool reused = false;  // taken from the pool, so the peer may have closed it meanwhile
};

// The idle connections live in the I/O context that made them, so none outlives it.
class EnginePool {
 public:
  explicit EnginePool(std::uint16_t port, std::size_t maxIdle = 4) : port_(port), maxIdle_(maxIdle) {}

  // An idle connection the peer has not closed (unless `fresh`), else a new one; nullopt when
  // nothing answers within `limit`. The stream's time limit is then `limit` from now.
  awaitable<std::optional<Lease>> take(std::chrono::milliseconds limit, bool fresh = false);
  // Back into the pool (or closed when the pool is full).
  void giveBack(Lease lease) const;
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::size_t maxIdle_;
};

// True when nothing can be sent on an idle connection: the peer closed it or sent bytes nobody
// asked for.
bool peerGone(Stream& stream);

// A call's bytes: a JSON body, or raw text for a file's content.
struct Payload {
  std::string body;
  std::string_view contentType;
};

struct Reply {
  unsigned status = 0;
  std::string body;
  std::optional<std::uint64_t> declaredLength;
  bool keepAlive = false;
};

enum class Exchange {
  Replied,            // the whole reply, or for a proof of the wrong length its header only
  ClosedBeforeReply,  // the peer ended the connection before a byte of the answer
  NoHeader,           // sending or the header failed otherwise (time limit included)
  BodyFailed,         // the header arrived, the body did not
};

struct Outcome {
  Exchange result = Exchange::NoHeader;
  boost::system::error_code error;
  Reply reply;
};

// One request on `stream` under its current time limit. A proof (`proof` set) whose declared
// length is not `proofLength` is not read further.
awaitable<Outcome> exchange(Stream& stream, boost::beast::http::request<boost::beast::http::string_body> req,
                            std::optional<std::uint64_t> proofLength);

}  // namespace qv::engine::detail
