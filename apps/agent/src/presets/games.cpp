/*
 * Describes the game server templates other than Minecraft. Each fill function receives a Preset
 * and sets its form fields and the function that turns stored values into container variables;
 * some also set a validation that returns a message to refuse the input. The CS:GO parts are split
 * into helpers because its game mode selects several server settings at once, which csgoMode looks
 * up for csgoEnv. Values that a form asks for but that do not appear in an environment list, such
 * as passwords, have to reach the container another way.
 */
#include "presets/preset_util.hpp"

namespace qv::agent::presets {

namespace {

using namespace detail;

// The default start map in csgoFields and the fallback in csgoEnv must be one of these, because
// storeValues refuses a value that is not offered. The order here is the order of the choices.
const char* const kCsgoMaps[] = {"de_dust2",   "de_mirage", "de_inferno",   "de_nuke",   "de_overpass",
                                 "de_vertigo", "de_train",  "de_ancient",   "de_anubis", "cs_office",
                                 "cs_italy",   "de_lake",   "de_shortnuke", "ar_shoots", "ar_baggage"};

std::vector<Option> csgoMapOptions() {
  std::vector<Option> options;
  for (const char* map : kCsgoMaps) options.push_back({map, map});
  return options;
}

std::vector<Field> csgoFields() {
  return {
      text("CSGO_HOSTNAME", "Server name").def("Quorvelin CS:GO").locked(),
      select("CSGO_MODE", "Game mode")
          .options({{"competitive", "Competitive"},
                    {"wingman", "Wingman"},
                    {"casual", "Casual"},
                    {"ffa-dm", "Deathmatch (free for all)"},
                    {"team-dm", "Team deathmatch"},
                    {"armsrace", "Arms race"}})
          .def("competitive"),
      select("CSGO_MAP", "Start map").options(csgoMapOptions()).def("de_dust2"),
      number("CSGO_MAXPLAYERS", "Maximum players").help("Leave empty to use the game mode's usual limit."),
      password("CSGO_GSLT", "Steam game server login token").required().group("Steam"),
      password("CSGO_PASSWORD", "Join password").advanced().group("Access"),
      select("CSGO_TICKRATE", "Tick rate")
          .options({{"128", "128"}, {"64", "64"}})
          .def("128")
          .group("Performance"),
  };
}

// Resolves the mode first, since type, mode number, map group and player limit all follow from it.
// The login token and join password are deliberately absent from the returned list.
Env csgoEnv(const Values& v, const EnvContext&) {
  const std::string modeKey = valueOr(v, "CSGO_MODE", "competitive");
  const CsgoMode mode = csgoMode(modeKey);
  auto maxPlayers = trim(get(v, "CSGO_MAXPLAYERS"));
  Env env{{"SRCDS_HOSTNAME", valueOr(v, "CSGO_HOSTNAME", "Quorvelin CS:GO")},
          {"SRCDS_GAMETYPE", std::to_string(mode.gameType)},
          {"SRCDS_GAMEMODE", std::to_string(mode.gameMode)},
          {"SRCDS_MAPGROUP", mode.mapGroup},
          {"SRCDS_STARTMAP", valueOr(v, "CSGO_MAP", "de_dust2")},
          {"SRCDS_MAXPLAYERS", maxPlayers.empty() ? std::to_string(mode.maxPlayers) : maxPlayers},
          {"SRCDS_TICKRATE", valueOr(v, "CSGO_TICKRATE", "128")},
          // Remote console stays off: the dashboard console is the only way in.
          {"SRCDS_RCONPW", ""},
          {"SRCDS_REGION", "3"}};
  // Both deathmatch modes share one csgoMode result, so this argument is what makes "ffa-dm" a
  // free for all.
  if (modeKey == "ffa-dm") env.emplace_back("ADDITIONAL_ARGS", "+mp_teammates_are_enemies 1");
  return env;
}

// Returns the message to show, or nullopt when the token is acceptable. Within resolve,
// storeValues has already refused a blank required token with its general message, so the longer
// text here serves callers that come by another way.
std::optional<std::string> csgoCheck(const Values& v) {
  auto token = get(v, "CSGO_GSLT");
  if (trim(token).empty()) {
    return "A Steam game server login token for app 730 is required. Create one at "
           "https://steamcommunity.com/dev/managegameservers.";
  }
  // Tests the token as typed, not the trimmed copy, so a line break picked up at the end while
  // copying is refused too.
  if (hasWhitespace(token)) return "The token contains whitespace. Copy the complete token without spaces.";
  return std::nullopt;
}

}  // namespace

CsgoMode csgoMode(std::string_view mode) {
  if (mode == "wingman") return {0, 2, "mg_active", 4};
  if (mode == "casual") return {0, 0, "mg_active", 20};
  if (mode == "ffa-dm" || mode == "team-dm") return {1, 2, "mg_active", 16};
  if (mode == "armsrace") return {1, 0, "mg_armsrace", 16};
  // Competitive, and also the result for a name not matched above, so the function never fails.
  return {0, 1, "mg_active", 10};
}

namespace detail {

void fillValheim(Preset& p) {
  p.fields = {
      text("SERVER_NAME", "Server name").def("Quorvelin Valheim"),
      text("WORLD_NAME", "World name").def("Dedicated"),
      password("SERVER_PASS", "Server password").required().help("At least 5 characters."),
  };
  // The fallbacks repeat the field defaults above, so the two must be changed together.
  // SERVER_PASS is left out of the list, although validate below insists on its length.
  p.env = [](const Values& v, const EnvContext&) {
    return Env{{"SERVER_NAME", valueOr(v, "SERVER_NAME", "Quorvelin Valheim")},
               {"WORLD_NAME", valueOr(v, "WORLD_NAME", "Dedicated")},
               {"SERVER_PUBLIC", "false"}};
  };
  p.validate = [](const Values& v) {
    return minLength(v, "SERVER_PASS", 5, "Valheim needs a password of at least 5 characters.");
  };
}

void fillFactorio(Preset& p) {
  p.fields = {text("SAVE_NAME", "Save name").def("quorvelin")};
  p.env = [](const Values& v, const EnvContext&) {
    return Env{{"SAVE_NAME", valueOr(v, "SAVE_NAME", "quorvelin")}};
  };
}

void fillPalworld(Preset& p) {
  p.fields = {
      text("SERVER_NAME", "Server name").def("Quorvelin Palworld"),
      password("SERVER_PASSWORD", "Server password"),
      number("PLAYERS", "Maximum players").def("16"),
  };
  // The port is fixed, so it must agree with the ports declared for this preset. The server
  // password is not among these variables.
  p.env = [](const Values& v, const EnvContext&) {
    return Env{{"PUID", "1000"},           {"PGID", "1000"},
               {"PORT", "8211"},           {"PLAYERS", valueOr(v, "PLAYERS", "16")},
               {"MULTITHREADING", "true"}, {"SERVER_NAME", valueOr(v, "SERVER_NAME", "Quorvelin Palworld")}};
  };
}

void fillSatisfactory(Preset& p) {
  p.fields = {number("MAXPLAYERS", "Maximum players").def("4")};
  p.env = [](const Values& v, const EnvContext&) {
    return Env{{"MAXPLAYERS", valueOr(v, "MAXPLAYERS", "4")},
               {"PUID", "1000"},
               {"PGID", "1000"},
               {"STEAMBETA", "false"}};
  };
}

// The fields, the environment and the check read the same CSGO_ keys; renaming one means changing
// it in each of the three.
void fillCsgo(Preset& p) {
  p.fields = csgoFields();
  p.env = csgoEnv;
  p.validate = csgoCheck;
}

}  // namespace detail

}  // namespace qv::agent::presets
