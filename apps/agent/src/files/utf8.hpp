// UTF-8 for what reaches a client as text: the editor shows only valid UTF-8, and the log
// stream's text frames must be valid UTF-8 however the engine cut its output.
#pragma once

#include <string>
#include <string_view>

namespace qv::agent::files {

bool isValidUtf8(std::string_view bytes);

// Decodes a byte stream piece by piece: feed() returns valid UTF-8 with each maximal invalid
// subpart replaced by U+FFFD; a sequence cut at the end of a piece is held for the next one.
// finish() returns what is still held, as U+FFFD.
class Utf8Stream {
 public:
  std::string feed(std::string_view piece);
  std::string finish();

 private:
  std::string held_;
};

}  // namespace qv::agent::files
