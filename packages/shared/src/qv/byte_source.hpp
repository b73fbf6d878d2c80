// Bytes handed over piece by piece: a request body as it arrives, an engine's log or archive
// stream, a tar made on the fly. Pieces are as large as the producer has them, so copying
// large files costs one string per piece.
#pragma once

#include "qv/async.hpp"

#include <optional>
#include <string>

namespace qv {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next piece, nullopt at the end; a transport failure throws.
  virtual awaitable<std::optional<std::string>> read() = 0;
  // Ends the stream from our side; a pending read finishes with nullopt or an error. A source
  // that holds nothing open has nothing to end.
  virtual void close() {}
};

}  // namespace qv
