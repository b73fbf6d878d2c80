#include "auth/auth.hpp"
#include "main/modes.hpp"
#include "platform/platform.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "store/accounts.hpp"
#include "store/database.hpp"

#include <iostream>

namespace qv {

awaitable<int> runRecover(const cli::Options& options) {
  if (!platform::isElevated()) throw Error("Run recovery in an administrator terminal.");
  const std::string password = platform::readPassword("New owner password: ");
  const std::string repeated = platform::readPassword("Repeat password: ");
  if (password != repeated) throw Error("The passwords differ");
  auth::checkNewPassword(password);
  const std::string hash = co_await offload([&password] { return crypto::hashPassword(password); });

  auto c = store::openDatabase(options.dataDir);
  db::Transaction tx(c);
  if (!store::users::resetOwnerPassword(c, hash)) throw Error("No owner in this installation");
  tx.commit();
  std::cout << "Password changed. Please sign in again.\n" << std::flush;
  co_return 0;
}

}  // namespace qv
