// Child processes of provisioning with their output appended to the installation log, which is
// rotated once it grows past its limit, and failures reported with the log's tail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::runtime {

inline constexpr std::uintmax_t kInstallLogLimit = 2'000'000;
inline constexpr std::size_t kInstallLogTail = 1600;

struct LoggedCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> input;
};

// Rotates install.log to install.previous.log when it is larger than the limit.
void rotateInstallLog(const std::filesystem::path& dataDir);

// Blocking: runs the command with both outputs appended to install.log; returns its exit code.
// A child that cannot start throws Error with the system's text.
int runLogged(const std::filesystem::path& dataDir, const LoggedCommand& command);

// runLogged, failing with "Installation stopped. " and the log's tail on a non-zero exit.
void loggedCommand(const std::filesystem::path& dataDir, const LoggedCommand& command);

// "Installation stopped. " followed by the last bytes of install.log.
std::string stoppedMessage(const std::filesystem::path& dataDir);

}  // namespace qv::runtime
