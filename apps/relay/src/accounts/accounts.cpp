/*
 * Pairing codes and session tokens are handed out in clear and reach the store only as hashes, so
 * later checks hash what the caller presents. Sign-in passes a shared attempt log and a small pool
 * of hashing permits, then verifies the password on an offloaded worker and records a session. A
 * code from newCode is spent through pair, which names the installation and limits attempts, or
 * through pairByName, which finds the installation by the code; both end in the store's redeem.
 */
#include "accounts/accounts.hpp"

#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "qv/log.hpp"

#include <algorithm>
#include <ctime>

namespace qv::relay {

namespace {

// I, L, O and U are absent: normalizePairingCode turns the first three into digits and refuses U.
// The length must stay 32, since symbols() indexes with five bits.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

std::int64_t now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// symbols(20, 5) gives four groups of five, 23 characters with the dashes.
std::string symbols(std::size_t count, std::size_t group) {
  const auto bytes = crypto::randomBytes(count);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 && i % group == 0) out += '-';
    out += kAlphabet[bytes[i] & 31];  // 256 is a multiple of 32: every symbol is equally likely
  }
  return out;
}

std::string shortId(const std::string& installation) {
  return installation.substr(0, 12);
}

}  // namespace

// A refused attempt is not recorded, so retrying does not prolong the wait. With a limit of 30 in
// 60 seconds, attempt 31 is refused until the oldest is 60 seconds old; an entry exactly one
// window old no longer counts.
bool AttemptLog::admit(const std::string& key, std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(m_);
  auto& times = times_[key];
  while (!times.empty() && times.front() <= at - window_) times.pop_front();
  if (times.size() >= limit_) return false;
  times.push_back(at);
  // Keys that went quiet are dropped, so that the log does not grow with every key ever seen.
  if (times_.size() > 10000)
    std::erase_if(times_, [&](const auto& e) { return e.second.back() <= at - window_; });
  return true;
}

std::string makePairingCode() {
  return symbols(8, 4);
}

// "oil2-3456" becomes "01123456". A ninth symbol, or one outside the alphabet, ends the scan with
// nullopt.
std::optional<std::string> normalizePairingCode(std::string_view typed) {
  std::string out;
  for (char ch : typed) {
    if (ch == '-' || ch == ' ') continue;
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (c == 'O') c = '0';
    if (c == 'I' || c == 'L') c = '1';
    if (kAlphabet.find(c) == std::string_view::npos || out.size() >= 8) return std::nullopt;
    out += c;
  }
  if (out.size() != 8) return std::nullopt;
  return out;
}

bool validAccountName(std::string_view name) {
  if (name.size() < 2 || name.size() > 48) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

Accounts::Accounts(const Store& store) : store_(store) {}

std::string Accounts::addAccount(const std::string& name) const {
  if (!validAccountName(name))
    throw Error("Use 2–48 letters, numbers, dots, dashes or underscores for the username.");
  std::string password = symbols(20, 5);
  if (!store_.addAccount(Account{crypto::uuidV4(), name, crypto::hashPassword(password)})) {
    throw Error("That username is already taken.");
  }
  log::line("accounts", "account " + name + " added");
  return password;
}

Link Accounts::pairByName(const std::string& accountName, const std::string& code) const {
  auto account = store_.accountByName(accountName);
  if (!account) throw Error("No account is named " + accountName + ".");
  auto normal = normalizePairingCode(code);
  auto installation = normal ? store_.installationForCode(crypto::sha256Hex(*normal)) : std::nullopt;
  if (!installation) throw Error("This pairing code has expired or has already been used.");
  auto link = store_.redeem(*installation, crypto::sha256Hex(*normal), account->id);
  if (!link) throw Error("This pairing code has expired or has already been used.");
  log::line("accounts", "installation " + shortId(*installation) + " linked to " + account->name);
  return *link;
}

// Writes dummyHash_ without a lock, so it has to finish before the first login, whose worker reads
// the hash through a pointer.
void Accounts::prepareDummyHash() {
  dummyHash_ = crypto::hashPassword(crypto::randomToken());
}

awaitable<std::optional<std::string>> Accounts::login(std::string name, std::string password) {
  if (name.size() > 48 || password.size() > 256) co_return std::nullopt;
  // The empty key puts all sign-ins into one count, successful ones included. Oversized input was
  // turned away above without using up an attempt.
  if (!logins_.admit("")) throw api::tooManyRequests();
  // Two logins can hold a permit at once; a third gets error 429 instead of waiting. The permit
  // stays in scope while the session is stored, too.
  auto permit = hashing_.tryAcquire();
  if (!permit) throw api::tooManyRequests();
  const Store* store = &store_;
  const std::string* dummy = &dummyHash_;
  auto work1 = [store, dummy, name, password]() -> std::optional<Account> {
    auto found = store->accountByName(name);
    // The test of `found` has to stay after this call: returning before it would skip the hashing
    // for unknown names.
    const bool match = crypto::verifyPassword(found ? found->hash : *dummy, password);
    if (!found || !match) return std::nullopt;
    return found;
  };
  auto account = co_await offload(work1);
  if (!account) co_return std::nullopt;
  std::string token = crypto::randomToken();
  const std::string hash = crypto::sha256Hex(token);
  const std::string id = account->id;
  auto work2 = [store, hash, id] { store->addSession(hash, id, now() + kSessionSeconds); };
  co_await offload(work2);
  log::line("accounts", account->name + " signed in");
  co_return token;
}

std::optional<Account> Accounts::session(const std::string& token) const {
  if (token.size() != 64) return std::nullopt;
  return store_.sessionAccount(crypto::sha256Hex(token));
}

void Accounts::logout(const std::string& token) const {
  if (!token.empty()) store_.deleteSession(crypto::sha256Hex(token));
}

std::string Accounts::csrfToken(const std::string& sessionToken) {
  return crypto::hmacSha256Hex(sessionToken, "quorvelin-relay form");
}

Accounts::Code Accounts::newCode(const std::string& installation) const {
  Code code{makePairingCode(), now() + kCodeSeconds};
  // The dereference relies on makePairingCode yielding exactly eight alphabet symbols. The hash
  // covers the form without the dash, the same form that pair and pairByName hash.
  store_.putCode(installation, crypto::sha256Hex(*normalizePairingCode(code.text)), code.expires);
  log::line("accounts", "pairing code issued for installation " + shortId(installation));
  return code;
}

// Right and wrong codes both count towards the ten attempts per account, whichever installation
// they name.
Link Accounts::pair(const Account& account, const std::string& installation, std::string_view code) {
  if (!pairings_.admit(account.id)) {
    log::line("accounts", "pairing attempts of " + account.name + " limited");
    throw Error("Too many pairing attempts. Try again in a few minutes.", 429);
  }
  const auto normal = normalizePairingCode(code);
  const auto stored = store_.codeHash(installation);
  // The hashes are compared, in constant time, whatever was typed.
  const std::string typed = crypto::sha256Hex(normal.value_or(std::string(code)));
  // Text that does not normalize was hashed as typed; it takes the same path and gets the same
  // message as a wrong code.
  if (!stored || !crypto::constantTimeEqual(*stored, typed)) {
    log::line("accounts", "wrong pairing code for installation " + shortId(installation));
    throw Error("This pairing code is wrong or has expired. Ask the installation for a new one.");
  }
  auto link = store_.redeem(installation, *stored, account.id);
  if (!link) throw Error("This pairing code is wrong or has expired. Ask the installation for a new one.");
  log::line("accounts", "installation " + shortId(installation) + " linked to " + account.name);
  return *link;
}

}  // namespace qv::relay
