// The run modes of the program: the launcher (open, link), the controller (serve), password
// recovery and the command-line helpers.
#pragma once

#include "main/cli.hpp"
#include "qv/async.hpp"
#include "runtime/provisioning.hpp"

#include <filesystem>
#include <string>

namespace qv {

awaitable<int> runLauncher(const cli::Options& options);
awaitable<int> runController(const cli::Options& options);
awaitable<int> runRecover(const cli::Options& options);
awaitable<int> runHttpsWorker(const cli::Options& options);
int runHelper(cli::Helper helper);

// The controller always runs from <data directory>/bin/quorvelin: the running executable is
// installed there when absent; a different one there is refused.
std::filesystem::path installedLauncher(const std::filesystem::path& dataDir);

// Registers the controller's startup entry for the mode ("desktop" or "server"); nothing while
// QUORVELIN_LOCAL_TRANSIENT is set. Blocking; throws Error.
void registerStartup(const std::filesystem::path& dataDir, const std::string& mode);

// The install script and agent build context this build carries (empty when it has none).
runtime::InstallPayload embeddedPayload();
// What the controller installs: the embedded payload; a build that carries no agent (a debug
// or sanitizer build) takes the build context from the file QUORVELIN_LOCAL_AGENT_CONTEXT names
// instead, so its whole installation can be tried. The root helper never does.
runtime::InstallPayload controllerPayload();

// The last 800 bytes of controller.log as UTF-8 with invalid sequences replaced; "" when the
// file cannot be read.
std::string logTail(const std::filesystem::path& dataDir);

}  // namespace qv
