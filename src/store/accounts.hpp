// The account tables: users, sessions and invitations. Callers pass the connection of their
// operation (inside their transaction where statements must hold together); tokens arrive
// here already hashed, so no secret ever reaches a statement.
#pragma once

#include "qv/sqlite.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::store {

struct UserRecord {
  std::string id;
  std::string name;
  std::string role;
};

struct InviteRecord {
  std::string hash;  // the token's SHA-256, which also names the invitation to its owner
  std::int64_t expires = 0;
};

struct PasswordRecord {
  std::string id;
  std::string hash;
};

namespace users {

bool anyExists(db::Connection& c);
// The account of that name in any letter case.
std::optional<PasswordRecord> passwordOf(db::Connection& c, std::string_view name);
// False once the account's hash differs from `hash` (a password reset).
bool hashUnchanged(db::Connection& c, std::string_view id, std::string_view hash);
// False, inserting nothing, when the name is taken in any letter case.
bool insert(db::Connection& c, const UserRecord& user, std::string_view hash);
// Every account, ordered by name without regard to case.
std::vector<UserRecord> listByName(db::Connection& c);
// Sets the owner's hash and ends the owner's sessions; false when there is no owner.
bool resetOwnerPassword(db::Connection& c, std::string_view hash);
std::optional<UserRecord> find(db::Connection& c, std::string_view id);
// Inside the caller's transaction: ends the member's sessions, hands their projects to `heirId`
// and deletes the account. Returns the number of projects handed over, nullopt when `id` names
// no member.
std::optional<std::int64_t> removeMember(db::Connection& c, std::string_view id, std::string_view heirId);
// Sets a member's hash and ends their sessions; false when `id` names no member.
bool setMemberPassword(db::Connection& c, std::string_view id, std::string_view hash);

}  // namespace users

namespace sessions {

void deleteExpired(db::Connection& c);
void insert(db::Connection& c, std::string_view tokenHash, std::string_view userId, std::int64_t expires);
// The account of an unexpired session.
std::optional<UserRecord> userOf(db::Connection& c, std::string_view tokenHash);
void remove(db::Connection& c, std::string_view tokenHash);

}  // namespace sessions

namespace invites {

void insert(db::Connection& c, std::string_view tokenHash, std::int64_t expires);
bool isOpen(db::Connection& c, std::string_view tokenHash);
// Deletes an unexpired invitation; false when there was none to redeem.
bool redeem(db::Connection& c, std::string_view tokenHash);
// Unexpired invitations, the soonest to expire first.
std::vector<InviteRecord> listOpen(db::Connection& c);
// Deletes an unexpired invitation so it can no longer be used; false when there was none.
bool revoke(db::Connection& c, std::string_view tokenHash);

}  // namespace invites

}  // namespace qv::store
