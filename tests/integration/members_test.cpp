// The owner's management of members and invitations, and the open invitation overview.
#include "harness.hpp"

#include "qv/crypto.hpp"
#include "qv/sqlite.hpp"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

namespace json = boost::json;
// At 21 bytes this passes the limit of 12 to 256 bytes that the password route reports, and so
// does the 22-byte one below. A refusal of either is therefore never about length.
const std::string kPassword = "correct horse battery";
const std::string kNewPassword = "a brand new passphrase";
const std::string kUnauthorised = "Please sign in with your local username and password.";
const std::string kForbidden = "You do not have access to this operation.";
const std::string kMissing = "This resource does not exist.";

// The same body serves sign-in, where the token stays empty, and the creation of an account, where
// it carries the invitation.
json::object credential(const std::string& name, const std::string& password, const std::string& token = "") {
  return {{"username", name}, {"password", password}, {"token", token}};
}

// An owner and one member, with the member's account id.
struct Team {
  // The fields are initialised in the order they are declared, and each needs the ones before it:
  // the owner's session needs the controller, the invitation needs the owner, and idOf() needs
  // both once grace has joined. Reordering them would use fields before they are set.
  Controller c;
  std::string owner = c.createOwner("owner", kPassword);
  std::string member = c.join(c.invite(owner), "grace", kPassword);
  std::string memberId = idOf("grace");

  // An empty result means the name is not listed, so tests use this to prove absence as well as to
  // look an id up.
  std::string idOf(const std::string& name) const {
    // The value is kept in a variable because the loop below walks an array inside it; before
    // C++23, looping over the temporary directly would leave that reference dangling.
    const json::value members = c.get("/api/members", bearer(owner)).json();
    for (const auto& m : members.as_array())
      if (m.at("name").as_string() == name) return std::string(m.at("id").as_string());
    return {};
  }
  bool signsIn(const std::string& name, const std::string& password) const {
    return c.postJson("/api/login", credential(name, password)).status == 200;
  }
};

TEST(Members, OwnerRoutesRefuseVisitorsAndMembers) {
  Team t;
  const std::string invite = t.c.invite(t.owner);
  // An invitation's id is the SHA-256 of its token in hex, so the revoke route can be built
  // without listing the invitations first.
  const std::string inviteId = crypto::sha256Hex(invite);
  const struct {
    bool post;
    std::string target;
  } routes[] = {{true, "/api/members/" + t.memberId + "/remove"},
                {true, "/api/members/" + t.memberId + "/password"},
                {false, "/api/invites"},
                {true, "/api/invites/" + inviteId + "/revoke"}};
  // A valid new password, so a refusal comes from who is asking and not from the body. The GET
  // route is sent no body.
  const json::object body{{"password", kNewPassword}};
  for (const auto& r : routes) {
    // Without a session the answer is 401; with a member's session it is 403, even for that
    // member's own account.
    for (const auto& [headers, status, error] :
         {std::tuple{Headers{}, 401u, kUnauthorised}, std::tuple{bearer(t.member), 403u, kForbidden}}) {
      const Reply reply = r.post ? t.c.postJson(r.target, body, headers) : t.c.get(r.target, headers);
      EXPECT_EQ(reply.status, status) << r.target;
      EXPECT_EQ(reply.error(), error) << r.target;
    }
  }
  // nothing was changed by the refused requests
  EXPECT_TRUE(t.signsIn("grace", kPassword));
  EXPECT_EQ(t.c.get("/api/overview", bearer(t.member)).status, 200u);
  // Grace used up the team's invitation when she joined, so the one made here is the only one
  // pending, and it survived the refused revokes.
  EXPECT_EQ(t.c.get("/api/invites", bearer(t.owner)).json().as_array().size(), 1u);
}

TEST(Members, RemovingAMemberEndsTheirSessionsAndHandsTheirProjectsToTheOwner) {
  Team t;
  // The project row goes straight into the controller's database, so no workload agent is needed.
  // The values are positional and must match the table's columns; the second is the owning
  // account's id.
  auto db = db::Connection::open(t.c.dir() / "local.sqlite3");
  db.run("INSERT INTO projects VALUES('p1',?,'Grace site','static-site',x'00','/srv',256,3,'stopped','')",
         t.memberId);
  // A second session beside the one from joining, so the removal has to end more than the latest
  // or the first.
  const std::string second =
      std::string(t.c.postJson("/api/login", credential("grace", kPassword)).json().at("token").as_string());

  const std::string ownerId = t.idOf("owner");
  const struct {
    std::string id;
    unsigned status;
    std::string error;
  } refusals[] = {{ownerId, 400, "The owner account cannot be removed."},
                  {"00000000-0000-4000-8000-000000000000", 404, kMissing}};
  // These run before the real removal, so they also show that a refusal leaves grace in place for
  // it.
  for (const auto& r : refusals) {
    const Reply reply = t.c.postJson("/api/members/" + r.id + "/remove", json::object{}, bearer(t.owner));
    EXPECT_EQ(reply.status, r.status) << r.id;
    EXPECT_EQ(reply.error(), r.error) << r.id;
  }

  const Reply removed =
      t.c.postJson("/api/members/" + t.memberId + "/remove", json::object{}, bearer(t.owner));
  ASSERT_EQ(removed.status, 200u) << removed.body;
  EXPECT_EQ(removed.json(), json::parse(R"({"ok":true,"projects":1})"));
  for (const auto& token : {t.member, second})
    EXPECT_EQ(t.c.get("/api/overview", bearer(token)).status, 401u);
  EXPECT_FALSE(t.signsIn("grace", kPassword));
  // Counted in the table itself, since a 401 alone could also come from the missing account while
  // its session rows remained.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sessions WHERE user=?", t.memberId), 0);
  EXPECT_TRUE(t.idOf("grace").empty());

  const auto projects = t.c.get("/api/projects", bearer(t.owner)).json().as_array();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].at("name"), "Grace site");
  // The list gives the owner's username, not the account id stored in the row.
  EXPECT_EQ(projects[0].at("owner"), "owner");

  const Reply again = t.c.postJson("/api/members/" + t.memberId + "/remove", json::object{}, bearer(t.owner));
  EXPECT_EQ(again.status, 404u);
  // the name is free again for a new invitation
  EXPECT_EQ(t.c.join(t.c.invite(t.owner), "grace", kPassword).size(), 64u);
}

TEST(Members, TheOwnerSetsAMembersPasswordWhichEndsTheirSessions) {
  Team t;
  const std::string target = "/api/members/" + t.memberId + "/password";
  // An empty error means the message is not compared. A body of the wrong shape gets 422, while a
  // string of the wrong length gets 400: "short" has 5 bytes, and 257 is one past the upper limit.
  const struct {
    std::string target;
    std::string body;
    unsigned status;
    std::string error;
  } refusals[] = {
      {target, "{}", 422, ""},
      {target, R"({"password":12})", 422, ""},
      {target, "[]", 422, ""},
      {target, R"({"password":"short"})", 400, "Use a password between 12 and 256 bytes."},
      {target, R"({"password":")" + std::string(257, 'p') + "\"}", 400,
       "Use a password between 12 and 256 bytes."},
      {"/api/members/" + t.idOf("owner") + "/password", R"({"password":"a brand new passphrase"})", 400,
       "Change the owner's password with quorvelin recover on this machine."},
      {"/api/members/nobody/password", R"({"password":"a brand new passphrase"})", 404, kMissing},
  };
  for (const auto& r : refusals) {
    // The bodies are sent as raw text, so the content type is added by hand.
    Headers headers = bearer(t.owner);
    headers.emplace_back("Content-Type", "application/json");
    const Reply reply = t.c.post(r.target, r.body, headers);
    EXPECT_EQ(reply.status, r.status) << r.body;
    if (!r.error.empty()) {
      EXPECT_EQ(reply.error(), r.error) << r.body;
    }
  }
  EXPECT_TRUE(t.signsIn("grace", kPassword));

  const Reply changed = t.c.postJson(target, json::object{{"password", kNewPassword}}, bearer(t.owner));
  ASSERT_EQ(changed.status, 200u) << changed.body;
  EXPECT_EQ(changed.json(), json::parse(R"({"ok":true})"));
  EXPECT_EQ(t.c.get("/api/overview", bearer(t.member)).status, 401u);
  EXPECT_FALSE(t.signsIn("grace", kPassword));
  EXPECT_TRUE(t.signsIn("grace", kNewPassword));
  EXPECT_EQ(t.c.get("/api/overview", bearer(t.owner)).status, 200u) << "the owner stays signed in";
}

TEST(Members, PendingInvitationsAreListedRevokedAndToldApart) {
  Team t;
  const std::string first = t.c.invite(t.owner);
  const std::string second = t.c.invite(t.owner);
  // Any status but 200 also counts as not open, which is why the malformed body is checked by its
  // status below.
  const auto isOpen = [&t](const json::value& body) {
    const Reply reply = t.c.postJson("/api/invitation", body);
    return reply.status == 200 ? reply.json().at("open").as_bool() : false;
  };
  EXPECT_TRUE(isOpen(json::object{{"token", first}}));
  EXPECT_FALSE(isOpen(json::object{{"token", std::string(64, 'a')}}));
  EXPECT_EQ(t.c.postJson("/api/invitation", json::object{}).status, 422u);

  const auto list = t.c.get("/api/invites", bearer(t.owner)).json().as_array();
  ASSERT_EQ(list.size(), 2u);
  std::vector<std::string> ids;
  for (const auto& invite : list) {
    ids.emplace_back(invite.at("id").as_string());
    // Seconds left of a 24-hour life. Read 2 seconds after creation, this is 86400 - 2 = 86398;
    // the lower bound leaves 400 seconds for a slow run.
    const std::int64_t left = invite.at("expires").as_int64() - static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_GT(left, 86000);
    EXPECT_LE(left, 86400);
  }
  // Both sides are sorted, so the order of the list does not matter.
  std::ranges::sort(ids);
  std::vector<std::string> hashes{crypto::sha256Hex(first), crypto::sha256Hex(second)};
  std::ranges::sort(hashes);
  EXPECT_EQ(ids, hashes) << "invitations are named by their hashes, never their tokens";

  const std::string revoke = "/api/invites/" + crypto::sha256Hex(first) + "/revoke";
  EXPECT_EQ(t.c.postJson(revoke, json::object{}, bearer(t.owner)).body, R"({"ok":true})");
  // A revoked invitation is gone, so revoking it again finds nothing.
  EXPECT_EQ(t.c.postJson(revoke, json::object{}, bearer(t.owner)).status, 404u);
  EXPECT_FALSE(isOpen(json::object{{"token", first}}));
  const Reply redeemed = t.c.postJson("/api/account", credential("late", kPassword, first));
  EXPECT_EQ(redeemed.status, 400u);
  EXPECT_EQ(redeemed.error(), "This invitation has expired or has already been used.");
  // Only the second invitation is left; the failed attempt to redeem the first did not touch it.
  EXPECT_EQ(t.c.get("/api/invites", bearer(t.owner)).json().as_array().size(), 1u);

  // a used invitation is told apart at once, and leaves the list
  t.c.join(second, "henry", kPassword);
  EXPECT_FALSE(isOpen(json::object{{"token", second}}));
  EXPECT_TRUE(t.c.get("/api/invites", bearer(t.owner)).json().as_array().empty());
}

}  // namespace
}  // namespace qv::test
