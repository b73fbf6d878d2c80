// The command line: helper flags, modes and options, parsed without side effects so that every
// rule and message can be checked in isolation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::cli {

inline constexpr std::string_view kUsage =
    "quorvelin [open|link|serve|recover] [--data-dir PATH] [--port PORT]\n";
inline constexpr std::string_view kVersion = "Quorvelin Local 0.1.0\n";
inline constexpr std::uint16_t kDefaultPort = 18741;

enum class Mode { Open, Link, Serve, Recover, HttpsWorker };
enum class Helper { PrepareRuntime, RegisterStartup, ManageFirewall };

struct Options {
  Mode mode = Mode::Open;
  std::filesystem::path dataDir;
  bool dataDirGiven = false;  // by --data-dir, not the default
  std::uint16_t port = kDefaultPort;
};

// Print this text to standard output and exit 0.
struct PrintAndExit {
  std::string_view text;
};

// A helper flag, recognised only as the one and only argument.
std::optional<Helper> helperFlag(const std::vector<std::string>& args);

// Parses the arguments after the program name; throws qv::Error with the command line's
// messages. `defaultDataDir` was resolved before the arguments are read.
std::variant<Options, PrintAndExit> parse(const std::vector<std::string>& args,
                                          const std::filesystem::path& defaultDataDir);

// An unsigned number up to `max`: optional "+", decimal digits; throws with the standard
// integer-parse messages.
std::uint64_t parseUnsigned(std::string_view text, std::uint64_t max);
inline std::uint16_t parsePort(std::string_view text) {
  return static_cast<std::uint16_t>(parseUnsigned(text, 65535));
}

}  // namespace qv::cli
