/*
 * Decodes UTF-8 by hand, at two levels of trust. sequenceAt judges raw bytes, and both the
 * validity check and Utf8Stream walk their input with it; lossyUtf8 and fileTail go through the
 * stream. Trimming and the control-character check use scalarAt, which does not validate, so their
 * input must already be valid UTF-8. The path functions convert only on Windows, where native
 * names are UTF-16.
 */
#include "qv/text.hpp"

#include "qv/win32.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace qv::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Cut means the input ended inside a sequence that was well-formed so far, so further bytes could
// still complete it.
enum class Kind { Valid, Invalid, Cut };

struct Sequence {
  Kind kind;
  std::size_t length;  // of the valid sequence, or of the maximal invalid subpart
};

// Zero marks a byte that cannot start a sequence: a continuation byte, C0 or C1 (which could only
// begin overlong forms), or anything above F4.
std::size_t expectedLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
bool continues(unsigned char lead, std::size_t k, unsigned char b) {
  if (k > 1) return b >= 0x80 && b <= 0xBF;
  // After ED, for example, A0 is refused because ED A0 80 would be the surrogate U+D800; after F4,
  // 90 is refused because it would begin at U+110000.
  const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  return b >= low && b <= high;
}

// `at` must lie inside `bytes`. The length is at least 1 for every kind, so a loop that adds it
// always advances.
Sequence sequenceAt(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  const std::size_t length = expectedLength(lead);
  if (length == 0) return {Kind::Invalid, 1};
  std::size_t k = 1;
  while (k < length && at + k < bytes.size() && continues(lead, k, static_cast<unsigned char>(bytes[at + k])))
    ++k;
  if (k == length) return {Kind::Valid, k};
  // E2 82 at the end of the input is Cut, while E2 82 41 is Invalid with length 2, which leaves 41
  // to be read afresh as "A".
  if (at + k == bytes.size()) return {Kind::Cut, k};
  return {Kind::Invalid, k};
}

// The scalar value of the valid sequence at `at`, and its length.
std::pair<char32_t, std::size_t> scalarAt(std::string_view utf8, std::size_t at) {
  const auto lead = static_cast<unsigned char>(utf8[at]);
  // The lower bound of 1 keeps callers advancing past a byte that is no lead; the upper bound
  // keeps the reads inside the text.
  const std::size_t length = std::min(std::max<std::size_t>(expectedLength(lead), 1), utf8.size() - at);
  if (length == 1) return {lead, 1};
  // The mask keeps the lead's payload bits. For E2 82 AC the length is 3 and the mask 0F, so the
  // value goes 2, 82, 20AC (hex).
  char32_t value = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k)
    value = (value << 6) | (static_cast<unsigned char>(utf8[at + k]) & 0x3F);
  return {value, length};
}

// The start of the scalar that ends at `end`.
std::size_t scalarStartBefore(std::string_view utf8, std::size_t end) {
  // `end` must be greater than zero, or the subtraction wraps around.
  std::size_t at = end - 1;
  while (at > 0 && (static_cast<unsigned char>(utf8[at]) & 0xC0) == 0x80) --at;
  return at;
}

bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

struct Range {
  char32_t first, last;
};

// General category Cf (Unicode 15), plus the line and paragraph separators.
constexpr Range kFormat[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool isInvisibleControl(char32_t c) {
  // Tab and line feed count as well, so text of several lines is reported.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return std::ranges::any_of(kFormat, [c](const Range& r) { return c >= r.first && c <= r.last; });
}

}  // namespace

std::string_view trim(std::string_view text, std::string_view strip) {
  const auto first = text.find_first_not_of(strip);
  // When every byte is stripped, `first` is npos and substr would throw.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(strip) - first + 1);
}

std::string_view trimSpace(std::string_view utf8) {
  std::size_t first = 0;
  while (first < utf8.size()) {
    const auto [c, length] = scalarAt(utf8, first);
    if (!isSpace(c)) break;
    first += length;
  }
  std::size_t end = utf8.size();
  // For text that is all white space `first` has already reached the end, so this loop is skipped
  // and the result is empty.
  while (end > first) {
    const std::size_t start = scalarStartBefore(utf8, end);
    if (!isSpace(scalarAt(utf8, start).first)) break;
    end = start;
  }
  return utf8.substr(first, end - first);
}

bool hasInvisibleControls(std::string_view utf8) {
  for (std::size_t at = 0; at < utf8.size();) {
    const auto [c, length] = scalarAt(utf8, at);
    if (isInvisibleControl(c)) return true;
    at += length;
  }
  return false;
}

std::string lossyUtf8(std::string_view bytes) {
  Utf8Stream stream;
  std::string out = stream.feed(bytes);  // before finish(): the operands of + are unordered
  return out + stream.finish();
}

bool isValidUtf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Sequence s = sequenceAt(bytes, at);
    if (s.kind != Kind::Valid) return false;
    at += s.length;
  }
  return true;
}

std::string Utf8Stream::feed(std::string_view piece) {
  // Held bytes go in front of the new piece and are decoded again from their lead byte.
  std::string input = held_.empty() ? std::string(piece) : std::move(held_) + std::string(piece);
  held_.clear();
  std::string out;
  out.reserve(input.size());
  for (std::size_t at = 0; at < input.size();) {
    const Sequence s = sequenceAt(input, at);
    if (s.kind == Kind::Cut) {
      // At most three bytes are ever held. With E2 82 in one piece and AC in the next, the first
      // call returns nothing for them and the second returns the whole character.
      held_ = input.substr(at);
      break;
    }
    if (s.kind == Kind::Valid)
      out.append(input, at, s.length);
    else
      out += kReplacement;
    at += s.length;
  }
  return out;
}

std::string Utf8Stream::finish() {
  if (held_.empty()) return {};
  // Clearing leaves the stream ready for new input.
  held_.clear();
  return std::string(kReplacement);
}

std::string firstScalars(std::string_view utf8, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < utf8.size() && count < limit; ++count) {
    // Steps over the lead byte and then its continuation bytes, so the cut never falls inside a
    // character.
    ++at;
    while (at < utf8.size() && (static_cast<unsigned char>(utf8[at]) & 0xc0) == 0x80) ++at;
  }
  return std::string(utf8.substr(0, at));
}

std::string pathUtf8(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::wstring& wide = path.native();
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair and consumes its second half through ++i: D83D DE00 gives 10000 +
      // F400 + 200 = 1F600 (hex).
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(wide[++i]) - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
#else
  return path.string();
#endif
}

std::filesystem::path pathFromUtf8(std::string_view utf8) {
#ifdef _WIN32
  return std::filesystem::path(win32::widen(utf8));
#else
  return std::filesystem::path(utf8);
#endif
}

std::string fileTail(const std::filesystem::path& file, std::size_t bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return "";
  // The start may fall inside a character; each continuation byte left at the front then decodes
  // to its own U+FFFD.
  in.seekg(std::max<std::streamoff>(0, size - static_cast<std::streamoff>(bytes)));
  std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return lossyUtf8(tail);
}

}  // namespace qv::text
