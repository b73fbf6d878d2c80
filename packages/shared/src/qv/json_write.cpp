#include "qv/json_write.hpp"

#include <charconv>

namespace qv::jsonw {

void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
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
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

void appendNumber(std::string& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

std::string& Object::member(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  appendString(out_, key);
  out_ += ':';
  return out_;
}

Object& Object::text(std::string_view key, std::string_view value) {
  appendString(member(key), value);
  return *this;
}

Object& Object::number(std::string_view key, std::int64_t value) {
  appendNumber(member(key), value);
  return *this;
}

Object& Object::flag(std::string_view key, bool value) {
  member(key) += value ? "true" : "false";
  return *this;
}

}  // namespace qv::jsonw
