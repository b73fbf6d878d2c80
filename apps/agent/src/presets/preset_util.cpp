/*
 * Reads, checks and quotes form values for the template definitions, and builds their Field
 * records. The value helpers rest on get, which turns an absent key into an empty view, so absent
 * and empty values are treated alike. F collects a field's settings through setters that return
 * the same object, and the factory functions start one with its type string already set.
 * Converting an F to Field copies out what has been collected so far.
 */
#include "presets/preset_util.hpp"
#include "qv/text.hpp"

#include <algorithm>
#include <charconv>

namespace qv::agent::presets::detail {

// The view points into the map's own string, so it must not outlive the entry or a change to it.
std::string_view get(const Values& values, std::string_view key) {
  auto it = values.find(key);
  return it == values.end() ? std::string_view{} : std::string_view(it->second);
}

// Only a truly empty value takes the fallback; one made of spaces is kept, since nothing is
// trimmed here.
std::string valueOr(const Values& values, std::string_view key, std::string_view fallback) {
  auto value = get(values, key);
  return std::string(value.empty() ? fallback : value);
}

std::string trim(std::string_view text) {
  return std::string(text::trim(text, text::kAsciiSpace));
}

bool hasWhitespace(std::string_view text) {
  return text.find_first_of(text::kAsciiSpace) != std::string_view::npos;
}

std::size_t charCount(std::string_view text) {
  // Continuation bytes (10xxxxxx) do not start a code point.
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Requiring digits first rejects "-5", which from_chars alone would accept, so no result is
// negative whatever low is. Leading zeros are allowed ("007" gives 7), and a number too large for
// int, such as "99999999999", sets ec and gives nullopt.
std::optional<int> parseIntIn(std::string_view text, int low, int high) {
  if (!allDigits(text)) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

// The comparison is exact, so "ON" or "true" takes the fallback just as an absent key does.
bool switchOn(const Values& values, std::string_view key, bool fallback) {
  auto value = get(values, key);
  if (value == "on") return true;
  if (value == "off") return false;
  return fallback;
}

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
      // quote is added and the word is reopened: it's becomes 'it'\''s'. Empty text still yields
      // '', which the shell keeps as an argument.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

F::F(std::string key, std::string label, std::string type) {
  field_.key = std::move(key);
  field_.label = std::move(label);
  field_.type = std::move(type);
}

// An empty string passed here is still a default, distinct from never calling def, which leaves
// defaultValue unset.
F& F::def(std::string value) {
  field_.defaultValue = std::move(value);
  return *this;
}

F& F::required() {
  field_.required = true;
  return *this;
}

F& F::advanced() {
  field_.advanced = true;
  return *this;
}

F& F::group(std::string name) {
  field_.group = std::move(name);
  return *this;
}

F& F::createOnly() {
  field_.createOnly = true;
  return *this;
}

F& F::secret() {
  field_.secret = true;
  return *this;
}

F& F::locked() {
  field_.lockedAfterCreate = true;
  return *this;
}

F& F::help(std::string text) {
  field_.help = std::move(text);
  return *this;
}

F& F::placeholder(std::string text) {
  field_.placeholder = std::move(text);
  return *this;
}

F& F::options(std::vector<Option> options) {
  field_.options = std::move(options);
  return *this;
}

F& F::choices(std::initializer_list<const char*> values) {
  // Clearing first means the list replaces options set earlier in the chain, as options() does.
  field_.options.clear();
  for (const char* v : values) field_.options.push_back({v, v});
  return *this;
}

F text(std::string key, std::string label) {
  return F(std::move(key), std::move(label), "text");
}
F number(std::string key, std::string label) {
  return F(std::move(key), std::move(label), "number");
}
F textarea(std::string key, std::string label) {
  return F(std::move(key), std::move(label), "textarea");
}
F select(std::string key, std::string label) {
  return F(std::move(key), std::move(label), "select");
}

// A null initial leaves the field without a default, so neither "on" nor "off" is preset.
F checkbox(std::string key, std::string label, const char* initial) {
  F f(std::move(key), std::move(label), "checkbox");
  if (initial) f.def(initial);
  return f;
}

F password(std::string key, std::string label) {
  F f(std::move(key), std::move(label), "password");
  f.secret();
  return f;
}

// Returns the message on failure and nullopt when the value passes. An absent key counts as zero
// characters, so it fails for every min above 0.
std::optional<std::string> minLength(const Values& values, std::string_view key, std::size_t min,
                                     const char* message) {
  if (charCount(get(values, key)) < min) return std::string(message);
  return std::nullopt;
}

}  // namespace qv::agent::presets::detail
