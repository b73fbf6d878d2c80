// Account holders of the relay: accounts the operator adds, sign-in with rate limits and
// sessions, and the pairing codes that link an installation to an account.
#pragma once

#include "qv/async.hpp"
#include "store/store.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qv::relay {

// At most `limit` admitted attempts per key in any `window`.
class AttemptLog {
 public:
  AttemptLog(std::size_t limit, std::chrono::seconds window) : limit_(limit), window_(window) {}
  bool admit(const std::string& key,
             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::size_t limit_;
  std::chrono::seconds window_;
  std::mutex m_;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> times_;
};

// "ABCD-EFGH": eight symbols of Crockford's base 32 (40 bits).
std::string makePairingCode();
// The code as typed (any case, hyphens and spaces, O for 0, I and L for 1) in its stored form;
// nullopt when it cannot be a code.
std::optional<std::string> normalizePairingCode(std::string_view typed);

bool validAccountName(std::string_view name);

inline constexpr std::int64_t kSessionSeconds = 12 * 3600;
inline constexpr std::int64_t kCodeSeconds = 600;

class Accounts {
 public:
  explicit Accounts(const Store& store);

  // The operator's command: a new account with a generated password, which is returned.
  std::string addAccount(const std::string& name) const;
  // The operator's command: links the installation that asked for `code` to the account.
  Link pairByName(const std::string& accountName, const std::string& code) const;

  // Made once before serving, so that an unknown name costs as much as a wrong password.
  void prepareDummyHash();
  // A session token, or nullopt for a wrong name or password. Error 429 when rate-limited.
  awaitable<std::optional<std::string>> login(std::string name, std::string password);
  // Blocking: the session's account.
  std::optional<Account> session(const std::string& token) const;
  void logout(const std::string& token) const;
  // The form token that a session's pages carry.
  static std::string csrfToken(const std::string& sessionToken);

  struct Code {
    std::string text;
    std::int64_t expires = 0;
  };
  // Blocking: a fresh code for the installation (the previous one stops working).
  Code newCode(const std::string& installation) const;
  // Blocking: the signed-in account enters a code on the installation's page. Error with the
  // page's message when refused.
  Link pair(const Account& account, const std::string& installation, std::string_view code);

 private:
  const Store& store_;
  std::string dummyHash_;
  AttemptLog logins_{30, std::chrono::seconds(60)};
  AttemptLog pairings_{10, std::chrono::seconds(600)};
  Permits hashing_{2};
};

}  // namespace qv::relay
