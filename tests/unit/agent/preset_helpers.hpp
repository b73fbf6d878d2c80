// Lookups shared by the template tests.
#pragma once

#include "presets/presets.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::agent::presets::testing {

inline const Preset& preset(std::string_view key) {
  const auto* found = findPreset(key);
  if (!found) throw std::runtime_error("no preset " + std::string(key));
  return *found;
}

// The value of `name` in `env`, or "(absent)".
inline std::string envOf(const Env& env, std::string_view name) {
  for (const auto& [k, v] : env) {
    if (k == name) return v;
  }
  return "(absent)";
}

}  // namespace qv::agent::presets::testing
