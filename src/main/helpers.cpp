#include "main/modes.hpp"
#include "network/firewall.hpp"
#include "qv/error.hpp"
#include "qv/process.hpp"
#include "qv/text.hpp"
#include "runtime/host_install.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnitFile = "/etc/systemd/system/quorvelin-local.service";
constexpr const char* kSystemctl = "/usr/bin/systemctl";
constexpr std::chrono::minutes kSystemctlLimit{2};

void systemctl(std::vector<std::string> args) {
  auto result = process::run({.program = kSystemctl, .args = std::move(args), .timeLimit = kSystemctlLimit});
  if (result.exitCode != 0) throw Error(std::string(text::trim(result.err, text::kLineSpace).substr(0, 600)));
}

// The path is written inside a quoted ExecStart argument: a line break would begin a new
// directive, a quote would end the argument, and systemd interprets backslash, '%' and '$'.
bool isSafeServicePath(const std::string& path) {
  return fs::path(path).is_absolute() && path.find_first_of("\n\r\"\\%$") == std::string::npos;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Registers or removes the systemd unit that starts the controller at boot; standard input holds
// the mode, the launcher path and the data directory, one per line.
void registerStartup() {
  // sudo and pkexec record the calling user's id here. It becomes the unit's User=, so the service
  // runs as that account; with neither variable set it is 0, root.
  const char* uidText = std::getenv("SUDO_UID");
  if (!uidText) uidText = std::getenv("PKEXEC_UID");
  const auto uid = cli::parseUnsigned(uidText ? uidText : "0", 0xffffffffu);

  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const auto fields = lines(input);
  // A final line break adds no field, so "server\n/a\n/b\n" gives three; a further blank line
  // makes four and is refused.
  if (fields.size() != 3 || (fields[0] != "server" && fields[0] != "desktop") ||
      !isSafeServicePath(fields[1]) || !isSafeServicePath(fields[2]))
    throw Error("Invalid service configuration");
  const std::string& mode = fields[0];

  const std::string firstLine = "# Quorvelin Local account " + std::to_string(uid) + "\n";
  std::error_code ec;
  const bool exists = fs::exists(kUnitFile, ec);
  if (exists) {
    std::ifstream in(kUnitFile, std::ios::binary);
    // The line break is part of the comparison, so account 100 does not match a file of account
    // 1000. A file shorter than the line fails the read and is refused too.
    std::string head(firstLine.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    if (!in || head != firstLine) throw Error("A different installation owns the system startup entry.");
  }
  if (mode == "server") {
    std::ofstream out(kUnitFile, std::ios::binary | std::ios::trunc);
    out << firstLine
        << "[Unit]\nDescription=Quorvelin Local\nAfter=network.target docker.service\n[Service]\nUser=" << uid
        << "\nExecStart=\"" << fields[1] << "\" serve --data-dir \"" << fields[2]
        << "\"\nRestart=on-failure\nRestartSec=5\n[Install]\nWantedBy=multi-user.target\n";
    // Closing flushes the buffer, so a failed write shows in the stream state before systemd is
    // told to read the unit.
    out.close();
    if (!out) throw Error::fromErrno(errno);
  } else if (exists) {
    // Disabled while the unit file still exists, so that its boot link is removed as well.
    systemctl({"disable", "quorvelin-local.service"});
    fs::remove(kUnitFile, ec);
    if (ec) throw Error::fromSystem(ec);
  }
  systemctl({"daemon-reload"});
  // Comes after the reload so that systemd knows the new unit. It takes effect at boot and does
  // not start the service now.
  if (mode == "server") systemctl({"enable", "quorvelin-local.service"});
}

}  // namespace

int runHelper(cli::Helper helper) {
  switch (helper) {
    case cli::Helper::PrepareRuntime: {
#ifdef _WIN32
      // refused before reading anything: the helper belongs to the Linux edition
      return runtime::prepareRuntime({}, embeddedPayload());
#else
      const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
      return runtime::prepareRuntime(input, embeddedPayload());
#endif
    }
    case cli::Helper::ManageFirewall:
      return network::runFirewallHelper();
    case cli::Helper::RegisterStartup:
      registerStartup();
      return 0;
  }
  return 1;
}

}  // namespace qv
