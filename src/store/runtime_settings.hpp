// The settings through which runtime provisioning reports its progress and outcome, each change
// written in one transaction so the dashboard never sees half of it.
#pragma once

#include "qv/sqlite.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qv::store::runtime_settings {

struct Progress {
  std::optional<std::string> config;
  std::optional<std::string> runtime;
  std::optional<std::string> startup;
};

Progress read(db::Connection& c);

// config = the configuration's JSON, runtime = "installing".
void startInstallation(db::Connection& c, std::string_view config);

// runtime and step together; "ready" also makes the configuration the reservation (`reserved`),
// whose memory, disk and location no later installation may change.
void setState(db::Connection& c, std::string_view runtime, std::string_view step);

// An "error" of a runtime that had been ready before becomes "ready" with the given step;
// returns whether it did.
bool recoverFromError(db::Connection& c, std::string_view step);

// A "ready" runtime becomes "error" with the given step; returns whether it did.
bool markUnreachable(db::Connection& c, std::string_view step);

// A ready runtime becomes "installing" with the given step; returns whether it was ready.
bool markReadyAsResuming(db::Connection& c, std::string_view step);

}  // namespace qv::store::runtime_settings
