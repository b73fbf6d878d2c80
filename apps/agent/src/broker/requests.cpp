/*
 * Turns a method and target into a checked Request. The target is split into path segments and
 * decoded query parameters, the route table chooses the operation, and the target for the engine
 * is then rebuilt from those parts instead of being passed on as received. The remaining functions
 * give the replies and log entry for refused or failed requests and the body limit of an
 * operation. No state is kept between calls.
 */
#include "broker/policy.hpp"
#include "broker/requests_detail.hpp"

#include <boost/url.hpp>

#include <algorithm>

namespace qv::broker {

namespace {

using detail::Parts;

// "/v1.43/..." loses its version segment; anything else stays.
std::string_view withoutVersion(std::string_view path) {
  if (!path.starts_with("/v")) return path;
  std::size_t end = path.find('/', 1);
  // For "/v1.43/info" end is 6, so the version is the four characters "1.43" and "/info" remains.
  // "/volumes" starts with "/v" too, but "olumes" has no dot and the path stays whole.
  std::string_view version = path.substr(2, end == std::string_view::npos ? path.npos : end - 2);
  std::size_t dot = version.find('.');
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 3 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dot == std::string_view::npos || !digits(version.substr(0, dot)) || !digits(version.substr(dot + 1)))
    return path;
  return end == std::string_view::npos ? std::string_view("/") : path.substr(end);
}

Checked<Parts> split(std::string_view target) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::unexpected(Refusal{"target"});
  Parts parts;
  std::string_view path = withoutVersion(url->encoded_path());
  // Path segments are names and identifiers: an escape is never needed, so none is taken.
  if (path.find('%') != std::string_view::npos || path.size() > 8192) return std::unexpected(Refusal{"path"});
  // Empty segments are kept: "/" gives one empty segment, so the router can read the first one,
  // and "/info/" gives two and no longer matches "info".
  std::size_t at = 1;
  while (at <= path.size()) {
    std::size_t end = std::min(path.find('/', at), path.size());
    parts.segments.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  for (auto param : url->params()) {
    if (parts.query.contains(param.key)) return std::unexpected(Refusal{"query." + param.key});
    parts.query[param.key] = param.value;
  }
  return parts;
}

}  // namespace

Checked<Request> classify(std::string_view method, std::string_view target, const Settings& settings) {
  auto parts = split(target);
  if (!parts) return std::unexpected(parts.error());
  auto request = detail::route(method, *parts, settings);
  if (!request) return request;
  // Built after routing, because a route may replace query values, as a stop does with its grace
  // time.
  request->engineTarget = detail::engineTarget(*parts, request->query);
  return request;
}

Reply refusalReply() {
  return {403, R"({"message":"Node operation rejected or unavailable"})"};
}

Reply failureReply(int status) {
  if (status == 404) return {404, R"({"message":"Workload resource not found"})"};
  return {status, R"({"message":"Node operation rejected or unavailable"})"};
}

json::object failureLog(std::string_view method, std::string_view path, int status,
                        const std::vector<std::string>& fields) {
  json::array list;
  for (const auto& f : fields) list.emplace_back(f);
  return {
      {"msg", "Engine operation"}, {"method", method}, {"path", path}, {"status", status}, {"fields", list}};
}

std::size_t bodyLimit(Op op) {
  switch (op) {
    case Op::ArchivePut:
      return std::size_t(8) << 30;  // a project's files, streamed
    case Op::Control:
      return std::size_t(2) << 20;
    default:
      return std::size_t(1) << 20;
  }
}

}  // namespace qv::broker
