/*
 * Turns UTF-8 text into forms PowerShell can read: a quoted literal or a Base64 command. Both
 * functions first pass their input through text::lossyUtf8, because next relies on well-formed
 * sequences, then walk it by code point.
 */
#include "qv/powershell.hpp"

#include "qv/crypto.hpp"
#include "qv/text.hpp"

#include <cstdint>
#include <vector>

namespace qv {

namespace {

// Decodes valid UTF-8 (as text::lossyUtf8 leaves it) one code point at a time.
char32_t next(std::string_view s, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i++]);
  const int extra = lead < 0x80 ? 0 : lead < 0xe0 ? 1 : lead < 0xf0 ? 2 : 3;
  // The lead byte gives its low bits and each following byte six more: e2 80 99 becomes 0x2, 0x80,
  // then 0x2019.
  char32_t cp = extra == 0 ? lead : extra == 1 ? (lead & 0x1f) : extra == 2 ? (lead & 0x0f) : (lead & 0x07);
  for (int k = 0; k < extra && i < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3f);
  return cp;
}

}  // namespace

std::string powerShellLiteral(std::string_view value) {
  std::string out = "'";
  const std::string text = text::lossyUtf8(value);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = next(text, i);
    const std::string_view unit(text.data() + start, i - start);
    out += unit;
    // The whole UTF-8 sequence is repeated, not one byte, so it's becomes 'it''s'.
    if (cp == U'\'' || (cp >= 0x2018 && cp <= 0x201b)) out += unit;
  }
  return out + "'";
}

std::string encodePowerShellCommand(std::string_view script) {
  const std::string text = text::lossyUtf8(script);
  std::vector<std::uint8_t> bytes;
  auto unit = [&](char32_t u) {
    bytes.push_back(static_cast<std::uint8_t>(u & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next(text, i);
    if (cp < 0x10000) {
      unit(cp);
    } else {
      // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xf600, giving d83d and de00,
      // stored as 3d d8 00 de.
      unit(0xd800 + ((cp - 0x10000) >> 10));
      unit(0xdc00 + ((cp - 0x10000) & 0x3ff));
    }
  }
  return crypto::base64(bytes);
}

}  // namespace qv
