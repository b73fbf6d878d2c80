/*
 * Turns the runtime configuration into JSON and back, checks an install request against fixed
 * limits, the machine's memory and any stored configuration, and derives short names from SHA-256
 * digests. parseConfig only requires the four fields to be present; the ranges are enforced in
 * checkInstallForm alone. No state is kept, so the same input gives the same name on every run.
 */
#include "runtime/config.hpp"

#include "qv/crypto.hpp"
#include "qv/json_read.hpp"
#include "qv/text.hpp"

#include <boost/json.hpp>

namespace qv::runtime {

namespace json = boost::json;
using jsonr::integerOf;
using jsonr::stringOf;

namespace {

bool acceptableLocation(const std::string& location) {
  if (location.empty()) return true;
  // The explicit length 3 keeps the NUL in the search set; without it the view would end there.
  if (location.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) return false;
  const std::filesystem::path path(location);
  if (!path.is_absolute()) return false;
  // Whole components are compared, so "/data/../etc" is refused while "/data/..old" passes.
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

std::string toJson(const RuntimeConfig& config) {
  json::object o;
  o["mode"] = config.mode;
  o["memory"] = config.memory;
  o["disk"] = config.disk;
  o["location"] = config.location;
  return json::serialize(o);
}

std::optional<RuntimeConfig> parseConfig(std::string_view text) {
  boost::system::error_code ec;
  const json::value value = json::parse(text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const auto& o = value.get_object();
  auto mode = stringOf(o, "mode");
  auto location = stringOf(o, "location");
  auto memory = integerOf(o, "memory");
  auto disk = integerOf(o, "disk");
  if (!mode || !location || !memory || !disk) return std::nullopt;
  return RuntimeConfig{*mode, *memory, *disk, *location};
}

std::expected<RuntimeConfig, std::string> checkInstallForm(const json::object& body,
                                                           std::optional<std::int64_t> machineMemory,
                                                           const std::optional<RuntimeConfig>& stored) {
  const auto mode = stringOf(body, "mode");
  const auto memory = integerOf(body, "memory");
  const auto disk = integerOf(body, "disk");
  const auto location = stringOf(body, "location");
  // With the machine's memory unknown the cap is 1024, which leaves 1024 as the one accepted
  // value; a machine with 8192 accepts 1024 to 8192.
  const std::int64_t memoryCap = machineMemory.value_or(1024);
  if (!mode || (*mode != "desktop" && *mode != "server") || !memory || *memory < 1024 || *memory > 65536 ||
      *memory > memoryCap || !disk || *disk < 10 || *disk > 500 || !location) {
    return std::unexpected(std::string(kInvalidForm));
  }
  if (!acceptableLocation(*location)) return std::unexpected(std::string(kInvalidLocation));
  RuntimeConfig config{*mode, *memory, *disk, *location};
  // The mode is left out of this comparison, so a later request can still switch between desktop
  // and server.
  if (stored && (stored->memory != config.memory || stored->disk != config.disk ||
                 stored->location != config.location)) {
    return std::unexpected(std::string(kFixedReservation));
  }
  return config;
}

std::string instanceTag(const std::filesystem::path& dataDir) {
  return crypto::sha256Hex(text::lossyUtf8(text::pathUtf8(dataDir))).substr(0, 10);
}

std::string distributionName(const std::filesystem::path& dataDir) {
  return "Quorvelin-" + instanceTag(dataDir);
}

std::string agentVersion(std::string_view buildContext) {
  return crypto::sha256Hex(buildContext).substr(0, 16);
}

std::string installationId(std::string_view credential) {
  return crypto::sha256Hex(credential).substr(0, 24);
}

}  // namespace qv::runtime
