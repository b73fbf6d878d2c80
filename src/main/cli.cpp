/*
 * Turns command line arguments into options, a text to print, or an Error for the user. Helper
 * flags are recognised separately from the ordinary arguments, which parse reads from left to
 * right over a set of defaults. Nothing here carries out the chosen mode.
 */
#include "main/cli.hpp"

#include "qv/error.hpp"
#include "qv/text.hpp"

namespace qv::cli {

// A helper flag counts only when it stands alone; with a second argument this returns nullopt, and
// parse rejects the flag as unknown.
std::optional<Helper> helperFlag(const std::vector<std::string>& args) {
  if (args.size() != 1) return std::nullopt;
  if (args[0] == "--prepare-runtime") return Helper::PrepareRuntime;
  if (args[0] == "--register-startup") return Helper::RegisterStartup;
  if (args[0] == "--manage-firewall") return Helper::ManageFirewall;
  return std::nullopt;
}

// Accepts one leading plus sign: "+5" gives 5, while "+" and "-5" are invalid digits. max must be
// at least 9, or the subtraction in the overflow test would wrap.
std::uint64_t parseUnsigned(std::string_view text, std::uint64_t max) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (text.empty()) throw Error("cannot parse integer from empty string");
  if (digits.empty()) throw Error("invalid digit found in string");
  // Left to right, stopping at the first fault: "70000a" overflows before its letter is seen.
  std::uint64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') throw Error("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, so value itself cannot overflow. With max 65535 and value 6553,
    // digit 5 passes (65530 / 10 = 6553), but digit 6 fails (65529 / 10 = 6552).
    if (value > (max - digit) / 10) throw Error("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

// Later arguments override earlier ones, so "serve open" opens. Help and version return at once,
// skipping later arguments and the final check.
std::variant<Options, PrintAndExit> parse(const std::vector<std::string>& args,
                                          const std::filesystem::path& defaultDataDir) {
  Options options;
  options.dataDir = defaultDataDir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "open") {
      options.mode = Mode::Open;
    } else if (arg == "link") {
      options.mode = Mode::Link;
    } else if (arg == "serve") {
      options.mode = Mode::Serve;
    } else if (arg == "recover") {
      options.mode = Mode::Recover;
    } else if (arg == "--https-worker") {
      options.mode = Mode::HttpsWorker;
    } else if (arg == "--port") {
      if (++i == args.size()) throw Error("Missing port");
      options.port = parsePort(args[i]);
    } else if (arg == "--data-dir") {
      // The next argument is taken whatever it looks like: "--data-dir --help" makes "--help" the
      // directory, which then fails as a relative path.
      if (++i == args.size()) throw Error("Missing data directory");
      options.dataDir = text::pathFromUtf8(args[i]);
      options.dataDirGiven = true;
    } else if (arg == "-h" || arg == "--help") {
      return PrintAndExit{kUsage};
    } else if (arg == "--version") {
      return PrintAndExit{kVersion};
    } else if (arg.starts_with("-psn_")) {
      // macOS adds a process serial number when started from the Finder
    } else {
      throw Error("Unknown argument. Run quorvelin --help.");
    }
  }
  // Checked after the loop so that the default directory is covered too.
  if (!options.dataDir.is_absolute() || options.port == 0)
    throw Error("Use an absolute data directory and a valid port.");
  return options;
}

}  // namespace qv::cli
