// The container routes: project lifecycle, state and usage, host figures, SSH, console and
// player count, and the terminal, log and statistics streams.
#pragma once

#include "api/pipeline.hpp"
#include "projects/access.hpp"
#include "projects/lifecycle.hpp"
#include "projects/observation.hpp"
#include "projects/reconfiguration.hpp"

#include <chrono>
#include <memory>

namespace qv::agent {

// A console command holds its project's operation lock: one that hangs gives it up after this.
inline constexpr std::chrono::milliseconds kConsoleCommandLimit = std::chrono::seconds(60);

// The project services the container routes call.
struct ProjectRouteServices {
  std::shared_ptr<Lifecycle> lifecycle;
  std::shared_ptr<Reconfiguration> reconfiguration;
  std::shared_ptr<Observation> observation;
  std::shared_ptr<Access> access;
  std::string publicBindIp;  // where the player count's ping goes
  std::chrono::milliseconds consoleLimit = kConsoleCommandLimit;
};

void addProjectRoutes(Api& api, const ProjectRouteServices& services);
void addStreamRoutes(Api& api, std::shared_ptr<Access> access, std::shared_ptr<docker::Docker> docker,
                     std::string credential);

// The trimmed console command; Error 400 "invalid command" when empty or over 512 characters.
std::string consoleCommand(const json::value& body);
// The `port` query as a port number; Error 400 "invalid port" otherwise.
std::uint16_t playersPort(const std::optional<std::string>& text);

}  // namespace qv::agent
