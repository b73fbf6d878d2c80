// Accounts, the site and pairing: a code works once, guesses are limited, and the link shows
// in the binding that installations read.
#include "relay_peer.hpp"

#include <gtest/gtest.h>

namespace qv::relaytest {
namespace {

// One code is followed from issue to use and disconnection, with the refusals checked in between.
// Browser::csrf() reads the token out of the last page received, so the page is fetched again
// before each post that needs a token.
TEST(RelayPairing, PageLinksTheInstallationOnceAndBindingShowsIt) {
  RelayProcess relay;
  const std::string password = relay.addAccount("alice");
  Installation inst(relay.origin());
  auto unlinked = inst.binding().json();
  EXPECT_EQ(unlinked.at("gateway").as_string(), relay.origin());
  EXPECT_TRUE(unlinked.at("connection").is_null());
  EXPECT_TRUE(unlinked.at("account").is_null());

  auto code = inst.connection("pair");
  ASSERT_EQ(code.status, 200u) << code.body;
  const std::string text(code.json().at("code").as_string());
  // Two groups of four characters and a hyphen make nine, the shape that the guesses in the rate
  // limit test also have.
  EXPECT_EQ(text.size(), 9u);

  Browser browser(relay.origin());
  const std::string page = "/local/proxy?installation=" + inst.id();
  EXPECT_NE(browser.get(page).body.find("Sign in"), std::string::npos);
  EXPECT_EQ(browser.login("alice", "wrong password here").status, 401u);
  // The name was added as "alice", so this also shows that sign-in ignores the case of the name.
  // The failed login before it left no cookie, because Browser::login() keeps one only on a 303.
  ASSERT_EQ(browser.login("ALICE", password).status, 303u);
  ASSERT_EQ(browser.get(page).status, 200u);
  // A form from another site is refused even with the session's cookie.
  auto foreign = browser.postForm("/local/proxy/pair",
                                  {{"csrf", browser.csrf()}, {"installation", inst.id()}, {"code", text}},
                                  "https://evil.example");
  EXPECT_EQ(foreign.status, 403u);
  browser.get(page);
  // The Origin header defaults to the relay's own origin and the session cookie is sent, which
  // leaves the missing csrf field as the reason for the refusal.
  auto noToken = browser.postForm("/local/proxy/pair", {{"installation", inst.id()}, {"code", text}});
  EXPECT_EQ(noToken.status, 403u);
  // The refused post replaced the remembered page with its own reply, so the form has to be loaded
  // again to have a token to send.
  browser.get(page);
  // Typed in lower case without the hyphen, the code still reads.
  std::string typed;
  // A code of the form ABCD-EFGH becomes abcdefgh here.
  for (char c : text) {
    if (c != '-') typed += static_cast<char>(std::tolower(c));
  }
  auto paired = browser.postForm("/local/proxy/pair",
                                 {{"csrf", browser.csrf()}, {"installation", inst.id()}, {"code", typed}});
  ASSERT_EQ(paired.status, 303u) << paired.body;

  auto linked = inst.binding().json();
  EXPECT_EQ(linked.at("account").as_string(), "alice");
  ASSERT_TRUE(linked.at("connection").is_string());
  EXPECT_NE(browser.get(page).body.find("Disconnect this installation"), std::string::npos);

  // The code worked once.
  Installation other(relay.origin());
  // A second installation that was never linked takes the used code, so the refusal cannot come
  // from the installation being linked already.
  browser.get("/local/proxy?installation=" + other.id());
  auto again = browser.postForm("/local/proxy/pair",
                                {{"csrf", browser.csrf()}, {"installation", other.id()}, {"code", text}});
  EXPECT_EQ(again.status, 400u);
  EXPECT_TRUE(other.binding().json().at("connection").is_null());

  // Disconnecting on the page ends the link.
  browser.get(page);
  ASSERT_EQ(
      browser.postForm("/local/proxy/disconnect", {{"csrf", browser.csrf()}, {"installation", inst.id()}})
          .status,
      303u);
  EXPECT_TRUE(inst.binding().json().at("connection").is_null());
  // The log holds what the relay wrote to its error stream during the whole test. Neither the
  // password nor the pairing code, both of which passed through requests, may show up in it.
  EXPECT_EQ(relay.log().find(password), std::string::npos);
  EXPECT_EQ(relay.log().find(text), std::string::npos);
}

// The account page that installations' dashboards link to: signing in there leads to the linked
// installations, and a sign-in never leads off the site.
TEST(RelayPairing, TheAccountPageLinkSignsInToTheLinkedInstallations) {
  RelayProcess relay;
  const std::string password = relay.addAccount("alice");
  Installation inst(relay.origin());
  Browser browser(relay.origin());
  // The redirect value is percent-encoded: %2Fdashboard%2Fconnections stands for
  // /dashboard/connections, and the form has to carry the decoded path in its next field.
  auto signIn = browser.get("/login?redirect=%2Fdashboard%2Fconnections");
  ASSERT_EQ(signIn.status, 200u);
  EXPECT_NE(signIn.body.find("name=\"next\" value=\"/dashboard/connections\""), std::string::npos)
      << signIn.body;
  // This posts the form directly because Browser::login() sends "/" as next, which would hide
  // where the redirect leads.
  auto login = browser.postForm(
      "/login", {{"username", "alice"}, {"password", password}, {"next", "/dashboard/connections"}});
  ASSERT_EQ(login.status, 303u);
  EXPECT_EQ(login.raw.header("location"), "/dashboard/connections");
  // Only Browser::login() stores the session cookie, so the sign-in is repeated through it.
  // Pairing and the dashboard below depend on that cookie.
  ASSERT_EQ(browser.login("alice", password).status, 303u);
  inst.pairWith(browser);
  auto page = browser.get("/dashboard/connections");
  ASSERT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("/local/proxy?installation=" + inst.id()), std::string::npos) << page.body;
  // Signed in already, the link goes straight on.
  auto again = browser.get("/login?redirect=%2Fdashboard%2Fconnections");
  EXPECT_EQ(again.status, 303u);
  EXPECT_EQ(again.raw.header("location"), "/dashboard/connections");

  // The cases are a full address, an address without a scheme, a page of this site with a query,
  // and an unknown path. Each falls back to "/", so a path being local is not enough for it to be
  // accepted.
  for (const std::string next :
       {"https://evil.example/", "//evil.example/", "/local/proxy?installation=x", "/elsewhere"}) {
    // A new browser has no cookie. One that was signed in would be redirected at once and would
    // not get the form that is checked here.
    Browser fresh(relay.origin());
    EXPECT_NE(fresh.get("/login?" + formEncode({{"redirect", next}})).body.find("name=\"next\" value=\"/\""),
              std::string::npos)
        << next;
    // The value is also posted directly, since a client can send a next field that the form never
    // offered. The check therefore has to hold on the post as well as on the page.
    auto posted = fresh.postForm("/login", {{"username", "alice"}, {"password", password}, {"next", next}});
    EXPECT_EQ(posted.raw.header("location"), "/") << next;
  }
  // Without a session the dashboard answers with the sign-in form, which remembers the page that
  // was asked for. The trailing underscore is there because unsigned is a keyword.
  Browser unsigned_(relay.origin());
  EXPECT_NE(
      unsigned_.get("/dashboard/connections").body.find("name=\"next\" value=\"/dashboard/connections\""),
      std::string::npos);
}

// Ten wrong guesses use up the allowance, and the eleventh post gets 429 although its code is
// right. The installation must stay unlinked after that.
TEST(RelayPairing, GuessedCodesAreLimitedAndTheRightOneThenWaits) {
  RelayProcess relay;
  const std::string password = relay.addAccount("mallory");
  Installation inst(relay.origin());
  const std::string code(inst.connection("pair").json().at("code").as_string());
  Browser browser(relay.origin());
  ASSERT_EQ(browser.login("mallory", password).status, 303u);
  const std::string page = "/local/proxy?installation=" + inst.id();
  // The guesses run from ZZZZ-ZZZ0 to ZZZZ-ZZZ9, so they have the length and hyphen of a real
  // code. Each must answer 400, which shows that the limit does not start before the tenth guess
  // is through.
  for (int i = 0; i < 10; ++i) {
    browser.get(page);
    auto guess = browser.postForm(
        "/local/proxy/pair",
        {{"csrf", browser.csrf()}, {"installation", inst.id()}, {"code", "ZZZZ-ZZZ" + std::to_string(i)}});
    EXPECT_EQ(guess.status, 400u) << i;
  }
  browser.get(page);
  auto limited = browser.postForm("/local/proxy/pair",
                                  {{"csrf", browser.csrf()}, {"installation", inst.id()}, {"code", code}});
  EXPECT_EQ(limited.status, 429u);
  EXPECT_TRUE(inst.binding().json().at("connection").is_null());
}

TEST(RelayPairing, CommandLinePairsAndInstallationDisconnectsItself) {
  RelayProcess relay;
  relay.addAccount("ops");
  EXPECT_NE(relay.command({"account", "add", "OPS"}).code, 0);  // taken in another case
  EXPECT_NE(relay.command({"account", "add", "x"}).code, 0);
  Installation inst(relay.origin());
  const std::string code(inst.connection("pair").json().at("code").as_string());
  // An unknown account must not use up the code, because the next command pairs with the same one.
  EXPECT_NE(relay.command({"account", "pair", "nobody", code}).code, 0);
  auto paired = relay.command({"account", "pair", "ops", code});
  ASSERT_EQ(paired.code, 0) << paired.err;
  // The command names the installation by its id, the SHA-256 of its key in hex, so the key itself
  // is not needed to recognise it.
  EXPECT_NE(paired.out.find(inst.id()), std::string::npos);
  EXPECT_NE(relay.command({"account", "pair", "ops", code}).code, 0);  // used
  EXPECT_EQ(inst.binding().json().at("account").as_string(), "ops");

  auto unknown = inst.connection("link");
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(unknown.json().at("error").as_string(), "Unknown connection action.");
  // This request is built by hand because Installation sends its own key with each call, and here
  // the key has to be a malformed one.
  auto bad = request(http::ClientRequest{.method = boost::beast::http::verb::post,
                                         .url = relay.origin() + "api/local-proxy/binding",
                                         .headers = {{"Authorization", "Bearer short"}}});
  EXPECT_EQ(bad.status, 401u);
  EXPECT_EQ(inst.connection("disconnect").status, 200u);
  EXPECT_TRUE(inst.binding().json().at("connection").is_null());
}

TEST(RelayCommandLine, RefusesPlainHttpOffLoopbackAndDocumentsEveryOption) {
  // No serving relay is started. The object only supplies the data directory and runs the binary
  // for single commands.
  RelayProcess relay({}, false);
  // The address covers all interfaces and no certificate is given, so the relay has to refuse and
  // mention loopback in its message.
  auto plain = relay.command({"serve", "--listen", "0.0.0.0:18999"});
  EXPECT_EQ(plain.code, 1);
  EXPECT_NE(plain.err.find("loopback"), std::string::npos);
  auto help = relay.command({"--help"});
  EXPECT_EQ(help.code, 0);
  // Each entry must appear in the help text, so an option that is renamed there has to be renamed
  // here too.
  for (const char* option : {"--data-dir", "--listen", "--public-host", "--ports", "--tls-cert", "--tls-key",
                             "--origin", "--public-bind", "--udp-idle", "--flow-claim", "--flow-idle",
                             "--threads", "account add", "account pair"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  // The range runs backwards, with its first port above its last.
  EXPECT_EQ(relay.command({"serve", "--ports", "5000-4000"}).code, 1);
}

}  // namespace
}  // namespace qv::relaytest
