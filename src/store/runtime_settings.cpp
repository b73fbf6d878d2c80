/*
 * Moves the runtime setting between its states together with the settings that belong to it. The
 * writers use immediate transactions, so a state they test cannot change before they write the
 * next one; when the test fails they return false without writing.
 */
#include "store/runtime_settings.hpp"

#include "store/database.hpp"

namespace qv::store::runtime_settings {

Progress read(db::Connection& c) {
  // One transaction gives the three reads the same snapshot, so a new config is not paired with an
  // old runtime state.
  db::Transaction tx(c);
  Progress p{getSetting(c, "config"), getSetting(c, "runtime"), getSetting(c, "startup")};
  tx.commit();
  return p;
}

void startInstallation(db::Connection& c, std::string_view config) {
  db::Transaction tx(c, db::Transaction::Mode::Immediate);
  setSetting(c, "config", config);
  setSetting(c, "runtime", "installing");
  tx.commit();
}

void setState(db::Connection& c, std::string_view runtime, std::string_view step) {
  db::Transaction tx(c, db::Transaction::Mode::Immediate);
  setSetting(c, "runtime", runtime);
  setSetting(c, "step", step);
  if (runtime == "ready") {
    // Without a stored config, an earlier reservation stays as it is.
    if (const auto config = getSetting(c, "config")) setSetting(c, "reserved", *config);
  }
  tx.commit();
}

bool recoverFromError(db::Connection& c, std::string_view step) {
  db::Transaction tx(c, db::Transaction::Mode::Immediate);
  // Only a reservation shows that this configuration was ready once; a run that started
  // meanwhile has left "error" and writes its own outcome.
  if (getSetting(c, "runtime") != "error" || !getSetting(c, "reserved")) return false;
  setSetting(c, "runtime", "ready");
  setSetting(c, "step", step);
  tx.commit();
  return true;
}

bool markUnreachable(db::Connection& c, std::string_view step) {
  db::Transaction tx(c, db::Transaction::Mode::Immediate);
  // An unset runtime also compares unequal to "ready", so a fresh database gives false.
  if (getSetting(c, "runtime") != "ready") return false;
  setSetting(c, "runtime", "error");
  setSetting(c, "step", step);
  tx.commit();
  return true;
}

bool markReadyAsResuming(db::Connection& c, std::string_view step) {
  db::Transaction tx(c, db::Transaction::Mode::Immediate);
  if (getSetting(c, "runtime") != "ready") return false;
  // Unlike startInstallation, this leaves config untouched.
  setSetting(c, "runtime", "installing");
  setSetting(c, "step", step);
  tx.commit();
  return true;
}

}  // namespace qv::store::runtime_settings
