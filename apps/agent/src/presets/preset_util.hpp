// Helpers shared by the template definitions; not part of the module's interface.
#pragma once

#include "presets/presets.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::agent::presets::detail {

// The stored value, or "" when the key is absent.
std::string_view get(const Values& values, std::string_view key);
// The stored value, or the fallback when it is absent or empty.
std::string valueOr(const Values& values, std::string_view key, std::string_view fallback);
std::string trim(std::string_view text);
bool hasWhitespace(std::string_view text);
// Code points, so a password's length matches what the user typed.
std::size_t charCount(std::string_view text);
bool allDigits(std::string_view text);
// A whole decimal integer in [low, high].
std::optional<int> parseIntIn(std::string_view text, int low, int high);
// "on" and "off" decide; anything else takes the fallback.
bool switchOn(const Values& values, std::string_view key, bool fallback);
// Quoted for a POSIX shell word.
std::string shellQuote(std::string_view text);

// Builds a field with chained setters.
class F {
 public:
  F(std::string key, std::string label, std::string type);
  F& def(std::string value);
  F& required();
  F& advanced();
  F& group(std::string name);
  F& createOnly();
  F& locked();
  F& secret();
  F& help(std::string text);
  F& placeholder(std::string text);
  F& options(std::vector<Option> options);
  // Options whose labels are their values.
  F& choices(std::initializer_list<const char*> values);
  operator Field() const { return field_; }

 private:
  Field field_;
};

F text(std::string key, std::string label);
F number(std::string key, std::string label);
F textarea(std::string key, std::string label);
F checkbox(std::string key, std::string label, const char* initial);
F select(std::string key, std::string label);
// Every password is a secret: it never lands in plain settings.
F password(std::string key, std::string label);

std::optional<std::string> minLength(const Values& values, std::string_view key, std::size_t min,
                                     const char* message);

// Each adds a template's fields and builders to its table row, in table order.
void fillMinecraftJava(Preset& p);
void fillMinecraftBedrock(Preset& p);
void fillMinecraftProxy(Preset& p);
void fillValheim(Preset& p);
void fillFactorio(Preset& p);
void fillPalworld(Preset& p);
void fillSatisfactory(Preset& p);
void fillCsgo(Preset& p);
void fillAppRuntime(Preset& p);
void fillDiscordBot(Preset& p);
void fillVaultwarden(Preset& p);
void fillGhost(Preset& p);
void fillGitea(Preset& p);
void fillN8n(Preset& p);
void fillNextcloud(Preset& p);
void fillGrafana(Preset& p);
void fillCodeServer(Preset& p);
void fillPostgres(Preset& p);
void fillRedis(Preset& p);
void fillMariadb(Preset& p);
void fillMongodb(Preset& p);
void fillConvex(Preset& p);
void fillVps(Preset& p);
void fillCustom(Preset& p);

}  // namespace qv::agent::presets::detail
