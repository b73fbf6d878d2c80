/*
 * Turns JSON request bodies into checked specs and holds the rules for project identifiers and
 * variable names. parseProjectSpec reads the required members, then readOptional overwrites
 * defaults for the members present, and last come the checks on the finished values. Small typed
 * readers do the conversion and report the offending field through invalid, which throws a 400.
 * Parsing stops at the first problem, so a caller gets either a complete spec or one error.
 */
#include "model/spec.hpp"

#include "qv/agent_contract.hpp"
#include "qv/error.hpp"
#include "qv/json_read.hpp"

#include <cctype>
#include <cstdint>

namespace qv::agent {

namespace {

namespace json = boost::json;
namespace member = agent_contract::spec;

// Being noreturn, it lets callers use a value right after the check that would have refused it. A
// missing "port" reads "invalid body: port is required".
[[noreturn]] void invalid(std::string_view field, std::string_view problem) {
  throw Error("invalid body: " + std::string(field) + " " + std::string(problem), 400);
}

// Nine digits at most keep the result at 999,999,999 or below, which also fits an int. Signs and
// spaces are refused; leading zeros are not.
std::optional<std::int64_t> decimalOf(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string rangeText(int lo, int hi) {
  return "must be an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
}

int boundedInt(const json::value& v, std::string_view field, int lo, int hi) {
  auto n = jsonr::wholeNumberOf(v);
  // The range is tested on the wide number, so the narrowing to int below cannot change it.
  if (!n || *n < lo || *n > hi) invalid(field, rangeText(lo, hi));
  return int(*n);
}

std::string stringOf(const json::value& v, std::string_view field) {
  if (!v.is_string()) invalid(field, "must be a string");
  return std::string(v.get_string());
}

bool boolOf(const json::value& v, std::string_view field) {
  if (!v.is_bool()) invalid(field, "must be a boolean");
  return v.get_bool();
}

// One bad item refuses the whole list. Order and duplicates are kept as sent.
std::vector<int> portList(const json::value& v, std::string_view field) {
  if (!v.is_array()) invalid(field, "must be a list of ports");
  std::vector<int> ports;
  for (const auto& item : v.get_array()) ports.push_back(boundedInt(item, field, 1, 65535));
  return ports;
}

std::map<std::string, std::string> stringMap(const json::value& v, std::string_view field) {
  if (!v.is_object()) invalid(field, "must be an object of strings");
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : v.get_object()) {
    if (!value.is_string()) invalid(std::string(field) + "." + std::string(key), "must be a string");
    out.emplace(std::string(key), std::string(value.get_string()));
  }
  return out;
}

// A key with "=" would set another variable than the one named ("A=B" + "C" is A="B=C").
void checkEnvKeys(const std::map<std::string, std::string>& env) {
  for (const auto& [key, value] : env) {
    // The explicit length 2 makes the NUL part of the searched set; a plain literal would end at
    // it.
    if (key.empty() || key.find_first_of(std::string_view("=\0", 2)) != std::string::npos)
      invalid(member::kEnv, "names must be non-empty and contain no \"=\"");
    // Environment entries are C strings, so a NUL would cut the value short.
    if (value.find('\0') != std::string::npos)
      invalid(std::string(member::kEnv) + "." + key, "must not contain NUL");
  }
}

// Maps internal to public port. JSON keys are always strings, so the internal port is parsed from
// text, while the public one may be a number or a decimal string: {"80": "8080"} and {"80": 8080}
// give the same entry.
std::map<int, int> portMap(const json::value& v) {
  if (!v.is_object()) invalid(member::kPorts, "must be an object");
  std::map<int, int> out;
  for (const auto& [key, value] : v.get_object()) {
    std::string field = std::string(member::kPorts) + "." + std::string(key);
    auto internal = decimalOf(key);
    if (!internal || *internal < 1 || *internal > 65535) invalid(field, "must name a port from 1 to 65535");
    std::optional<std::int64_t> pub =
        value.is_string() ? decimalOf(value.get_string()) : jsonr::wholeNumberOf(value);
    if (!pub || *pub < 1 || *pub > 65535) invalid(field, "must map to a port from 1 to 65535");
    // "80" and "080" name the same port; the one read later wins.
    out[int(*internal)] = int(*pub);
  }
  return out;
}

// Mount target inside the container: an absolute path of plain names, so "." and ".."
// cannot point the volume somewhere else than the path the template declares.
void checkVolumePath(const std::string& path) {
  // The length test also refuses "/" alone, which would mount over the container's root.
  if (path.size() < 2 || path.front() != '/') invalid(member::kVolumePath, "must be an absolute path");
  std::size_t start = 1;
  // For "/data/app" the segments are [1,5) and [6,9), then start is 10 and the loop ends. Empty
  // segments, as after a trailing slash, pass.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view segment(path.data() + start, end - start);
    if (segment == "." || segment == "..") invalid(member::kVolumePath, "must not contain \".\" or \"..\"");
    for (char c : segment) {
      bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
      if (!plain) invalid(member::kVolumePath, "may hold only letters, digits, \"_\", \".\" and \"-\"");
    }
    start = end + 1;
  }
}

double cpuOf(const json::value& v) {
  if (!v.is_number()) invalid(member::kCpuLimit, "must be a number greater than 0 and at most 16");
  double cpu = v.to_number<double>();
  // Written as a negated condition so that NaN, which fails every comparison, is refused as well.
  if (!(cpu > 0 && cpu <= 16)) invalid(member::kCpuLimit, "must be a number greater than 0 and at most 16");
  return cpu;
}

// The pointer refers into body, which must outlive its use; null means the member is absent, not
// that it holds JSON null.
const json::value* field(const json::object& body, std::string_view name) {
  auto it = body.find(name);
  return it == body.end() ? nullptr : &it->value();
}

const json::value& required(const json::object& body, std::string_view name) {
  const json::value* v = field(body, name);
  if (!v) invalid(name, "is required");
  return *v;
}

std::vector<std::string> commandOf(const json::value& v) {
  if (!v.is_array()) invalid(member::kCommand, "must be a list of strings");
  std::vector<std::string> out;
  for (const auto& item : v.get_array()) out.push_back(stringOf(item, "command"));
  return out;
}

// An absent member keeps the default from ProjectSpec, while one that is present must have the
// right type.
void readOptional(const json::object& body, ProjectSpec& spec) {
  if (auto* v = field(body, member::kPresetKey)) spec.presetKey = stringOf(*v, member::kPresetKey);
  if (auto* v = field(body, member::kStartStopped)) spec.startStopped = boolOf(*v, member::kStartStopped);
  if (auto* v = field(body, member::kTcpPorts)) spec.tcpPorts = portList(*v, member::kTcpPorts);
  if (auto* v = field(body, member::kEnv)) spec.env = stringMap(*v, member::kEnv);
  if (auto* v = field(body, member::kStorageGb)) spec.storageGb = boundedInt(*v, member::kStorageGb, 1, 2000);
  // The one member where an explicit null is accepted; it counts as absent.
  if (auto* v = field(body, member::kHttpPort); v && !v->is_null())
    spec.httpPort = boundedInt(*v, member::kHttpPort, 1, 65535);
  if (auto* v = field(body, member::kVolumePath)) spec.volumePath = stringOf(*v, member::kVolumePath);
  if (auto* v = field(body, member::kPorts)) spec.ports = portMap(*v);
  if (auto* v = field(body, member::kUdpPorts)) spec.udpPorts = portList(*v, member::kUdpPorts);
  if (auto* v = field(body, member::kCommand)) spec.command = commandOf(*v);
  if (auto* v = field(body, member::kSecrets)) spec.secrets = stringMap(*v, member::kSecrets);
}

}  // namespace

// Neither "/" nor "." can occur in a key, so it stays a single plain segment wherever it is put
// into a name or path.
bool isProjectKey(std::string_view key) {
  if (key.empty() || key.size() > kProjectKeyMax) return false;
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

void checkProjectKey(std::string_view key) {
  if (!isProjectKey(key)) throw Error("Invalid project ID", 400);
}

// Same alphabet as a key, with a length limit of its own on top.
bool isProjectId(std::string_view id) {
  return id.size() <= kProjectIdMax && isProjectKey(id);
}

void checkProjectId(std::string_view id) {
  if (!isProjectId(id)) throw Error("Invalid project ID", 400);
}

// Spells out the ASCII ranges, so the result does not depend on the locale. "_A1" passes, "1A"
// does not.
bool isEnvName(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Checks names only; the values are not looked at and do not appear in the error.
void checkSecretNames(const SecretMap& secrets) {
  for (const auto& [name, value] : secrets) {
    if (!isEnvName(name)) throw Error("Invalid environment variable name.", 400);
  }
}

ProjectSpec parseProjectSpec(const boost::json::value& value) {
  if (!value.is_object()) throw Error("invalid body: must be a JSON object", 400);
  const json::object& body = value.get_object();
  ProjectSpec spec;
  spec.id = stringOf(required(body, member::kId), member::kId);
  if (!isProjectId(spec.id))
    invalid(member::kId, "must be 1-" + std::to_string(kProjectIdMax) + " ASCII letters, digits or \"-\"");
  spec.image = stringOf(required(body, member::kImage), member::kImage);
  if (spec.image.empty()) invalid(member::kImage, "must not be empty");
  spec.cpuLimit = cpuOf(required(body, member::kCpuLimit));
  spec.memLimitMb = boundedInt(required(body, member::kMemLimitMb), member::kMemLimitMb, 64, 65536);
  // Must come before the three checks below, which then judge the final values, defaults included.
  readOptional(body, spec);
  checkEnvKeys(spec.env);
  checkVolumePath(spec.volumePath);
  checkSecretNames(spec.secrets);
  return spec;
}

SshEnableRequest parseSshEnableRequest(const boost::json::value& value) {
  if (!value.is_object()) throw Error("invalid body: must be a JSON object", 400);
  const json::object& body = value.get_object();
  SshEnableRequest request;
  request.publicKey = stringOf(required(body, "publicKey"), "publicKey");
  // A key is one line; trimming forgives a pasted line end, a line break inside would add
  // a second authorized_keys entry the user never saw.
  auto first = request.publicKey.find_first_not_of(" \t\r\n");
  auto last = request.publicKey.find_last_not_of(" \t\r\n");
  // For " key\n" first is 1 and last is 3, so three characters from 1 remain. A blank key has no
  // first and becomes empty, which the next check refuses.
  request.publicKey = first == std::string::npos ? "" : request.publicKey.substr(first, last - first + 1);
  if (request.publicKey.empty()) invalid("publicKey", "must not be empty");
  for (char c : request.publicKey) {
    // The cast keeps bytes from 0x80 up, as in a UTF-8 key comment, from looking negative and
    // being refused as control characters. A tab inside is allowed.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') invalid("publicKey", "must be a single line");
  }
  request.port = boundedInt(required(body, "port"), "port", 1, 65535);
  return request;
}

}  // namespace qv::agent
