// How the install script reaches the workload host: its parameters and standard input, the
// Linux edition's root paths (directly, or pkexec and the --prepare-runtime helper), and the
// Windows edition's WSL script, wsl.exe arguments and keep-alive process.
#pragma once

#include "runtime/config.hpp"
#include "runtime/logged_command.hpp"

#include "qv/process.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::runtime {

struct InstallPayload;

// The script's four parameters, the credential and the base64 build context.
struct ScriptInputs {
  std::string disk;
  std::string version;
  std::string installationId;
  std::string base;  // "" keeps the script's default base directory
  std::string credential;
  std::string contextBase64;
};

ScriptInputs scriptInputs(const RuntimeConfig& config, const InstallPayload& payload,
                          std::string_view credential, std::string base);
// "install" ($0) and parameters 1-4.
std::vector<std::string> scriptArgs(const ScriptInputs& inputs);
// The credential, a line feed, the build context in base64 on one line, a line feed.
std::string scriptStdin(const ScriptInputs& inputs);

// --- Linux edition ---

inline constexpr std::string_view kNeedsRoot =
    "Installing the runtime needs administrator rights, and no one could approve the request here. "
    "Run the installation once as root (for example: sudo quorvelin serve), then restart Quorvelin.";
inline constexpr std::string_view kInvalidHelperInput = "Invalid runtime parameters";
inline constexpr std::string_view kHelperNeedsRoot = "This helper must run as root.";
inline constexpr std::string_view kHelperNeedsLinux = "This helper requires Linux.";
inline constexpr std::string_view kForeignContext = "The build context is not the one this program carries.";
// Without systemd the script cannot install here; the development runtime runs beside the program.
inline constexpr std::string_view kNoSystemd =
    "This machine does not run systemd, which installing the runtime needs. Start the development "
    "runtime beside Quorvelin instead (scripts/run --dev-runtime), then install again.";
inline constexpr std::string_view kNoInstaller = "This build does not include the runtime installer.";
// The install script's own refusal of a base directory.
inline constexpr std::string_view kRefusedBase = "Select a root-owned disk mount beneath /mnt.";

// The install script's rule for its base directory, applied before anything is stored: "" (its
// default), or a root-owned mount point directly beneath /mnt, not a symbolic link, that no
// group or other user can write. Returns the script's text for a refused one.
std::optional<std::string> refusedBase(const std::string& base);

// bash -c <script> install <parameters>, fed with the credential and the context.
LoggedCommand directInstallCommand(std::string_view script, const ScriptInputs& inputs);
// pkexec <launcher> --prepare-runtime, fed with the helper's input.
LoggedCommand pkexecInstallCommand(const std::filesystem::path& launcher, const ScriptInputs& inputs);

// The helper's standard input: disk, version, installation identifier, base directory,
// credential and base64 build context, one per line, each ended by a line feed.
std::string helperInput(const ScriptInputs& inputs);
std::expected<ScriptInputs, std::string> parseHelperInput(std::string_view input);

// Blocks while an earlier install script under `base` still holds the script's own lock, so a
// run resumed after the controller was killed does not collide with it.
void waitForEarlierScript(const std::string& base);

// The --prepare-runtime helper: root only; reads its input and runs the install script,
// passing its output through. Returns the script's exit code.
int prepareRuntime(std::string_view input, const InstallPayload& payload);

// Whether a program of this name is found on PATH.
bool onPath(std::string_view program);

// --- Windows edition ---

// The PowerShell script that enables WSL2 and creates the distribution.
std::string_view wslScript();
// distribution location: <location>\<instance tag>, <data directory>\workloads\<tag> by default.
std::string distributionLocation(const std::filesystem::path& dataDir, const RuntimeConfig& config);
LoggedCommand wslScriptCommand(const std::filesystem::path& dataDir, const RuntimeConfig& config);
LoggedCommand wslInstallCommand(const std::string& distribution, std::string_view script,
                                const ScriptInputs& inputs);
process::Options keepAliveCommand(const std::string& distribution);

}  // namespace qv::runtime
