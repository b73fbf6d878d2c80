// Text made from bytes the program does not control (logs, child output, peers' replies, files
// shown in an editor): lossy UTF-8 decoding, also piece by piece, validity, cutting by Unicode
// scalar values, and the tail of a file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::text {

// Replaces each maximal invalid UTF-8 subpart with U+FFFD, as the standard decoders do.
std::string lossyUtf8(std::string_view bytes);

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

// The first `limit` Unicode scalar values of valid UTF-8 text (all of it when shorter).
std::string firstScalars(std::string_view utf8, std::size_t limit);

// ASCII white space, in the two senses the program trims by: the C locale's (std::isspace) and
// a line's, which leaves a form feed or vertical tab in place.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";
inline constexpr std::string_view kLineSpace = " \t\r\n";

// The text without any of the bytes in `strip` at either end.
std::string_view trim(std::string_view text, std::string_view strip);

// Valid UTF-8 text without the Unicode white space (the White_Space property: ASCII spaces and
// controls, NEL, NBSP, the typographic spaces, the line and paragraph separators) at either end.
std::string_view trimSpace(std::string_view utf8);

// Whether valid UTF-8 text holds a control character (Cc), a format character (Cf: zero-width
// and bidirectional controls, the byte-order mark, tags) or a line or paragraph separator:
// characters a name shown to people must not carry.
bool hasInvisibleControls(std::string_view utf8);

// A path as UTF-8 text: its bytes on Linux, its UTF-16 name converted on Windows (unpaired
// surrogates become U+FFFD).
std::string pathUtf8(const std::filesystem::path& path);
// The reverse: a path named by UTF-8 text (the command line, the environment). On Windows the
// name becomes UTF-16 (invalid sequences U+FFFD), where a plain std::string would be read in the
// ANSI code page.
std::filesystem::path pathFromUtf8(std::string_view utf8);

// The last `bytes` bytes of the file (fewer when it is shorter), decoded lossily; "" when the
// file cannot be read.
std::string fileTail(const std::filesystem::path& file, std::size_t bytes);

}  // namespace qv::text
