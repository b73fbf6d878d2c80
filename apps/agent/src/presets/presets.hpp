// The deployment templates: what a user can run, the form each one asks for, and the builders
// that turn a filled-in form into the image, environment, command and HTTP port of a project.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::agent::presets {

// Field values after resolution (checkboxes already "on"/"off").
using Values = std::map<std::string, std::string, std::less<>>;
// Environment in the order the builder produced it.
using Env = std::vector<std::pair<std::string, std::string>>;

struct EnvContext {
  std::string publicHost;
  std::string publicUrl;
  int memLimitMb = 0;
};

struct Option {
  std::string value;
  std::string label;
};

struct Field {
  std::string key;
  std::string label;
  std::string type;  // text, textarea, select, checkbox, number, password, version
  std::vector<Option> options;
  std::string placeholder;
  std::string help;
  std::optional<std::string> defaultValue;
  std::string group;  // empty means "General"
  bool required = false;
  bool advanced = false;
  bool createOnly = false;
  bool lockedAfterCreate = false;
  bool secret = false;
};

struct Srv {
  std::string service;
  std::string proto;
};

struct Preset {
  std::string key;
  std::string name;
  std::string category;
  std::string tagline;
  std::string detail;
  double cpuLimit = 1;
  int memLimitMb = 512;
  std::string volumePath = "/data";
  std::vector<Field> fields;
  std::vector<int> tcpPorts;
  std::vector<int> udpPorts;
  std::optional<Srv> srv;
  std::function<std::string(const Values&)> image;
  std::function<Env(const Values&, const EnvContext&)> env;           // empty: no environment
  std::function<std::vector<std::string>(const Values&)> command;     // empty: the image's own
  std::function<std::optional<int>(const Values&)> httpPort;          // empty: no HTTP port
  std::function<std::optional<std::string>(const Values&)> validate;  // first problem, if any

  Env buildEnv(const Values& values, const EnvContext& context) const;
  std::optional<std::vector<std::string>> buildCommand(const Values& values) const;
  std::optional<int> buildHttpPort(const Values& values) const;
  std::optional<std::string> check(const Values& values) const;
};

struct Category {
  std::string name;
  std::string description;
};

// Picker order.
const std::vector<Category>& categories();
// All templates in picker order.
const std::vector<Preset>& presets();
const Preset* findPreset(std::string_view key);

bool isX8664(std::string_view arch);
// Some game servers ship x86-64 images only.
bool isCompatible(std::string_view key, std::string_view arch);
bool isGitPreset(std::string_view key);
bool isOwnerOnly(std::string_view key);
// Templates whose content arrives by upload or from a repository.
bool isFilledByUpload(std::string_view key);

// Name under which a secret field's value reaches the workload.
std::string credentialName(std::string_view fieldKey);

// Java Minecraft servers are the ones with an RCON console.
bool isJavaMinecraftImage(std::string_view image);
std::string minecraftImage(std::string_view version, std::string_view type);
int jvmHeapMb(int memLimitMb);
// Offered versions, newest first.
const std::vector<std::string>& minecraftReleases();

struct CsgoMode {
  int gameType;
  int gameMode;
  std::string mapGroup;
  int maxPlayers;
};
// Unknown modes play as competitive.
CsgoMode csgoMode(std::string_view mode);

}  // namespace qv::agent::presets
