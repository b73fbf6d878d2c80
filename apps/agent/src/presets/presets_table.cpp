/*
 * Builds the list of templates once and answers questions about them by key. Each row of constants
 * becomes a Preset, and the row's fill function then adds the form fields and builders that depend
 * on user input. Callers reach the result through presets or findPreset and use the build methods,
 * which supply a neutral result when a template left a builder unset. The remaining functions
 * compare keys with fixed lists, so a renamed key must be changed there as well as in its row.
 */
#include "presets/preset_util.hpp"

#include <algorithm>
#include <array>

namespace qv::agent::presets {

namespace {

// The constant part of a template. Fields, srv, env, command and validate have no column here, so
// only fill can set them. A row with a null image needs a fill that sets p.image, because calling
// an empty std::function throws std::bad_function_call.
struct Row {
  const char* key;
  const char* name;
  const char* category;
  const char* tagline;
  const char* detail;
  double cpu;
  int memMb;
  const char* volume;
  std::vector<int> tcp;
  std::vector<int> udp;
  const char* image;  // nullptr: built from the values
  int httpPort;       // 0: none, or built from the values
  // May be null when the row alone is enough, as for static-site, which has a fixed image and port
  // and asks for no fields.
  void (*fill)(Preset&);
};

// These names are used both in the rows and in categories(), so a template's category text matches
// its picker entry exactly. Change the text here rather than in either list.
constexpr const char* kGames = "Game servers";
constexpr const char* kWeb = "Web & apps";
constexpr const char* kGit = "Deploy from Git";
constexpr const char* kApps = "Self-hosted apps";
constexpr const char* kData = "Databases";
constexpr const char* kMachines = "Machines";
constexpr const char* kAdvanced = "Advanced";

constexpr const char* kWebDetail = "Node.js · Bun · Python · Go · HTTPS endpoint";

// One row per template, as the picker shows them.
// clang-format off
std::vector<Row> rows() {
  using namespace detail;
  // Values are matched to Row by position, so a new member must be added at the same place in each
  // row. In the valheim row, "2, 4096, "/config", {}, {2456, 2457}" means a CPU limit of 2, 4096
  // MB of memory, the volume path, no TCP ports and two UDP ports. The order of rows is the order
  // of presets().
  return {
    {"minecraft", "Minecraft (Java)", kGames, "Host a shared Minecraft Java world.",
     "Java Edition · join on a port",
     2, 2048, "/data", {25565}, {}, nullptr, 0, fillMinecraftJava},
    {"minecraft-bedrock", "Minecraft (Bedrock)", kGames, "Dedicated hosting for compatible Minecraft Bedrock clients.",
     "Bedrock Edition · UDP 19132",
     2, 1536, "/data", {}, {19132}, "itzg/minecraft-bedrock-server:latest", 0, fillMinecraftBedrock},
    {"minecraft-proxy", "Minecraft Proxy", kGames, "Route players to multiple Minecraft servers through one address.",
     "BungeeCord · Waterfall · Velocity",
     1, 1024, "/server", {25577}, {}, "itzg/bungeecord", 0, fillMinecraftProxy},
    {"valheim", "Valheim", kGames, "Dedicated Valheim hosting for a shared multiplayer world.",
     "UDP 2456–2457",
     2, 4096, "/config", {}, {2456, 2457}, "lloesche/valheim-server:latest", 0, fillValheim},
    {"factorio", "Factorio", kGames, "Dedicated multiplayer hosting for Factorio factories.",
     "UDP 34197",
     2, 2048, "/factorio", {}, {34197}, "factoriotools/factorio:stable", 0, fillFactorio},
    {"palworld", "Palworld", kGames, "Dedicated Palworld hosting with persistent world data.",
     "UDP 8211 · 8 GB default memory",
     4, 8192, "/palworld", {}, {8211}, "thijsvanloef/palworld-server-docker:latest", 0, fillPalworld},
    {"satisfactory", "Satisfactory", kGames, "Dedicated Satisfactory hosting with shared save files.",
     "TCP and UDP · 8 GB default memory",
     4, 8192, "/config", {7777, 8888}, {7777}, "wolveix/satisfactory-server:latest", 0, fillSatisfactory},
    {"csgo", "CS:GO", kGames, "Legacy CS:GO hosting with configurable game modes.",
     "Legacy CS:GO · 128 tick · UDP 27015 · needs 40 GB+ disk",
     2, 4096, "/home/steam/csgo-dedicated", {}, {27015}, "cm2network/csgo:latest", 0, fillCsgo},
    {"static-site", "Static website", kWeb, "Host built HTML, CSS, JavaScript and assets.",
     "ZIP or GitHub deployment · HTTPS endpoint",
     0.5, 256, "/usr/share/nginx/html", {}, {}, "nginx:alpine", 80, nullptr},
    {"app", "App / script", kWeb, "Run applications with Node.js, Bun, Python or Go.",
     kWebDetail,
     1, 512, "/data", {}, {}, nullptr, 0, fillAppRuntime},
    {"discord-bot", "Discord bot", kWeb, "Run a Discord bot with encrypted token storage and process restarts.",
     "JS · TS · Python · no ports needed · auto-restart",
     1, 512, "/data", {}, {}, nullptr, 0, fillDiscordBot},
    {"github-public", "Public GitHub repo", kGit,
     "Deploy a public GitHub repository. Configure a webhook for updates on push.",
     kWebDetail,
     1, 512, "/data", {}, {}, nullptr, 0, fillAppRuntime},
    {"github-private", "Private GitHub repo", kGit, "Deploy a private repository using your connected GitHub account.",
     "GitHub account connection · deployment webhooks",
     1, 512, "/data", {}, {}, nullptr, 0, fillAppRuntime},
    {"ghost", "Ghost", kApps, "A publishing platform for blogs and newsletters.",
     "Publishing · SQLite · HTTPS endpoint",
     1, 1024, "/var/lib/ghost/content", {}, {}, "ghost:5-alpine", 2368, fillGhost},
    {"uptime-kuma", "Uptime Kuma", kApps, "Monitor websites and services with Uptime Kuma.",
     "Monitoring · HTTPS endpoint",
     0.5, 512, "/app/data", {}, {}, "louislam/uptime-kuma:1", 3001, nullptr},
    {"vaultwarden", "Vaultwarden", kApps, "Host a Bitwarden-compatible Vaultwarden instance.",
     "Password management · SQLite · HTTPS endpoint",
     0.5, 512, "/data", {}, {}, "vaultwarden/server:latest", 80, fillVaultwarden},
    {"gitea", "Gitea", kApps, "Git repository hosting and project collaboration.",
     "Git hosting · SQLite · HTTPS endpoint",
     1, 1024, "/data", {}, {}, "gitea/gitea:latest", 3000, fillGitea},
    {"n8n", "n8n", kApps, "Create and manage workflow automations with n8n.",
     "Workflow automation · SQLite · HTTPS endpoint",
     1, 1024, "/home/node/.n8n", {}, {}, "n8nio/n8n:latest", 5678, fillN8n},
    {"nextcloud", "Nextcloud", kApps, "File synchronization, sharing and optional collaboration apps.",
     "File hosting · SQLite · HTTPS endpoint",
     2, 2048, "/var/www/html", {}, {}, "nextcloud:apache", 80, fillNextcloud},
    {"grafana", "Grafana", kApps, "Create dashboards from metrics and application data.",
     "Dashboards · HTTPS endpoint",
     1, 1024, "/var/lib/grafana", {}, {}, "grafana/grafana-oss:latest", 3000, fillGrafana},
    {"code-server", "code-server", kApps, "A browser-based development environment powered by code-server.",
     "IDE · gets a domain",
     2, 2048, "/home/coder", {}, {}, "codercom/code-server:latest", 8080, fillCodeServer},
    {"jellyfin", "Jellyfin", kApps, "Organize and stream your media library with Jellyfin.",
     "Media server · HTTPS endpoint",
     2, 2048, "/config", {}, {}, "jellyfin/jellyfin:latest", 8096, nullptr},
    {"filebrowser", "File Browser", kApps, "Upload, organize and share files through a web interface.",
     "Legacy application · upstream maintenance has ended",
     0.5, 256, "/srv", {}, {}, "filebrowser/filebrowser:latest", 80, nullptr},
    {"postgres", "PostgreSQL", kData, "A separate PostgreSQL instance with persistent storage.",
     "Versions 15–17 · port 5432",
     1, 1024, "/var/lib/postgresql/data", {5432}, {}, nullptr, 0, fillPostgres},
    {"redis", "Redis", kData, "An in-memory key-value store.",
     "Redis 7 · port 6379",
     0.5, 512, "/data", {6379}, {}, "redis:7-alpine", 0, fillRedis},
    {"mariadb", "MariaDB", kData, "A relational database compatible with many MySQL applications.",
     "MariaDB 11 · port 3306",
     1, 1024, "/var/lib/mysql", {3306}, {}, "mariadb:11", 0, fillMariadb},
    {"mongodb", "MongoDB", kData, "A MongoDB instance for document-based application data.",
     "MongoDB 7 · port 27017",
     1, 1024, "/data/db", {27017}, {}, "mongo:7", 0, fillMongodb},
    {"convex", "Convex", kData, "A self-hosted Convex backend for data, functions and subscriptions.",
     "Database and functions · HTTPS endpoint",
     1, 2048, "/convex/data", {}, {}, nullptr, 3210, fillConvex},
    {"vps", "Ubuntu machine", kMachines, "A Linux container with browser terminal access.",
     "Ubuntu · Debian · Alpine",
     1, 1024, "/data", {}, {}, nullptr, 0, fillVps},
    {"custom", "Custom container", kAdvanced, "Run a public Docker image with custom settings.",
     "Bring your own image",
     1, 1024, "/data", {}, {}, nullptr, 0, fillCustom},
  };
}
// clang-format on

Preset fromRow(const Row& row) {
  Preset p;
  p.key = row.key;
  p.name = row.name;
  p.category = row.category;
  p.tagline = row.tagline;
  p.detail = row.detail;
  p.cpuLimit = row.cpu;
  p.memLimitMb = row.memMb;
  p.volumePath = row.volume;
  p.tcpPorts = row.tcp;
  p.udpPorts = row.udp;
  // The closure owns a copy of the image name and ignores the form values, so callers can call
  // p.image the same way for fixed and computed images.
  if (row.image) p.image = [image = std::string(row.image)](const Values&) { return image; };
  // A port of 0 leaves httpPort empty, and buildHttpPort then reports no port unless fill sets
  // one. The app row relies on this: its port comes from the form.
  if (row.httpPort) p.httpPort = [port = row.httpPort](const Values&) -> std::optional<int> { return port; };
  // Runs last so that fill can replace anything taken from the row; run earlier, its image or port
  // could be overwritten by the constants. One function may serve several rows, as fillAppRuntime
  // does for app, github-public and github-private.
  if (row.fill) row.fill(p);
  return p;
}

std::vector<Preset> buildTable() {
  std::vector<Preset> table;
  // The vector returned by rows() lives until the loop ends, and fromRow copies what it needs, so
  // no Preset refers back to a Row.
  for (const auto& row : rows()) table.push_back(fromRow(row));
  return table;
}

bool oneOf(std::string_view key, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

}  // namespace

Env Preset::buildEnv(const Values& values, const EnvContext& context) const {
  // The check is needed because calling an empty std::function throws. The methods below guard
  // their builders for the same reason.
  return env ? env(values, context) : Env{};
}

std::optional<std::vector<std::string>> Preset::buildCommand(const Values& values) const {
  // nullopt means the image's own command should run, which differs from a builder that returns an
  // empty list.
  if (!command) return std::nullopt;
  return command(values);
}

std::optional<int> Preset::buildHttpPort(const Values& values) const {
  return httpPort ? httpPort(values) : std::nullopt;
}

std::optional<std::string> Preset::check(const Values& values) const {
  // A template without a validator accepts any values, since nullopt stands for no problem found.
  return validate ? validate(values) : std::nullopt;
}

const std::vector<Category>& categories() {
  static const std::vector<Category> list{
      {kGames, "Multiplayer server templates with dashboard controls."},
      {kWeb, "Static websites and application runtimes."},
      {kGit, "Deployment from public or private GitHub repositories."},
      {kApps, "Templates for popular open-source applications."},
      {kData, "Database instances with authentication and persistent storage."},
      {kMachines, "Linux containers with browser terminal access."},
      {kAdvanced, "Public Docker images with configurable environment and networking."},
  };
  return list;
}

const std::vector<Preset>& presets() {
  // Built on the first call; C++ guarantees that threads arriving at the same time wait for that
  // one initialisation. The table is const and never rebuilt, so pointers into it stay valid while
  // the program runs.
  static const std::vector<Preset> table = buildTable();
  return table;
}

const Preset* findPreset(std::string_view key) {
  // Keys are compared exactly, including case, and with duplicate keys the first row would win. An
  // unknown key gives nullptr, which callers must check before use.
  for (const auto& p : presets()) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

bool isX8664(std::string_view arch) {
  // The same architecture goes by two names: uname reports x86_64, while Docker uses amd64. The
  // comparison is case-sensitive.
  return arch == "x86_64" || arch == "amd64";
}

bool isCompatible(std::string_view key, std::string_view arch) {
  if (isX8664(arch)) return true;
  // Reached for any other architecture name, including an empty one. On "aarch64", "csgo" gives
  // false and "redis" gives true. A key that is in no row also gives true, so this does not prove
  // that a template exists. A new template with x86-64 images only must be added here.
  return !oneOf(key, {"csgo", "valheim", "palworld", "satisfactory", "factorio", "minecraft-bedrock"});
}

bool isGitPreset(std::string_view key) {
  return oneOf(key, {"github-public", "github-private"});
}

bool isOwnerOnly(std::string_view key) {
  return key == "csgo";
}

bool isFilledByUpload(std::string_view key) {
  // Includes both keys of isGitPreset, so a new Git template has to be added to both lists.
  return oneOf(key, {"static-site", "app", "discord-bot", "github-public", "github-private"});
}

std::string credentialName(std::string_view fieldKey) {
  // Lists only the fields whose form key differs from the variable name the image reads.
  // GF_ADMIN_PASSWORD becomes GF_SECURITY_ADMIN_PASSWORD, while DISCORD_TOKEN is not listed and
  // comes back unchanged. The array size is fixed, so a fifth entry needs the 4 raised as well.
  static const std::array<std::pair<std::string_view, std::string_view>, 4> renamed{{
      {"CSGO_GSLT", "SRCDS_TOKEN"},
      {"CSGO_PASSWORD", "SRCDS_PW"},
      {"NC_ADMIN_PASSWORD", "NEXTCLOUD_ADMIN_PASSWORD"},
      {"GF_ADMIN_PASSWORD", "GF_SECURITY_ADMIN_PASSWORD"},
  }};
  for (const auto& [from, to] : renamed) {
    if (from == fieldKey) return std::string(to);
  }
  return std::string(fieldKey);
}

}  // namespace qv::agent::presets
