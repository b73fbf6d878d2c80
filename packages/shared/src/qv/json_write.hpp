// JSON text written straight into a string, for large replies where building a value tree and
// serialising it costs more than the text itself. Escapes as Boost.JSON's serializer does, so a
// reply reads the same whichever way it was made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::jsonw {

// `text` (UTF-8) as a quoted JSON string.
void appendString(std::string& out, std::string_view text);
void appendNumber(std::string& out, std::int64_t value);

// One object's members in the order written, closed by close().
class Object {
 public:
  explicit Object(std::string& out) : out_(out) { out_ += '{'; }
  Object& text(std::string_view key, std::string_view value);
  Object& number(std::string_view key, std::int64_t value);
  Object& flag(std::string_view key, bool value);
  // Writes the key; the caller writes the value into the returned string.
  std::string& member(std::string_view key);
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace qv::jsonw
