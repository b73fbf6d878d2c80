/*
 * Runs the relay's account, session, pairing, link and port records as short SQL statements
 * against one SQLite file. The init method has to succeed on a new data directory before the
 * others are used, because it alone creates the tables. Hashes are stored and compared as given;
 * nothing here computes them. Pairing runs from putCode through installationForCode to redeem,
 * which trades the code for a link, and unlink later removes that link with its ports. Reads of
 * sessions and codes test the expiry themselves, so an expired row counts as absent even while it
 * is still stored.
 */
#include "store/store.hpp"

#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "qv/sqlite.hpp"

#include <sys/stat.h>

namespace qv::relay {

namespace {

// Inserts below give values by position, so the column order here is part of their contract. IF
// NOT EXISTS makes the script repeatable, but a column changed here does not reach a table that
// already exists. Ports are unique per protocol: 4000 can be held once for tcp and once for udp.
constexpr std::string_view kSchema = R"(
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS accounts(id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  hash TEXT NOT NULL, created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(hash TEXT PRIMARY KEY,
  account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS codes(installation TEXT PRIMARY KEY, hash TEXT NOT NULL UNIQUE,
  expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS links(installation TEXT PRIMARY KEY,
  account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, connection TEXT NOT NULL UNIQUE,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS ports(installation TEXT NOT NULL, slot INTEGER NOT NULL,
  protocol TEXT NOT NULL, port INTEGER NOT NULL, PRIMARY KEY(installation, slot, protocol),
  UNIQUE(port, protocol));
)";

// readLink reads these columns by index, so their order must match the fields of Link. Callers
// append their own WHERE, starting with a space.
constexpr std::string_view kLinkColumns =
    "SELECT l.installation,l.account,a.name,l.connection FROM links l JOIN accounts a ON a.id=l.account";

// Needs a statement whose step() has just returned true.
Link readLink(db::Statement& s) {
  return Link{s.text(0), s.text(1), s.text(2), s.text(3)};
}

// One step is enough, since both callers look up by a unique column. Their queries must select id,
// name and hash in this order.
std::optional<Account> oneAccount(db::Statement s) {
  if (!s.step()) return std::nullopt;
  return Account{s.text(0), s.text(1), s.text(2)};
}

}  // namespace

Store::Store(std::filesystem::path dataDir) : dir_(std::move(dataDir)) {}

void Store::init() const {
  std::error_code ec;
  // A directory that already exists sets no error here, so a restart passes.
  std::filesystem::create_directories(dir_, ec);
  if (ec) throw Error("Could not create the data directory " + dir_.string() + ": " + ec.message());
  ::chmod(dir_.c_str(), 0700);
  auto c = db::Connection::open(file());
  c.exec(kSchema);
  // These two deletes only clear out old rows; lookups would ignore them anyway.
  c.run("DELETE FROM sessions WHERE expires<=unixepoch()");
  c.run("DELETE FROM codes WHERE expires<=unixepoch()");
}

bool Store::addAccount(const Account& a) const {
  auto c = db::Connection::open(file());
  // A conflict is skipped and changes no row, so a count of 1 means the account was added. With
  // "Ana" stored, adding "ana" gives false.
  return c.run("INSERT OR IGNORE INTO accounts VALUES(?,?,?,unixepoch())", a.id, a.name, a.hash) == 1;
}

std::optional<Account> Store::accountByName(const std::string& name) const {
  auto c = db::Connection::open(file());
  // The column's NOCASE collation applies to this comparison too, so "ANA" finds "Ana" and the
  // name comes back as it was registered.
  return oneAccount(c.query("SELECT id,name,hash FROM accounts WHERE name=?", name));
}

void Store::addSession(const std::string& tokenHash, const std::string& accountId,
                       std::int64_t expires) const {
  auto c = db::Connection::open(file());
  db::Transaction t(c, db::Transaction::Mode::Immediate);
  c.run("DELETE FROM sessions WHERE expires<=unixepoch()");
  c.run("INSERT INTO sessions VALUES(?,?,?)", tokenHash, accountId, expires);
  t.commit();
}

std::optional<Account> Store::sessionAccount(const std::string& tokenHash) const {
  auto c = db::Connection::open(file());
  // A session with expires 1000 is valid at 999 and gone at 1000, matching the <= used by the
  // deletes.
  return oneAccount(
      c.query("SELECT a.id,a.name,a.hash FROM accounts a JOIN sessions s ON s.account=a.id "
              "WHERE s.hash=? AND s.expires>unixepoch()",
              tokenHash));
}

void Store::deleteSession(const std::string& tokenHash) const {
  auto c = db::Connection::open(file());
  c.run("DELETE FROM sessions WHERE hash=?", tokenHash);
}

void Store::putCode(const std::string& installation, const std::string& codeHash,
                    std::int64_t expires) const {
  auto c = db::Connection::open(file());
  db::Transaction t(c, db::Transaction::Mode::Immediate);
  // Clears whatever could collide with the insert: the installation's earlier code by primary key,
  // and another installation's row with the same hash by the UNIQUE constraint.
  c.run("DELETE FROM codes WHERE expires<=unixepoch() OR installation=? OR hash=?", installation, codeHash);
  c.run("INSERT INTO codes VALUES(?,?,?)", installation, codeHash, expires);
  t.commit();
}

std::optional<std::string> Store::codeHash(const std::string& installation) const {
  auto c = db::Connection::open(file());
  auto s = c.query("SELECT hash FROM codes WHERE installation=? AND expires>unixepoch()", installation);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

std::optional<std::string> Store::installationForCode(const std::string& codeHash) const {
  auto c = db::Connection::open(file());
  auto s = c.query("SELECT installation FROM codes WHERE hash=? AND expires>unixepoch()", codeHash);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

std::optional<Link> Store::redeem(const std::string& installation, const std::string& codeHash,
                                  const std::string& accountId) const {
  auto c = db::Connection::open(file());
  db::Transaction t(c, db::Transaction::Mode::Immediate);
  // The delete is both the check and the consumption, so two requests with the same code cannot
  // both get a count of 1. A wrong or expired code removes nothing.
  if (c.run("DELETE FROM codes WHERE installation=? AND hash=? AND expires>unixepoch()", installation,
            codeHash) != 1) {
    return std::nullopt;
  }
  const std::string connection = crypto::uuidV4();
  // Replaces an existing link, so pairing again moves the installation to the new account and
  // identifier. Its rows in ports are untouched and keep their numbers.
  c.run("INSERT OR REPLACE INTO links VALUES(?,?,?,unixepoch())", installation, accountId, connection);
  // Read back through the join because the account's name is not among the arguments; it must
  // happen before the commit, so that a missing row stops the pairing.
  auto s = c.query(std::string(kLinkColumns) + " WHERE l.installation=?", installation);
  if (!s.step()) throw Error("The link was not stored.");
  Link link = readLink(s);
  t.commit();
  return link;
}

std::optional<Link> Store::link(const std::string& installation) const {
  auto c = db::Connection::open(file());
  auto s = c.query(std::string(kLinkColumns) + " WHERE l.installation=?", installation);
  if (!s.step()) return std::nullopt;
  return readLink(s);
}

std::vector<Link> Store::links() const {
  auto c = db::Connection::open(file());
  std::vector<Link> out;
  for (auto s = c.query(kLinkColumns); s.step();) out.push_back(readLink(s));
  return out;
}

std::vector<Link> Store::linksOf(const std::string& accountId) const {
  auto c = db::Connection::open(file());
  std::vector<Link> out;
  for (auto s = c.query(std::string(kLinkColumns) + " WHERE l.account=? ORDER BY l.created", accountId);
       s.step();)
    out.push_back(readLink(s));
  return out;
}

bool Store::unlink(const std::string& installation) const {
  auto c = db::Connection::open(file());
  // One transaction keeps the link and its ports from being removed separately. The result counts
  // only the link; ports are deleted even if there was none.
  db::Transaction t(c, db::Transaction::Mode::Immediate);
  const int removed = c.run("DELETE FROM links WHERE installation=?", installation);
  c.run("DELETE FROM ports WHERE installation=?", installation);
  t.commit();
  return removed == 1;
}

std::vector<PortRow> Store::ports() const {
  auto c = db::Connection::open(file());
  std::vector<PortRow> out;
  for (auto s = c.query("SELECT installation,slot,protocol,port FROM ports"); s.step();) {
    out.push_back(
        PortRow{s.text(0), static_cast<int>(s.integer(1)), s.text(2), static_cast<int>(s.integer(3))});
  }
  return out;
}

bool Store::addPort(const PortRow& row) const {
  auto c = db::Connection::open(file());
  // False also when the slot already has a port for this protocol: after slot 1 tcp gets 4000,
  // adding 4001 for it is ignored.
  return c.run("INSERT OR IGNORE INTO ports VALUES(?,?,?,?)", row.installation, row.slot, row.protocol,
               row.port) == 1;
}

int Store::dropPortsOutside(int first, int last) const {
  auto c = db::Connection::open(file());
  // Both bounds are kept: for 4000 to 4010, ports 3999 and 4011 go. Returns how many rows were
  // deleted.
  return c.run("DELETE FROM ports WHERE port<? OR port>?", first, last);
}

}  // namespace qv::relay
