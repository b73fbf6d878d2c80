// The runtime configuration the owner chooses on the Machine page, its checks, and the names
// derived from the data directory and the credential.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::runtime {

struct RuntimeConfig {
  std::string mode;  // "desktop" or "server"
  std::int64_t memory = 0;
  std::int64_t disk = 0;
  std::string location;
  bool operator==(const RuntimeConfig&) const = default;
};

inline constexpr std::string_view kInvalidForm =
    "Choose a valid start mode, memory budget and storage limit.";
inline constexpr std::string_view kInvalidLocation = "Choose an absolute storage location.";
inline constexpr std::string_view kFixedReservation =
    "The runtime storage and memory reservation are fixed after initial provisioning.";

// Compact JSON with mode, memory, disk, location in this order.
std::string toJson(const RuntimeConfig& config);
std::optional<RuntimeConfig> parseConfig(std::string_view json);

// The install form's checks 1-3 in order: the body, the location, and the stored configuration
// (whose memory, disk and location never change). `machineMemory` is the machine's MiB.
std::expected<RuntimeConfig, std::string> checkInstallForm(const boost::json::object& body,
                                                           std::optional<std::int64_t> machineMemory,
                                                           const std::optional<RuntimeConfig>& stored);

// First 10 hex characters of the SHA-256 of the data directory's path.
std::string instanceTag(const std::filesystem::path& dataDir);
// "Quorvelin-" and the instance tag.
std::string distributionName(const std::filesystem::path& dataDir);
// First 16 hex characters of the SHA-256 of the build context.
std::string agentVersion(std::string_view buildContext);
// First 24 hex characters of the SHA-256 of the credential.
std::string installationId(std::string_view credential);

}  // namespace qv::runtime
