// Startup registration on Linux: the systemd helper for "server", an XDG autostart entry for
// "desktop"; registering one mode removes the other's entry.
#include "main/assets.hpp"
#include "main/modes.hpp"
#include "qv/error.hpp"
#include "qv/process.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnitFile = "/etc/systemd/system/quorvelin-local.service";

fs::path autostartEntry() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
    return fs::path(config) / "autostart" / "quorvelin-local.desktop";
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw Error("Home unavailable");
  return fs::path(home) / ".config" / "autostart" / "quorvelin-local.desktop";
}

// The systemd helper, as root directly or through pkexec.
void runServiceHelper(const fs::path& launcher, const fs::path& dataDir, const std::string& mode) {
  process::Options options;
  if (::geteuid() == 0) {
    options.program = launcher.string();
    options.args = {"--register-startup"};
  } else {
    options.program = "pkexec";
    options.args = {launcher.string(), "--register-startup"};
  }
  options.stdinData = mode + "\n" + launcher.string() + "\n" + dataDir.string() + "\n";
  const auto result = process::run(options);
  if (result.exitCode != 0) throw Error(trimmed(result.err).substr(0, 600));
}

void writeAutostart(const fs::path& entry, const fs::path& launcher, const fs::path& dataDir) {
  for (const auto& path : {launcher.string(), dataDir.string()}) {
    if (path.find_first_of("\n\r\"\\`$%") != std::string::npos) throw Error("Invalid directory");
  }
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (ec) throw Error::fromSystem(ec);
  std::ofstream out(entry, std::ios::binary | std::ios::trunc);
  out << "[Desktop Entry]\nType=Application\nName=Quorvelin Local\nExec=\"" << launcher.string()
      << "\" serve --data-dir \"" << dataDir.string() << "\"\nX-GNOME-Autostart-enabled=true\n";
  out.close();
  if (!out) throw Error::fromErrno(errno);
}

}  // namespace

void registerStartup(const fs::path& dataDir, const std::string& mode) {
  if (std::getenv("QUORVELIN_LOCAL_TRANSIENT")) return;
  const fs::path launcher = installedLauncher(dataDir);
  const fs::path entry = autostartEntry();
  std::error_code ec;
  if (mode == "server") {
    runServiceHelper(launcher, dataDir, mode);
    fs::remove(entry, ec);
    return;
  }
  writeAutostart(entry, launcher, dataDir);
  if (fs::exists(kUnitFile, ec)) runServiceHelper(launcher, dataDir, mode);
}

runtime::InstallPayload embeddedPayload() {
  return runtime::InstallPayload{std::string(assets::find("install.sh")),
                                 std::string(assets::find("agent-context.tar.gz"))};
}

}  // namespace qv
