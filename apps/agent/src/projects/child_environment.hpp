// What the agent's child processes (git and its helpers) inherit: the agent's own environment
// carries its credential and its configuration, which no child needs, so once the
// configuration is read the environment is cut down to what programs need to run.
#pragma once

#include <string_view>

namespace qv::agent {

// Names a child may inherit: the search path, home and user, locale and time zone, the
// temporary directory, certificate locations, proxies and git's own configuration location.
bool isChildVariable(std::string_view name);

// Removes every other variable from this process's environment. Call before any thread starts.
void keepOnlyChildEnvironment();

}  // namespace qv::agent
