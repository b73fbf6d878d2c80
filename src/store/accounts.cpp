/*
 * Runs the SQL for accounts, sessions and invitations on the connection it is given and opens no
 * transaction itself. Functions that change several tables therefore rely on the caller's
 * transaction to be all or nothing. Change counts serve as answers, so a write also reports
 * whether its row existed. Sessions and invitations hold their expiry in Unix seconds and are
 * compared with the database's clock, not the caller's.
 */
#include "store/accounts.hpp"

namespace qv::store {

namespace users {

bool anyExists(db::Connection& c) {
  return c.scalar("SELECT EXISTS(SELECT 1 FROM users)") != 0;
}

std::optional<PasswordRecord> passwordOf(db::Connection& c, std::string_view name) {
  // No collation is named here, so the name column's own collation decides whether letter case
  // matters.
  auto row = c.query("SELECT id,hash FROM users WHERE name=?", name);
  if (!row.step()) return std::nullopt;
  return PasswordRecord{row.text(0), row.text(1)};
}

bool hashUnchanged(db::Connection& c, std::string_view id, std::string_view hash) {
  return c.scalar("SELECT EXISTS(SELECT 1 FROM users WHERE id=? AND hash=?)", id, hash) == 1;
}

bool insert(db::Connection& c, const UserRecord& user, std::string_view hash) {
  // The values are positional and must follow the table's column order: id, name, hash, role. An
  // ignored conflict changes no rows, which gives false.
  return c.run("INSERT OR IGNORE INTO users VALUES(?,?,?,?)", user.id, user.name, hash, user.role) != 0;
}

std::vector<UserRecord> listByName(db::Connection& c) {
  auto row = c.query("SELECT id,name,role FROM users ORDER BY name");
  std::vector<UserRecord> list;
  while (row.step()) list.push_back(UserRecord{row.text(0), row.text(1), row.text(2)});
  return list;
}

bool resetOwnerPassword(db::Connection& c, std::string_view hash) {
  // SQLite counts matched rows even when the value stays the same, so zero means there is no
  // owner.
  if (c.run("UPDATE users SET hash=? WHERE role='owner'", hash) == 0) return false;
  c.run("DELETE FROM sessions WHERE user IN (SELECT id FROM users WHERE role='owner')");
  return true;
}

std::optional<UserRecord> find(db::Connection& c, std::string_view id) {
  auto row = c.query("SELECT id,name,role FROM users WHERE id=?", id);
  if (!row.step()) return std::nullopt;
  return UserRecord{row.text(0), row.text(1), row.text(2)};
}

std::optional<std::int64_t> removeMember(db::Connection& c, std::string_view id, std::string_view heirId) {
  // Checked before anything is written, so an owner's id leaves projects and sessions untouched.
  if (c.scalar("SELECT EXISTS(SELECT 1 FROM users WHERE id=? AND role='member')", id) != 1)
    return std::nullopt;
  // Projects move first, while the account still exists. The count may be 0 for a member without
  // projects, which differs from nullopt.
  const std::int64_t handed = c.run("UPDATE projects SET user=? WHERE user=?", heirId, id);
  c.run("DELETE FROM sessions WHERE user=?", id);
  c.run("DELETE FROM users WHERE id=? AND role='member'", id);
  return handed;
}

bool setMemberPassword(db::Connection& c, std::string_view id, std::string_view hash) {
  // The role condition keeps the owner's password out of reach; sessions end only after a member
  // matched.
  if (c.run("UPDATE users SET hash=? WHERE id=? AND role='member'", hash, id) == 0) return false;
  c.run("DELETE FROM sessions WHERE user=?", id);
  return true;
}

}  // namespace users

namespace sessions {

void deleteExpired(db::Connection& c) {
  // Exact complement of the test in userOf: a session expiring at 1000 is already over when the
  // clock reads 1000.
  c.run("DELETE FROM sessions WHERE expires<=unixepoch()");
}

void insert(db::Connection& c, std::string_view tokenHash, std::string_view userId, std::int64_t expires) {
  c.run("INSERT INTO sessions VALUES(?,?,?)", tokenHash, userId, expires);
}

std::optional<UserRecord> userOf(db::Connection& c, std::string_view tokenHash) {
  // The role comes from the users row at each lookup, so a session carries no copy that could go
  // stale.
  auto row = c.query(
      "SELECT u.id,u.name,u.role FROM users u JOIN sessions s ON s.user=u.id WHERE s.hash=? AND "
      "s.expires>unixepoch()",
      tokenHash);
  if (!row.step()) return std::nullopt;
  return UserRecord{row.text(0), row.text(1), row.text(2)};
}

void remove(db::Connection& c, std::string_view tokenHash) {
  c.run("DELETE FROM sessions WHERE hash=?", tokenHash);
}

}  // namespace sessions

namespace invites {

void insert(db::Connection& c, std::string_view tokenHash, std::int64_t expires) {
  c.run("INSERT INTO invites VALUES(?,?)", tokenHash, expires);
}

bool isOpen(db::Connection& c, std::string_view tokenHash) {
  // Only looks and reserves nothing; the invitation can still be gone by the time redeem runs.
  return c.scalar("SELECT EXISTS(SELECT 1 FROM invites WHERE hash=? AND expires>unixepoch())", tokenHash) ==
         1;
}

bool redeem(db::Connection& c, std::string_view tokenHash) {
  // Check and removal are one statement, so of two callers with the same token only one gets true.
  return c.run("DELETE FROM invites WHERE hash=? AND expires>unixepoch()", tokenHash) == 1;
}

std::vector<InviteRecord> listOpen(db::Connection& c) {
  // The hash breaks ties, keeping the order stable for equal expiry times.
  auto row = c.query("SELECT hash,expires FROM invites WHERE expires>unixepoch() ORDER BY expires,hash");
  std::vector<InviteRecord> list;
  while (row.step()) list.push_back(InviteRecord{row.text(0), row.integer(1)});
  return list;
}

bool revoke(db::Connection& c, std::string_view tokenHash) {
  return redeem(c, tokenHash);
}

}  // namespace invites

}  // namespace qv::store
