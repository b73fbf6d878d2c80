/*
 * Checks how loadConfig turns environment variables into an AgentConfig: the defaults, the
 * override for each setting, and the refusals. Each test passes a map to load(), which plays the
 * environment, so the process's real variables are neither read nor changed. Refusals are compared
 * by their full message through errorOf, and the weak-token rule is also tested directly through
 * isWeakToken.
 */
#include "model/config.hpp"
#include "qv/error.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qv::agent {
namespace {

using qv::testing::errorOf;

// As long as the output of the command the message suggests: 32 bytes in hex are 64 characters. It
// passes the production check, which looks at length and known placeholders, not at randomness.
const std::string kStrongToken(64, 'a');
const std::string kWeakMessage =
    "AGENT_TOKEN is weak — set a strong random value (e.g. `openssl rand -hex 32`).";

// loadConfig over a fixed environment.
AgentConfig load(const std::map<std::string, std::string>& env) {
  // Answers like getenv: nullptr for an absent name, "" for one set to nothing. The pointers lead
  // into the map, which lives only until the caller's full expression ends, so the config must
  // hold its own copies.
  return loadConfig([&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(AgentConfigTest, DefaultsWithOnlyTheToken) {
  // The token is the one variable without a default. Its five characters pass because NODE_ENV is
  // unset, which counts as not production.
  AgentConfig config = load({{"AGENT_TOKEN", "short"}});
  EXPECT_EQ(config.token, "short") << "outside production a short token is accepted";
  EXPECT_EQ(config.port, 4000);
  EXPECT_EQ(config.host, "127.0.0.1");
  EXPECT_FALSE(config.production);
  EXPECT_FALSE(config.localEdition);
  EXPECT_EQ(config.localTransport, "none");
  EXPECT_EQ(config.publicBindIp, "0.0.0.0");
  EXPECT_EQ(config.workloadNetwork, "quorvelin-workloads");
  EXPECT_EQ(config.caddyContainer, "");
  EXPECT_EQ(config.backupsDir, "/var/lib/quorvelin/backups");
  EXPECT_EQ(config.stateDir, "/var/lib/quorvelin/state");
  EXPECT_EQ(config.storageRoot, "/var/lib/quorvelin/storage");
  EXPECT_EQ(config.dockerSocket, "");
  EXPECT_EQ(config.nodeControlSocket, "");
}

TEST(AgentConfigTest, ReadsEveryVariable) {
  // Each override differs from its default, so a variable that is ignored shows up as a failure.
  // The two addresses are the defaults swapped, which also exposes a mix-up between AGENT_HOST and
  // PUBLIC_BIND_IP. NODE_ENV=production turns on the token check, hence the strong token.
  AgentConfig config = load({{"AGENT_TOKEN", kStrongToken},
                             {"AGENT_PORT", "4100"},
                             {"AGENT_HOST", "0.0.0.0"},
                             {"NODE_ENV", "production"},
                             {"QUORVELIN_EDITION", "local"},
                             {"QUORVELIN_LOCAL_TRANSPORT", "udp"},
                             {"PUBLIC_BIND_IP", "127.0.0.1"},
                             {"WORKLOAD_NETWORK", "quorvelin-local-workloads"},
                             {"CADDY_CONTAINER", "edge"},
                             {"BACKUPS_DIR", "/b"},
                             {"AGENT_STATE_DIR", "/s"},
                             {"WORKLOAD_STORAGE_ROOT", "/w"},
                             {"DOCKER_SOCKET", "/run/d.sock"},
                             {"NODE_CONTROL_SOCKET", "/run/n.sock"}});
  EXPECT_EQ(config.port, 4100);
  EXPECT_EQ(config.host, "0.0.0.0");
  EXPECT_TRUE(config.production);
  EXPECT_TRUE(config.localEdition);
  EXPECT_EQ(config.localTransport, "udp");
  EXPECT_EQ(config.publicBindIp, "127.0.0.1");
  EXPECT_EQ(config.workloadNetwork, "quorvelin-local-workloads");
  EXPECT_EQ(config.caddyContainer, "edge");
  EXPECT_EQ(config.backupsDir, "/b");
  EXPECT_EQ(config.stateDir, "/s");
  EXPECT_EQ(config.storageRoot, "/w");
  EXPECT_EQ(config.dockerSocket, "/run/d.sock");
  EXPECT_EQ(config.nodeControlSocket, "/run/n.sock");
}

TEST(AgentConfigTest, RefusesMissingWeakAndMalformedValues) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
  };
  // An empty token counts as missing, and that is decided before weakness, even in production. The
  // lengths 23 and 24 mark the boundary: 24 is the shortest accepted. "Your-Agent-Token-Goes-Here"
  // has 26 characters, so it is refused as a placeholder, not for its length; outside production
  // the same words pass. Ports must lie in 1 to 65535 with nothing after the digits, so "40a" is
  // refused instead of being read as 40.
  const std::vector<Case> cases = {
      {{}, "Missing required env var AGENT_TOKEN"},
      {{{"AGENT_TOKEN", ""}}, "Missing required env var AGENT_TOKEN"},
      {{{"AGENT_TOKEN", ""}, {"NODE_ENV", "production"}}, "Missing required env var AGENT_TOKEN"},
      {{{"AGENT_TOKEN", std::string(23, 'x')}, {"NODE_ENV", "production"}}, kWeakMessage},
      {{{"AGENT_TOKEN", std::string(24, 'x')}, {"NODE_ENV", "production"}}, "(no error)"},
      {{{"AGENT_TOKEN", "Your-Agent-Token-Goes-Here"}, {"NODE_ENV", "production"}}, kWeakMessage},
      {{{"AGENT_TOKEN", "CHANGE-ME-TO-A-LONG-RANDOM-VALUE"}, {"NODE_ENV", "production"}}, kWeakMessage},
      {{{"AGENT_TOKEN", "your-agent-token-goes-here"}, {"NODE_ENV", "development"}}, "(no error)"},
      {{{"AGENT_TOKEN", kStrongToken}, {"AGENT_PORT", "0"}}, "Invalid AGENT_PORT: 0"},
      {{{"AGENT_TOKEN", kStrongToken}, {"AGENT_PORT", "65536"}}, "Invalid AGENT_PORT: 65536"},
      {{{"AGENT_TOKEN", kStrongToken}, {"AGENT_PORT", "40a"}}, "Invalid AGENT_PORT: 40a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { load(c.env); }), c.message)
        << (c.env.count("AGENT_TOKEN") ? c.env.at("AGENT_TOKEN") : "");
  }
}

TEST(AgentConfigTest, EveryPlaceholderIsWeakInAnyCase) {
  // Each word is longer than 24 characters, so only the placeholder list can make it weak. That is
  // also why adding one "x" is enough to make it acceptable.
  for (const char* word : {"change-me-to-a-long-random-value", "replace-with-a-strong-random-token",
                           "your-agent-token-goes-here", "insecure-development-agent-token",
                           "quorvelin-agent-token-placeholder"}) {
    std::string upper(word);
    // The cast matters because toupper is undefined for negative values, which a plain char may
    // hold.
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(isWeakToken(word)) << word;
    EXPECT_TRUE(isWeakToken(upper)) << upper;
    EXPECT_FALSE(isWeakToken(std::string(word) + "x")) << "only the exact word";
  }
}

}  // namespace
}  // namespace qv::agent
