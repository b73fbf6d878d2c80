/*
 * Decides which operation a method and path stand for and refuses what matches none. The first
 * segment selects a family, whose function checks the names and identifiers in the path and hands
 * its permitted query parameters to make, which builds the Request. Some branches then require a
 * parameter or overwrite one in the checked query. Once routing is done, engineTarget writes the
 * segments and that final query as the target for the engine.
 */
#include "broker/requests_detail.hpp"
#include "broker/schema_util.hpp"

#include <boost/url.hpp>

#include <algorithm>
#include <charconv>
#include <functional>

namespace qv::broker::detail {

namespace {

using Check = std::function<bool(const std::string&)>;
// A query parameter that a route accepts, with the test its decoded value must pass.
struct Param {
  std::string_view name;
  Check check;
};

Checked<Request> refuse(std::string field) {
  return std::unexpected(Refusal{std::move(field)});
}

bool flag(const std::string& v) {
  return v == "1" || v == "true" || v == "0" || v == "false";
}

Check numberIn(int lo, int hi) {
  return [lo, hi](const std::string& v) {
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole text has to be a number: "10s" leaves end at the "s" and is refused, as are an
    // empty value and one too large for an int.
    return !v.empty() && ec == std::errc() && end == v.data() + v.size() && n >= lo && n <= hi;
  };
}

// "all" too: the agent's helpers read their whole output, which the forced log limits bound.
bool tailCount(const std::string& v) {
  return v == "all" || numberIn(0, 10000)(v);
}

bool textOk(const json::value& v) {
  return v.is_string() && v.get_string().size() <= 256;
}

// `{"name": [...], "label": [...]}` (or the engine's `{"label": {"k=v": true}}` form), at most 8
// values in all, each at most 256 characters.
bool filters(const std::string& text) {
  auto value = parseStrict(text);
  if (!value || !value->is_object()) return false;
  std::size_t count = 0;
  for (const auto& [key, values] : value->get_object()) {
    if (key != "name" && key != "label") return false;
    if (const json::array* list = values.if_array()) {
      if (!std::all_of(list->begin(), list->end(), textOk)) return false;
      count += list->size();
    } else if (const json::object* map = values.if_object()) {
      // In the map form a value must be true; a single false refuses the whole filter.
      for (const auto& [k, v] : *map)
        if (k.size() > 256 || v != true) return false;
      count += map->size();
    } else {
      return false;
    }
  }
  // The limit runs over both keys together: five names and four labels make nine and are refused.
  return count <= 8;
}

bool imageTag(const std::string& tag) {
  // A digest has the 7 characters of "sha256:" and 64 more, 71 in all.
  if (tag.starts_with("sha256:")) return tag.size() == 71 && isObjectId(std::string_view(tag).substr(7));
  return !tag.empty() && tag.size() <= 128 && isImageReference(tag) &&
         tag.find_first_of("/@:") == std::string::npos;
}

// The query holds only `params`, each passing its check.
Checked<Request> make(Op op, std::string object, const Parts& parts, std::initializer_list<Param> params) {
  Request r{op, std::move(object), {}, {}};
  // The loop goes over what the client sent, not over params, so an absent parameter passes here.
  // A route that needs one must test for it after the call.
  for (const auto& [key, value] : parts.query) {
    auto p = std::find_if(params.begin(), params.end(), [&](const Param& p) { return p.name == key; });
    if (p == params.end() || !p->check(value)) return refuse("query." + key);
    r.query[key] = value;
  }
  return r;
}

bool containerRef(std::string_view s) {
  return isManagedName(s) || isObjectId(s);
}

bool isPost(std::string_view m) {
  return m == "POST";
}
bool isGet(std::string_view m) {
  return m == "GET";
}

Checked<Request> containerRoute(std::string_view m, const Parts& p) {
  const auto& s = p.segments;
  // The caller passes at least two segments, so s[1] exists.
  if (!containerRef(s[1])) return refuse("path.container");
  if (s.size() == 2)
    return m == "DELETE" ? make(Op::ContainerDelete, s[1], p, {{"force", flag}, {"v", flag}})
                         : refuse("path");
  if (s.size() != 3) return refuse("path");
  const std::string& action = s[2];
  Check archivePath = [](const std::string& v) { return !v.empty() && v.size() <= 4096; };
  if (isGet(m) && action == "json") return make(Op::ContainerInspect, s[1], p, {});
  if (isPost(m) && action == "start") return make(Op::ContainerStart, s[1], p, {});
  if (isPost(m) && action == "stop") {
    // The client's value is still checked, so "t=abc" is refused even though a valid one is
    // replaced below. The replacement also adds "t" when the client sent none.
    auto r = make(Op::ContainerStop, s[1], p, {{"t", numberIn(0, 3600)}});
    if (r) r->query["t"] = "10";  // the broker's own grace time, whatever was asked
    return r;
  }
  if (isPost(m) && action == "restart") {
    auto r = make(Op::ContainerRestart, s[1], p, {{"t", numberIn(0, 3600)}});
    if (r) r->query["t"] = "10";  // the same grace time as a stop
    return r;
  }
  if (isPost(m) && action == "update") return make(Op::ContainerUpdate, s[1], p, {});
  if (isPost(m) && action == "wait") return make(Op::ContainerWait, s[1], p, {});
  if (isPost(m) && action == "rename") {
    auto r =
        make(Op::ContainerRename, s[1], p, {{"name", [](const std::string& v) { return isManagedName(v); }}});
    // An absent name got through make and is caught here; a refusal from make itself is returned
    // as it is.
    return r && !r->query.contains("name") ? refuse("query.name") : r;
  }
  if (isPost(m) && action == "exec") return make(Op::ContainerExec, s[1], p, {});
  if (isGet(m) && action == "logs")
    return make(Op::ContainerLogs, s[1], p,
                {{"stdout", flag}, {"stderr", flag}, {"follow", flag}, {"tail", tailCount}});
  if (isGet(m) && action == "stats") return make(Op::ContainerStats, s[1], p, {{"stream", flag}});
  if (action == "archive") {
    // Op::Info stands for "no match" here, since no archive method maps to it; the next line turns
    // it into a refusal.
    Op op = isGet(m)      ? Op::ArchiveGet
            : m == "PUT"  ? Op::ArchivePut
            : m == "HEAD" ? Op::ArchiveHead
                          : Op::Info;
    if (op == Op::Info) return refuse("method");
    auto r = make(op, s[1], p, {{"path", archivePath}});
    return r && !r->query.contains("path") ? refuse("query.path") : r;
  }
  return refuse("path");
}

Checked<Request> execRoute(std::string_view m, const Parts& p) {
  const auto& s = p.segments;
  if (s.size() != 3 || !isObjectId(s[1])) return refuse("path.exec");
  if (isGet(m) && s[2] == "json") return make(Op::ExecInspect, s[1], p, {});
  if (isPost(m) && s[2] == "start") return make(Op::ExecStart, s[1], p, {});
  if (isPost(m) && s[2] == "resize") {
    auto r = make(Op::ExecResize, s[1], p, {{"w", numberIn(1, 4096)}, {"h", numberIn(1, 4096)}});
    // Only "w" and "h" can be in the query and a map holds no key twice, so a size of two means
    // both are there. "w=80" alone is refused.
    return r && r->query.size() != 2 ? refuse("query") : r;
  }
  return refuse("path");
}

Checked<Request> imageRoute(std::string_view m, const Parts& p) {
  const auto& s = p.segments;
  if (isPost(m) && s.size() == 2 && s[1] == "create") {
    auto r =
        make(Op::PullImage, "", p,
             {{"fromImage", [](const std::string& v) { return isImageReference(v); }}, {"tag", imageTag}});
    // A refusal of the tag is reported under this field as well, because each failure of make ends
    // here.
    if (!r || !r->query.contains("fromImage")) return refuse("query.fromImage");
    std::string image = r->query["fromImage"];
    // Name and tag become one reference: "nginx" with "1.25" gives "nginx:1.25", while a "sha256:"
    // digest is joined with "@".
    if (auto tag = r->query.find("tag"); tag != r->query.end())
      image += (tag->second.starts_with("sha256:") ? "@" : ":") + tag->second;
    // The parts passed separately, but the joined text is what the engine receives, so it is
    // checked as a whole too.
    if (!isImageReference(image)) return refuse("query.fromImage");
    // Replacing the query drops the separate tag, which is already part of the image.
    r->query = {{"fromImage", image}};
    return r;
  }
  if (!isGet(m) || s.size() < 3 || s.back() != "json") return refuse("path");
  std::string ref;
  // An image name may contain slashes, so everything between the first and the last segment
  // belongs to it: "/images/library/nginx/json" gives "library/nginx".
  for (std::size_t i = 1; i + 1 < s.size(); ++i) ref += (i > 1 ? "/" : "") + s[i];
  if (!isImageReference(ref)) return refuse("path.image");
  return make(Op::InspectImage, ref, p, {});
}

Checked<Request> volumeRoute(std::string_view m, const Parts& p) {
  const auto& s = p.segments;
  if (s.size() == 1)
    return isGet(m) ? make(Op::ListVolumes, "", p, {{"filters", filters}}) : refuse("method");
  if (s.size() != 2 || !isVolumeName(s[1])) return refuse("path.volume");
  if (isGet(m)) return make(Op::InspectVolume, s[1], p, {});
  if (m == "DELETE") return make(Op::DeleteVolume, s[1], p, {{"force", flag}});
  return refuse("method");
}

Checked<Request> networkRoute(std::string_view m, const Parts& p, const Settings& settings) {
  const auto& s = p.segments;
  if (s.size() == 1)
    return isGet(m) ? make(Op::ListNetworks, "", p, {{"filters", filters}}) : refuse("method");
  if (s.size() == 2 && s[1] == "create")
    return isPost(m) ? make(Op::CreateNetwork, "", p, {}) : refuse("method");
  // The shared workload network may be inspected, connected to and disconnected from like a
  // project's, but the delete branch below asks for a project network.
  bool project = isNetworkName(s[1]);
  if (!project && s[1] != settings.workloadNetwork) return refuse("path.network");
  if (s.size() == 2 && isGet(m)) return make(Op::InspectNetwork, s[1], p, {});
  if (s.size() == 2 && m == "DELETE" && project) return make(Op::DeleteNetwork, s[1], p, {});
  if (s.size() == 3 && isPost(m) && s[2] == "connect") return make(Op::Connect, s[1], p, {});
  if (s.size() == 3 && isPost(m) && s[2] == "disconnect") return make(Op::Disconnect, s[1], p, {});
  return refuse("path");
}

}  // namespace

Checked<Request> route(std::string_view m, const Parts& p, const Settings& settings) {
  const auto& s = p.segments;
  // The splitting of the target yields at least one segment, for "/" an empty one, so front() is
  // valid here and an empty head ends in the last refusal.
  const std::string& head = s.front();
  if (s.size() == 1 && isGet(m) && head == "info") return make(Op::Info, "", p, {});
  // The agent's health answer asks whether its engine answers.
  if (s.size() == 1 && isGet(m) && head == "_ping") return make(Op::Ping, "", p, {});
  if (s.size() == 2 && isGet(m) && head == "system" && s[1] == "df") return make(Op::SystemDf, "", p, {});
  if (s.size() == 2 && isPost(m) && head == "control") {
    static constexpr std::string_view ops[] = {"helper-image", "quota", "release-quota", "firewall",
                                               "domains"};
    // The operation's name is kept as the request's object, which is how the five are told apart
    // under the one Op::Control.
    if (std::find(std::begin(ops), std::end(ops), s[1]) == std::end(ops)) return refuse("path.operation");
    return make(Op::Control, s[1], p, {});
  }
  // "json" and "create" must be matched before containerRoute, which would take either word for a
  // container reference.
  if (head == "containers" && s.size() == 2 && s[1] == "json")
    return isGet(m) ? make(Op::ListContainers, "", p, {{"all", flag}, {"filters", filters}})
                    : refuse("method");
  if (head == "containers" && s.size() == 2 && s[1] == "create") {
    if (!isPost(m)) return refuse("method");
    return make(Op::CreateContainer, "", p,
                {{"name", [](const std::string& v) { return isManagedName(v); }}});
  }
  if (head == "containers" && s.size() >= 2) return containerRoute(m, p);
  if (head == "exec") return execRoute(m, p);
  if (head == "images" && s.size() >= 2) return imageRoute(m, p);
  if (head == "volumes") return volumeRoute(m, p);
  if (head == "networks") return networkRoute(m, p, settings);
  return refuse("path");
}

std::string engineTarget(const Parts& parts, const std::map<std::string, std::string>& query) {
  boost::urls::url url;
  std::string path;
  // The version segment was dropped when the target was split and is not put back.
  for (const auto& segment : parts.segments) path += "/" + segment;
  url.set_path(path);
  // Values are held decoded and are escaped again as they are appended. They come out in key
  // order, whatever order the client used.
  for (const auto& [key, value] : query) url.params().append({key, value});
  return std::string(url.buffer());
}

}  // namespace qv::broker::detail
