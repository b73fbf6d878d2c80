#include "qv/json_write.hpp"

#include <charconv>
#include <cstring>
#include <utility>

namespace qv::jsonw {

namespace {

bool needsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

bool plain(std::string_view text) {
  for (const char c : text)
    if (needsEscape(static_cast<unsigned char>(c))) return false;
  return true;
}

// The decimal digits of value, in buf.
std::string_view digitsOf(std::int64_t value, char (&buf)[24]) {
  return {buf, std::to_chars(buf, buf + sizeof buf, value).ptr};
}

char* put(char* at, std::string_view text) {
  if (!text.empty()) std::memcpy(at, text.data(), text.size());  // an empty view's data may be null
  return at + text.size();
}

// Writes [,]"key": and then n more bytes from fill, growing out once: a reply of many short
// members spent most of its time in the string's growth checks. (Not resize_and_overwrite:
// GCC 12's hands its callback the grown capacity as the size.)
template <class Fill>
void putMember(std::string& out, bool first, std::string_view key, std::size_t n, Fill fill) {
  const std::size_t at = out.size();
  out.resize(at + !first + key.size() + 3 + n);
  char* p = out.data() + at;
  if (!first) *p++ = ',';
  *p++ = '"';
  p = put(p, key);
  *p++ = '"';
  *p++ = ':';
  fill(p);
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t plainRun = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needsEscape(c)) continue;
    out.append(text.data() + plainRun, i - plainRun);
    plainRun = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + plainRun, text.size() - plainRun);
  out += '"';
}

void appendNumber(std::string& out, std::int64_t value) {
  char buf[24];
  out += digitsOf(value, buf);
}

std::string& Object::member(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  appendString(out_, key);
  out_ += ':';
  return out_;
}

Object& Object::text(std::string_view key, std::string_view value) {
  if (plain(key) && plain(value)) {
    putMember(out_, std::exchange(first_, false), key, value.size() + 2, [value](char* p) {
      *p++ = '"';
      p = put(p, value);
      *p = '"';
    });
  } else {
    appendString(member(key), value);
  }
  return *this;
}

Object& Object::number(std::string_view key, std::int64_t value) {
  if (plain(key)) {
    char buf[24];
    const std::string_view number = digitsOf(value, buf);
    putMember(out_, std::exchange(first_, false), key, number.size(), [number](char* p) { put(p, number); });
  } else {
    appendNumber(member(key), value);
  }
  return *this;
}

Object& Object::flag(std::string_view key, bool value) {
  member(key) += value ? "true" : "false";
  return *this;
}

}  // namespace qv::jsonw
