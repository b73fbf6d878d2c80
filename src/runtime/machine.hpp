// The machine description gathered once at controller start-up and shown to the owner.
#pragma once

#include <boost/json.hpp>

#include <filesystem>

namespace qv::runtime {

boost::json::object gatherMachineFacts(const std::filesystem::path& dataDir);

// A third of the memory, at least 1024 and at most 8192 MiB.
std::uint64_t recommendedMemory(std::uint64_t memoryMiB);

// "<user>@<host>" from USER/USERNAME and the server address of SSH_CONNECTION.
std::string sshDestination();

}  // namespace qv::runtime
