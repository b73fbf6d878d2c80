// The container routes: project lifecycle, state and usage, host figures, SSH, console and
// player count, and the terminal, log and statistics streams.
#pragma once

#include "api/pipeline.hpp"
#include "projects/engine.hpp"

#include <chrono>
#include <memory>

namespace qv::agent {

// A console command holds its project's operation lock: one that hangs gives it up after this.
inline constexpr std::chrono::milliseconds kConsoleCommandLimit = std::chrono::seconds(60);

void addProjectRoutes(Api& api, std::shared_ptr<ProjectEngine> engine,
                      std::chrono::milliseconds consoleLimit = kConsoleCommandLimit);
void addStreamRoutes(Api& api, std::shared_ptr<ProjectEngine> engine, std::shared_ptr<docker::Docker> docker,
                     std::string credential);

// The trimmed console command; Error 400 "invalid command" when empty or over 512 characters.
std::string consoleCommand(const json::value& body);
// The `port` query as a port number; Error 400 "invalid port" otherwise.
std::uint16_t playersPort(const std::optional<std::string>& text);

}  // namespace qv::agent
