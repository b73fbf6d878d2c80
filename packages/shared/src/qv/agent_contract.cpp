/*
 * Turns call data into the text sent between program and agent, and reads the replies back. A
 * caller fills a route pattern with path() and appends a query where the route takes one; the
 * toJson overloads build the bodies. The reply readers look fields up under the same name
 * constants that the writers use, and answer nullopt for a wrong shape instead of throwing. No
 * state is kept between calls.
 */
#include "qv/agent_contract.hpp"

#include <cctype>

namespace qv::agent_contract {

namespace json = boost::json;

std::string path(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(pattern.size() + 64);
  const auto* next = values.begin();
  while (!pattern.empty()) {
    const auto open = pattern.find('{');
    const auto close = pattern.find('}', open);
    // With "/projects/{id}/stop" and {"p1"}, the first round yields "/projects/p1" and leaves
    // "/stop", which is copied here. Too few values leave the remaining placeholders in the text
    // as they are; surplus values are ignored.
    if (open == std::string_view::npos || close == std::string_view::npos || next == values.end()) {
      out += pattern;
      break;
    }
    out += pattern.substr(0, open);
    out += *next++;
    pattern.remove_prefix(close + 1);
  }
  return out;
}

std::string formEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char is undefined for isalnum and would index kHex out of range.
  // '/' is 0x2F, so it becomes "%2F".
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out += {'%', kHex[ch >> 4], kHex[ch & 15]};
    }
  }
  return out;
}

std::string fileQuery(std::string_view root, std::string_view path) {
  return "?root=" + formEncode(root) + "&path=" + formEncode(path);
}

std::string importQuery(std::string_view root, bool wipe) {
  return "?path=" + formEncode(root) + (wipe ? "&wipe=1" : "");
}

std::string streamQuery(std::string_view token) {
  return "?token=" + std::string(token);
}

json::value toJson(const ResolveRequest& request) {
  return json::object{{ResolveRequest::kKey, request.key},
                      {ResolveRequest::kValues, request.values},
                      {ResolveRequest::kPublicPort, request.publicPort}};
}

json::value toJson(const BackupRequest& request) {
  return json::object{{BackupRequest::kBackupId, request.backupId},
                      {BackupRequest::kMaxBytes, request.maxBytes}};
}

json::value toJson(const BackupReply& reply) {
  return json::object{{BackupReply::kSizeBytes, reply.sizeBytes}};
}

std::optional<BackupReply> backupReplyOf(const json::value& reply) {
  const auto* object = reply.if_object();
  const auto* size = object ? object->if_contains(BackupReply::kSizeBytes) : nullptr;
  if (!size) return std::nullopt;
  // A parsed integer is unsigned only when it exceeds the int64 range, but a value built in code
  // may hold a small one as uint64, so both kinds are tried. A double such as 5.0 is refused.
  if (size->is_int64() && size->get_int64() >= 0) return BackupReply{size->get_int64()};
  if (size->is_uint64() && size->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return BackupReply{static_cast<std::int64_t>(size->get_uint64())};
  return std::nullopt;
}

json::value toJson(const TransportReply& reply) {
  return json::object{{TransportReply::kMode, reply.mode}};
}

std::optional<TransportReply> transportReplyOf(const json::value& reply) {
  const auto* object = reply.if_object();
  const auto* mode = object ? object->if_contains(TransportReply::kMode) : nullptr;
  if (!mode || !mode->is_string()) return std::nullopt;
  return TransportReply{std::string(mode->get_string())};
}

// The view points into the reply's own string, so the reply must outlive it.
std::optional<std::string_view> errorOf(const json::value& reply) {
  const auto* object = reply.if_object();
  const auto* error = object ? object->if_contains(kError) : nullptr;
  if (!error || !error->is_string()) return std::nullopt;
  return std::string_view(error->get_string());
}

std::string streamToken(std::string_view credential, std::string_view project, std::string_view user,
                        std::string_view scope, std::int64_t issuedAt) {
  // boost::json keeps insertion order, which fixes the claim order.
  json::object claims;
  // The signature covers the serialized text, so reordering these assignments changes the token.
  claims["project"] = project;
  claims["sub"] = user;
  claims["scope"] = scope;
  claims["iat"] = issuedAt;
  claims["exp"] = issuedAt + kStreamTokenSeconds;
  return agent_protocol::signToken(credential, json::serialize(claims));
}

}  // namespace qv::agent_contract
