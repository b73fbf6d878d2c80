/*
 * Describes the Minecraft templates: Java server, Bedrock server and proxy. For Java, the chosen
 * version and server type are parsed to select a container image with a suitable Java release, and
 * the memory limit is turned into a heap size. The fill functions install these helpers in a
 * Preset as fields, image, environment and validation. They share the MC_ keys, so a key in a form
 * and its reader in an environment builder must change together. The release list feeds the
 * version choices, while the image choice works on the parsed numbers and needs no entry there.
 */
#include "presets/preset_util.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>

namespace qv::agent::presets {

namespace {

using namespace detail;
namespace json = boost::json;

// A parsed version number. A missing patch counts as 0, so "1.21" and "1.21.0" compare alike in
// javaFor. "1.21.4-pre1" keeps its numbers but is not plain.
struct McVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  bool plain = false;  // nothing follows the numbers
};

// Reads a run of digits; false when there is none or it overflows.
bool readNumber(std::string_view& text, int& out) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  // The upper bound keeps the result well inside int. On failure neither text nor out is changed;
  // on success text is moved past the digits, so the next read starts at the separator.
  auto value = parseIntIn(text.substr(0, n), 0, 1'000'000);
  if (!value) return false;
  out = *value;
  text.remove_prefix(n);
  return true;
}

// major.minor with an optional .patch, followed by the end or "-".
std::optional<McVersion> parseVersion(std::string_view text) {
  McVersion v;
  // Words such as "LATEST" stop here because they do not begin with a digit, and a weekly snapshot
  // such as "24w14a" because 'w' follows the number instead of a dot.
  if (!readNumber(text, v.major) || text.empty() || text.front() != '.') return std::nullopt;
  text.remove_prefix(1);
  if (!readNumber(text, v.minor)) return std::nullopt;
  if (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
    if (!readNumber(text, v.patch)) return std::nullopt;
  }
  // Only a "-" suffix is tolerated, so "1.20.5-rc1" parses as 1.20.5 while "1.20x" gives nullopt.
  if (!text.empty() && text.front() != '-') return std::nullopt;
  v.plain = text.empty();
  return v;
}

// Chooses the Java release for the image. Paper has its own thresholds, so 1.20.4 gives 21 for
// "PAPER" but 17 for the other types. The tests run from old to new and each relies on the earlier
// ones having returned, so their order matters. A major number other than 1, as in "26.1", gives
// 25.
int javaFor(const McVersion& v, std::string_view type) {
  if (v.major != 1) return 25;
  if (type == "PAPER") {
    if (v.minor < 12) return 8;
    if (v.minor < 16 || (v.minor == 16 && v.patch < 5)) return 11;
    if (v.minor == 16) return 16;
    if (v.minor <= 19) return 17;
    return 21;
  }
  if (v.minor < 17) return 8;
  if (v.minor == 17) return 16;
  if ((v.minor == 20 && v.patch >= 5) || v.minor > 20) return 21;
  return 17;
}

// Line breaks and commas separate names.
std::string nameList(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // The "<=" lets an empty last piece be visited; once end has reached the size, start becomes
  // size + 1 and the loop stops. "a, b\r\nc" splits into "a", " b", "" and "c" and yields "a,b,c",
  // the empty piece between the two line-break characters being dropped.
  while (start <= text.size()) {
    auto end = text.find_first_of(",\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    auto name = trim(text.substr(start, end - start));
    if (!name.empty()) {
      if (!out.empty()) out += ",";
      out += name;
    }
    start = end + 1;
  }
  return out;
}

// Takes a JSON array of objects and joins their "slug" strings with commas, so
// [{"slug":"a"},{"slug":"b"}] gives "a,b". Text that does not parse gives an empty result and
// unusable entries are skipped, so a bad list never stops the server from being configured.
std::string modrinthSlugs(std::string_view mods) {
  boost::system::error_code ec;
  auto parsed = json::parse(mods, ec);
  if (ec || !parsed.is_array()) return "";
  std::string out;
  for (const auto& entry : parsed.as_array()) {
    const auto* obj = entry.if_object();
    const auto* slug = obj ? obj->if_contains("slug") : nullptr;
    if (!slug || !slug->is_string() || slug->as_string().empty()) continue;
    if (!out.empty()) out += ",";
    out += std::string_view(slug->as_string());
  }
  return out;
}

// Stored checkboxes hold "on" or "off", but the container variables are written as "true" or
// "false".
const char* flag(bool on) {
  return on ? "true" : "false";
}

// Builds the container variables from the stored values. Start and maximum heap are the same, so
// the heap does not grow while the server runs. The fallbacks repeat the defaults in javaFields
// and must follow them when they change.
Env javaEnv(const Values& v, const EnvContext& context) {
  const int heap = jvmHeapMb(context.memLimitMb);
  const std::string type = valueOr(v, "MC_TYPE", "PAPER");
  Env env{{"EULA", "TRUE"},
          {"INIT_MEMORY", std::to_string(heap) + "M"},
          {"MAX_MEMORY", std::to_string(heap) + "M"}};
  // The heap reaches 1024 at a memory limit of 1536 MB, since 512 are held back there; at 1535 MB
  // the variable is left out.
  if (heap >= 1024) env.emplace_back("USE_AIKAR_FLAGS", "true");
  env.insert(env.end(), {{"TYPE", type},
                         {"VERSION", valueOr(v, "MC_VERSION", "LATEST")},
                         {"MOTD", valueOr(v, "MC_MOTD", "A Quorvelin server")},
                         {"MAX_PLAYERS", valueOr(v, "MC_MAX_PLAYERS", "20")},
                         {"DIFFICULTY", valueOr(v, "MC_DIFFICULTY", "normal")},
                         {"MODE", valueOr(v, "MC_GAMEMODE", "survival")},
                         {"PVP", flag(switchOn(v, "MC_PVP", true))},
                         {"HARDCORE", flag(switchOn(v, "MC_HARDCORE", false))},
                         {"ALLOW_NETHER", flag(switchOn(v, "MC_ALLOW_NETHER", true))},
                         {"ALLOW_FLIGHT", flag(switchOn(v, "MC_ALLOW_FLIGHT", false))},
                         {"ENABLE_COMMAND_BLOCK", flag(switchOn(v, "MC_COMMAND_BLOCK", false))},
                         {"ONLINE_MODE", flag(switchOn(v, "MC_ONLINE_MODE", true))},
                         {"ENABLE_WHITELIST", flag(switchOn(v, "MC_ENABLE_WHITELIST", false))},
                         // One switch both turns the list on and enforces it on players already online.
                         {"ENFORCE_WHITELIST", flag(switchOn(v, "MC_ENABLE_WHITELIST", false))},
                         {"VIEW_DISTANCE", valueOr(v, "MC_VIEW_DISTANCE", "10")},
                         {"SPAWN_PROTECTION", valueOr(v, "MC_SPAWN_PROTECTION", "16")},
                         {"OVERRIDE_WHITELIST", "true"},
                         {"WHITELIST", nameList(get(v, "MC_WHITELIST"))},
                         {"OPS", nameList(get(v, "MC_OPS"))}});
  // A vanilla server loads no mods, so the list is ignored for it. For other types the variable is
  // added only if at least one slug was found.
  if (type != "VANILLA") {
    auto slugs = modrinthSlugs(get(v, "MODS"));
    if (!slugs.empty()) env.emplace_back("MODRINTH_PROJECTS", slugs);
  }
  return env;
}

// The Java and Bedrock environments set EULA to TRUE without looking at MC_EULA, so the user's
// consent is enforced only by this check. It takes both the stored form "on" and a raw "true".
std::optional<std::string> eulaCheck(const Values& v) {
  auto eula = get(v, "MC_EULA");
  if (eula == "on" || eula == "true") return std::nullopt;
  return "You must accept the Minecraft EULA to run a server.";
}

std::optional<std::string> javaCheck(const Values& v) {
  const std::string type = valueOr(v, "MC_TYPE", "PAPER");
  auto version = get(v, "MC_VERSION");
  // Vanilla and Fabric may use any version text. Other types need a plain release number or
  // "LATEST", so "SNAPSHOT" and "1.21.5-rc1" are refused for "PAPER". The EULA is looked at last,
  // so a version problem is reported first.
  if (type != "VANILLA" && type != "FABRIC" && !version.empty() && version != "LATEST") {
    auto parsed = parseVersion(version);
    if (!parsed || !parsed->plain)
      return "Choose Vanilla or a compatible Fabric build for this experimental version.";
  }
  return eulaCheck(v);
}

std::vector<Option> versionOptions() {
  std::vector<Option> options{{"LATEST", "Latest release"}, {"SNAPSHOT", "Latest snapshot"}};
  for (const auto& release : minecraftReleases()) options.push_back({release, release});
  return options;
}

// Passes no default, so a form that leaves the box alone is stored as "off" and eulaCheck refuses
// it.
Field eulaField() {
  return checkbox("MC_EULA", "I accept the Minecraft EULA", nullptr)
      .createOnly()
      .help("Required by Mojang before the server starts: https://aka.ms/MinecraftEULA");
}

// Shared by the Java and Bedrock forms. It returns the builder F rather than a finished Field so
// that javaFields can still add a group to it.
F difficultyField() {
  return select("MC_DIFFICULTY", "Difficulty").choices({"peaceful", "easy", "normal", "hard"}).def("normal");
}

std::vector<Field> javaFields() {
  // These two wrappers mark a field as advanced and put it in a group. The fields left unwrapped,
  // among them type, version and the EULA, are not marked so.
  auto gameplay = [](F f) { return Field(f.advanced().group("Gameplay")); };
  auto players = [](F f) { return Field(f.advanced().group("Players")); };
  return {
      select("MC_TYPE", "Server type")
          .options({{"VANILLA", "Vanilla"},
                    {"PAPER", "Paper"},
                    {"SPIGOT", "Spigot"},
                    {"FABRIC", "Fabric"},
                    {"FORGE", "Forge"}})
          .def("PAPER"),
      F("MC_VERSION", "Minecraft version", "version").options(versionOptions()).def("LATEST"),
      text("MC_MOTD", "Message of the day").def("A Quorvelin server"),
      number("MC_MAX_PLAYERS", "Maximum players").def("20"),
      gameplay(difficultyField()),
      gameplay(select("MC_GAMEMODE", "Game mode")
                   .choices({"survival", "creative", "adventure", "spectator"})
                   .def("survival")),
      gameplay(checkbox("MC_PVP", "Player versus player", "on")),
      gameplay(checkbox("MC_HARDCORE", "Hardcore", "off")),
      gameplay(checkbox("MC_ALLOW_NETHER", "Allow the Nether", "on")),
      gameplay(checkbox("MC_ALLOW_FLIGHT", "Allow flight", "off")),
      gameplay(checkbox("MC_COMMAND_BLOCK", "Command blocks", "off")),
      gameplay(number("MC_VIEW_DISTANCE", "View distance").def("10")),
      gameplay(number("MC_SPAWN_PROTECTION", "Spawn protection radius").def("16")),
      players(checkbox("MC_ONLINE_MODE", "Online mode (verify accounts)", "on")),
      players(checkbox("MC_ENABLE_WHITELIST", "Only allow whitelisted players", "off")),
      players(textarea("MC_WHITELIST", "Whitelist").help("One player name per line.")),
      players(textarea("MC_OPS", "Operators").help("One player name per line.")),
      eulaField(),
  };
}

// major.minor followed by patches top..1 and the bare major.minor.
void addRange(std::vector<std::string>& out, const std::string& majorMinor, int topPatch, int lowPatch = 1) {
  for (int patch = topPatch; patch >= lowPatch; --patch)
    out.push_back(majorMinor + "." + std::to_string(patch));
  // The bare number stands for patch 0, so it belongs only to ranges that reach down to 1.
  // ("1.12", 2) adds 1.12.2, 1.12.1 and 1.12, while ("1.7", 10, 4) stops at 1.7.4 and adds no bare
  // "1.7".
  if (lowPatch <= 1) out.push_back(majorMinor);
}

// Listed from newest to oldest, which is also the order of the choices after the two "latest"
// entries. A new release goes at the front or raises the top patch of its range.
std::vector<std::string> buildReleases() {
  std::vector<std::string> out{"26.3", "26.2", "26.1.2", "26.1.1", "26.1"};
  addRange(out, "1.21", 11);
  addRange(out, "1.20", 6);
  addRange(out, "1.19", 4);
  addRange(out, "1.18", 2);
  addRange(out, "1.17", 1);
  addRange(out, "1.16", 5);
  addRange(out, "1.15", 2);
  addRange(out, "1.14", 4);
  addRange(out, "1.13", 2);
  addRange(out, "1.12", 2);
  addRange(out, "1.11", 2);
  addRange(out, "1.10", 2);
  addRange(out, "1.9", 4);
  addRange(out, "1.8", 9);
  addRange(out, "1.7", 10, 4);
  out.insert(out.end(), {"1.7.2", "1.6.4", "1.6.2", "1.6.1", "1.5.2", "1.5.1", "1.4.7", "1.4.6", "1.4.5",
                         "1.4.4", "1.4.2", "1.3.2", "1.3.1", "1.2.5"});
  return out;
}

}  // namespace

bool isJavaMinecraftImage(std::string_view image) {
  // A prefix test, so any tag matches, for example "itzg/minecraft-server:java21".
  return image.starts_with("itzg/minecraft-server");
}

// An empty version, "LATEST" and "SNAPSHOT" do not parse and get the "latest" tag. "1.16.5" with
// an empty type counts as Paper and gives the tag "java16".
std::string minecraftImage(std::string_view version, std::string_view type) {
  auto parsed = parseVersion(version.empty() ? std::string_view("LATEST") : version);
  if (!parsed) return "itzg/minecraft-server:latest";
  return "itzg/minecraft-server:java" + std::to_string(javaFor(*parsed, type.empty() ? "PAPER" : type));
}

// Leaves room beside the heap for the rest of the process: a fifth of the limit, but at least 512
// MB. A limit of 4096 holds back 819 and gives 3277; 2048 holds back 512 and gives 1536. A limit
// of zero or less is treated as 1024, and the result is never below 512.
int jvmHeapMb(int memLimitMb) {
  const int memory = memLimitMb > 0 ? memLimitMb : 1024;
  const int overhead = std::max(512, static_cast<int>(std::lround(memory * 0.2)));
  return std::max(512, memory - overhead);
}

const std::vector<std::string>& minecraftReleases() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid and later calls cost nothing.
  static const std::vector<std::string> releases = buildReleases();
  return releases;
}

namespace detail {

void fillMinecraftJava(Preset& p) {
  p.srv = Srv{"_minecraft", "_tcp"};
  p.fields = javaFields();
  // The image depends on the stored values, so changing the version or type can change the Java
  // release as well.
  p.image = [](const Values& v) { return minecraftImage(get(v, "MC_VERSION"), get(v, "MC_TYPE")); };
  p.env = javaEnv;
  p.validate = javaCheck;
}

void fillMinecraftBedrock(Preset& p) {
  p.fields = {
      select("MC_GAMEMODE", "Game mode").choices({"survival", "creative", "adventure"}).def("survival"),
      difficultyField(),
      text("MC_LEVEL_NAME", "World name").def("Bedrock level"),
      checkbox("MC_ALLOW_CHEATS", "Allow cheats", "off"),
      eulaField(),
  };
  p.env = [](const Values& v, const EnvContext&) {
    return Env{{"EULA", "TRUE"},
               {"SERVER_NAME", "Quorvelin server"},
               {"GAMEMODE", valueOr(v, "MC_GAMEMODE", "survival")},
               {"DIFFICULTY", valueOr(v, "MC_DIFFICULTY", "normal")},
               {"LEVEL_NAME", valueOr(v, "MC_LEVEL_NAME", "Bedrock level")},
               {"ALLOW_CHEATS", get(v, "MC_ALLOW_CHEATS") == "on" ? "true" : "false"}};
  };
  p.validate = eulaCheck;
}

// Unlike the two servers, the proxy form has no EULA field, and no validation is set for it.
void fillMinecraftProxy(Preset& p) {
  p.srv = Srv{"_minecraft", "_tcp"};
  p.fields = {
      select("PROXY_TYPE", "Proxy software")
          .options({{"BUNGEECORD", "BungeeCord"}, {"WATERFALL", "Waterfall"}, {"VELOCITY", "Velocity"}})
          .def("BUNGEECORD")};
  p.env = [](const Values& v, const EnvContext&) {
    return Env{{"TYPE", valueOr(v, "PROXY_TYPE", "BUNGEECORD")}};
  };
}

}  // namespace detail

}  // namespace qv::agent::presets
