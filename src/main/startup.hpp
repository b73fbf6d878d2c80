// Startup registration: the Windows scheduled task's texts (built as pure functions, so that
// they are checked on any build) and the Linux registration with its injectable paths.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::startup {

inline constexpr std::string_view kTaskName = "QuorvelinLocal";
inline constexpr std::string_view kPreLoginRefused =
    "Could not register pre-login startup. Check the account\u2019s batch logon rights.";

struct WindowsRegistration {
  std::string account;   // the signed-in account, noted before any elevation prompt
  std::string launcher;  // the installed launcher
  std::string dataDir;
  std::string mode;  // "desktop" or "server"
};

// The body that builds and registers the task: action, settings, trigger and principal.
std::string windowsTaskBody(const WindowsRegistration& r);
// The whole registration script: the task (elevated for "server"), the Start-menu shortcut and
// the launcher's folder on the user's path.
std::string windowsRegistrationScript(const WindowsRegistration& r);
// The arguments of powershell.exe and the environment it runs with.
std::vector<std::string> windowsRegistrationArguments(const WindowsRegistration& r);
std::vector<std::pair<std::string, std::string>> windowsRegistrationEnvironment(const WindowsRegistration& r);

// Where the Linux registration writes; the defaults are the system's own.
struct LinuxStartup {
  std::filesystem::path launcher;
  std::filesystem::path unitFile = "/etc/systemd/system/quorvelin-local.service";
  std::filesystem::path autostartEntry;  // the XDG autostart file of "desktop"
  bool root = false;                     // run the helper directly, else through pkexec
};

// The user's XDG autostart file for the controller; throws Error("Home unavailable").
std::filesystem::path defaultAutostartEntry();

// "server": the system-service helper writes and enables the unit, then the autostart entry
// goes; "desktop": the autostart entry, then the helper removes a unit this account owns.
void registerLinux(const LinuxStartup& where, const std::filesystem::path& dataDir, const std::string& mode);

}  // namespace qv::startup
