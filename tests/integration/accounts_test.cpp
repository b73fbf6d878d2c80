// Accounts, sessions and invitations against a running controller.
#include "harness.hpp"

#include "qv/crypto.hpp"
#include "qv/sqlite.hpp"

#include <gtest/gtest.h>

#include <future>

namespace qv::test {
namespace {

namespace json = boost::json;
const std::string kPassword = "correct horse battery";
const std::string kUnauthorised = "Please sign in with your local username and password.";

// The same body serves sign-up and login; `token` carries the setup key or an invitation and stays
// empty for a login.
json::object credential(const std::string& name, const std::string& password, const std::string& token = "") {
  return {{"username", name}, {"password", password}, {"token", token}};
}

TEST(Accounts, OwnerCreationNeedsTheSetupKeyFromThisMachine) {
  Controller c;
  // Read up front, because the file is gone once the owner exists.
  const std::string key = readFile(c.dir() / "setup.key");
  const std::string edgeKey = readFile(c.dir() / "edge.key");

  EXPECT_EQ(c.get("/api/overview").json(), json::parse(R"({"claimed":false})"));
  // Each row gets one thing wrong: the key, a request marked as coming through the edge, a name of
  // 1 or 49 characters or with a space, a password of 5 or 257 bytes.
  const struct {
    json::object body;
    Headers headers;
    unsigned status;
    std::string error;
  } refusals[] = {
      {credential("owner", kPassword, std::string(64, '0')),
       {},
       403,
       "You do not have access to this operation."},
      {credential("owner", kPassword, key),
       {{"X-Quorvelin-Edge", edgeKey}, {"X-Quorvelin-Authority", "dash.example.com"}},
       403,
       "You do not have access to this operation."},
      {credential("o", kPassword, key),
       {},
       400,
       "Use 2–48 letters, numbers, dots, dashes or underscores for the username."},
      {credential(std::string(49, 'a'), kPassword, key),
       {},
       400,
       "Use 2–48 letters, numbers, dots, dashes or underscores for the username."},
      {credential("own er", kPassword, key),
       {},
       400,
       "Use 2–48 letters, numbers, dots, dashes or underscores for the username."},
      {credential("owner", "short", key), {}, 400, "Use a password between 12 and 256 bytes."},
      {credential("owner", std::string(257, 'p'), key), {}, 400, "Use a password between 12 and 256 bytes."},
  };
  for (const auto& r : refusals) {
    const Reply reply = c.postJson("/api/account", r.body, r.headers);
    EXPECT_EQ(reply.status, r.status) << reply.body;
    EXPECT_EQ(reply.error(), r.error);
  }
  // Seven refusals later the key file is still there, so a mistyped form does not use up the
  // setup.
  EXPECT_TRUE(fs::exists(c.dir() / "setup.key"));

  const std::string token = c.createOwner("Owner", kPassword);
  EXPECT_FALSE(fs::exists(c.dir() / "setup.key"));
  const auto overview = c.get("/api/overview", bearer(token)).json().as_object();
  EXPECT_EQ(overview.at("claimed"), true);
  EXPECT_EQ(overview.at("user"), json::parse(R"({"name":"Owner","owner":true})"));
  EXPECT_EQ(overview.at("runtime"), "new");
  EXPECT_EQ(overview.at("step"), nullptr);
  EXPECT_EQ(overview.at("config"), nullptr);
  EXPECT_EQ(overview.at("machine").at("os"), "linux");
  EXPECT_EQ(overview.at("machine").at("data").as_string(), c.dir().string());

  // without an invitation a second account is an invitation request
  const Reply again = c.postJson("/api/account", credential("second", kPassword, key));
  // The spent setup key now counts as an invalid invitation and gives 400, where a wrong key
  // before the claim gave 403.
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.error(), "This invitation has expired or has already been used.");
}

TEST(Accounts, LoginSessionsAndLogout) {
  Controller c;
  const std::string owner = c.createOwner("owner", kPassword);

  // Names match regardless of case: the account was created as "owner".
  const Reply capitals = c.postJson("/api/login", credential("OWNER", kPassword));
  ASSERT_EQ(capitals.status, 200u) << capitals.body;
  const std::string token = std::string(capitals.json().at("token").as_string());
  EXPECT_EQ(token.size(), 64u);

  // A wrong password, an unknown name and over-long input get one status and one text, so the
  // reply does not tell which names exist.
  for (const auto& wrong :
       {credential("owner", "wrong password!"), credential("nobody", kPassword),
        credential(std::string(49, 'a'), kPassword), credential("owner", std::string(257, 'x'))}) {
    const Reply reply = c.postJson("/api/login", wrong);
    EXPECT_EQ(reply.status, 401u);
    EXPECT_EQ(reply.error(), kUnauthorised);
  }

  // sessions are stored as hashes only
  auto db = db::Connection::open(c.dir() / "local.sqlite3");
  // Opens the running controller's own database file, so this sees what was really written.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sessions WHERE hash=?", crypto::sha256Hex(token)), 1);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sessions WHERE hash=?", token), 0);

  // The scheme is case-sensitive, exactly one space follows it, and the token must match in full:
  // 65 characters fail though the first 64 are valid.
  const struct {
    std::string header;
    unsigned status;
  } headers[] = {{"Bearer " + token, 200},
                 {"bearer " + token, 401},
                 {"Bearer  " + token, 401},
                 {"Bearer " + token + "0", 401},
                 {"Bearer " + std::string(64, '0'), 401}};
  for (const auto& h : headers)
    EXPECT_EQ(c.get("/api/overview", {{"Authorization", h.header}}).status, h.status) << h.header;

  EXPECT_EQ(c.postJson("/api/logout", json::object{}, bearer(token)).body, "{}");
  EXPECT_EQ(c.get("/api/overview", bearer(token)).status, 401u);
  EXPECT_EQ(c.postJson("/api/logout", json::object{}).body, "{}");
  // The token from owner creation is a second session of the same account; logout ended just the
  // one it was sent with.
  EXPECT_EQ(c.get("/api/overview", bearer(owner)).status, 200u);

  // an expired session is refused at once
  db.run("UPDATE sessions SET expires=unixepoch()-1 WHERE hash=?", crypto::sha256Hex(owner));
  // The row was moved to one second past its expiry by hand; the refusal shows that a token
  // accepted moments ago is checked against it again.
  const Reply expired = c.get("/api/overview", bearer(owner));
  EXPECT_EQ(expired.status, 401u);
  EXPECT_EQ(expired.error(), kUnauthorised);
}

TEST(Accounts, InvitationsWorkOnceAndMembersSeeLess) {
  Controller c;
  const std::string owner = c.createOwner("owner", kPassword);
  const std::string invite = c.invite(owner);

  // a taken name keeps the invitation valid
  const Reply taken = c.postJson("/api/account", credential("OWNER", kPassword, invite));
  EXPECT_EQ(taken.status, 400u);
  // "OWNER" collides with "owner" because names ignore case. The race below reuses this
  // invitation, so its one winner also proves that the invitation survived.
  EXPECT_EQ(taken.error(), "That username is already taken.");

  // two redemptions of one invitation at once: exactly one wins
  auto redeem = [&](const std::string& name) {
    return c.postJson("/api/account", credential(name, kPassword, invite)).status;
  };
  // launch::async forces two threads; a deferred call would run inside get(), one after the other,
  // and there would be no race.
  auto a = std::async(std::launch::async, redeem, "alice");
  auto b = std::async(std::launch::async, redeem, "bob");
  const unsigned first = a.get(), second = b.get();
  EXPECT_EQ((first == 200) + (second == 200), 1) << first << " " << second;
  for (unsigned status : {first, second})
    EXPECT_TRUE(status == 200 || status == 400 || status == 403 || status == 429) << status;

  const std::string member = c.join(c.invite(owner), "carol", kPassword);
  const auto overview = c.get("/api/overview", bearer(member)).json().as_object();
  EXPECT_EQ(overview.at("user"), json::parse(R"({"name":"carol","owner":false})"));
  EXPECT_FALSE(overview.contains("machine"));
  EXPECT_FALSE(overview.contains("config"));
  EXPECT_EQ(c.postJson("/api/invite", json::object{}, bearer(member)).status, 403u);
  EXPECT_EQ(c.get("/api/members", bearer(member)).status, 403u);
  // No session at all gives 401, while a session without the owner's role gives 403.
  EXPECT_EQ(c.get("/api/members").status, 401u);

  const auto members = c.get("/api/members", bearer(owner)).json().as_array();
  std::vector<std::string> names;
  for (const auto& m : members) names.emplace_back(m.at("name").as_string());
  // The owner, carol and whichever of alice and bob won. Either winner sorts before carol, so the
  // name at index 0 is left unchecked.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[1], "carol");
  EXPECT_EQ(names[2], "owner");
  EXPECT_EQ(members[2].at("role"), "owner");
}

TEST(Accounts, LoginAttemptsAreLimitedForTheWholeInstallation) {
  Controller c;
  c.createOwner("owner", kPassword);
  // over-long names are refused before they count
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(c.postJson("/api/login", credential(std::string(49, 'n'), kPassword)).status, 401u);
  // Thirty failures are let through, i from 0 to 29. Had the five long names counted, the 31st
  // attempt would come at i = 25 and answer 429.
  for (int i = 0; i < 30; ++i) {
    const unsigned status = c.postJson("/api/login", credential("nobody", "wrong password")).status;
    EXPECT_EQ(status, 401u) << i;
  }
  // Another name with the right password is refused too, so the count is shared between names
  // rather than kept per account.
  const Reply limited = c.postJson("/api/login", credential("owner", kPassword));
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.error(), "Too many requests. Try again in a minute.");
}

TEST(Accounts, AThirdConcurrentHashIsRefusedNotQueued) {
  Controller c;
  c.createOwner("owner", kPassword);
  std::vector<std::future<unsigned>> logins;
  // All six logins start before any result is awaited, so they can overlap. Six stay well below
  // the 30 attempts allowed, so a 429 here comes from the hashing limit.
  for (int i = 0; i < 6; ++i)
    logins.push_back(std::async(
        std::launch::async, [&] { return c.postJson("/api/login", credential("owner", kPassword)).status; }));
  int ok = 0, refused = 0;
  for (auto& login : logins) {
    const unsigned status = login.get();
    ok += status == 200;
    refused += status == 429;
  }
  // How many overlap depends on timing, so just the bounds are fixed; the sum rules out a status
  // other than 200 and 429.
  EXPECT_GE(ok, 1);
  EXPECT_GE(refused, 1);
  EXPECT_EQ(ok + refused, 6);
}

}  // namespace
}  // namespace qv::test
