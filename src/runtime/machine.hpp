// The machine description gathered once at controller start-up and shown to the owner.
#pragma once

#include <boost/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace qv::runtime {

boost::json::object gatherMachineFacts(const std::filesystem::path& dataDir);

// A third of the memory, at least 1024 and at most 8192 MiB.
std::uint64_t recommendedMemory(std::uint64_t memoryMiB);

// USER, else USERNAME, else "user".
std::string sshUser();
// The server's own address in an SSH session: the third field of SSH_CONNECTION.
std::optional<std::string> sshServerAddress();
// "<user>@<host>", the host being the SSH server address, else the host name, else "server".
std::string sshDestination();

}  // namespace qv::runtime
