/*
 * Lists the project templates a machine can run and turns a filled-in template form into a project
 * description. Both sides use the same field list, so the form shown is the form checked. A
 * resolve request is parsed for shape, its template is looked up, and the sent values are
 * completed with defaults and normalised. The template's own check and builder functions then work
 * on those stored values, never on the raw request. Bad input ends in an Error with status 400.
 */
#include "presets/catalog.hpp"

#include "presets/preset_util.hpp"
#include "qv/agent_contract.hpp"
#include "qv/error.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace qv::agent::presets {

namespace {

using namespace detail;
namespace json = boost::json;

// The key and value limits are compared with charCount, the branch limit with the length in bytes.
constexpr std::size_t kMaxValueKey = 80;
constexpr std::size_t kMaxValue = 8192;
constexpr std::size_t kMaxBranch = 100;

struct ResolveRequest {
  std::string key;
  Values values;
  int publicPort = 0;
};

// Being noreturn, it lets the parsers below use a pointer right after the check that calls it.
[[noreturn]] void badBody(const std::string& problem) {
  throw Error("invalid body: " + problem, 400);
}

// A missing "values" is refused, but an empty object passes. Every value has to be a string,
// checkboxes and numbers included. Keys no field knows are kept here and drop out in storeValues,
// which walks the fields and not the input.
Values parseValues(const json::value* raw) {
  if (!raw || !raw->is_object()) badBody("values must be an object");
  Values values;
  for (const auto& member : raw->as_object()) {
    const std::string key(member.key());
    if (charCount(key) > kMaxValueKey) badBody("values keys must be at most 80 characters");
    const auto* text = member.value().if_string();
    if (!text) badBody("values." + key + " must be a string");
    if (charCount(*text) > kMaxValue) badBody("values." + key + " must be at most 8192 characters");
    values.emplace(key, std::string(*text));
  }
  return values;
}

ResolveRequest parseRequest(const json::value& body) {
  const auto* obj = body.if_object();
  if (!obj) badBody("must be an object");
  ResolveRequest req;
  const auto* key = obj->if_contains(agent_contract::ResolveRequest::kKey);
  if (!key || !key->is_string()) badBody("key must be a string");
  req.key = std::string(key->as_string());
  req.values = parseValues(obj->if_contains(agent_contract::ResolveRequest::kValues));
  const auto* port = obj->if_contains(agent_contract::ResolveRequest::kPublicPort);
  // Only a JSON integer passes, so 8080.0 and "8080" are refused, as is 80 for being below 1024.
  if (!port || !port->is_int64() || port->as_int64() < 1024 || port->as_int64() > 65535) {
    badBody("publicPort must be an integer between 1024 and 65535");
  }
  req.publicPort = static_cast<int>(port->as_int64());
  return req;
}

// Git templates ask for the repository first.
std::vector<Field> localFields(const Preset& p) {
  // Other templates show their own fields unchanged. For Git ones the extra fields go in front,
  // and since storeValues stops at the first bad field, a missing repository is reported before
  // anything else.
  if (!isGitPreset(p.key)) return p.fields;
  std::vector<Field> fields{
      text("LOCAL_REPO", "GitHub repository URL")
          .required()
          .placeholder("https://github.com/owner/repository"),
      text("LOCAL_BRANCH", "Branch").required().def("main"),
  };
  if (p.key == "github-private")
    fields.push_back(F("LOCAL_GIT_TOKEN", "Read-only repository token", "password").required());
  fields.insert(fields.end(), p.fields.begin(), p.fields.end());
  return fields;
}

// Writes whole numbers without a fraction or exponent: 2.0 becomes the integer 2, while 0.5 stays
// a double.
json::value jsonNumber(double value) {
  if (value == std::floor(value)) return json::value(static_cast<std::int64_t>(value));
  return json::value(value);
}

// Key, label and type are always written; the other members appear only when set, so a reader has
// to take an absent flag as false.
json::object fieldJson(const Field& f) {
  json::object out{{"key", f.key}, {"label", f.label}, {"type", f.type}};
  if (!f.options.empty()) {
    json::array options;
    for (const auto& o : f.options) options.push_back(json::object{{"value", o.value}, {"label", o.label}});
    out["options"] = std::move(options);
  }
  if (!f.placeholder.empty()) out["placeholder"] = f.placeholder;
  if (f.required) out["required"] = true;
  if (!f.help.empty()) out["help"] = f.help;
  if (f.defaultValue) out["defaultValue"] = *f.defaultValue;
  if (f.advanced) out["advanced"] = true;
  if (!f.group.empty()) out["group"] = f.group;
  if (f.createOnly) out["createOnly"] = true;
  if (f.lockedAfterCreate) out["lockedAfterCreate"] = true;
  if (f.secret) out["secret"] = true;
  return out;
}

json::object entryJson(const Preset& p) {
  json::array fields;
  for (const auto& f : localFields(p)) fields.push_back(fieldJson(f));
  const bool git = isGitPreset(p.key);
  return json::object{
      {"key", p.key},
      {"name", p.name},
      {"category", p.category},
      {"description", git ? "Deploy a branch from a GitHub repository to this machine." : p.tagline},
      {"fields", std::move(fields)},
      {"cpuLimit", jsonNumber(p.cpuLimit)},
      {"memLimitMb", p.memLimitMb},
      {"ownerOnly", isOwnerOnly(p.key)},
  };
}

std::string quoted(const std::string& label) {
  return "\u201C" + label + "\u201D";
}

bool hasOption(const Field& f, std::string_view value) {
  return std::any_of(f.options.begin(), f.options.end(), [&](const Option& o) { return o.value == value; });
}

bool repoSegment(std::string_view s) {
  // "." and ".." consist of allowed characters but would act as path steps in a URL, so they are
  // refused by name.
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
}

// Accepts exactly an owner and a repository after the prefix. The second segment may not hold a
// slash, so a trailing "/" or "/tree/main" fails, while a ".git" ending passes because dots are
// allowed.
bool githubRepoUrl(std::string_view url) {
  constexpr std::string_view kPrefix = "https://github.com/";
  if (url.size() <= kPrefix.size()) return false;
  auto head = url.substr(0, kPrefix.size());
  const bool prefixMatches = std::equal(head.begin(), head.end(), kPrefix.begin(), [](char a, char b) {
    // Only the input is lowered, so kPrefix itself has to stay in lower case.
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  if (!prefixMatches) return false;
  auto path = url.substr(kPrefix.size());
  auto slash = path.find('/');
  return slash != std::string_view::npos && repoSegment(path.substr(0, slash)) &&
         repoSegment(path.substr(slash + 1));
}

// Slashes are allowed for names such as "feature/login". A leading "-" is refused because a
// command line could take such a name for an option.
bool validBranch(std::string_view branch) {
  if (branch.empty() || branch.size() > kMaxBranch || branch.front() == '-') return false;
  return std::all_of(branch.begin(), branch.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/' || c == '-';
  });
}

// Trims the values before checking them, and the trimmed text is what goes out. The entries in
// `stored` stay as they were sent.
json::object gitJson(const Preset& p, const Values& stored) {
  auto repoUrl = trim(get(stored, "LOCAL_REPO"));
  auto branch = trim(get(stored, "LOCAL_BRANCH"));
  if (!githubRepoUrl(repoUrl) || !validBranch(branch)) {
    throw Error("Enter a GitHub HTTPS repository URL and a valid branch.", 400);
  }
  json::object git{{"repoUrl", repoUrl}, {"branch", branch}, {"volumePath", p.volumePath}};
  // A public repository has no token; leaving it out keeps the clone anonymous.
  auto token = trim(get(stored, "LOCAL_GIT_TOKEN"));
  if (!token.empty()) git["token"] = token;
  return git;
}

json::array intList(const std::vector<int>& ports) {
  return json::array(ports.begin(), ports.end());
}

// Walks the template's own fields and not localFields, so the repository token added there travels
// in the git object instead. Empty secrets are left out rather than written as empty strings.
json::object secretsJson(const Preset& p, const Values& stored) {
  json::object secrets;
  for (const auto& f : p.fields) {
    if (!f.secret) continue;
    auto value = get(stored, f.key);
    if (!value.empty()) secrets[credentialName(f.key)] = value;
  }
  return secrets;
}

}  // namespace

// The result holds one entry for each field, so later steps can rely on every key being there.
Values storeValues(const std::vector<Field>& fields, const Values& sent) {
  Values stored;
  for (const auto& f : fields) {
    auto it = sent.find(f.key);
    // The default applies only when the key is missing. A field sent as an empty string stays
    // empty, and fails below if it is required.
    std::string value = it != sent.end() ? it->second : f.defaultValue.value_or("");
    const bool checkbox = f.type == "checkbox";
    if (f.required && (checkbox ? value != "true" : trim(value).empty())) {
      throw Error("Complete the field " + quoted(f.label) + ".", 400);
    }
    // An optional choice may stay empty; any other value has to equal an option exactly, without
    // trimming.
    if (!value.empty() && !f.options.empty() && !hasOption(f, value)) {
      throw Error("Choose an available value for " + quoted(f.label) + ".", 400);
    }
    // Everything but "true" and "on" becomes "off", a missing or empty value included, so a stored
    // checkbox is never empty.
    if (checkbox) value = (value == "true" || value == "on") ? "on" : "off";
    stored.emplace(f.key, std::move(value));
  }
  return stored;
}

// Gives the machine name as `uname -m` prints it, such as "x86_64", or an empty string when the
// call fails.
std::string hostArch() {
  struct utsname info {};
  if (uname(&info) != 0) return "";
  return info.machine;
}

json::array catalog(std::string_view arch) {
  json::array out;
  for (const auto& p : presets()) {
    if (isCompatible(p.key, arch)) out.push_back(entryJson(p));
  }
  return out;
}

json::object resolve(const json::value& body, std::string_view arch) {
  const auto req = parseRequest(body);
  const Preset* p = findPreset(req.key);
  // An unknown key and a template for another architecture get the same answer. The check is
  // repeated here because a request can name a template the catalog did not list.
  if (!p || !isCompatible(p->key, arch)) throw Error("This template is unavailable on this machine.", 400);
  const Values stored = storeValues(localFields(*p), req.values);
  // Runs after storeValues, so the template's check sees defaults filled in and checkboxes as "on"
  // or "off".
  if (auto problem = p->check(stored)) throw Error(*problem, 400);

  namespace member = agent_contract::spec;
  json::object out;
  if (isGitPreset(p->key)) out[member::kGit] = gitJson(*p, stored);
  const EnvContext context{"127.0.0.1", "http://127.0.0.1:" + std::to_string(req.publicPort), p->memLimitMb};
  json::object env;
  for (auto& [name, value] : p->buildEnv(stored, context)) env[name] = value;
  out[member::kPresetKey] = p->key;
  out[member::kImage] = p->image(stored);
  out[member::kEnv] = std::move(env);
  // A template without a command leaves this member out, unlike the HTTP port below, which is
  // always present and null when there is none.
  if (auto command = p->buildCommand(stored))
    out[member::kCommand] = json::array(command->begin(), command->end());
  out[member::kSecrets] = secretsJson(*p, stored);
  out[member::kVolumePath] = p->volumePath;
  out[member::kCpuLimit] = jsonNumber(p->cpuLimit);
  out[member::kMemLimitMb] = p->memLimitMb;
  if (auto port = p->buildHttpPort(stored)) {
    out[member::kHttpPort] = *port;
  } else {
    out[member::kHttpPort] = nullptr;
  }
  out[member::kTcpPorts] = intList(p->tcpPorts);
  out[member::kUdpPorts] = intList(p->udpPorts);
  out[member::kOwnerOnly] = isOwnerOnly(p->key);
  return out;
}

}  // namespace qv::agent::presets
