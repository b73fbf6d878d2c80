/*
 * Gathers the facts about the host into one JSON object, reading the environment and the platform
 * layer afresh on each call. The preprocessor picks one pair of architecture and container checks,
 * so gatherMachineFacts itself has no platform branches. The SSH helpers build on one another:
 * user and server address feed the destination, with fallbacks for whatever is unset.
 */
#include "runtime/machine.hpp"

#include "platform/platform.hpp"
#include "qv/error.hpp"
#include "qv/process.hpp"
#include "qv/text.hpp"

#ifndef _WIN32
#include <sys/utsname.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace qv::runtime {

namespace {

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value;
}

#ifdef _WIN32
constexpr const char* kOs = "windows";

// The Windows edition is built for x86-64 only.
std::string architecture() {
  return "x86_64";
}

// The workload host is a WSL2 distribution: usable when `wsl.exe --status` succeeds, unknown when
// it cannot be started.
boost::json::value canRunContainers() {
  // Returns a JSON value instead of a bool so that null can stand for "unknown", apart from a
  // plain false. The call blocks while the child runs.
  try {
    const auto result = process::run({.program = "wsl.exe",
                                      .args = {"--status"},
                                      .stdoutMode = process::Output::Discard,
                                      .stderrMode = process::Output::Discard,
                                      .timeLimit = std::chrono::seconds(30)});
    return result.exitCode == 0;
  } catch (const Error&) {
    return nullptr;
  }
}
#else
constexpr const char* kOs = "linux";

std::string architecture() {
  utsname names{};
  if (uname(&names) != 0) return "x86_64";
  return names.machine;
}

// The workload host of this edition is the machine itself; containers need cgroup v2.
boost::json::value canRunContainers() {
  // With the error_code overload a failed lookup counts as false instead of throwing.
  std::error_code ec;
  return std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers", ec);
}
#endif

}  // namespace

std::uint64_t recommendedMemory(std::uint64_t memoryMiB) {
  // The division rounds down before the clamp: 2048 gives 682 and is raised to 1024, 16384 gives
  // 5461, 32768 gives 10922 and is cut to 8192.
  return std::clamp<std::uint64_t>(memoryMiB / 3, 1024, 8192);
}

std::string sshUser() {
  if (const char* user = env("USER")) return user;
  if (const char* user = env("USERNAME")) return user;
  return "user";
}

std::optional<std::string> sshServerAddress() {
  const char* ssh = env("SSH_CONNECTION");
  if (!ssh) return std::nullopt;
  std::istringstream fields(ssh);
  std::string client, clientPort, server;
  // The first two fields are read only to reach the third; a value with fewer than three gives
  // nullopt.
  if (!(fields >> client >> clientPort >> server)) return std::nullopt;
  return server;
}

std::string sshDestination() {
  std::string host = sshServerAddress().value_or(platform::hostName());
  // Catches an empty host name, which value_or passes through.
  if (host.empty()) host = "server";
  return sshUser() + "@" + host;
}

boost::json::object gatherMachineFacts(const std::filesystem::path& dataDir) {
  const platform::Memory memory = platform::memory();
  // Shifting by 20 turns bytes into whole MiB, by 30 into whole GiB, both rounding down.
  const std::uint64_t memoryMiB = memory.totalBytes >> 20;
  return boost::json::object{
      {"os", kOs},
      {"arch", architecture()},
      {"memory", memoryMiB},
      {"availableMemory", memory.availableBytes >> 20},
      {"diskFree", platform::diskFreeBytes(dataDir) >> 30},
      {"recommendedMemory", recommendedMemory(memoryMiB)},
      {"cores", platform::cores()},
      {"data", text::pathUtf8(dataDir)},
      {"storageBase", text::pathUtf8(dataDir / "workloads")},
      {"virtualization", canRunContainers()},
      {"headless", env("SSH_CONNECTION") != nullptr},
      {"sshDestination", sshDestination()},
      {"download", "Approximately 1–2 GB, plus project images"},
  };
}

}  // namespace qv::runtime
