#include "auth/auth.hpp"
#include "main/modes.hpp"
#include "platform/platform.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "qv/text.hpp"
#include "store/accounts.hpp"
#include "store/database.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace qv {

namespace {

// Run through sudo without a directory of its own, recovery aims at the invoking user's
// installation rather than root's.
std::filesystem::path recoveryDataDir(const cli::Options& options) {
  if (options.dataDirGiven || std::getenv("QUORVELIN_LOCAL_DATA")) return options.dataDir;
  return platform::invokingUserDataDir().value_or(options.dataDir);
}

}  // namespace

awaitable<int> runRecover(const cli::Options& options) {
  if (!platform::isElevated()) throw Error("Run recovery in an administrator terminal.");
  const std::filesystem::path dataDir = recoveryDataDir(options);
  // Checked before the prompts, and so that opening never leaves an empty database behind.
  std::error_code ec;
  if (!std::filesystem::exists(dataDir / "local.sqlite3", ec))
    throw Error("No Quorvelin installation in " + text::pathUtf8(dataDir) +
                ". Give its data directory with --data-dir.");
  const std::string password = platform::readPassword("New owner password: ");
  const std::string repeated = platform::readPassword("Repeat password: ");
  if (password != repeated) throw Error("The passwords differ");
  auth::checkNewPassword(password);
  const std::string hash = co_await offload([&password] { return crypto::hashPassword(password); });

  auto c = store::openDatabase(dataDir);
  db::Transaction tx(c);
  if (!store::users::resetOwnerPassword(c, hash)) throw Error("No owner in this installation");
  tx.commit();
  std::cout << "Password changed. Please sign in again.\n" << std::flush;
  co_return 0;
}

}  // namespace qv
