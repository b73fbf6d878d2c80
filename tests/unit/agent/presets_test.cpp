/*
 * Pins down the table of presets: its order, the form of its entries, and what each tested preset
 * derives from user settings. Settings go in as key and value strings, and a preset turns them
 * into an image, an environment, a command and an HTTP port, or into an error message from its
 * check. The tests look presets up by key through the shared helpers and compare the results with
 * tables of literal expectations. Changing a default, a message or the order of the table
 * therefore means changing the matching rows here.
 */
#include "presets/presets.hpp"
#include "unit/agent/preset_helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

namespace p = qv::agent::presets;

using p::testing::envOf;
using p::testing::preset;

// The pointer refers into the preset's own field list, so it lives no longer than the preset. An
// unknown key gives nullptr, which callers have to rule out before using the result.
const p::Field* fieldOf(const p::Preset& preset, std::string_view key) {
  for (const auto& f : preset.fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

// The check returns a message on failure and nothing on success. Mapping success to "(ok)" lets
// the tables below hold both outcomes as plain strings.
std::string checkOf(std::string_view key, const p::Values& values) {
  return preset(key).check(values).value_or("(ok)");
}

// Host name, URL and memory in MB. The builder tests show where they end up: the host in N8N_HOST,
// the URL in Ghost's url, and the memory as the basis of the Minecraft heap size.
const p::EnvContext kLocal{"127.0.0.1", "http://127.0.0.1:32000", 2048};

TEST(PresetTableTest, HoldsEveryTemplateInPickerOrder) {
  // Comparing vectors checks the order as well as the members, so a new template has to be entered
  // here at its exact place in the table.
  const std::vector<std::string> expected{"minecraft",
                                          "minecraft-bedrock",
                                          "minecraft-proxy",
                                          "valheim",
                                          "factorio",
                                          "palworld",
                                          "satisfactory",
                                          "csgo",
                                          "static-site",
                                          "app",
                                          "discord-bot",
                                          "github-public",
                                          "github-private",
                                          "ghost",
                                          "uptime-kuma",
                                          "vaultwarden",
                                          "gitea",
                                          "n8n",
                                          "nextcloud",
                                          "grafana",
                                          "code-server",
                                          "jellyfin",
                                          "filebrowser",
                                          "postgres",
                                          "redis",
                                          "mariadb",
                                          "mongodb",
                                          "convex",
                                          "vps",
                                          "custom"};
  std::vector<std::string> keys;
  for (const auto& preset : p::presets()) keys.push_back(preset.key);
  EXPECT_EQ(keys, expected);
  // An unknown key is reported by a null pointer and not by an exception; the preset helper turns
  // that into a throw.
  EXPECT_EQ(p::findPreset("nope"), nullptr);
}

TEST(PresetTableTest, EveryTemplateIsWellFormed) {
  std::set<std::string> categoryNames;
  for (const auto& c : p::categories()) categoryNames.insert(c.name);
  ASSERT_EQ(p::categories().front().name, "Game servers");
  ASSERT_EQ(p::categories().back().description,
            "Public Docker images with configurable environment and networking.");
  for (const auto& preset : p::presets()) {
    SCOPED_TRACE(preset.key);
    EXPECT_TRUE(categoryNames.count(preset.category));
    // The image is a callable that takes the settings, so this checks that one was set, not what
    // it returns.
    EXPECT_TRUE(preset.image);
    EXPECT_TRUE(preset.volumePath.starts_with("/"));
    std::set<std::string> fieldKeys;
    for (const auto& f : preset.fields) {
      SCOPED_TRACE(f.key);
      // insert reports false in second when the key was already there. A repeated key would also
      // hide the later field from fieldOf, which stops at the first match.
      EXPECT_TRUE(fieldKeys.insert(f.key).second) << "duplicate field";
      // Passwords must never end up in plain settings.
      if (f.type == "password") {
        EXPECT_TRUE(f.secret);
      }
      // The rule applies only to fields with a list of choices. Free-text fields and fields
      // without a default are left alone.
      if (f.defaultValue && !f.options.empty()) {
        EXPECT_TRUE(std::any_of(f.options.begin(), f.options.end(), [&](const p::Option& o) {
          return o.value == *f.defaultValue;
        })) << "default is not an offered option";
      }
    }
  }
}

TEST(PresetTableTest, TableFacts) {
  struct Case {
    const char* key;
    double cpu;
    int memMb;
    const char* volume;
    std::vector<int> tcp, udp;
    const char* image;  // with default values
  };
  // Empty braces mean that the preset has no fixed ports of that kind. That says nothing about
  // HTTP: static-site lists none here, yet its HTTP port is 80 in the builder test further down.
  // Satisfactory needs 7777 in both lists, since TCP and UDP ports are separate.
  const std::vector<Case> cases{
      {"minecraft", 2, 2048, "/data", {25565}, {}, "itzg/minecraft-server:latest"},
      {"minecraft-bedrock", 2, 1536, "/data", {}, {19132}, "itzg/minecraft-bedrock-server:latest"},
      {"valheim", 2, 4096, "/config", {}, {2456, 2457}, "lloesche/valheim-server:latest"},
      {"satisfactory", 4, 8192, "/config", {7777, 8888}, {7777}, "wolveix/satisfactory-server:latest"},
      {"csgo", 2, 4096, "/home/steam/csgo-dedicated", {}, {27015}, "cm2network/csgo:latest"},
      {"static-site", 0.5, 256, "/usr/share/nginx/html", {}, {}, "nginx:alpine"},
      {"filebrowser", 0.5, 256, "/srv", {}, {}, "filebrowser/filebrowser:latest"},
      {"postgres", 1, 1024, "/var/lib/postgresql/data", {5432}, {}, "postgres:17-alpine"},
      {"mongodb", 1, 1024, "/data/db", {27017}, {}, "mongo:7"},
      {"vps", 1, 1024, "/data", {}, {}, "ubuntu:24.04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The new variable is already in scope inside its own initialiser and hides the helper of the
    // same name, so the helper has to be reached through "::".
    const auto& preset = ::preset(c.key);
    EXPECT_EQ(preset.cpuLimit, c.cpu);
    EXPECT_EQ(preset.memLimitMb, c.memMb);
    EXPECT_EQ(preset.volumePath, c.volume);
    EXPECT_EQ(preset.tcpPorts, c.tcp);
    EXPECT_EQ(preset.udpPorts, c.udp);
    EXPECT_EQ(preset.image({}), c.image);
  }
  EXPECT_EQ(preset("minecraft").tagline, "Host a shared Minecraft Java world.");
  EXPECT_EQ(preset("csgo").detail, "Legacy CS:GO · 128 tick · UDP 27015 · needs 40 GB+ disk");
  // Stops the test here if there is no entry, because the next line dereferences it.
  ASSERT_TRUE(preset("minecraft-proxy").srv);
  EXPECT_EQ(preset("minecraft-proxy").srv->service, "_minecraft");
  EXPECT_FALSE(preset("minecraft-bedrock").srv);
}

TEST(PresetSetsTest, KeySetsAndCredentialNames) {
  EXPECT_TRUE(p::isGitPreset("github-public"));
  EXPECT_TRUE(p::isGitPreset("github-private"));
  EXPECT_FALSE(p::isGitPreset("app"));
  EXPECT_TRUE(p::isOwnerOnly("csgo"));
  EXPECT_FALSE(p::isOwnerOnly("valheim"));
  EXPECT_TRUE(p::isFilledByUpload("discord-bot"));
  EXPECT_FALSE(p::isFilledByUpload("custom"));
  // Some settings are stored under one name and handed to the container under another. The first
  // four rows are renamed; the last two show that a name without a mapping comes back unchanged.
  const std::vector<std::pair<const char*, const char*>> names{
      {"CSGO_GSLT", "SRCDS_TOKEN"},
      {"CSGO_PASSWORD", "SRCDS_PW"},
      {"NC_ADMIN_PASSWORD", "NEXTCLOUD_ADMIN_PASSWORD"},
      {"GF_ADMIN_PASSWORD", "GF_SECURITY_ADMIN_PASSWORD"},
      {"SERVER_PASS", "SERVER_PASS"},
      {"POSTGRES_PASSWORD", "POSTGRES_PASSWORD"},
  };
  for (const auto& [field, credential] : names) EXPECT_EQ(p::credentialName(field), credential) << field;
}

TEST(PresetSetsTest, X86OnlyTemplatesAreLeftOutElsewhere) {
  // The set is complete for the table: on aarch64 each preset must be compatible exactly when it
  // is missing from this list. A new template that runs only on x86 fails the test until it is
  // added. Both usual spellings of the x86 architecture, "x86_64" and "amd64", must accept
  // everything.
  const std::set<std::string> x86Only{"csgo",         "valheim",  "palworld",
                                      "satisfactory", "factorio", "minecraft-bedrock"};
  for (const auto& preset : p::presets()) {
    EXPECT_TRUE(p::isCompatible(preset.key, "x86_64")) << preset.key;
    EXPECT_TRUE(p::isCompatible(preset.key, "amd64")) << preset.key;
    EXPECT_EQ(p::isCompatible(preset.key, "aarch64"), !x86Only.count(preset.key)) << preset.key;
  }
}

TEST(MinecraftTest, ImageFollowsVersionAndType) {
  struct Case {
    const char* type;
    const char* version;
    const char* image;
  };
  // Several rows sit on either side of a step. Vanilla goes from java17 at 1.20.4 to java21 at
  // 1.20.5, and Paper from java11 at 1.16.4 to java16 at 1.16.5. The type matters as well as the
  // version: 1.17.1 gives java16 for Forge but java17 for Paper. A pre-release counts as its base
  // version, so 1.21.5-pre1 gives java21, whereas text that is no full version, such as "1.20.1x"
  // or "1", falls back to the latest tag.
  const std::vector<Case> cases{
      {"FORGE", "1.12.2", "itzg/minecraft-server:java8"},
      {"FORGE", "1.17.1", "itzg/minecraft-server:java16"},
      {"VANILLA", "1.19.3", "itzg/minecraft-server:java17"},
      {"VANILLA", "1.20.4", "itzg/minecraft-server:java17"},
      {"VANILLA", "1.20.5", "itzg/minecraft-server:java21"},
      {"FABRIC", "1.21", "itzg/minecraft-server:java21"},
      {"PAPER", "1.11.2", "itzg/minecraft-server:java8"},
      {"PAPER", "1.15.2", "itzg/minecraft-server:java11"},
      {"PAPER", "1.16.4", "itzg/minecraft-server:java11"},
      {"PAPER", "1.16.5", "itzg/minecraft-server:java16"},
      {"PAPER", "1.17.1", "itzg/minecraft-server:java17"},
      {"PAPER", "1.20.1", "itzg/minecraft-server:java21"},
      {"", "1.20.1", "itzg/minecraft-server:java21"},  // the default type is Paper
      {"VANILLA", "26.1", "itzg/minecraft-server:java25"},
      {"VANILLA", "26.4-snapshot-10", "itzg/minecraft-server:java25"},
      {"VANILLA", "1.21.5-pre1", "itzg/minecraft-server:java21"},
      {"PAPER", "LATEST", "itzg/minecraft-server:latest"},
      {"PAPER", "SNAPSHOT", "itzg/minecraft-server:latest"},
      {"PAPER", "", "itzg/minecraft-server:latest"},
      {"VANILLA", "1.20.1x", "itzg/minecraft-server:latest"},
      {"VANILLA", "1", "itzg/minecraft-server:latest"},
  };
  for (const auto& c : cases) {
    // The function takes the version first, although the table lists the type first. Both are
    // strings, so swapping them would still compile.
    EXPECT_EQ(p::minecraftImage(c.version, c.type), c.image) << c.type << " " << c.version;
  }
  EXPECT_TRUE(p::isJavaMinecraftImage("itzg/minecraft-server:java21"));
  // Both image names contain "minecraft" and "server", so the test for Java images has to look at
  // more than that.
  EXPECT_FALSE(p::isJavaMinecraftImage("itzg/minecraft-bedrock-server:latest"));
}

TEST(MinecraftTest, HeapLeavesRoomForTheJvm) {
  // The rows fit one rule: the smaller of 80% of the memory, rounded, and the memory minus 512,
  // but at least 512. For 4096 that is min(3277, 3584) = 3277, and for 2048 it is min(1638, 1536)
  // = 1536. For 600 the subtraction leaves 88, so the floor applies, as it does for zero and for
  // -1.
  const std::vector<std::pair<int, int>> cases{{4096, 3277}, {2048, 1536}, {1024, 512}, {0, 512},
                                               {-1, 512},    {8192, 6554}, {600, 512}};
  for (const auto& [memory, heap] : cases) EXPECT_EQ(p::jvmHeapMb(memory), heap) << memory;
}

TEST(MinecraftTest, ReleaseListRunsNewestFirstWithEveryPatch) {
  const auto& releases = p::minecraftReleases();
  EXPECT_EQ(releases.size(), 96u);
  EXPECT_EQ(releases.front(), "26.3");
  EXPECT_EQ(releases.back(), "1.2.5");
  // A set drops duplicates, so equal sizes prove that no release is listed twice.
  EXPECT_EQ(std::set<std::string>(releases.begin(), releases.end()).size(), releases.size());
  // Gives the position of a version, or the size of the list if it is missing. The checks below
  // use that end value to tell present from absent.
  auto at = [&](const std::string& v) {
    return std::find(releases.begin(), releases.end(), v) - releases.begin();
  };
  for (const char* v : {"1.21.11", "1.21.1", "1.21", "1.20", "1.8.9", "1.7.4", "1.7.2", "1.4.2"}) {
    EXPECT_LT(at(v), static_cast<long>(releases.size())) << v;
  }
  // The list holds 1.7.4 and 1.7.2 but must not invent the number between them.
  EXPECT_EQ(at("1.7.3"), static_cast<long>(releases.size()));
  // Counting down from 1.21.11 to 1.21.1 takes eleven entries, so a distance of eleven to 1.21
  // leaves no gap in the patches and puts the bare release after them. The next line does the same
  // for the step to the older series, where 1.20.6 follows directly.
  EXPECT_EQ(at("1.21.11") + 11, at("1.21"));
  EXPECT_EQ(at("1.21") + 1, at("1.20.6"));
  // The version picker offers exactly these plus the two moving targets.
  const auto* version = fieldOf(preset("minecraft"), "MC_VERSION");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->type, "version");
  // With 96 releases the picker has 98 options. The assertion also protects the two index accesses
  // that follow.
  ASSERT_EQ(version->options.size(), releases.size() + 2);
  EXPECT_EQ(version->options[0].value, "LATEST");
  EXPECT_EQ(version->options[1].value, "SNAPSHOT");
}

TEST(MinecraftTest, ChecksExperimentalVersionsThenTheEula) {
  const std::string experimental =
      "Choose Vanilla or a compatible Fabric build for this experimental version.";
  const std::string eula = "You must accept the Minecraft EULA to run a server.";
  struct Case {
    p::Values values;
    std::string expected;
  };
  // Snapshots, pre-releases and the moving SNAPSHOT target are refused for Paper and Forge but
  // accepted for Vanilla and Fabric. LATEST and an empty version do not count as experimental. The
  // licence is accepted by "on" or "true" only: "off", "yes" and a missing value all lead to the
  // same message.
  const std::vector<Case> cases{
      {{{"MC_TYPE", "PAPER"}, {"MC_VERSION", "26.4-snapshot-10"}, {"MC_EULA", "on"}}, experimental},
      {{{"MC_TYPE", "FORGE"}, {"MC_VERSION", "SNAPSHOT"}, {"MC_EULA", "on"}}, experimental},
      {{{"MC_VERSION", "1.21.5-pre1"}, {"MC_EULA", "on"}}, experimental},  // Paper by default
      {{{"MC_TYPE", "VANILLA"}, {"MC_VERSION", "26.4-snapshot-10"}, {"MC_EULA", "off"}}, eula},
      {{{"MC_TYPE", "FABRIC"}, {"MC_VERSION", "SNAPSHOT"}, {"MC_EULA", "on"}}, "(ok)"},
      {{{"MC_TYPE", "PAPER"}, {"MC_VERSION", "1.20.1"}, {"MC_EULA", "true"}}, "(ok)"},
      {{{"MC_TYPE", "PAPER"}, {"MC_VERSION", "LATEST"}}, eula},
      {{{"MC_TYPE", "SPIGOT"}, {"MC_VERSION", ""}, {"MC_EULA", "yes"}}, eula},
  };
  for (const auto& c : cases) EXPECT_EQ(checkOf("minecraft", c.values), c.expected);
  // Bedrock shares the licence message but has no server type to choose, so the values here hold
  // nothing else.
  EXPECT_EQ(checkOf("minecraft-bedrock", {{"MC_EULA", "off"}}), eula);
  EXPECT_EQ(checkOf("minecraft-bedrock", {{"MC_EULA", "on"}}), "(ok)");
}

TEST(MinecraftTest, EnvironmentFromValues) {
  // The values mix valid, odd and missing input. "maybe" is not a switch value, so ALLOW_NETHER
  // keeps its default of true. The whitelist is split at line breaks and commas, trimmed and
  // stripped of blanks, which leaves "alice,bob,carol". The mod entry without a slug is skipped.
  // An empty operator list still produces an OPS variable, with an empty value.
  const p::Values values{{"MC_TYPE", "FABRIC"},
                         {"MC_VERSION", "1.21.4"},
                         {"MC_PVP", "off"},
                         {"MC_HARDCORE", "on"},
                         {"MC_ALLOW_NETHER", "maybe"},
                         {"MC_ENABLE_WHITELIST", "on"},
                         {"MC_WHITELIST", " alice\r\nbob , ,carol\n\n"},
                         {"MC_OPS", ""},
                         {"MODS", R"([{"slug":"sodium"},{"name":"x"},{"slug":"lithium"}])"}};
  const auto env = preset("minecraft").buildEnv(values, {"", "", 4096});
  // Compared by name, so variables outside this list do not fail the test; the builder test below
  // is the strict one. Entries without a matching setting above, such as MAX_PLAYERS, show the
  // defaults, and 3277M is the heap computed from 4096 MB.
  const std::vector<std::pair<const char*, const char*>> expected{{"EULA", "TRUE"},
                                                                  {"INIT_MEMORY", "3277M"},
                                                                  {"MAX_MEMORY", "3277M"},
                                                                  {"USE_AIKAR_FLAGS", "true"},
                                                                  {"TYPE", "FABRIC"},
                                                                  {"VERSION", "1.21.4"},
                                                                  {"MOTD", "A Quorvelin server"},
                                                                  {"MAX_PLAYERS", "20"},
                                                                  {"DIFFICULTY", "normal"},
                                                                  {"MODE", "survival"},
                                                                  {"PVP", "false"},
                                                                  {"HARDCORE", "true"},
                                                                  {"ALLOW_NETHER", "true"},
                                                                  {"ALLOW_FLIGHT", "false"},
                                                                  {"ONLINE_MODE", "true"},
                                                                  {"ENABLE_WHITELIST", "true"},
                                                                  {"ENFORCE_WHITELIST", "true"},
                                                                  {"VIEW_DISTANCE", "10"},
                                                                  {"SPAWN_PROTECTION", "16"},
                                                                  {"OVERRIDE_WHITELIST", "true"},
                                                                  {"WHITELIST", "alice,bob,carol"},
                                                                  {"OPS", ""},
                                                                  {"MODRINTH_PROJECTS", "sodium,lithium"}};
  for (const auto& [name, value] : expected) EXPECT_EQ(envOf(env, name), value) << name;
  EXPECT_EQ(env.front().first, "EULA");

  // A small heap gets no tuning flags; Vanilla cannot load mods; a broken list is ignored.
  const auto small =
      preset("minecraft").buildEnv({{"MC_TYPE", "VANILLA"}, {"MODS", R"([{"slug":"a"}])"}}, {"", "", 1024});
  EXPECT_EQ(envOf(small, "MAX_MEMORY"), "512M");
  EXPECT_EQ(envOf(small, "USE_AIKAR_FLAGS"), "(absent)");
  EXPECT_EQ(envOf(small, "MODRINTH_PROJECTS"), "(absent)");
  // Text that does not parse as JSON costs only the mods variable. The rest of the environment is
  // still built, and the type falls back to Paper because none was given.
  const auto broken = preset("minecraft").buildEnv(p::Values{{"MODS", "[{slug"}}, kLocal);
  EXPECT_EQ(envOf(broken, "MODRINTH_PROJECTS"), "(absent)");
  EXPECT_EQ(envOf(broken, "TYPE"), "PAPER");
}

TEST(CsgoTest, ModesAndEnvironment) {
  struct Case {
    const char* mode;
    int type, gameMode;
    const char* group;
    int players;
  };
  // An unknown mode gets the same values as "competitive". The two deathmatch modes are equal in
  // this table; they differ only in the extra argument checked below.
  const std::vector<Case> cases{{"competitive", 0, 1, "mg_active", 10}, {"wingman", 0, 2, "mg_active", 4},
                                {"casual", 0, 0, "mg_active", 20},      {"ffa-dm", 1, 2, "mg_active", 16},
                                {"team-dm", 1, 2, "mg_active", 16},     {"armsrace", 1, 0, "mg_armsrace", 16},
                                {"bogus", 0, 1, "mg_active", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto mode = p::csgoMode(c.mode);
    EXPECT_EQ(mode.gameType, c.type);
    EXPECT_EQ(mode.gameMode, c.gameMode);
    EXPECT_EQ(mode.mapGroup, c.group);
    EXPECT_EQ(mode.maxPlayers, c.players);
  }
  const auto& csgo = preset("csgo");
  // A blank player count is treated as not set, so the mode's own 16 is used, while " 12 " in the
  // team case is trimmed and overrides it.
  auto ffa =
      csgo.buildEnv({{"CSGO_MODE", "ffa-dm"}, {"CSGO_MAP", "de_nuke"}, {"CSGO_MAXPLAYERS", " "}}, kLocal);
  EXPECT_EQ(envOf(ffa, "SRCDS_MAXPLAYERS"), "16");
  EXPECT_EQ(envOf(ffa, "SRCDS_STARTMAP"), "de_nuke");
  EXPECT_EQ(envOf(ffa, "ADDITIONAL_ARGS"), "+mp_teammates_are_enemies 1");
  // The remote console password is present but empty here, which is not the same as absent: envOf
  // would return "(absent)" for a missing variable.
  EXPECT_EQ(envOf(ffa, "SRCDS_RCONPW"), "");
  EXPECT_EQ(envOf(ffa, "SRCDS_REGION"), "3");
  auto team = csgo.buildEnv({{"CSGO_MODE", "team-dm"}, {"CSGO_MAXPLAYERS", " 12 "}}, kLocal);
  EXPECT_EQ(envOf(team, "SRCDS_MAXPLAYERS"), "12");
  EXPECT_EQ(envOf(team, "SRCDS_TICKRATE"), "128");
  // Only free-for-all makes teammates enemies; for team deathmatch the variable is left out
  // entirely.
  EXPECT_EQ(envOf(team, "ADDITIONAL_ARGS"), "(absent)");
  EXPECT_EQ(fieldOf(csgo, "CSGO_MAP")->options.size(), 15u);

  EXPECT_NE(checkOf("csgo", {{"CSGO_GSLT", ""}}).find("730"), std::string::npos);
  EXPECT_EQ(checkOf("csgo", {{"CSGO_GSLT", "ABC DEF"}}),
            "The token contains whitespace. Copy the complete token without spaces.");
  EXPECT_EQ(checkOf("csgo", {{"CSGO_GSLT", "ABCDEF"}}), "(ok)");
}

TEST(PresetChecksTest, LengthAndFormatRules) {
  struct Case {
    const char* key;
    p::Values values;
    std::string expected;
  };
  const std::string pg = "Use a password of at least 12 characters.";
  const std::string root = "Use a root password of at least 12 characters.";
  // Lengths are counted in characters, not bytes. "äöüß" has four characters but eight bytes in
  // UTF-8, so counting bytes would wrongly let it pass the limit of five. Pairs such as 11 and 12
  // digits for Postgres stand right at the limit, which is inclusive. For a custom image, blank
  // text counts as missing, while a space or semicolon inside the name makes it invalid; a
  // registry path with both tag and digest is accepted.
  const std::vector<Case> cases{
      {"valheim", {{"SERVER_PASS", "abcd"}}, "Valheim needs a password of at least 5 characters."},
      {"valheim", {{"SERVER_PASS", "äöüß"}}, "Valheim needs a password of at least 5 characters."},
      {"valheim", {{"SERVER_PASS", "abcde"}}, "(ok)"},
      {"nextcloud", {{"NC_ADMIN_PASSWORD", "123456789"}}, "Set an admin password of at least 10 characters."},
      {"nextcloud", {{"NC_ADMIN_PASSWORD", "1234567890"}}, "(ok)"},
      {"grafana", {{"GF_ADMIN_PASSWORD", "1234567"}}, "Set an admin password of at least 8 characters."},
      {"grafana", {{"GF_ADMIN_PASSWORD", "pässwörd"}}, "(ok)"},  // 8 characters, 10 bytes
      {"code-server", {{"PASSWORD", "1234567"}}, "Set a password of at least 8 characters."},
      {"postgres", {{"POSTGRES_PASSWORD", "12345678901"}}, pg},
      {"postgres", {{"POSTGRES_PASSWORD", "123456789012"}}, "(ok)"},
      {"redis", {{"REDIS_PASSWORD", "short"}}, pg},
      {"mariadb", {{"MARIADB_ROOT_PASSWORD", "short"}}, root},
      {"mongodb", {{"MONGO_INITDB_ROOT_PASSWORD", "short"}}, root},
      {"mongodb", {{"MONGO_INITDB_ROOT_PASSWORD", "long enough pw"}}, "(ok)"},
      {"custom", {{"IMAGE", "  "}}, "An image is required — e.g. nginx:alpine."},
      {"custom", {{"IMAGE", "nginx alpine"}}, "Enter a valid Docker image reference."},
      {"custom", {{"IMAGE", "nginx;rm"}}, "Enter a valid Docker image reference."},
      {"custom", {{"IMAGE", "ghcr.io/org/app_1:v2@sha256:abc"}}, "(ok)"},
      {"static-site", {}, "(ok)"},
  };
  for (const auto& c : cases) EXPECT_EQ(checkOf(c.key, c.values), c.expected) << c.key;
}

TEST(DiscordBotTest, Checks) {
  const std::string shards = "Shard count must be a whole number between 1 and 512.";
  // Limits are tested from both sides: shard counts 1 and 512 pass while 0 and 513 fail, and ids
  // of 17 and 20 digits pass while 16 and 21 fail. Spaces around the token are trimmed before the
  // check, so " abc.def " is fine and only inner whitespace is an error. Most rows set a single
  // field, which also shows that the missing ones are not required.
  const std::vector<std::pair<p::Values, std::string>> cases{
      {{{"SHARD_COUNT", "0"}}, shards},
      {{{"SHARD_COUNT", "513"}}, shards},
      {{{"SHARD_COUNT", "2.5"}}, shards},
      {{{"SHARD_COUNT", "1"}}, "(ok)"},
      {{{"SHARD_COUNT", "512"}}, "(ok)"},
      {{{"DISCORD_TOKEN", " abc.def "}}, "(ok)"},
      {{{"DISCORD_TOKEN", "abc def"}},
       "The token contains whitespace. Copy the complete token from the Developer Portal."},
      {{{"DISCORD_APPLICATION_ID", "1234567890123456"}},
       "The Application ID should be a 17–20 digit number."},
      {{{"DISCORD_APPLICATION_ID", "12345678901234567"}}, "(ok)"},
      {{{"DISCORD_APPLICATION_ID", "12345678901234567890"}}, "(ok)"},
      {{{"DISCORD_APPLICATION_ID", "123456789012345678901"}},
       "The Application ID should be a 17–20 digit number."},
      {{{"DISCORD_GUILD_ID", "12345678901234567x"}}, "The dev server ID should be a 17–20 digit number."},
      // The token is looked at first.
      {{{"DISCORD_TOKEN", "a b"}, {"SHARD_COUNT", "0"}},
       "The token contains whitespace. Copy the complete token from the Developer Portal."},
  };
  for (const auto& [values, expected] : cases) EXPECT_EQ(checkOf("discord-bot", values), expected);
}

TEST(PresetBuildersTest, RepresentativeTemplates) {
  struct Case {
    const char* key;
    p::Values values;
    p::EnvContext context;
    const char* image;
    std::vector<std::pair<const char*, const char*>> env;  // exact, in order
    std::optional<int> httpPort;
  };
  const p::EnvContext none{"", "", 0};
  // Secrets are passed in for nextcloud, vaultwarden, postgres and valheim but do not appear in
  // the expected variables. As the lists are compared exactly, a builder that copied a password
  // into the plain environment would fail here. The custom rows also differ from the app preset:
  // an out-of-range port gives no HTTP port at all instead of a default.
  const std::vector<Case> cases{
      {"ghost",
       {},
       kLocal,
       "ghost:5-alpine",
       {{"url", "http://127.0.0.1:32000"},
        {"NODE_ENV", "development"},
        {"database__client", "sqlite3"},
        {"database__connection__filename", "/var/lib/ghost/content/data/ghost.db"},
        {"database__useNullAsDefault", "true"}},
       2368},
      {"ghost",
       {},
       none,
       "ghost:5-alpine",
       {{"url", "http://127.0.0.1:2368"},
        {"NODE_ENV", "development"},
        {"database__client", "sqlite3"},
        {"database__connection__filename", "/var/lib/ghost/content/data/ghost.db"},
        {"database__useNullAsDefault", "true"}},
       2368},
      {"n8n",
       {},
       kLocal,
       "n8nio/n8n:latest",
       {{"N8N_HOST", "127.0.0.1"},
        {"N8N_PROTOCOL", "https"},
        {"N8N_PORT", "5678"},
        {"WEBHOOK_URL", "http://127.0.0.1:32000/"},
        {"GENERIC_TIMEZONE", "UTC"}},
       5678},
      {"n8n",
       {},
       none,
       "n8nio/n8n:latest",
       {{"N8N_HOST", "localhost"},
        {"N8N_PROTOCOL", "https"},
        {"N8N_PORT", "5678"},
        {"WEBHOOK_URL", ""},
        {"GENERIC_TIMEZONE", "UTC"}},
       5678},
      {"nextcloud",
       {{"NC_ADMIN_USER", "root"}, {"NC_ADMIN_PASSWORD", "secret-value"}},
       kLocal,
       "nextcloud:apache",
       {{"SQLITE_DATABASE", "nextcloud"},
        {"NEXTCLOUD_ADMIN_USER", "root"},
        {"NEXTCLOUD_TRUSTED_DOMAINS", "127.0.0.1"}},
       80},
      {"gitea",
       {},
       kLocal,
       "gitea/gitea:latest",
       {{"USER_UID", "1000"},
        {"USER_GID", "1000"},
        {"GITEA__database__DB_TYPE", "sqlite3"},
        {"GITEA__server__ROOT_URL", "http://127.0.0.1:32000"},
        {"GITEA__server__DOMAIN", "127.0.0.1"}},
       3000},
      {"vaultwarden",
       {{"ADMIN_TOKEN", "t0ken"}},
       kLocal,
       "vaultwarden/server:latest",
       {{"DOMAIN", "http://127.0.0.1:32000"}, {"SIGNUPS_ALLOWED", "true"}},
       80},
      {"postgres",
       {{"PG_VERSION", "15"}, {"POSTGRES_PASSWORD", "secret-value"}},
       kLocal,
       "postgres:15-alpine",
       {{"POSTGRES_DB", "app"}, {"POSTGRES_USER", "postgres"}, {"PGDATA", "/var/lib/postgresql/data/pgdata"}},
       std::nullopt},
      {"valheim",
       {{"SERVER_PASS", "secret-value"}},
       kLocal,
       "lloesche/valheim-server:latest",
       {{"SERVER_NAME", "Quorvelin Valheim"}, {"WORLD_NAME", "Dedicated"}, {"SERVER_PUBLIC", "false"}},
       std::nullopt},
      {"satisfactory",
       {},
       kLocal,
       "wolveix/satisfactory-server:latest",
       {{"MAXPLAYERS", "4"}, {"PUID", "1000"}, {"PGID", "1000"}, {"STEAMBETA", "false"}},
       std::nullopt},
      {"minecraft-bedrock",
       {{"MC_ALLOW_CHEATS", "on"}},
       kLocal,
       "itzg/minecraft-bedrock-server:latest",
       {{"EULA", "TRUE"},
        {"SERVER_NAME", "Quorvelin server"},
        {"GAMEMODE", "survival"},
        {"DIFFICULTY", "normal"},
        {"LEVEL_NAME", "Bedrock level"},
        {"ALLOW_CHEATS", "true"}},
       std::nullopt},
      {"minecraft-proxy",
       {{"PROXY_TYPE", "VELOCITY"}},
       kLocal,
       "itzg/bungeecord",
       {{"TYPE", "VELOCITY"}},
       std::nullopt},
      {"custom", {{"IMAGE", " nginx:alpine "}, {"HTTP_PORT", "8080"}}, kLocal, "nginx:alpine", {}, 8080},
      {"custom",
       {{"IMAGE", "nginx:alpine"}, {"HTTP_PORT", "99999"}},
       kLocal,
       "nginx:alpine",
       {},
       std::nullopt},
      {"vps", {{"OS", "debian:12"}}, kLocal, "debian:12", {}, std::nullopt},
      {"static-site", {}, kLocal, "nginx:alpine", {}, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto& preset = ::preset(c.key);
    EXPECT_EQ(preset.image(c.values), c.image);
    const auto env = preset.buildEnv(c.values, c.context);
    // Converted to string pairs so that the comparison looks at the text; the table's const char*
    // entries would compare as pointers. Order counts too.
    std::vector<std::pair<std::string, std::string>> expected(c.env.begin(), c.env.end());
    EXPECT_EQ(env, expected);
    EXPECT_EQ(preset.buildHttpPort(c.values), c.httpPort);
  }
  // The command never ends by itself, which keeps the container running. Postgres, on the next
  // line, returns no command, so the image's own one applies.
  EXPECT_EQ(preset("vps").buildCommand({}), (std::vector<std::string>{"sleep", "infinity"}));
  EXPECT_FALSE(preset("postgres").buildCommand({}));
  // A digest in the reference ties the image to fixed content, unlike a tag, which can be moved.
  EXPECT_NE(preset("convex").image({}).find("@sha256:"), std::string::npos);
}

}  // namespace
