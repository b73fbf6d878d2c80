#include "presets/presets.hpp"
#include "unit/agent/preset_helpers.hpp"

#include "qv/crypto.hpp"
#include "qv/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace p = qv::agent::presets;

using p::testing::envOf;
using p::testing::preset;

const p::EnvContext kLocal{"127.0.0.1", "http://127.0.0.1:32000", 2048};

// Commands are shell programs: running them catches quoting faults that reading them would not.
qv::process::Result sh(std::vector<std::string> args,
                       std::vector<std::pair<std::string, std::string>> env = {}) {
  return qv::process::run({.program = "/bin/sh", .args = std::move(args), .env = std::move(env)});
}

TEST(DiscordBotTest, RuntimeImageAndCommand) {
  const auto& bot = preset("discord-bot");
  struct Case {
    p::Values values;
    const char* image;
    std::string start;
    bool installs;
  };
  // With no settings the bot runs on Node, and so does the unknown runtime "rust". The entry file
  // is trimmed and single-quoted, so " bot.py " becomes python 'bot.py'. A custom start command is
  // trimmed but otherwise used as written, and it drops the install step.
  const std::vector<Case> cases{
      {{}, "node:22", "node 'index.js'", true},
      {{{"RUNTIME", "ts"}}, "node:22", "npx tsx 'index.ts'", true},
      {{{"RUNTIME", "py"}, {"ENTRY_FILE", " bot.py "}}, "python:3.12-alpine", "python 'bot.py'", true},
      {{{"RUNTIME", "py3"}}, "python:3.13-alpine", "python3 'main.py'", true},
      {{{"RUNTIME", "rust"}}, "node:22", "node 'index.js'", true},
      {{{"RUNTIME", "py"}, {"START_COMMAND", " python -m bot "}},
       "python:3.12-alpine",
       "python -m bot",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(bot.image(c.values), c.image);
    auto command = bot.buildCommand(c.values);
    ASSERT_TRUE(command);
    // After -c, sh takes the element following the script as $0 and the next one as $1. The start
    // command at index 4 therefore reaches the script as data and needs no quoting inside it.
    ASSERT_EQ(command->size(), 5u);
    EXPECT_EQ((*command)[0], "/bin/sh");
    EXPECT_EQ((*command)[1], "-ec");
    EXPECT_EQ((*command)[4], c.start);
    const auto& script = (*command)[2];
    EXPECT_EQ(script.find("install") != std::string::npos, c.installs);
    EXPECT_NE(script.find("/run/quorvelin-worker/pid"), std::string::npos);
    // With -n the shell parses the script without running it, so nothing gets installed here.
    EXPECT_EQ(sh({"-n", "-c", script}).exitCode, 0);
  }
  // An entry file name with quotes and spaces stays one argument.
  auto command = bot.buildCommand({{"ENTRY_FILE", "it's my bot.js"}});
  // The stub prints a bar after each argument. One bar at the end proves a single argument; a
  // split name would give "it's|my|bot.js|".
  auto run = sh({"-c", "node() { printf '%s|' \"$@\"; }; " + (*command)[4]});
  EXPECT_EQ(run.out, "it's my bot.js|");

  // Values are trimmed, and a blank shard count leaves the variable out instead of setting it to
  // an empty string.
  auto env = bot.buildEnv({{"DISCORD_APPLICATION_ID", " 12345678901234567 "}, {"SHARD_COUNT", ""}}, kLocal);
  EXPECT_EQ(envOf(env, "PYTHONUNBUFFERED"), "1");
  EXPECT_EQ(envOf(env, "NODE_ENV"), "production");
  EXPECT_EQ(envOf(env, "DISCORD_APPLICATION_ID"), "12345678901234567");
  EXPECT_EQ(envOf(env, "SHARD_COUNT"), "(absent)");
  EXPECT_EQ(envOf(env, "DISCORD_TOKEN"), "(absent)");
}

TEST(AppRuntimeTest, ImagePortAndCommand) {
  struct Case {
    p::Values values;
    const char* image;
    int port;
    const char* startContains;
  };
  // A port is used only if it is a whole number in range after trimming: " 5000 " gives 5000,
  // while "0", "65536" and "80x" fall back to 3000. $PORT stays unexpanded in the start command,
  // for the shell to resolve from the PORT variable checked below.
  const std::vector<Case> cases{
      {{}, "node:22", 3000, "npm start || node index.js"},
      {{{"RUNTIME", "bun"}, {"HTTP_PORT", "8080"}}, "oven/bun:1-alpine", 8080, "bun run index.ts"},
      {{{"RUNTIME", "python"}, {"HTTP_PORT", " 5000 "}}, "python:3.12-alpine", 5000, "python main.py"},
      {{{"RUNTIME", "go"}, {"HTTP_PORT", "0"}}, "golang:1-alpine", 3000, "go run ."},
      {{{"RUNTIME", "perl"}, {"HTTP_PORT", "65536"}}, "node:22", 3000, "true"},
      {{{"HTTP_PORT", "80x"}, {"START_COMMAND", "  ./serve --port $PORT "}},
       "node:22",
       3000,
       "./serve --port $PORT"},
  };
  for (const auto& key : {"app", "github-public", "github-private"}) {
    const auto& app = preset(key);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(key) + " " + c.startContains);
      EXPECT_EQ(app.image(c.values), c.image);
      EXPECT_EQ(app.buildHttpPort(c.values), c.port);
      auto env = app.buildEnv(c.values, kLocal);
      EXPECT_EQ(envOf(env, "PORT"), std::to_string(c.port));
      EXPECT_EQ(envOf(env, "HOST"), "0.0.0.0");
      auto command = app.buildCommand(c.values);
      ASSERT_TRUE(command);
      ASSERT_EQ(command->size(), 5u);
      EXPECT_EQ((*command)[0], "/bin/sh");
      EXPECT_EQ((*command)[1], "-c");
      EXPECT_NE((*command)[4].find(c.startContains), std::string::npos) << (*command)[4];
      EXPECT_EQ(sh({"-n", "-c", (*command)[2]}).exitCode, 0);
      EXPECT_EQ(sh({"-n", "-c", (*command)[4]}).exitCode, 0);
    }
  }
  // The string is copied out of the temporary command; a reference to it would dangle after this
  // line.
  const auto start = (*preset("app").buildCommand({}))[4];
  EXPECT_NE(start.find("QV_CLEANED"), std::string::npos);
  EXPECT_NE(start.find("[quorvelin] install or build failed — retrying once with a clean node_modules"),
            std::string::npos);
}

TEST(RedisTest, ServerSeesOnlyTheDigestOfThePassword) {
  const auto command = preset("redis").buildCommand({});
  ASSERT_TRUE(command);
  ASSERT_EQ(command->size(), 3u);
  EXPECT_EQ((*command)[0], "sh");
  EXPECT_EQ((*command)[1], "-ec");
  // A stand-in entry point reports what the server would be started with.
  qv::testing::TempDir dir;
  const auto fake = dir.path() / "docker-entrypoint.sh";
  // The fake prints one argument per line, then "unset" only if the variable does not exist; an
  // empty one would print nothing. The temporary stream closes at the end of this statement, so
  // the script is complete before it is run.
  std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$@\"\nprintf 'env=%s\\n' \"${REDIS_PASSWORD-unset}\"\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  // The fake's directory comes first so that it wins the lookup, and the old PATH follows so that
  // the script still finds its other tools.
  const std::string path = dir.path().string() + ":" + std::getenv("PATH");
  // The spaces would split the password if the script expanded it without quotes.
  const std::string password = "correct horse battery";
  auto run = sh({"-ec", (*command)[2]}, {{"PATH", path}, {"REDIS_PASSWORD", password}});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Redis reads "#" followed by a SHA-256 hex digest as an already hashed password, so the clear
  // text is not needed on the command line.
  EXPECT_EQ(run.out, "redis-server\n--appendonly\nyes\n--user\ndefault\non\n#" +
                         qv::crypto::sha256Hex(password) + "\n~*\n&*\n+@all\nenv=unset\n");
  EXPECT_EQ(run.out.find(password), std::string::npos);

  auto missing = sh({"-ec", (*command)[2]}, {{"PATH", path}, {"REDIS_PASSWORD", ""}});
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_NE(missing.err.find("Redis password missing"), std::string::npos);
}

}  // namespace
