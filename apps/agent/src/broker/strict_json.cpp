#include "broker/policy.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cmath>
#include <set>

namespace qv::broker {

namespace {

using boost::system::error_code;

// Records every object's keys and stops at the first one seen twice in the same object. Keys
// arrive decoded, so "a" and "\u0061" count as the same key, as they do for the engine.
class KeyChecker {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool duplicate = false;
  bool nonFinite = false;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    keys_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    keys_.pop_back();
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_key_part(boost::json::string_view s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, error_code& ec) {
    key_.append(s.data(), s.size());
    bool fresh = keys_.back().insert(std::move(key_)).second;
    key_.clear();
    if (fresh) return true;
    duplicate = true;
    ec = boost::json::error::syntax;
    return false;
  }
  bool on_string_part(boost::json::string_view, std::size_t, error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(boost::json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, error_code&) { return true; }
  // Boost reads "0e400" as NaN and "1e400" as infinity; the engine reads 0 and refuses.
  bool on_double(double d, boost::json::string_view, error_code& ec) {
    if (std::isfinite(d)) return true;
    nonFinite = true;
    ec = boost::json::error::syntax;
    return false;
  }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, error_code&) { return true; }
  bool on_comment(boost::json::string_view, error_code&) { return true; }

 private:
  std::vector<std::set<std::string>> keys_;
  std::string key_;
};

// The refused field when the engine could read `text` otherwise; empty when it cannot.
std::string_view readOtherwise(std::string_view text) {
  boost::json::basic_parser<KeyChecker> parser(boost::json::parse_options{});
  error_code ec;
  parser.write_some(false, text.data(), text.size(), ec);
  if (parser.handler().duplicate) return "body.duplicate-key";
  if (parser.handler().nonFinite) return "body.number";
  return {};
}

}  // namespace

Checked<json::value> parseStrict(std::string_view text) {
  error_code ec;
  boost::json::parse_options options;
  options.max_depth = 32;
  json::value value = json::parse(text, ec, {}, options);
  if (ec) return std::unexpected(Refusal{"body"});
  if (auto field = readOtherwise(text); !field.empty()) return std::unexpected(Refusal{std::string(field)});
  return value;
}

}  // namespace qv::broker
