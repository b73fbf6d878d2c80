// Which variables the agent's child processes may inherit.
#include "projects/child_environment.hpp"

#include <gtest/gtest.h>

namespace {

// Names are compared in full and by case: PATHX and path are refused although PATH passes.
// GIT_CONFIG_GLOBAL is allowed but GIT_CONFIG_COUNT is not, so a rule on the shared prefix would
// let too much through.
TEST(ChildEnvironment, KeepsWhatProgramsNeedAndNothingOfTheAgents) {
  for (const char* name : {"PATH", "HOME", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "TMPDIR", "SSL_CERT_FILE",
                           "https_proxy", "NO_PROXY", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM"})
    EXPECT_TRUE(qv::agent::isChildVariable(name)) << name;
  for (const char* name :
       {"AGENT_TOKEN", "AGENT_PORT", "BACKUPS_DIR", "DOCKER_SOCKET", "NODE_CONTROL_SOCKET", "CADDY_ADMIN_URL",
        "GIT_CONFIG_COUNT", "GIT_CONFIG_VALUE_0", "LD_PRELOAD", "PATHX", "path", ""})
    EXPECT_FALSE(qv::agent::isChildVariable(name)) << name;
}

}  // namespace
