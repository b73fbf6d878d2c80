// Startup registration. Linux: the systemd helper for "server", an XDG autostart entry for
// "desktop"; registering one mode removes the other's entry. Windows: the registration script in
// PowerShell (the scheduled task, the Start-menu shortcut and the user's path).
#include "main/startup.hpp"

#include "main/assets.hpp"
#include "main/modes.hpp"
#include "network/firewall.hpp"
#include "platform/platform.hpp"
#include "qv/error.hpp"
#include "qv/process.hpp"
#include "qv/text.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace qv {

namespace fs = std::filesystem;

namespace startup {

namespace {

// The helper's own rule for paths, which also keeps the autostart entry's Exec line plain: no
// quoting or field codes to escape.
bool isPlainPath(const std::string& path) {
  // A relative path would depend on the directory the session starts in, so only absolute ones
  // pass. Spaces are allowed because the Exec line puts both paths in quotes: "/srv/my data" is
  // plain, while "bin/quorvelin" and "/srv/50%" are not.
  return fs::path(path).is_absolute() && path.find_first_of("\n\r\"\\`$%") == std::string::npos;
}

// The systemd helper, as root directly or through pkexec.
void runServiceHelper(const LinuxStartup& where, const fs::path& dataDir, const std::string& mode) {
  process::Options options;
  if (where.root) {
    options.program = where.launcher.string();
    options.args = {"--register-startup"};
  } else {
    options.program = "pkexec";
    options.args = {where.launcher.string(), "--register-startup"};
  }
  options.stdinData = mode + "\n" + where.launcher.string() + "\n" + dataDir.string() + "\n";
  // pkexec's prompt waits for a person, and holds a blocking thread meanwhile: not forever.
  options.timeLimit = std::chrono::minutes(5);
  const auto result = process::run(options);
  if (result.exitCode != 0) throw Error(std::string(text::trim(result.err, text::kLineSpace).substr(0, 600)));
}

void writeAutostart(const fs::path& entry, const fs::path& launcher, const fs::path& dataDir) {
  if (!isPlainPath(launcher.string())) throw Error("Invalid executable path");
  if (!isPlainPath(dataDir.string())) throw Error("Invalid directory");
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (ec) throw Error::fromSystem(ec);
  // The entry is written beside its target and renamed over it, so a failed write leaves a
  // previous entry whole. The suffix gives quorvelin-local.desktop.partial, which no longer ends
  // in .desktop and so is not an autostart entry itself.
  const fs::path partial = entry.string() + ".partial";
  std::ofstream out(partial, std::ios::binary | std::ios::trunc);
  out << "[Desktop Entry]\nType=Application\nName=Quorvelin Local\nExec=\"" << launcher.string()
      << "\" serve --data-dir \"" << dataDir.string() << "\"\nX-GNOME-Autostart-enabled=true\n";
  // Closing flushes the buffer, so a full disk shows in the check below, before the rename puts
  // the file in place.
  out.close();
  if (!out) throw Error::fromErrno(errno);
  fs::rename(partial, entry, ec);
  if (ec) throw Error::fromSystem(ec);
}

}  // namespace

fs::path defaultAutostartEntry() {
  // An empty XDG_CONFIG_HOME counts as unset. With HOME=/home/u the fallback gives
  // /home/u/.config/autostart/quorvelin-local.desktop.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
    return fs::path(config) / "autostart" / "quorvelin-local.desktop";
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw Error("Home unavailable");
  return fs::path(home) / ".config" / "autostart" / "quorvelin-local.desktop";
}

void registerLinux(const LinuxStartup& where, const fs::path& dataDir, const std::string& mode) {
  std::error_code ec;
  if (mode == "server") {
    // The helper goes first because it can fail or be declined. It then throws before the removal,
    // and a desktop entry already in place stays.
    runServiceHelper(where, dataDir, mode);
    // An entry that does not exist is no error: remove returns false and leaves ec clear.
    fs::remove(where.autostartEntry, ec);
    if (ec) throw Error::fromSystem(ec);
    return;
  }
  writeAutostart(where.autostartEntry, where.launcher, dataDir);
  // Without a unit file there is no service to take down, so a plain desktop registration asks for
  // no administrator rights.
  if (fs::exists(where.unitFile, ec)) runServiceHelper(where, dataDir, mode);
}

}  // namespace startup

#ifdef _WIN32
void registerStartup(const fs::path& dataDir, const std::string& mode) {
  if (std::getenv("QUORVELIN_LOCAL_TRANSIENT")) return;
  const fs::path launcher = installedLauncher(dataDir);
  if (!platform::userProfileDir()) throw Error("Home unavailable");
  startup::WindowsRegistration registration;
  registration.launcher = text::pathUtf8(launcher);
  registration.dataDir = text::pathUtf8(dataDir);
  registration.mode = mode;
  // A name with an unpaired surrogate cannot travel as text to PowerShell.
  if (registration.dataDir.find("\xEF\xBF\xBD") != std::string::npos &&
      dataDir.native().find(L'\uFFFD') == std::wstring::npos)
    throw Error("Invalid directory");
  if (registration.launcher.find("\xEF\xBF\xBD") != std::string::npos &&
      launcher.native().find(L'\uFFFD') == std::wstring::npos)
    throw Error("Invalid executable path");
  process::Options options;
  options.program = "powershell.exe";
  options.args = startup::windowsRegistrationArguments(registration);
  options.env = startup::windowsRegistrationEnvironment(registration);
  options.timeLimit = std::chrono::minutes(2);
  const process::Result result = process::run(options);
  if (result.exitCode != 0) throw Error(network::failureMessage(result.err));
}
#else
void registerStartup(const fs::path& dataDir, const std::string& mode) {
  if (std::getenv("QUORVELIN_LOCAL_TRANSIENT")) return;
  startup::LinuxStartup where;
  where.launcher = installedLauncher(dataDir);
  where.autostartEntry = startup::defaultAutostartEntry();
  where.root = ::geteuid() == 0;
  startup::registerLinux(where, dataDir, mode);
}
#endif

runtime::InstallPayload embeddedPayload() {
  return runtime::InstallPayload{std::string(assets::find("install.sh")),
                                 std::string(assets::find("agent-context.tar.gz"))};
}

runtime::InstallPayload controllerPayload() {
  runtime::InstallPayload payload = embeddedPayload();
  const char* file = std::getenv("QUORVELIN_LOCAL_AGENT_CONTEXT");
  // An embedded context wins, so a build that carries one never looks at the file. With the
  // variable unset or empty, the payload goes back with its context still empty.
  if (!payload.context.empty() || !file || !*file) return payload;
  // Binary mode, because the context is a compressed archive whose bytes must arrive unchanged.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error("Cannot read the agent build context " + std::string(file));
  payload.context.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return payload;
}

}  // namespace qv
