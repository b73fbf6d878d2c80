/*
 * Builds the command lines and standard input that carry the install script to the host where it
 * runs, and holds the root side that reads them back. scriptInputs derives the values once; they
 * then go to bash directly, through pkexec to prepareRuntime, or into a WSL distribution.
 * helperInput and parseHelperInput are two halves of one line format and must change together. The
 * credential and build context travel on standard input on each path, not as arguments.
 */
#include "runtime/host_install.hpp"

#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "qv/process.hpp"
#include "qv/text.hpp"
#include "runtime/provisioning.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace qv::runtime {

namespace fs = std::filesystem;

namespace {

bool lowerHex(std::string_view text, std::size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool acceptableBase(const std::string& base) {
  // The class has no slash, so "/mnt/disk1" passes and "/mnt/a/b" does not. It does allow dots,
  // hence the separate tests for "/mnt/." and "/mnt/..", which name /mnt itself and its parent.
  static const std::regex pattern("^/mnt/[A-Za-z0-9_.-]+$");
  return base.empty() || (std::regex_match(base, pattern) && base != "/mnt/." && base != "/mnt/..");
}

#ifndef _WIN32
// As mountpoint(1) decides: the path is a mount point in /proc/self/mountinfo (which also finds
// bind mounts), or its device differs from its parent's.
bool mountPoint(const std::string& path, const struct stat& self) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    // The mount point is the fifth field. The kernel writes a space in it as an octal escape, but
    // refusedBase has already turned such paths away through acceptableBase, so a plain comparison
    // is enough.
    if (fields >> id >> parent >> device >> root >> point && point == path) return true;
  }
  struct stat up {};
  return ::stat((path + "/..").c_str(), &up) == 0 && up.st_dev != self.st_dev;
}
#endif

bool acceptableDisk(const std::string& disk) {
  // The three-digit limit keeps std::stoi from overflowing, and the digits-only test excludes the
  // signs and leading spaces it would accept. Leading zeros pass: "010" is read as 10.
  if (disk.empty() || disk.size() > 3 || disk.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const int value = std::stoi(disk);
  return value >= 10 && value <= 500;
}

// Tests the alphabet only, not length or padding; prepareRuntime compares the text with its own
// encoding of the context afterwards.
bool base64Text(std::string_view text) {
  return !text.empty() &&
         text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
             std::string_view::npos;
}

}  // namespace

ScriptInputs scriptInputs(const RuntimeConfig& config, const InstallPayload& payload,
                          std::string_view credential, std::string base) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.context.data());
  return ScriptInputs{.disk = std::to_string(config.disk),
                      .version = agentVersion(payload.context),
                      .installationId = installationId(credential),
                      .base = std::move(base),
                      .credential = std::string(credential),
                      .contextBase64 = crypto::base64({bytes, payload.context.size()})};
}

std::vector<std::string> scriptArgs(const ScriptInputs& inputs) {
  // bash -c takes the first word after the script as $0, so the disk size arrives as $1. An empty
  // base stays in the list as an empty $4.
  return {"install", inputs.disk, inputs.version, inputs.installationId, inputs.base};
}

std::string scriptStdin(const ScriptInputs& inputs) {
  return inputs.credential + "\n" + inputs.contextBase64 + "\n";
}

LoggedCommand directInstallCommand(std::string_view script, const ScriptInputs& inputs) {
  std::vector<std::string> args{"-c", std::string(script)};
  for (auto& arg : scriptArgs(inputs)) args.push_back(std::move(arg));
  return LoggedCommand{.program = "bash", .args = std::move(args), .env = {}, .input = scriptStdin(inputs)};
}

LoggedCommand pkexecInstallCommand(const fs::path& launcher, const ScriptInputs& inputs) {
  // The script itself is not sent: the helper runs the one in its own payload and takes just the
  // values from standard input.
  return LoggedCommand{.program = "pkexec",
                       .args = {launcher.string(), "--prepare-runtime"},
                       .env = {},
                       .input = helperInput(inputs)};
}

std::string helperInput(const ScriptInputs& inputs) {
  return inputs.disk + "\n" + inputs.version + "\n" + inputs.installationId + "\n" + inputs.base + "\n" +
         inputs.credential + "\n" + inputs.contextBase64 + "\n";
}

std::expected<ScriptInputs, std::string> parseHelperInput(std::string_view input) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < input.size()) {
    const auto end = input.find('\n', at);
    // A last line without its line feed is refused as cut short. An empty base still yields an
    // entry of its own, so a complete input gives exactly six lines.
    if (end == std::string_view::npos) return std::unexpected(std::string(kInvalidHelperInput));
    lines.emplace_back(input.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() != 6) return std::unexpected(std::string(kInvalidHelperInput));
  // Filled by position, so the order of the members in ScriptInputs is part of the format.
  ScriptInputs in{lines[0], lines[1], lines[2], lines[3], lines[4], lines[5]};
  // The lengths 16 and 24 are those that agentVersion and installationId cut their digests to;
  // changing one side alone makes the helper refuse its input.
  if (!acceptableDisk(in.disk) || !lowerHex(in.version, 16) || !lowerHex(in.installationId, 24) ||
      !acceptableBase(in.base) || !lowerHex(in.credential, 64) || !base64Text(in.contextBase64)) {
    return std::unexpected(std::string(kInvalidHelperInput));
  }
  return in;
}

#ifdef _WIN32
// The Windows edition installs into its WSL distribution (wslInstallCommand), never on the host.
void waitForEarlierScript(const std::string&) {}

std::optional<std::string> refusedBase(const std::string& base) {
  if (base.empty()) return std::nullopt;
  return std::string(kRefusedBase);
}

int prepareRuntime(std::string_view, const InstallPayload&) {
  throw Error(std::string(kHelperNeedsLinux));
}

bool onPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ';');) {
    std::error_code ec;
    // The name is looked up exactly as given, so it must include its extension, as in "wsl.exe".
    // The error_code overload keeps an unreadable directory from throwing.
    if (!dir.empty() && fs::is_regular_file(fs::path(dir) / program, ec)) return true;
  }
  return false;
}
#else
std::optional<std::string> refusedBase(const std::string& base) {
  if (base.empty()) return std::nullopt;
  struct stat st {};
  // The order matters: lstat must fill st before the later tests read it. lstat does not follow a
  // symbolic link, so a link fails S_ISDIR even when it points to a directory. The mask 022 covers
  // the group and other write bits: mode 0755 passes, 0775 is refused.
  if (!acceptableBase(base) || ::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 022) != 0 || !mountPoint(base, st)) {
    return std::string(kRefusedBase);
  }
  return std::nullopt;
}

void waitForEarlierScript(const std::string& base) {
  const fs::path lock = fs::path(base.empty() ? "/var/lib" : base) / "quorvelin-local" / "install.lock";
  const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;  // no earlier installation
  // flock sleeps until the holder lets go, and a signal can interrupt it, hence the retry. The
  // lock is taken only to wait: closing the descriptor releases it, so the script started next can
  // take it itself.
  while (::flock(fd, LOCK_EX) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

int prepareRuntime(std::string_view input, const InstallPayload& payload) {
  if (::geteuid() != 0) throw Error(std::string(kHelperNeedsRoot));
  auto inputs = parseHelperInput(input);
  if (!inputs) throw Error(inputs.error());
  if (payload.script.empty() || payload.context.empty()) throw Error(std::string(kNoInstaller));
  // Root builds and runs only the agent this program carries, whoever wrote the input.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.context.data());
  if (inputs->contextBase64 != crypto::base64({bytes, payload.context.size()}) ||
      inputs->version != agentVersion(payload.context)) {
    throw Error(std::string(kForeignContext));
  }
  // This wait has no time limit, and it comes after the checks so that refused input fails at
  // once.
  waitForEarlierScript(inputs->base);
  const LoggedCommand command = directInstallCommand(payload.script, *inputs);
  process::Options options{.program = command.program,
                           .args = command.args,
                           .env = {},
                           .stdinData = command.input,
                           .stdoutMode = process::Output::Inherit,
                           .stderrMode = process::Output::Inherit};
  return process::run(options).exitCode;
}

bool onPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // A shell reads an empty PATH entry as the current directory; here it is skipped.
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

#endif

// When wsl.exe --status fails, an elevated setup runs, the marker file is written and the script
// exits with 2; a later run that finds WSL working removes the marker. The NUL characters are
// stripped because wsl.exe prints its list as UTF-16, and names would otherwise not compare equal.
// An already listed distribution is not created again, so the script can be repeated.
std::string_view wslScript() {
  return R"PS($ErrorActionPreference = 'Stop'
$name = 'Quorvelin-' + $env:QUORVELIN_INSTANCE
& wsl.exe --status *> $null
if ($LASTEXITCODE -ne 0) {
  $setup = Start-Process -FilePath 'wsl.exe' -ArgumentList '--install --no-distribution --no-launch' -Verb RunAs -Wait -PassThru
  if ($setup.ExitCode -ne 0 -and $setup.ExitCode -ne 3010) { throw 'Windows could not enable WSL2.' }
  Set-Content -LiteralPath $env:QUORVELIN_WSL_MARKER -Value 'waiting' -NoNewline
  [Console]::Error.WriteLine('Restart Windows to finish enabling WSL2. Then reopen Quorvelin.')
  exit 2
}
if (Test-Path -LiteralPath $env:QUORVELIN_WSL_MARKER) { Remove-Item -LiteralPath $env:QUORVELIN_WSL_MARKER -Force }
$installed = @(& wsl.exe --list --quiet | ForEach-Object { ($_ -replace "`0", '').Trim() } | Where-Object { $_ -ne '' })
if ($installed -notcontains $name) {
  & wsl.exe --install --distribution Ubuntu-24.04 --name $name --location $env:QUORVELIN_WSL_LOCATION --no-launch --version 2
  if ($LASTEXITCODE -ne 0) { throw 'Install current WSL with wsl --update, then retry.' }
}
& wsl.exe -d $name -u root --exec test -d /run/systemd/system
if ($LASTEXITCODE -ne 0) { throw 'The Quorvelin WSL distribution requires systemd.' }
)PS";
}

std::string distributionLocation(const fs::path& dataDir, const RuntimeConfig& config) {
  const std::string base =
      config.location.empty() ? text::pathUtf8(dataDir) + "\\workloads" : config.location;
  // The tag keeps data directories that share one location apart: "D:\wsl" with tag "0123456789"
  // gives "D:\wsl\0123456789".
  return base + "\\" + instanceTag(dataDir);
}

LoggedCommand wslScriptCommand(const fs::path& dataDir, const RuntimeConfig& config) {
  return LoggedCommand{.program = "powershell.exe",
                       .args = {"-NoProfile", "-NonInteractive", "-Command", std::string(wslScript())},
                       .env = {{"QUORVELIN_WSL_LOCATION", distributionLocation(dataDir, config)},
                               {"QUORVELIN_WSL_MARKER", text::pathUtf8(dataDir / "wsl-restart.pending")},
                               {"QUORVELIN_INSTANCE", instanceTag(dataDir)}},
                       .input = std::nullopt};
}

LoggedCommand wslInstallCommand(const std::string& distribution, std::string_view script,
                                const ScriptInputs& inputs) {
  // --exec bypasses the distribution's default shell, so the script reaches bash as one argument
  // without being expanded first.
  std::vector<std::string> args{"--distribution", distribution, "--user", "root",
                                "--exec",         "bash",       "-c",     std::string(script)};
  for (auto& arg : scriptArgs(inputs)) args.push_back(std::move(arg));
  return LoggedCommand{
      .program = "wsl.exe", .args = std::move(args), .env = {}, .input = scriptStdin(inputs)};
}

process::Options keepAliveCommand(const std::string& distribution) {
  return process::Options{.program = "wsl.exe",
                          .args = {"-d", distribution, "-u", "root", "--exec", "sleep", "infinity"},
                          .stdoutMode = process::Output::Discard,
                          .stderrMode = process::Output::Discard};
}

}  // namespace qv::runtime
